#pragma once
// The PP-OCRv4 Chinese text recognizer on ONNX Runtime: DB text detection,
// an optional 0°/180° direction check, and CRNN-style line recognition with
// greedy CTC decoding against ppocr_keys_v1.txt. PpOcrRecognizer is the
// TextRecognizer the roster logic uses; PpOcrEngine owns the three model
// sessions for the life of the process.
#include "services/text_recognizer.h"

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>

#include <QByteArray>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brisquel {

struct TextQuad;  // a detected text box (ppocr_recognizer.cpp)

struct PpOcrOptions {
  // The detector sees the image scaled down (never up) so that its longer
  // side is at most this many pixels, then rounded to multiples of 32. When
  // the lines it finds there stand only a few pixels high (small type), it
  // looks again at up to 3200 pixels, in tiles of this size. Lines are cut
  // from the image as it came, whatever the detector saw.
  int detectorMaxSide = 1280;
  // Text probability above which a map pixel counts as text.
  float binaryThreshold = 0.3f;
  // Boxes whose mean probability is below this are dropped.
  float boxThreshold = 0.6f;
  // Each box grows by area * unclipRatio / perimeter on every side.
  double unclipRatio = 1.5;
  // Boxes whose shorter side is below this (map pixels) are dropped.
  double minBoxSide = 3;
  // Decide with the direction classifier whether the page lies upside down.
  bool classifyDirection = true;
  // Lines read with a mean character probability below this are dropped.
  float dropScore = 0.5f;
  // Recognition batch: up to this many crops of similar width per run.
  int recognitionBatch = 8;
  // How many threads run batches on the recognizer at the same time (the
  // session's own threads serve them all); 0: half the cores, 1 to 4.
  int recognitionCallers = 0;
};

// Where the time of the last recognize() went (for benchmarks): wall
// milliseconds of each stage (cropMs: cutting and scaling the lines for the
// recognizer, summed over the threads that do it inside recognizeMs), the
// detector's input size and the recognizer's runs as (crops, width) pairs.
struct PpOcrTimings {
  double totalMs = 0;
  double detectMs = 0;
  cv::Size detectorInput;
  int detectorRuns = 0;
  double directionMs = 0;
  double cropMs = 0;
  double recognizeMs = 0;
  int lines = 0;
  std::vector<std::pair<int, int>> batches;
};

// One character of a greedy CTC decoding: its class (1 .. classes-1), the
// first and last time step of its run and the run's best probability.
struct CtcChar {
  int index = 0;
  int firstStep = 0;
  int lastStep = 0;
  float prob = 0;
  // Read where the blank outweighed each character but not all of them
  // together (a faint glyph).
  bool faint = false;
};

// Greedy CTC over `steps` rows of `classes` probabilities: the best class of
// each step, repeats collapsed, blanks (class 0) dropped. A step whose blank
// has less than even odds holds its best character, though that character
// alone may weigh less than the blank.
std::vector<CtcChar> decodeCtcGreedy(const float* probs, int steps, int classes);

// The `count` most probable characters (classes 1 .. classes-1) over the
// time steps of `c`'s run, each with its highest probability there, most
// probable first; `c`'s own class always among them.
std::vector<std::pair<int, float>> ctcCandidates(const float* probs, int classes, const CtcChar& c,
                                                 int count);

// The character table for the decoder from the text of ppocr_keys_v1.txt:
// entry 0 is the CTC blank (empty), then one entry per line of the file, and
// a space last.
std::vector<QString> ctcCharacterTable(const QByteArray& keysFile);

// Reads an image file as 8-bit BGR, turned upright by its EXIF orientation.
// Throws std::runtime_error("无法读取该图片，请换一张") when it does not decode.
cv::Mat readImageUpright(const QString& path);

