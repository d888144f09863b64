#include "services/matting_service.h"

#include "services/onnx_runtime.h"
#include "services/per_thread.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace brisquel {

namespace {

constexpr double kMinRvmCoverage = 0.02;
constexpr int kCoverageThreshold = 32;
constexpr int kModnetShortSide = 512;
constexpr int kModnetStep = 32;
constexpr float kRvmDownsampleRatio = 0.4f;
constexpr double kSolidThreshold = 128;
constexpr int kGuidedBox = 9;
constexpr double kGuidedEpsilon = 1e-4;

void checkPhoto(const cv::Mat& bgr) {
  if (bgr.empty() || bgr.type() != CV_8UC3)
    throw std::runtime_error("人像抠图需要一张 8 位彩色照片");
}

// Writes the BGR bytes of `bgr` as three planes R, G, B of floats
// v * scale + offset (what cvtColor BGR2RGB + convertTo gives), in one pass.
void toPlanarRgb(const cv::Mat& bgr, float scale, float offset, float* out) {
  std::array<float, 256> lut;
  for (int v = 0; v < 256; ++v) lut[v] = std::fma(static_cast<float>(v), scale, offset);
  const int rows = bgr.rows;
  const int cols = bgr.cols;
  const size_t plane = static_cast<size_t>(rows) * cols;
  cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      const uchar* src = bgr.ptr<uchar>(y);
      float* r = out + static_cast<size_t>(y) * cols;
      float* g = r + plane;
      float* b = g + plane;
      for (int x = 0; x < cols; ++x, src += 3) {
        b[x] = lut[src[0]];
        g[x] = lut[src[1]];
        r[x] = lut[src[2]];
      }
    }
  });
}

// Reals clamped to 0..1 become the byte nearest to v × 255, halves away from
// zero (NaN gives 0). `stride` is the distance between rows in `data`.
cv::Mat toBytes(const float* data, int rows, int cols, int64_t stride) {
  cv::Mat out(rows, cols, CV_8UC1);
  for (int y = 0; y < rows; ++y) {
    const float* src = data + y * stride;
    uchar* dst = out.ptr<uchar>(y);
    for (int x = 0; x < cols; ++x) {
      const float v = src[x];
      // v × 255 is exact in double, so adding 0.5 and truncating rounds
      // halves up, i.e. away from zero for these non-negative values.
      dst[x] = v > 0.0f ? (v < 1.0f ? static_cast<uchar>(static_cast<double>(v) * 255.0 + 0.5)
                                    : uchar{255})
                        : uchar{0};
    }
  }
  return out;
}

// The Eh × Ew alpha of `value` read as [batch][channel][row][column],
// element [0][0].
cv::Mat alphaFromOutput(const Ort::Value& value, int rows, int cols, const char* what) {
  if (!value.IsTensor())
    throw std::runtime_error(std::string(what) + ": alpha output is not a tensor");
  const auto info = value.GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    throw std::runtime_error(std::string(what) + ": alpha output is not float32");
  const std::vector<int64_t> shape = info.GetShape();
  if (shape.size() != 4 || shape[0] < 1 || shape[1] < 1 || shape[2] < rows || shape[3] < cols)
    throw std::runtime_error(std::string(what) + ": alpha output is smaller than the input");
  return toBytes(value.GetTensorData<float>(), rows, cols, shape[3]);
}

cv::Mat stretchTo(cv::Mat small, cv::Size size) {
  if (small.size() == size) return small;
  cv::Mat out;
  cv::resize(small, out, size, 0, 0, cv::INTER_LINEAR);
  return out;
}

std::runtime_error asRuntimeError(const std::exception& e) { return std::runtime_error(e.what()); }

// A matting thread's own model inputs, re-used between its calls (the
// photos of one camera come in one size).
struct RvmInput {
  std::vector<float> src;
  std::vector<float> zeros;
};
struct ModnetInput {
  std::vector<float> input;
  cv::Mat resized;
};

}  // namespace

MattingService& MattingService::instance() {
  // Never destroyed: its sessions live until the process ends.
  static MattingService* service = new MattingService(kRvmAsset, kModnetAsset);
  return *service;
}

MattingService::MattingService(QString rvmAsset, QString modnetAsset, AssetLoader loader,
                               std::optional<ModelThreads> threads)
    : rvmAsset_(std::move(rvmAsset)),
      modnetAsset_(std::move(modnetAsset)),
      loader_(loader ? std::move(loader) : AssetLoader(&loadAsset)),
      threads_(threads) {}

