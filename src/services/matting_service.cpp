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

// A matting thread's model inputs, re-used between its calls where its
// sessions keep memory between runs (the photos of one camera come in one
// size).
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

bool MattingService::keepsInputs() const { return !threads_ || threads_->pooledMemory; }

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
  std::optional<RvmInput> own;
  RvmInput& scratch = keepsInputs() ? perThread<RvmInput>() : own.emplace();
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
  std::optional<ModnetInput> own;
  ModnetInput& scratch = keepsInputs() ? perThread<ModnetInput>() : own.emplace();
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

namespace {

constexpr int kGuidedRadius = kGuidedBox / 2;
// Rows of row sums kept: a box's rows, plus one being written.
constexpr int kRing = kGuidedBox + 1;

// The sums of `n` floats over the box's width around each column, mirrored
// at the ends (BORDER_DEFAULT), in double, running from left to right: the
// sums a normalised box filter starts from. `ext` holds n + box − 1 floats.
void boxRowSums(const float* src, int n, float* ext, double* out) {
  for (int j = 0; j < kGuidedRadius; ++j) {
    ext[j] = src[cv::borderInterpolate(j - kGuidedRadius, n, cv::BORDER_REFLECT_101)];
    ext[n + kGuidedRadius + j] = src[cv::borderInterpolate(n + j, n, cv::BORDER_REFLECT_101)];
  }
  std::copy(src, src + n, ext + kGuidedRadius);
  double s = 0;
  for (int k = 0; k < kGuidedBox; ++k) s += double(ext[k]);
  out[0] = s;
  for (int i = 0; i + 1 < n; ++i) {
    s += double(ext[i + kGuidedBox]) - double(ext[i]);
    out[i + 1] = s;
  }
}

// A normalised box filter down a picture, fed one row's sums at a time and
// giving its rows out top to bottom: a running sum per column, in double,
// mirrored at the top and bottom edges (BORDER_DEFAULT). Keeps kRing rows
// of sums for `planes` planes of `width` columns.
class ColumnBoxes {
 public:
  void reset(int planes, int width, int height) {
    planes_ = planes, width_ = width, height_ = height;
    rows_.resize(size_t(planes) * kRing * size_t(width));
    sums_.assign(size_t(planes) * size_t(width), 0.0);
  }
  // Where the row sums of picture row `y` of `plane` go (and stay while the
  // box may need them).
  double* row(int plane, int y) {
    return rows_.data() + (size_t(plane) * kRing + size_t(y % kRing)) * size_t(width_);
  }
  // Output row `y` of `plane` into `out` (floats); the sums of the picture's
  // rows y − radius … y + radius (mirrored) must be in. Rows of a plane go
  // out in order from 0, every plane's row y before any plane's row y + 1.
  void take(int plane, int y, float* out) {
    double* sum = sums_.data() + size_t(plane) * size_t(width_);
    if (y == 0) {
      std::fill_n(sum, width_, 0.0);
      for (int t = -kGuidedRadius; t < kGuidedRadius; ++t) {
        const double* add = row(plane, at(t));
        for (int x = 0; x < width_; ++x) sum[x] += add[x];
      }
    }
    const double* add = row(plane, at(y + kGuidedRadius));
    const double* drop = row(plane, at(y - kGuidedRadius));
    constexpr double scale = 1. / (kGuidedBox * kGuidedBox);
    for (int x = 0; x < width_; ++x) {
      const double s = sum[x] + add[x];
      out[x] = static_cast<float>(s * scale);
      sum[x] = s - drop[x];
    }
  }

