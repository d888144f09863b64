#include "photo/photo_processor.h"

#include "photo/id_framing.h"
#include "photo/jpeg_density.h"
#include "photo/matte_edges.h"
#include "photo/subject_matte.h"
#include "services/matting_service.h"
#include "services/picture_orientation.h"
#include "services/picture_size.h"

#include <QRegularExpression>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace brisquel {

namespace {

constexpr int kMaxSide = 1280;

// Halves away from zero.
int roundToInt(double v) { return static_cast<int>(std::lround(v)); }

// Like std::clamp, but NaN becomes `lo`.
double clampReal(double v, double lo, double hi) {
  if (!(v >= lo)) return lo;
  return v > hi ? hi : v;
}

void report(const PhotoProcessor::StatusCallback& onStatus, const QString& text) {
  if (onStatus) onStatus(text);
}

QString passName(MattePass pass) {
  switch (pass) {
    case MattePass::Rvm:
      return QStringLiteral("rvm");
    case MattePass::Modnet:
      return QStringLiteral("modnet");
  }
  return {};
}

// A face shifted by (dx, dy), then scaled by (fx, fy).
DetectedFace moveFace(DetectedFace f, double dx, double dy, double fx, double fy) {
  f.left = (f.left + dx) * fx;
  f.top = (f.top + dy) * fy;
  f.width *= fx;
  f.height *= fy;
  for (auto& p : f.landmarks) p = cv::Point2d((p.x + dx) * fx, (p.y + dy) * fy);
  return f;
}

cv::Mat lookUpTable(const std::array<uchar, 256>& table) {
  // A header over the static table; cv::LUT only reads it.
  return cv::Mat(1, 256, CV_8U, const_cast<uchar*>(table.data()));
}

}  // namespace

PhotoProcessor& PhotoProcessor::instance() {
  static PhotoProcessor processor([](const cv::Mat& bgr, MattePass* used) {
    return MattingService::instance().inferAlpha(bgr, used);
  });
  return processor;
}

PhotoProcessor::PhotoProcessor(MatteFunction matte) : matte_(std::move(matte)) {}

PhotoStage::PhotoStage(cv::Mat image, cv::Mat matte, std::optional<DetectedFace> face)
    : face(std::move(face)), image_(std::move(image)), matte_(std::move(matte)) {}

PhotoStage PhotoStage::fromPng(std::vector<uchar> imagePng, std::vector<uchar> alphaPng,
                               std::optional<DetectedFace> face) {
  PhotoStage stage;
  stage.face = std::move(face);
  stage.imagePng_ = std::move(imagePng);
  stage.alphaPng_ = std::move(alphaPng);
  return stage;
}

namespace {

const std::vector<uchar>& pngOf(const cv::Mat& image, std::optional<std::vector<uchar>>& cache) {
  if (!cache) {
    std::vector<uchar> bytes;
    if (!image.empty()) cv::imencode(".png", image, bytes);
    cache = std::move(bytes);
  }
  return *cache;
}

}  // namespace

const std::vector<uchar>& PhotoStage::imagePng() const { return pngOf(image_, imagePng_); }

const std::vector<uchar>& PhotoStage::alphaPng() const { return pngOf(matte_, alphaPng_); }

PhotoStage PhotoProcessor::prepareStage(const std::vector<uchar>& photoBytes,
                                        const std::optional<GuideCrop>& crop,
                                        const StatusCallback& onStatus,
                                        const std::optional<DetectedFace>& face) const {
  report(onStatus, QStringLiteral("读取照片…"));
  const int orientation = readExifOrientation(photoBytes);

  // The decoder must hand the pixels over in stored order: the orientation
  // is applied below, once. Frames of one camera decode to the same size
  // every time, so the decoded frame lands in the same memory each time.
  thread_local cv::Mat decodeTarget;
  cv::Mat image;
  if (!photoBytes.empty()) {
    checkPictureSize(photoBytes);
    try {
      image = cv::imdecode(photoBytes, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION,
                           &decodeTarget);
    } catch (const cv::Exception&) {
      image.release();
    }
  }
  if (image.rows == 0) throw FormatError();

  image = applyOrientation(std::move(image), orientation);
  return prepare(image, crop, onStatus, face, true);
}

PhotoStage PhotoProcessor::prepareStage(const cv::Mat& upright,
                                        const std::optional<GuideCrop>& crop,
                                        const StatusCallback& onStatus,
                                        const std::optional<DetectedFace>& face,
                                        const cv::Mat& covered) const {
  if (upright.empty() || upright.type() != CV_8UC3) throw FormatError();
  return prepare(upright, crop, onStatus, face, false, covered);
}