MattingService::~MattingService() = default;

MattingService::Model MattingService::session(const QString& asset) {
  const std::vector<char> bytes = loader_(asset);
  Model model;
  try {
    model.session = createSession(bytes, threads_ ? sessionOptions(*threads_) : defaultSessionOptions());
    Ort::AllocatorWithDefaultOptions allocator;
    for (size_t i = 0; i < model.session->GetInputCount(); ++i)
      model.inputNames.emplace_back(model.session->GetInputNameAllocated(i, allocator).get());
    for (size_t i = 0; i < model.session->GetOutputCount(); ++i)
      model.outputNames.emplace_back(model.session->GetOutputNameAllocated(i, allocator).get());
  } catch (const Ort::Exception& e) {
    throw std::runtime_error(("无法加载模型 " + asset + "：").toStdString() + e.what());
  }
  if (model.inputNames.empty() || model.outputNames.empty())
    throw std::runtime_error(("模型 " + asset + " 没有输入或输出").toStdString());
  return model;
}

MattingService::Model& MattingService::ready(Model& model, const QString& asset) {
  std::lock_guard lock(setupMutex_);
  if (!model.session) {
    Model created = session(asset);  // a failure leaves the model absent
    model = std::move(created);
    for (const std::string& name : model.outputNames)
      model.outputNamePtrs.push_back(name.c_str());
  }
  return model;
}

Ort::Session& MattingService::rvmSession() { return *ready(rvm_, rvmAsset_).session; }

Ort::Session& MattingService::modnetSession() { return *ready(modnet_, modnetAsset_).session; }

cv::Mat MattingService::inferAlpha(const cv::Mat& bgr, MattePass* used) {
  cv::Mat matte;
  MattePass pass = MattePass::Rvm;
  try {
    matte = inferRvm(bgr);
  } catch (...) {
    matte.release();  // any RVM failure simply means no matte
  }
  if (matte.empty() || coverage(matte) < kMinRvmCoverage) {
    matte.release();
    matte = inferModnet(bgr);
    pass = MattePass::Modnet;
  }
  if (used) *used = pass;
  try {
    return refine(bgr, matte);
  } catch (...) {
    return matte;
  }
}

cv::Mat MattingService::inferRvm(const cv::Mat& bgr) {
  checkPhoto(bgr);
  const int width = bgr.cols;
  const int height = bgr.rows;
  const int ew = width & ~1;
  const int eh = height & ~1;
  if (ew == 0 || eh == 0) throw std::runtime_error("RVM: photo too small");

  const Model& model = ready(rvm_, rvmAsset_);
  RvmInput& scratch = perThread<RvmInput>();
  std::vector<float>& rvmSrc = scratch.src;
  std::vector<float>& rvmZeros = scratch.zeros;

  const cv::Mat region = (ew == width && eh == height) ? bgr : bgr(cv::Rect(0, 0, ew, eh));
  rvmSrc.resize(size_t{3} * eh * ew);
  toPlanarRgb(region, static_cast<float>(1.0 / 255.0), 0.0f, rvmSrc.data());
  // The recurrent states all start at zero; they are read only, so one zero
  // buffer serves all four.
  const size_t stateSize = std::max<size_t>(size_t(eh / 2) * size_t(ew / 2), 4);
  if (rvmZeros.size() < stateSize) rvmZeros.resize(stateSize);
  std::fill_n(rvmZeros.begin(), stateSize, 0.0f);
  float ratio = kRvmDownsampleRatio;

  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const std::array<int64_t, 4> srcShape{1, 3, eh, ew};
  const std::array<int64_t, 4> r1Shape{1, 1, 1, 1};
  const std::array<int64_t, 4> r23Shape{1, 1, eh / 2, ew / 2};
  const std::array<int64_t, 4> r4Shape{1, 1, 2, 2};
  const std::array<int64_t, 1> ratioShape{1};
  auto tensor = [&](float* data, size_t count, const auto& shape) {
    return Ort::Value::CreateTensor<float>(memory, data, count, shape.data(), shape.size());
  };

  std::vector<Ort::Value> outputs;
  try {
    std::array<Ort::Value, 6> inputs{
        tensor(rvmSrc.data(), rvmSrc.size(), srcShape),
        tensor(rvmZeros.data(), 1, r1Shape),
        tensor(rvmZeros.data(), size_t(eh / 2) * size_t(ew / 2), r23Shape),
        tensor(rvmZeros.data(), size_t(eh / 2) * size_t(ew / 2), r23Shape),
        tensor(rvmZeros.data(), 4, r4Shape),
        tensor(&ratio, 1, ratioShape),
    };
    static constexpr std::array<const char*, 6> kInputNames{"src", "r1i", "r2i",
                                                            "r3i", "r4i", "downsample_ratio"};
    Ort::RunOptions runOptions;
    outputs = runModel(*model.session, runOptions, kInputNames.data(), inputs.data(),
                       inputs.size(), model.outputNamePtrs.data(), model.outputNamePtrs.size());
  } catch (const Ort::Exception& e) {
    throw asRuntimeError(e);
  }

  const auto pha = std::find(model.outputNames.begin(), model.outputNames.end(), "pha");
  if (pha == model.outputNames.end()) throw std::runtime_error("RVM: no output named pha");
  cv::Mat small;
  try {
    small = alphaFromOutput(outputs[pha - model.outputNames.begin()], eh, ew, "RVM");
  } catch (const Ort::Exception& e) {
    throw asRuntimeError(e);
  }
  outputs.clear();
  return stretchTo(std::move(small), bgr.size());
}