 private:
  int at(int t) const { return cv::borderInterpolate(t, height_, cv::BORDER_REFLECT_101); }
  int planes_ = 0, width_ = 0, height_ = 0;
  std::vector<double> rows_, sums_;
};

// The silhouette's masks, bytes (and labels) of the picture's size, for one
// call.
struct Silhouette {
  cv::Mat solid, background, labels, stats, centroids;
};

// The filter's rows, kept per thread.
struct RefineScratch {
  cv::Mat grey;
  ColumnBoxes first, second;
  std::vector<float> ext, p, a, b, meanI, meanP, corrII, corrIp, meanA, meanB, guideRows;
};

// How many labels the 8-connected pieces of `mask` may need at most: one
// per run of set pixels in a row, and the background's.
size_t labelBound(const cv::Mat& mask) {
  size_t runs = 1;
  for (int y = 0; y < mask.rows; ++y) {
    const uchar* row = mask.ptr<uchar>(y);
    uchar previous = 0;
    for (int x = 0; x < mask.cols; ++x) {
      runs += row[x] && !previous;
      previous = row[x];
    }
  }
  return runs;
}

// The largest 8-connected piece of `solid` (strictly larger: the lowest
// label wins a tie; none when nothing is set) into `mask` as 255.
void largestPiece(Silhouette& ws, cv::Mat& mask) {
  const int type = labelBound(ws.solid) <= 0xFFFF ? CV_16U : CV_32S;
  const int count = cv::connectedComponentsWithStats(ws.solid, ws.labels, ws.stats, ws.centroids, 8,
                                                     type, cv::CCL_WU);
  int chosen = 0;  // the background when there is no foreground at all
  int chosenArea = 0;
  for (int label = 1; label < count; ++label) {
    const int area = ws.stats.at<int>(label, cv::CC_STAT_AREA);
    if (area > chosenArea) {
      chosen = label;
      chosenArea = area;
    }
  }
  cv::compare(ws.labels, cv::Scalar(chosen), mask, cv::CMP_EQ);
}

}  // namespace

