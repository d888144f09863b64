#pragma once
// The face detector: the SCRFD-500M model run by ONNX Runtime on the CPU.
// Finds the faces of one BGR frame, best first, with their five facial points.
#include "services/detected_face.h"
#include "services/onnx_runtime.h"

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>

#include <QString>

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brisquel {

// The stride an output belongs to, read from its name: the first of 8, 16, 32
// that the name ends with or that follows a "_" in it; 8 when none does.
int strideFromName(const std::string& name);

// One model output read row-major as a flat list, under the output's name.
struct NamedOutput {
  std::string name;
  std::span<const float> values;
};

// Turns the raw outputs into candidate faces in a W x H frame (the model saw
// it squeezed to 640 x 640). Outputs are filed by name: "score…" are scores
// (logits), "kps…" landmark offsets, anything else box distances, each under
// strideFromName(name); a later output of the same kind and stride replaces
// an earlier one. Anchors with logistic(score) < 0.5 are dropped. Candidates
// come in the order stride 8, 16, 32, anchor ascending. Throws
// std::runtime_error when a stride lacks an output or an output is too short.
std::vector<DetectedFace> decodeOutputs(const std::vector<NamedOutput>& outputs, int frameWidth,
                                        int frameHeight);

// Non-maximum suppression: sorts by score, highest first, and drops every face
// whose intersection over union with a better kept face is above 0.4.
std::vector<DetectedFace> nms(std::vector<DetectedFace> candidates);

// The process-wide face detector. The model session is set up on the first
// detect() (or ensure()); when that fails nothing is kept and the next call
// tries again. Several threads may detect at once on the one session (the
// photo batch's workers share it): each calling thread fills an input
// buffer of its own, re-used between its calls.
class ScrfdService {
 public:
  static inline const QString kModelAsset = QStringLiteral("models/det_500m.onnx");

  // The station's detector, for the live review: kReviewModelThreads.
  static ScrfdService& instance();

  // A detector for the model at `modelAsset`, relative to the assets folder
  // (or absolute); its session runs on `threads`, or on what
  // defaultSessionOptions() says when the session is made.
  explicit ScrfdService(QString modelAsset = kModelAsset,
                        std::optional<ModelThreads> threads = std::nullopt);
  ~ScrfdService();
  ScrfdService(const ScrfdService&) = delete;
  ScrfdService& operator=(const ScrfdService&) = delete;

  // Sets up the session unless it exists. Throws the loading or session error.
  void ensure();

  // The faces of `bgr` (8-bit, 3 channels, any size), ordered by descending
  // score; empty when there is none. Throws when the model cannot be loaded
  // or run, or its outputs do not fit the expected layout.
  std::vector<DetectedFace> detect(const cv::Mat& bgr);

  // The same on the frame padded with black below or to the right into a
  // square, so the model sees faces in their true proportions. detect()
  // squeezes a 16 : 9 frame square, which stretches faces and makes the
  // mouth, chin and box bottom come out too high (up to a third of the eye
  // to chin distance on a near face); framing the head needs them right.
  // Coordinates are those of `bgr`; faces centred in the padding are dropped.
  std::vector<DetectedFace> detectUndistorted(const cv::Mat& bgr);

 private:
  // The session, set up unless it exists.
  Ort::Session& ready();

  const QString modelAsset_;
  const std::optional<ModelThreads> threads_;
  std::mutex mutex_;
  std::unique_ptr<Ort::Session> session_;
  std::string inputName_;
  std::vector<std::string> outputNames_;
  std::vector<const char*> outputNamePtrs_;
  Ort::MemoryInfo memoryInfo_;
};

}  // namespace brisquel