PhotoStage PhotoProcessor::prepare(const cv::Mat& decoded, const std::optional<GuideCrop>& crop,
                                   const StatusCallback& onStatus,
                                   const std::optional<DetectedFace>& face,
                                   bool alreadyReported, const cv::Mat& coveredIn) const {
  if (!alreadyReported) report(onStatus, QStringLiteral("读取照片…"));

  // The face travels along: moved with the crop, scaled with the size limit.
  std::optional<DetectedFace> placed = face;
  cv::Mat image = decoded;
  // What the camera gave travels the same way; only whole pixels of it count.
  cv::Mat covered =
      coveredIn.size() == decoded.size() && coveredIn.type() == CV_8UC1 ? coveredIn : cv::Mat();
  const cv::Rect box = crop ? guideRect(image.size(), *crop) : cv::Rect();
  if (!box.empty()) {
    image = cropRect(image, box.x, box.y, box.width, box.height);
    if (!covered.empty()) covered = covered(box);
    if (placed) *placed = moveFace(*placed, -box.x, -box.y, 1, 1);
  }

  double sourceScale = 1;
  const cv::Size limited = limitedSize(image.size());
  if (limited != image.size()) {
    sourceScale = double(limited.height) / image.rows;
    if (placed)
      *placed = moveFace(*placed, 0, 0, double(limited.width) / image.cols,
                         double(limited.height) / image.rows);
    cv::Mat small;
    cv::resize(image, small, limited, 0, 0, cv::INTER_AREA);
    image = std::move(small);
    if (!covered.empty()) {
      cv::resize(covered, small, limited, 0, 0, cv::INTER_AREA);
      covered = std::move(small);
    }
  }
  if (!covered.empty()) {
    cv::Mat whole;
    cv::compare(covered, 255, whole, cv::CMP_GE);
    covered = std::move(whole);
  }
  // The stage owns its photo: neither the caller's image nor a decode
  // buffer that the next photo will overwrite.
  if (image.data == decoded.data) image = decoded.clone();

  report(onStatus, QStringLiteral("检测光线并优化…"));
  enhanceIfDark(image);

  report(onStatus, QStringLiteral("AI 抠图中（本地推理）…"));
  // Starts out as no known pass, so a function that does not say leaves it so.
  auto used = static_cast<MattePass>(-1);
  cv::Mat matte = matte_(image, &used);
  // Corners a levelling turn uncovered are background, and of the matte
  // only the person whose face this is stays.
  if (!covered.empty() && matte.size() == covered.size() && matte.type() == CV_8UC1)
    matte.setTo(0, covered == 0);
  if (placed) keepSubject(matte, *placed);

  // Nothing is stored any more (the stage keeps the decoded images); the
  // step is still announced.
  report(onStatus, QStringLiteral("暂存处理结果…"));
  PhotoStage stage(std::move(image), std::move(matte), placed);
  stage.mattePass = passName(used);
  stage.covered = std::move(covered);
  stage.sourceScale = sourceScale;
  return stage;
}

std::optional<cv::Vec3b> parseBackground(const QString& text) {
  const QString t = text.trimmed().toLower();
  if (t.isEmpty() || t == QLatin1String("white")) return kWhiteBackground;
  if (t == QLatin1String("blue")) return kBlueBackground;
  if (t == QLatin1String("red")) return kRedBackground;
  static const QRegularExpression hex(QStringLiteral("^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$"));
  const QRegularExpressionMatch m = hex.match(t);
  if (!m.hasMatch()) return std::nullopt;
  const auto byte = [&m](int i) { return uchar(m.captured(i).toInt(nullptr, 16)); };
  return cv::Vec3b(byte(3), byte(2), byte(1));
}

QString backgroundText(cv::Vec3b c) {
  return QStringLiteral("#%1%2%3")
      .arg(c[2], 2, 16, QLatin1Char('0'))
      .arg(c[1], 2, 16, QLatin1Char('0'))
      .arg(c[0], 2, 16, QLatin1Char('0'))
      .toUpper();
}