cv::Mat MattingService::refine(const cv::Mat& photo, const cv::Mat& matte) {
  if (photo.empty() || photo.type() != CV_8UC3 || matte.type() != CV_8UC1 ||
      photo.size() != matte.size())
    throw std::runtime_error("refine: photo and matte do not match");
  const int w = photo.cols;
  const int h = photo.rows;
  RefineScratch& ws = perThread<RefineScratch>();
  Silhouette silhouette;

  // The main silhouette: the matte above 128 with its enclosed holes filled,
  // reduced to its largest 8-connected component.
  cv::threshold(matte, silhouette.solid, kSolidThreshold, 255, cv::THRESH_BINARY);
  cv::bitwise_not(silhouette.solid, silhouette.background);
  for (const cv::Point corner :
       {cv::Point(0, 0), cv::Point(w - 1, 0), cv::Point(0, h - 1), cv::Point(w - 1, h - 1)})
    cv::floodFill(silhouette.background, corner, cv::Scalar(0));
  // What is left of the background are the pockets no corner reaches.
  cv::bitwise_or(silhouette.solid, silhouette.background, silhouette.solid);
  cv::Mat& mainMask = silhouette.background;  // no longer needed as such
  largestPiece(silhouette, mainMask);
  silhouette.solid.release();
  silhouette.labels.release();

  // Guided filter (9 × 9 normalised box, ε = 1e-4), the grey photo as guide,
  // streamed down the picture: the first boxes (means of I, p, I², I·p) run
  // a radius ahead of the coefficients a, b, and the second boxes (means of
  // a and b) a radius behind them, so only a box's rows of sums are kept.
  std::array<float, 256> toUnit;
  for (int v = 0; v < 256; ++v) toUnit[size_t(v)] = static_cast<float>(v) * static_cast<float>(1.0 / 255.0);
  const size_t n = size_t(w);
  for (std::vector<float>* row : {&ws.p, &ws.a, &ws.b, &ws.meanI, &ws.meanP, &ws.corrII,
                                  &ws.corrIp, &ws.meanA, &ws.meanB})
    row->resize(n);
  ws.ext.resize(n + kGuidedBox);
  ws.guideRows.resize(kRing * n);
  ws.first.reset(4, w, h);
  ws.second.reset(2, w, h);
  constexpr int kGreyRows = 32;
  int greyFrom = -kGreyRows;
  const float epsilon = static_cast<float>(kGuidedEpsilon);

  cv::Mat refined(h, w, CV_8UC1);
  int summed = 0;  // picture rows whose first sums are in
  const auto sumRow = [&](int y) {
    if (y >= greyFrom + kGreyRows) {
      greyFrom = y;
      const int rows = std::min(kGreyRows, h - y);
      cv::cvtColor(photo.rowRange(y, y + rows), ws.grey, cv::COLOR_BGR2GRAY);
    }
    const uchar* g = ws.grey.ptr<uchar>(y - greyFrom);
    const uchar* m = matte.ptr<uchar>(y);
    float* I = ws.guideRows.data() + size_t(y % kRing) * n;
    float* p = ws.p.data();
    float* II = ws.a.data();
    float* Ip = ws.b.data();
    for (size_t x = 0; x < n; ++x) {
      I[x] = toUnit[g[x]];
      p[x] = toUnit[m[x]];
      II[x] = I[x] * I[x];
      Ip[x] = I[x] * p[x];
    }
    boxRowSums(I, w, ws.ext.data(), ws.first.row(0, y));
    boxRowSums(p, w, ws.ext.data(), ws.first.row(1, y));
    boxRowSums(II, w, ws.ext.data(), ws.first.row(2, y));
    boxRowSums(Ip, w, ws.ext.data(), ws.first.row(3, y));
  };
  // Coefficients a, b of row `y`, their sums into the second boxes.
  const auto coefficients = [&](int y) {
    ws.first.take(0, y, ws.meanI.data());
    ws.first.take(1, y, ws.meanP.data());
    ws.first.take(2, y, ws.corrII.data());
    ws.first.take(3, y, ws.corrIp.data());
    float* a = ws.a.data();
    float* b = ws.b.data();
    for (size_t x = 0; x < n; ++x) {
      const float meanI = ws.meanI[x], meanP = ws.meanP[x];
      float tmp = meanI * meanI;
      float varI = ws.corrII[x] - tmp;
      tmp = meanI * meanP;
      const float covIp = ws.corrIp[x] - tmp;
      varI = varI + epsilon;
      a[x] = covIp / varI;
      tmp = a[x] * meanI;
      b[x] = meanP - tmp;
    }
    boxRowSums(a, w, ws.ext.data(), ws.second.row(0, y));
    boxRowSums(b, w, ws.ext.data(), ws.second.row(1, y));
  };
  // Output row `y`: mean a · I + mean b, as bytes, on the silhouette only.
  const auto output = [&](int y) {
    ws.second.take(0, y, ws.meanA.data());
    ws.second.take(1, y, ws.meanB.data());
    const float* I = ws.guideRows.data() + size_t(y % kRing) * n;
    const uchar* keep = mainMask.ptr<uchar>(y);
    uchar* out = refined.ptr<uchar>(y);
    for (size_t x = 0; x < n; ++x) {
      float q = ws.meanA[x] * I[x];
      q = q + ws.meanB[x];
      out[x] = cv::saturate_cast<uchar>(q * 255.0f) & keep[x];
    }
  };
  int coefficientRows = 0;
  for (int y = 0; y < h; ++y) {
    // Row y of the output needs the coefficients of rows up to y + radius,
    // and they the first sums of rows up to y + 2 radii.
    const int coefficientsNeeded = std::min(h - 1, y + kGuidedRadius);
    for (; coefficientRows <= coefficientsNeeded; ++coefficientRows) {
      for (const int needed = std::min(h - 1, coefficientRows + kGuidedRadius); summed <= needed; ++summed)
        sumRow(summed);
      coefficients(coefficientRows);
    }
    output(y);
  }
  return refined;
}

}  // namespace brisquel
