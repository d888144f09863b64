/*
 * Finds faces in a BGR image with an ONNX model and returns their boxes, scores and landmarks in
 * that image's pixels. The model is loaded on first use under a mutex, and its session and names
 * then stay unchanged. A detection squeezes the image to the square input, runs the session, sorts
 * the outputs by kind and stride, decodes each anchor that scores high enough and drops
 * overlapping boxes. Decoding scales back from 640 x 640 to the frame size it is given, so that
 * size must be the one of the image that was squeezed.
 */
#include "services/scrfd_service.h"

#include "services/onnx_runtime.h"
#include "services/per_thread.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <stdexcept>
#include <utility>

namespace brisquel {

namespace {

constexpr int kInputSide = 640;
constexpr int64_t kInputShape[] = {1, 3, kInputSide, kInputSide};
constexpr size_t kPlaneSize = size_t(kInputSide) * kInputSide;
constexpr int kStrides[] = {8, 16, 32};
constexpr double kMinScore = 0.5;
constexpr double kMaxOverlap = 0.4;

// The size test comes first because the subtraction would wrap around for a text shorter than the
// tail, and compare would then throw.
bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool startsWith(const std::string& text, const char* head) { return text.rfind(head, 0) == 0; }

std::string strideError(const char* what, int stride) {
  return std::string("人脸检测模型输出") + what + "（步长 " + std::to_string(stride) + "）";
}

}  // namespace

// Measures how far the third landmark lies sideways from the midpoint of the first two, in units
// of their horizontal distance: x values 100, 140 and 130 give |130 - 120| / 40 = 0.25. When the
// first two share nearly the same x, 99 stands in for a division by almost zero.
double DetectedFace::yawRatio() const {
  const double eyeDistance = std::abs(landmarks[1].x - landmarks[0].x);
  if (eyeDistance < 0.000001) return 99;
  return std::abs(landmarks[2].x - (landmarks[0].x + landmarks[1].x) / 2) / eyeDistance;
}

// Strides are tried in ascending order and the first match wins: "kps_32" fails for 8 and 16, then
// matches 32.
int strideFromName(const std::string& name) {
  for (const int s : kStrides) {
    const std::string digits = std::to_string(s);
    if (endsWith(name, digits) || name.find("_" + digits) != std::string::npos) return s;
  }
  // A name without a known stride counts as 8. If no output is left for 16 or 32, decodeOutputs
  // throws.
  return 8;
}

std::vector<DetectedFace> decodeOutputs(const std::vector<NamedOutput>& outputs, int frameWidth,
                                        int frameHeight) {
  // The spans only borrow the outputs' values, so the tensors behind them must outlive this call.
  // A later output of the same kind and stride replaces the earlier one.
  std::map<int, std::span<const float>> scores, boxes, landmarks;
  for (const NamedOutput& output : outputs) {
    const int stride = strideFromName(output.name);
    if (startsWith(output.name, "score"))
      scores[stride] = output.values;
    else if (startsWith(output.name, "kps"))
      landmarks[stride] = output.values;
    else
      boxes[stride] = output.values;
  }

  // The axes scale separately, undoing the squeeze: a 1280 x 720 frame gives sx = 2 and sy =
  // 1.125.
  const double sx = double(frameWidth) / kInputSide;
  const double sy = double(frameHeight) / kInputSide;
  std::vector<DetectedFace> faces;
  for (const int s : kStrides) {
    const auto score = scores.find(s);
    const auto box = boxes.find(s);
    const auto kps = landmarks.find(s);
    if (score == scores.end() || box == boxes.end() || kps == landmarks.end())
      throw std::runtime_error(strideError("不完整：缺少得分、框或关键点", s));
    const std::span<const float> sc = score->second, bx = box->second, lm = kps->second;
    const size_t count = sc.size();
    const size_t cells = size_t(kInputSide / s);
    // Anchors per grid cell follow from the number of scores: stride 8 has 80 x 80 = 6400 cells,
    // so 12800 scores mean 2 per cell. Fewer scores than cells give 0, refused below before it can
    // be a divisor.
    const size_t perCell = count / (cells * cells);
    if (perCell == 0 || bx.size() < 4 * count || lm.size() < 10 * count)
      throw std::runtime_error(strideError("长度不符", s));

    for (size_t k = 0; k < count; ++k) {
      // Most anchors are clearly negative: any logit below -1e-6 gives p < 0.5,
      // so those are passed over without the exponential.
      if (sc[k] < -1e-6f) continue;
      const double p = 1.0 / (1.0 + std::exp(-double(sc[k])));
      if (p < kMinScore) continue;
      // Anchors of one cell are adjacent and cells run row by row: at stride 8 with 2 per cell, k
      // = 163 is cell 81, column 1 of row 1, so the centre is (8, 8).
      const size_t cell = k / perCell;
      const double cx = double(s) * double(cell % cells);
      const double cy = double(s) * double(cell / cells);
      // The four values are distances from the centre to the left, top, right and bottom edges, in
      // strides.
      const float* d = bx.data() + 4 * k;
      const double x1 = cx - d[0] * double(s);
      const double y1 = cy - d[1] * double(s);
      const double x2 = cx + d[2] * double(s);
      const double y2 = cy + d[3] * double(s);
      DetectedFace face;
      face.left = x1 * sx;
      face.top = y1 * sy;
      face.width = x2 * sx - face.left;
      face.height = y2 * sy - face.top;
      face.score = p;
      const float* l = lm.data() + 10 * k;
      for (size_t j = 0; j < 5; ++j)
        face.landmarks[j] = {(l[2 * j] * double(s) + cx) * sx, (l[2 * j + 1] * double(s) + cy) * sy};
      faces.push_back(face);
    }
  }
  return faces;
}

// Greedy suppression: the best remaining box is kept and removes each later one whose intersection
// over union with it exceeds 0.4. Two 10 x 10 boxes shifted by 4 share 60 of 140, about 0.43, so
// the weaker goes; shifted by 5 they share 50 of 150 and both stay.
std::vector<DetectedFace> nms(std::vector<DetectedFace> candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const DetectedFace& a, const DetectedFace& b) { return a.score > b.score; });
  std::vector<bool> suppressed(candidates.size(), false);
  std::vector<DetectedFace> kept;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (suppressed[i]) continue;
    const DetectedFace& a = candidates[i];
    kept.push_back(a);
    for (size_t j = i + 1; j < candidates.size(); ++j) {
      if (suppressed[j]) continue;
      const DetectedFace& b = candidates[j];
      // Disjoint boxes give a negative width or height here; clamping each to 0 keeps two
      // negatives from multiplying into a false overlap.
      const double ix1 = std::max(a.left, b.left);
      const double iy1 = std::max(a.top, b.top);
      const double ix2 = std::min(a.left + a.width, b.left + b.width);
      const double iy2 = std::min(a.top + a.height, b.top + b.height);
      const double intersection = std::max(0.0, ix2 - ix1) * std::max(0.0, iy2 - iy1);
      const double unionArea = a.width * a.height + b.width * b.height - intersection;
      if (unionArea > 0 && intersection / unionArea > kMaxOverlap) suppressed[j] = true;
    }
  }
  return kept;
}