RenderResult PhotoProcessor::render(const PhotoStage& stage, cv::Vec3b background) const {
  cv::Mat photo = stage.image();
  cv::Mat rawMatte = stage.matte();
  if (photo.empty() || rawMatte.empty()) {
    photo = cv::imdecode(stage.imagePng(), cv::IMREAD_COLOR);
    rawMatte = cv::imdecode(stage.alphaPng(), cv::IMREAD_GRAYSCALE);
  }
  if (photo.empty() || rawMatte.empty() || photo.size() != rawMatte.size() ||
      photo.type() != CV_8UC3 || rawMatte.type() != CV_8UC1)
    throw std::runtime_error("cannot decode the prepared photo");

  // The head is framed from the face where the capture brought one, else
  // from the matte's box; both read the matte as the model made it.
  const IdFraming frame = stage.face ? framing(photo.size(), *stage.face, rawMatte, stage.covered)
                                     : framing(photo.size(), alphaBBox(rawMatte));
  // The hair above the face as that reading found it (a bun, an up-do).
  std::optional<double> hairTop;
  if (stage.face) {
    const CrownReading crown = readCrown(*stage.face, rawMatte, stage.covered);
    if (crown.fromMatte && !crown.merged && !crown.cutAbove) hairTop = crown.crown;
  }

  // The working matte lives in per-thread buffers, re-used from photo to
  // photo (fresh pages cost more than the filtering).
  struct Workspace {
    cv::Mat levelled, working, refined;
  };
  thread_local Workspace ws;
  cv::LUT(rawMatte, lookUpTable(levelsTable()), ws.levelled);
  rawMatte.release();
  cv::GaussianBlur(ws.levelled, ws.working, cv::Size(3, 3), 0.9, 0, cv::BORDER_DEFAULT);

  // Only the block of the photo that ends up in the output is composed; the
  // rest of the canvas is white.
  const cv::Rect canvasRect(frame.crop.x, frame.crop.y, std::max(frame.crop.width, 1),
                            std::max(frame.crop.height, 1));
  const cv::Rect source = canvasRect & cv::Rect(0, 0, photo.cols, photo.rows);
  // The matte's edge band, re-read from the photo's colours: strands of
  // hair beyond the model's soft edge come back, wall within it drops out.
  if (!source.empty()) refineEdgeBand(photo, ws.working, source, ws.refined);
  // Hair above the face is person throughout, however unsure the model was.
  if (!source.empty() && hairTop) fillHairInside(ws.refined, ws.working, *stage.face, *hairTop);
  const cv::Mat& working = source.empty() ? ws.working : ws.refined;
  cv::Mat canvas;
  if (source == canvasRect) {
    canvas = composeOn(photo, working, background, source);
  } else {
    canvas = cv::Mat(canvasRect.size(), CV_8UC3, cv::Scalar(background[0], background[1], background[2]));
    if (!source.empty())
      composeOn(photo, working, background, source).copyTo(canvas(source - canvasRect.tl()));
  }

  cv::Mat out;
  cv::resize(canvas, out, cv::Size(kIdPhotoWidth, kIdPhotoHeight), 0, 0, cv::INTER_AREA);
  RenderResult result;
  cv::imencode(".jpg", out, result.jpeg, {cv::IMWRITE_JPEG_QUALITY, 95});
  setJfifDensity(result.jpeg);  // 413 x 531 at 300 dpi: 35 x 45 mm
  return result;
}

// --- Guide crop and size limit ---

namespace {

// The guide box mapped onto a W x H image: left, top, right, bottom, each
// clamped to the image.
struct GuideEdges {
  double x0, y0, x1, y1;
};

GuideEdges guideEdges(double W, double H, const GuideCrop& crop) {
  const double sx = crop.viewWidth / W, sy = crop.viewHeight / H;
  // The cover scale: the larger of the two (compared after clamping).
  const double s = clampReal(sx, 0.0001, 1e9) > clampReal(sy, 0.0001, 1e9) ? sx : sy;
  const double shownW = crop.viewWidth / s, shownH = crop.viewHeight / s;
  const double left = (W - shownW) / 2 + crop.guideLeft * shownW;
  const double top = (H - shownH) / 2 + 0.07 * shownH;
  const double right = left + crop.guideWidth * shownW;
  const double bottom = top + 0.78 * shownH;
  return {clampReal(left, 0, W), clampReal(top, 0, H), clampReal(right, 0, W),
          clampReal(bottom, 0, H)};
}

}  // namespace

cv::Rect2d PhotoProcessor::guideArea(cv::Size2d image, const GuideCrop& crop) {
  const GuideEdges e = guideEdges(image.width, image.height, crop);
  return {e.x0, e.y0, e.x1 - e.x0, e.y1 - e.y0};
}