// The process-wide engine. Sessions are made on first use (ensure()) and kept;
// a failed set-up keeps nothing and the next call tries again. recognize()
// is for one caller at a time (a lock serialises callers) and belongs off the
// UI thread.
class PpOcrEngine {
 public:
  static inline const QString kDetectorAsset = QStringLiteral("models/ch_PP-OCRv4_det_infer.onnx");
  static inline const QString kRecognizerAsset = QStringLiteral("models/ch_PP-OCRv4_rec_infer.onnx");
  static inline const QString kClassifierAsset =
      QStringLiteral("models/ch_ppocr_mobile_v2.0_cls_infer.onnx");
  static inline const QString kKeysAsset = QStringLiteral("models/ppocr_keys_v1.txt");

  static PpOcrEngine& instance();

  explicit PpOcrEngine(PpOcrOptions options = {});
  ~PpOcrEngine();
  PpOcrEngine(const PpOcrEngine&) = delete;
  PpOcrEngine& operator=(const PpOcrEngine&) = delete;

  const PpOcrOptions& options() const { return options_; }

  // Loads the models unless loaded. Throws the loading or session error.
  void ensure();

  // The text of an upright BGR image (8-bit, 3 channels).
  //
  // A line is one detected box, or several the detector broke apart on one
  // text line (a small blank between them); its text is its words joined by
  // spaces. The words (elements) are the runs of characters between spaces
  // and wide blanks; a space between two Chinese characters over a narrow
  // blank is padding (王　芳) and joins them. Each element's box is its
  // stretch of the line's box, found from where the CTC decoding placed its
  // characters. A column of single characters that the detector takes for
  // vertical writing (a 性别 column) is split into its characters.
  //
  // Boxes are in pixels of the image, levelled: when the lines run at a
  // slant, the coordinates are turned about the image centre so that the
  // lines run horizontally; when the page lies sideways or upside down they
  // are those of the page turned upright. Blocks are the rows of lines, top
  // to bottom; each row's lines run left to right.
  RecognizedText recognize(const cv::Mat& bgr);

  // Loads the models and reads a small generated page once, so that the
  // first real page costs what any other does. `beforeStep` (may be empty)
  // is called before loading and before reading, and may block until the
  // machine has time. Throws what loading or reading throws.
  void warmUp(const std::function<void()>& beforeStep = {});

  // The stages of the last recognize() call.
  PpOcrTimings lastTimings();

 private:
  struct ReadLine;

  void ensureLocked();
  // Text boxes of the image (the DB detector and its post-processing).
  // The detector's text probability map of an input whose sides are
  // multiples of 32.
  cv::Mat probabilityMap(const cv::Mat& input);
  // `maxSide`: the detector's input at most this long (0: the options').
  std::vector<TextQuad> detect(const cv::Mat& bgr, int maxSide = 0);
  // How much the detector's input is scaled down for that size.
  double detectorScale(const cv::Mat& bgr, int maxSide) const;
  // Whether most of the longest lines read upside down.
  bool upsideDown(const cv::Mat& bgr, const std::vector<TextQuad>& quads);
  // The text of each box, in batches of similar width.
  std::vector<ReadLine> read(const cv::Mat& bgr, const std::vector<TextQuad>& quads);
  size_t recognitionCallers() const;

  const PpOcrOptions options_;
  std::mutex mutex_;
  std::unique_ptr<Ort::Session> detector_;
  std::unique_ptr<Ort::Session> recognizer_;
  std::unique_ptr<Ort::Session> classifier_;
  std::vector<QString> characters_;
  Ort::MemoryInfo memoryInfo_;
  // Input buffers, re-used between calls.
  std::vector<float> detectorInput_;
  std::vector<float> classifierInput_;
  PpOcrTimings timings_;
};

// The TextRecognizer of the PP-OCRv4 engine. An instance only borrows the
// process-wide engine; close() lets go of it.
class PpOcrRecognizer : public TextRecognizer {
 public:
  static inline const QString kEngineName = QStringLiteral("PP-OCRv4");

  explicit PpOcrRecognizer(PpOcrEngine& engine = PpOcrEngine::instance());

  QString engineName() const override { return kEngineName; }
  RecognizedText processImage(const QString& path) override;
  void close() override;

 private:
  PpOcrEngine* engine_;
};

}  // namespace brisquel