cv::Mat MattingService::inferModnet(const cv::Mat& bgr) {
  checkPhoto(bgr);
  const cv::Size size = modnetInputSize(bgr.cols, bgr.rows);
  const Model& model = ready(modnet_, modnetAsset_);
  ModnetInput& scratch = perThread<ModnetInput>();
  cv::Mat& modnetResized = scratch.resized;
  std::vector<float>& modnetInput = scratch.input;

  try {
    const cv::Mat* scaled = &bgr;
    if (size != bgr.size()) {
      cv::resize(bgr, modnetResized, size, 0, 0, cv::INTER_AREA);
      scaled = &modnetResized;
    }
    modnetInput.resize(size_t{3} * size.area());
    toPlanarRgb(*scaled, static_cast<float>(1.0 / 127.5), -1.0f, modnetInput.data());

    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::array<int64_t, 4> shape{1, 3, size.height, size.width};
    Ort::Value input = Ort::Value::CreateTensor<float>(memory, modnetInput.data(),
                                                       modnetInput.size(), shape.data(),
                                                       shape.size());
    const char* inputName = model.inputNames.front().c_str();
    Ort::RunOptions runOptions;
    std::vector<Ort::Value> outputs =
        runModel(*model.session, runOptions, &inputName, &input, 1, model.outputNamePtrs.data(),
                 model.outputNamePtrs.size());
    cv::Mat small = alphaFromOutput(outputs.front(), size.height, size.width, "MODNet");
    outputs.clear();
    return stretchTo(std::move(small), bgr.size());
  } catch (const Ort::Exception& e) {
    throw asRuntimeError(e);
  } catch (const cv::Exception& e) {
    throw asRuntimeError(e);
  }
}

double MattingService::coverage(const cv::Mat& matte) {
  if (matte.empty()) return 0.0;
  if (matte.type() != CV_8UC1) throw std::runtime_error("coverage: the matte must be CV_8UC1");
  size_t count = 0;
  for (int y = 0; y < matte.rows; ++y) {
    const uchar* row = matte.ptr<uchar>(y);
    for (int x = 0; x < matte.cols; ++x) count += row[x] > kCoverageThreshold;
  }
  return static_cast<double>(count) / static_cast<double>(matte.total());
}

cv::Size MattingService::modnetInputSize(int width, int height) {
  if (width <= 0 || height <= 0) throw std::runtime_error("MODNet: empty photo");
  // Nearest integer, halves away from zero (the ratios are positive).
  auto scaled = [](int longer, int shorter) {
    return static_cast<int>(std::floor(static_cast<double>(longer) / shorter * kModnetShortSide +
                                       0.5));
  };
  int mw = kModnetShortSide;
  int mh = kModnetShortSide;
  if (width < height)
    mh = scaled(height, width);
  else
    mw = scaled(width, height);
  auto step = [](int side) { return std::max(kModnetStep, side - side % kModnetStep); };
  return {step(mw), step(mh)};
}

