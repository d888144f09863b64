#pragma once
// Portrait matting: turns a prepared BGR photo into an 8-bit alpha matte of
// the same size (255 = person, 0 = background). Two local models run on ONNX
// Runtime: RVM (Robust Video Matting, MobileNetV3, fp32) first, MODNet (int8)
// as the fallback; the raw matte is then reduced to the main silhouette and
// edge-aligned to the photo by a guided filter.
#include "services/onnx_runtime.h"

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>

#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brisquel {

// Which model produced a matte.
enum class MattePass { Rvm, Modnet };

// Plain synchronous calls, made off the UI thread. Sessions are created on
// first use and kept for the life of the object; a failed creation leaves the
// session absent and the next use tries again. Set-up is guarded by a mutex;
// inference is not: several threads may matte at once on the same sessions
// (the photo batch's workers share them), each with input buffers of its
// own, re-used between its calls.
class MattingService {
 public:
  // Reads an asset (a path relative to the assets folder) as bytes; throws
  // std::runtime_error when it cannot.
  using AssetLoader = std::function<std::vector<char>(const QString&)>;

  static inline const QString kRvmAsset = QStringLiteral("models/rvm_mobilenetv3_fp32.onnx");
  static inline const QString kModnetAsset = QStringLiteral("models/modnet_int8.onnx");

  // The process-wide service, created on first use, using the application's
  // assets (loadAsset) and the two model files above.
  static MattingService& instance();

  // A service whose models are `rvmAsset` and `modnetAsset`, read through
  // `loader` (loadAsset when empty); its sessions run on `threads`, or on
  // what defaultSessionOptions() says when a session is made.
  MattingService(QString rvmAsset, QString modnetAsset, AssetLoader loader = {},
                 std::optional<ModelThreads> threads = std::nullopt);
  ~MattingService();
  MattingService(const MattingService&) = delete;
  MattingService& operator=(const MattingService&) = delete;

  // The refined matte of `bgr` (CV_8UC3). RVM is tried first and any error
  // of it is swallowed; a missing or nearly empty RVM matte (coverage below
  // 0.02) is replaced by the MODNet pass, whose errors are thrown as
  // std::runtime_error. When refine() fails the unrefined matte is returned.
  // `used`, when given, receives the pass that produced the matte.
  cv::Mat inferAlpha(const cv::Mat& bgr, MattePass* used = nullptr);

  // RVM at the photo's own size (odd sides cropped to even, the matte
  // stretched back bilinearly). Throws on any failure.
  cv::Mat inferRvm(const cv::Mat& bgr);

  // MODNet at modnetInputSize(), the matte stretched back bilinearly.
  // Throws std::runtime_error on any failure.
  cv::Mat inferModnet(const cv::Mat& bgr);

  // Share of matte pixels above 32 (0 for an empty matte).
  static double coverage(const cv::Mat& matte);

  // Keeps the largest 8-connected silhouette (holes filled) of the matte
  // thresholded at 128 and aligns the matte's edges to the photo with a 9 × 9
  // guided filter (ε = 1e-4). Throws when photo and matte do not match.
  // The filter streams down the picture: besides the silhouette's byte
  // masks, its scratch (kept per calling thread) is a few rows.
  static cv::Mat refine(const cv::Mat& photo, const cv::Mat& matte);

  // MODNet's input size for a W × H photo: the shorter side becomes 512, the
  // other scaled alike (halves away from zero), each rounded down to a
  // multiple of 32 and at least 32.
  static cv::Size modnetInputSize(int width, int height);

  // The sessions, created on first use; throw when creation fails.
  Ort::Session& rvmSession();
  Ort::Session& modnetSession();

 private:
  struct Model {
    std::unique_ptr<Ort::Session> session;
    std::vector<std::string> inputNames;
    std::vector<std::string> outputNames;
    std::vector<const char*> outputNamePtrs;
  };

  // Loads `asset` and creates a session with the shared options.
  Model session(const QString& asset);
  Model& ready(Model& model, const QString& asset);
  // Whether a thread's model inputs stay with it between calls: unless the
  // sessions keep no memory between runs either.
  bool keepsInputs() const;

  QString rvmAsset_;
  QString modnetAsset_;
  AssetLoader loader_;
  std::optional<ModelThreads> threads_;

  std::mutex setupMutex_;
  Model rvm_;
  Model modnet_;
};

}  // namespace brisquel