ScrfdService& ScrfdService::instance() {
  // Never destroyed: the session lives until the process ends.
  static ScrfdService* service = new ScrfdService(kModelAsset, kReviewModelThreads);
  return *service;
}

ScrfdService::ScrfdService(QString modelAsset, std::optional<ModelThreads> threads)
    : modelAsset_(std::move(modelAsset)),
      threads_(threads),
      memoryInfo_(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault)) {}

ScrfdService::~ScrfdService() = default;

// Lets a caller load the model ahead of the first detection; a loading failure is thrown here.
void ScrfdService::ensure() { ready(); }

Ort::Session& ScrfdService::ready() {
  std::lock_guard lock(mutex_);
  if (session_) return *session_;
  const std::vector<char> bytes = loadAsset(modelAsset_);
  std::unique_ptr<Ort::Session> session =
      createSession(bytes, threads_ ? sessionOptions(*threads_) : defaultSessionOptions());
  Ort::AllocatorWithDefaultOptions allocator;
  if (session->GetInputCount() == 0) throw std::runtime_error("人脸检测模型没有输入");
  // Copied into a string at once, because the allocated name is freed at the end of the statement.
  std::string inputName = session->GetInputNameAllocated(0, allocator).get();
  std::vector<std::string> outputNames;
  for (size_t i = 0; i < session->GetOutputCount(); ++i)
    outputNames.emplace_back(session->GetOutputNameAllocated(i, allocator).get());

  inputName_ = std::move(inputName);
  outputNames_ = std::move(outputNames);
  outputNamePtrs_.clear();
  // The pointers refer to the member's own strings, so they are taken after the move, and
  // outputNames_ must not change afterwards.
  for (const std::string& name : outputNames_) outputNamePtrs_.push_back(name.c_str());
  // Set last: if anything above throws, session_ stays empty and the next call tries again.
  session_ = std::move(session);
  return *session_;
}