cv::Mat MattingService::refine(const cv::Mat& photo, const cv::Mat& matte) {
  if (photo.empty() || photo.type() != CV_8UC3 || matte.type() != CV_8UC1 ||
      photo.size() != matte.size())
    throw std::runtime_error("refine: photo and matte do not match");
  const int w = photo.cols;
  const int h = photo.rows;

  // Full-size scratch planes, kept per thread between calls: allocating
  // ~30 MB of fresh pages for every 1280 × 720 photo costs more than the
  // filtering itself.
  struct Workspace {
    cv::Mat solid, background, labels, stats, centroids, mainMask, gray;
    cv::Mat guide, input, meanI, meanP, corrII, corrIp, tmp;
  };
  thread_local Workspace ws;

  // The main silhouette: the matte above 128 with its enclosed holes filled,
  // reduced to its largest 8-connected component.
  cv::threshold(matte, ws.solid, kSolidThreshold, 255, cv::THRESH_BINARY);
  cv::bitwise_not(ws.solid, ws.background);
  for (const cv::Point corner :
       {cv::Point(0, 0), cv::Point(w - 1, 0), cv::Point(0, h - 1), cv::Point(w - 1, h - 1)})
    cv::floodFill(ws.background, corner, cv::Scalar(0));
  // What is left of the background are the pockets no corner reaches.
  cv::bitwise_or(ws.solid, ws.background, ws.solid);
  const int count = cv::connectedComponentsWithStats(ws.solid, ws.labels, ws.stats,
                                                     ws.centroids, 8, CV_32S, cv::CCL_WU);
  int chosen = 0;  // the background when there is no foreground at all
  int chosenArea = 0;
  for (int label = 1; label < count; ++label) {
    const int area = ws.stats.at<int>(label, cv::CC_STAT_AREA);
    if (area > chosenArea) {  // strictly larger: the lowest label wins a tie
      chosen = label;
      chosenArea = area;
    }
  }
  cv::compare(ws.labels, cv::Scalar(chosen), ws.mainMask, cv::CMP_EQ);

  // Guided filter (9 × 9 normalised box, ε = 1e-4), the grey photo as guide.
  cv::cvtColor(photo, ws.gray, cv::COLOR_BGR2GRAY);
  ws.gray.convertTo(ws.guide, CV_32F, 1.0 / 255.0);
  matte.convertTo(ws.input, CV_32F, 1.0 / 255.0);
  const cv::Size box(kGuidedBox, kGuidedBox);
  auto mean = [&box](const cv::Mat& src, cv::Mat& dst) {
    cv::boxFilter(src, dst, -1, box, cv::Point(-1, -1), true, cv::BORDER_DEFAULT);
  };
  const cv::Mat& I = ws.guide;
  mean(I, ws.meanI);
  mean(ws.input, ws.meanP);
  cv::multiply(I, I, ws.tmp);
  mean(ws.tmp, ws.corrII);
  cv::multiply(I, ws.input, ws.tmp);
  mean(ws.tmp, ws.corrIp);

  cv::Mat& varI = ws.corrII;  // corr_II − mean_I², in place
  cv::multiply(ws.meanI, ws.meanI, ws.tmp);
  cv::subtract(ws.corrII, ws.tmp, varI);
  cv::Mat& covIp = ws.corrIp;  // corr_Ip − mean_I·mean_p, in place
  cv::multiply(ws.meanI, ws.meanP, ws.tmp);
  cv::subtract(ws.corrIp, ws.tmp, covIp);
  cv::add(varI, cv::Scalar(kGuidedEpsilon), varI);
  cv::Mat& a = ws.corrIp;  // cov_Ip / (var_I + ε), in place
  cv::divide(covIp, varI, a);
  cv::Mat& b = ws.corrII;  // mean_p − a·mean_I, over var_I
  cv::multiply(a, ws.meanI, ws.tmp);
  cv::subtract(ws.meanP, ws.tmp, b);
  cv::Mat& meanA = ws.meanI;
  cv::Mat& meanB = ws.meanP;
  mean(a, meanA);
  mean(b, meanB);
  cv::Mat& q = ws.tmp;
  cv::multiply(meanA, I, q);
  cv::add(q, meanB, q);

  cv::Mat refined;
  q.convertTo(refined, CV_8U, 255.0);
  cv::bitwise_and(refined, ws.mainMask, refined);
  return refined;
}

}  // namespace brisquel