cv::Rect PhotoProcessor::guideRect(cv::Size image, const GuideCrop& crop) {
  const GuideEdges e = guideEdges(image.width, image.height, crop);
  const int x0 = static_cast<int>(e.x0), x1 = static_cast<int>(e.x1);
  const int y0 = static_cast<int>(e.y0), y1 = static_cast<int>(e.y1);
  if (x0 < x1 && y0 < y1) return {x0, y0, x1 - x0, y1 - y0};
  return {};
}

cv::Mat PhotoProcessor::cropRect(const cv::Mat& image, int x, int y, int w, int h) {
  return image(cv::Rect(x, y, w, h)).clone();
}

cv::Size PhotoProcessor::limitedSize(cv::Size size) {
  const int longer = std::max(size.width, size.height);
  if (longer <= kMaxSide) return size;
  const double f = double(kMaxSide) / longer;
  return {roundToInt(size.width * f), roundToInt(size.height * f)};
}

// --- Low light ---

double PhotoProcessor::brightness(const cv::Mat& image) {
  const int h = std::max(1, roundToInt(image.rows * 120.0 / image.cols));
  cv::Mat small, gray;
  cv::resize(image, small, cv::Size(120, h), 0, 0, cv::INTER_AREA);
  cv::cvtColor(small, gray, cv::COLOR_BGR2GRAY);
  return cv::mean(gray)[0];
}

std::optional<double> PhotoProcessor::darkStrength(double m) {
  if (m >= 82) return std::nullopt;
  return std::clamp((92 - m) / 92, 0.25, 1.0);
}

bool PhotoProcessor::liftsMidTones(double m) { return m < 62; }

const std::array<uchar, 256>& PhotoProcessor::midToneTable() {
  static const std::array<uchar, 256> table = [] {
    std::array<uchar, 256> t{};
    for (int i = 0; i < 256; ++i)
      t[i] = cv::saturate_cast<uchar>(roundToInt(255 * std::pow(i / 255.0, 0.85)));
    return t;
  }();
  return table;
}

void PhotoProcessor::enhanceIfDark(cv::Mat& image) {
  const double m = brightness(image);
  const std::optional<double> strength = darkStrength(m);
  if (!strength) return;
  const double f = *strength;

  cv::Mat enhanced;
  {
    cv::Mat smooth, lab;
    cv::bilateralFilter(image, smooth, 5, 35, 35);
    cv::cvtColor(smooth, lab, cv::COLOR_BGR2Lab);
    smooth.release();
    std::vector<cv::Mat> planes;
    cv::split(lab, planes);
    const cv::Ptr<cv::CLAHE> clahe = cv::createCLAHE(2.2, cv::Size(8, 8));
    cv::Mat l;
    clahe->apply(planes[0], l);
    planes[0] = l;
    cv::merge(planes, lab);
    cv::cvtColor(lab, enhanced, cv::COLOR_Lab2BGR);
  }

  cv::Mat blended;
  cv::addWeighted(enhanced, f, image, 1 - f, 0, blended);
  enhanced.release();
  if (liftsMidTones(m)) cv::LUT(blended, lookUpTable(midToneTable()), blended);
  blended.copyTo(image);
}

// --- Rendering ---

const std::array<uchar, 256>& PhotoProcessor::levelsTable() {
  static const std::array<uchar, 256> table = [] {
    std::array<uchar, 256> t{};
    for (int i = 0; i < 256; ++i)
      t[i] = cv::saturate_cast<uchar>(roundToInt((i - 6) * 255.0 / 243.0));
    return t;
  }();
  return table;
}

std::optional<cv::Rect> PhotoProcessor::alphaBBox(const std::vector<uchar>& mattePng) {
  return alphaBBox(cv::imdecode(mattePng, cv::IMREAD_GRAYSCALE));
}

std::optional<cv::Rect> PhotoProcessor::alphaBBox(const cv::Mat& matte) {
  cv::Mat counting;
  cv::compare(matte, 24, counting, cv::CMP_GT);
  // boundingRect covers the extreme pixels inclusively; the box spans the
  // differences of the extreme coordinates.
  const cv::Rect r = cv::boundingRect(counting);
  if (r.width <= 1 || r.height <= 1) return std::nullopt;
  return cv::Rect(r.x, r.y, r.width - 1, r.height - 1);
}

cv::Mat PhotoProcessor::expandCh3(const cv::Mat& oneChannel) {
  cv::Mat three;
  expandCh3(oneChannel, three);
  return three;
}