namespace {

// A detection's input: the 640 x 640 frame, its three 8-bit planes and the
// planar RGB floats the tensor is created over.
struct DetectInput {
  cv::Mat resized;
  std::array<cv::Mat, 3> planes8;
  std::vector<float> input;

  // Squeezed to 640 x 640 (no letterbox), then laid out as planar RGB with
  // each value v becoming (v - 127.5) / 128.
  void fill(const cv::Mat& bgr) {
    cv::resize(bgr, resized, cv::Size(kInputSide, kInputSide), 0, 0, cv::INTER_LINEAR);
    cv::split(resized, planes8.data());
    input.resize(3 * kPlaneSize);
    for (int c = 0; c < 3; ++c) {
      // A header over the vector's memory, made after the resize that may move it. Its size and
      // type already match, so convertTo writes straight into the vector.
      cv::Mat plane(kInputSide, kInputSide, CV_32FC1, input.data() + size_t(c) * kPlaneSize);
      planes8[2 - c].convertTo(plane, CV_32F, 0.0078125, -0.99609375);
    }
  }
};

}  // namespace

std::vector<DetectedFace> ScrfdService::detect(const cv::Mat& bgr) {
  if (bgr.empty() || bgr.type() != CV_8UC3)
    throw std::runtime_error("人脸检测需要 8 位三通道 BGR 图像");
  // Set up once; names and session stay as they are from then on.
  Ort::Session& session = ready();
  // A thread that detects again and again (the live review) keeps its input
  // between calls; sessions that keep no memory between runs (a batch's
  // workers) keep none here either.
  std::optional<DetectInput> own;
  DetectInput& scratch = !threads_ || threads_->pooledMemory ? perThread<DetectInput>() : own.emplace();
  scratch.fill(bgr);

  // The tensor uses scratch.input without copying it, so the buffer must stay alive and unchanged
  // until the run is over.
  const Ort::Value input = Ort::Value::CreateTensor<float>(memoryInfo_, scratch.input.data(), scratch.input.size(),
                                                           kInputShape, std::size(kInputShape));
  const char* inputName = inputName_.c_str();
  const Ort::RunOptions runOptions;
  const std::vector<Ort::Value> results =
      runModel(session, runOptions, &inputName, &input, 1, outputNamePtrs_.data(), outputNamePtrs_.size());

  std::vector<NamedOutput> outputs;
  outputs.reserve(results.size());
  for (size_t i = 0; i < results.size(); ++i) {
    const Ort::TensorTypeAndShapeInfo info = results[i].GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      throw std::runtime_error("人脸检测模型输出 " + outputNames_[i] + " 不是 float32 张量");
    outputs.push_back({outputNames_[i], {results[i].GetTensorData<float>(), info.GetElementCount()}});
  }
  return nms(decodeOutputs(outputs, bgr.cols, bgr.rows));
}

std::vector<DetectedFace> ScrfdService::detectUndistorted(const cv::Mat& bgr) {
  if (bgr.empty() || bgr.cols == bgr.rows) return detect(bgr);
  const int side = std::max(bgr.cols, bgr.rows);
  cv::Mat square;
  // Padding only on the right and bottom keeps the original coordinates valid, so no shift back is
  // needed: 1280 x 720 gets 560 black rows below.
  cv::copyMakeBorder(bgr, square, 0, side - bgr.rows, 0, side - bgr.cols, cv::BORDER_CONSTANT,
                     cv::Scalar::all(0));
  std::vector<DetectedFace> faces = detect(square);
  // Drops faces centred in the padding; a kept box may still reach past the image's edge.
  std::erase_if(faces, [&bgr](const DetectedFace& f) {
    return f.left + f.width / 2 >= bgr.cols || f.top + f.height / 2 >= bgr.rows;
  });
  return faces;
}

}  // namespace brisquel