void PhotoProcessor::expandCh3(const cv::Mat& oneChannel, cv::Mat& threeChannel) {
  const cv::Mat planes[] = {oneChannel, oneChannel, oneChannel};
  cv::merge(planes, 3, threeChannel);
}

cv::Mat PhotoProcessor::composeOnWhite(const cv::Mat& photo, const cv::Mat& matte,
                                       cv::Rect region) {
  return composeOn(photo, matte, kWhiteBackground, region);
}

cv::Mat PhotoProcessor::composeOn(const cv::Mat& photo, const cv::Mat& matte, cv::Vec3b canvas,
                                  cv::Rect region) {
  if (region.empty()) region = cv::Rect(0, 0, photo.cols, photo.rows);

  // The person's own colour under every pixel of the region, so that no
  // trace of the old wall goes along onto the new background; the photo
  // itself where A >= 240.
  cv::Mat solid;
  estimateForeground(photo, matte, region, solid, true);
  const cv::Mat matteRegion = matte(region);
  cv::Mat opaque;
  cv::compare(matteRegion, 240, opaque, cv::CMP_GE);
  photo(region).copyTo(solid, opaque);

  // Over the background: (S * v + c * (255 - v) + 127) / 255, in integers.
  cv::Mat out(region.size(), CV_8UC3);
  for (int y = 0; y < region.height; ++y) {
    const uchar* s = solid.ptr<uchar>(y);
    const uchar* v = matteRegion.ptr<uchar>(y);
    uchar* o = out.ptr<uchar>(y);
    for (int x = 0; x < region.width; ++x) {
      const uint32_t alpha = v[x];
      for (int c = 0; c < 3; ++c)
        o[3 * x + c] = static_cast<uchar>(
            (s[3 * x + c] * alpha + uint32_t(canvas[c]) * (255 - alpha) + 127) / 255);
    }
  }
  return out;
}

IdFraming PhotoProcessor::framing(cv::Size photo, const std::optional<cv::Rect>& headBox) {
  const double W = photo.width, H = photo.height;
  double h, y, cx;
  if (!headBox) {
    h = 0.32 * H;
    y = 0.08 * H;
    cx = W / 2;
  } else {
    h = 0.45 * headBox->height;
    y = headBox->y;
    cx = headBox->x + headBox->width / 2.0;
  }
  if (h < 0.12 * H) h = 0.32 * H;

  double cropH = h / 0.705;
  double cropW = cropH * 7 / 9;
  if (cropW > W) {
    const double f = W / cropW;
    cropW *= f;
    cropH *= f;
  }
  if (cropH > H) {
    const double f = H / cropH;
    cropW *= f;
    cropH *= f;
  }
  const int cw = roundToInt(cropW), ch = roundToInt(cropH);

  double top = std::clamp(y - 0.09 * cropH, 0.0, std::max(H - ch, 0.0));
  double left = std::clamp(cx - cropW / 2, 0.0, std::max(W - cw, 0.0));
  if (cw > W || ch > H) top = left = 0;
  cv::Rect crop(roundToInt(left), roundToInt(top), cw, ch);
  // Only a degenerate photo of a pixel or two gives a crop larger than the
  // photo: the photo then sits in the middle of it.
  if (cw > W) crop.x = -roundToInt((cw - W) / 2.0);
  if (ch > H) crop.y = -roundToInt((ch - H) / 2.0);
  return {h, crop};
}

IdFraming PhotoProcessor::framing(cv::Size photo, const DetectedFace& face,
                                  const cv::Mat& rawMatte, const cv::Mat& covered) {
  const HeadSpan head = headOf(face, rawMatte, covered);
  cv::Rect2d crop = standardCrop(head);
  const double W = photo.width, H = photo.height;
  // A face that gives no usable head (nonsense coordinates, or a head far
  // larger than the photo) is framed as a photo without one.
  const bool usable = std::isfinite(crop.x) && std::isfinite(crop.y) && crop.height >= 1 &&
                      crop.height <= 4 * std::max(W, H);
  if (!usable) return framing(photo, alphaBBox(rawMatte));
  if (crop.width <= W) crop.x = std::clamp(crop.x, 0.0, W - crop.width);
  const double below = crop.y + crop.height - H;
  if (below > 0) crop.y -= std::min(below, 0.03 * crop.height);
  const int cw = std::max(1, roundToInt(crop.width)), ch = std::max(1, roundToInt(crop.height));
  return {head.height(), cv::Rect(roundToInt(crop.x), roundToInt(crop.y), cw, ch)};
}

}  // namespace brisquel
