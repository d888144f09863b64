#include "services/id_framing.h"

#include "services/photo_processor.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace brisquel {
namespace {

// Measured with the face detector on portraits seen in their true
// proportions (dlib's example faces with their 68-point chins, and mattes of
// head-and-shoulder crops): the box's bottom lies within 0.14 eye-to-mouth
// distances of the chin, which lies 0.6 to 1.05 of them below the mouth, 0.8
// on the median. The crown (hair included) lies 0.75 to 1.15 times as far
// above the eye line as the chin lies below it, 0.97 on the median.
constexpr double kChinBelowMouthMin = 0.55;
constexpr double kChinBelowMouthMax = 1.1;
constexpr double kCrownReach = 1.0;     // estimate, in eye-to-chin distances
constexpr double kCrownReachMin = 0.7;  // a matte top below this shows no head
constexpr double kCrownReachMax = 1.6;  // above this the matte has run into something
// A matte pixel above this counts as person for the crown.
constexpr int kPersonLevel = 64;

constexpr double kTopSlack = 0.03;   // of the crop height
constexpr double kSideSlack = 0.02;  // of the crop width
// The share of the guide's height a small camera may still ask for.
constexpr double kSmallCameraShare = 0.7;

}  // namespace

double eyeLineY(const DetectedFace& face) {
  return (face.landmarks[0].y + face.landmarks[1].y) / 2;
}

double chinOf(const DetectedFace& face) {
  const double boxBottom = face.top + face.height;
  const double eye = eyeLineY(face);
  const double mouth = (face.landmarks[3].y + face.landmarks[4].y) / 2;
  const double d = mouth - eye;
  // Landmarks that make no sense (a mouth above the eyes) say nothing.
  if (!(d > 0)) return boxBottom;
  return std::clamp(boxBottom, mouth + kChinBelowMouthMin * d, mouth + kChinBelowMouthMax * d);
}

HeadSpan headOf(const DetectedFace& face) {
  const double chin = chinOf(face);
  const double eye = eyeLineY(face);
  double reach = chin - eye;
  // Without a usable eye line, the box alone: its top sits near the brows.
  if (!(reach > 0)) reach = face.height / 1.6;
  const double eyeY = chin - reach;
  return {eyeY - kCrownReach * reach, chin, face.left + face.width / 2};
}

HeadSpan headOf(const DetectedFace& face, const cv::Mat& matte) {
  HeadSpan head = headOf(face);
  if (matte.empty() || matte.type() != CV_8UC1) return head;
  const double eye = head.chin - (head.chin - head.crown) / (1 + kCrownReach);
  const double reach = head.chin - eye;
  const int eyeRow = static_cast<int>(std::lround(eye));
  if (eyeRow < 1 || eyeRow >= matte.rows) return head;

  const int x0 = std::max(0, static_cast<int>(std::floor(face.left)));
  const int x1 = std::min(matte.cols, static_cast<int>(std::ceil(face.left + face.width)));
  // Rows above this are no longer this head.
  const double ceiling = eye - kCrownReachMax * reach;
  std::vector<int> tops;
  int columns = 0;
  for (int x = x0; x < x1; ++x) {
    ++columns;
    if (matte.at<uchar>(eyeRow, x) <= kPersonLevel) continue;
    int y = eyeRow;
    while (y > 0 && y - 1 >= ceiling && matte.at<uchar>(y - 1, x) > kPersonLevel) --y;
    // A run that reaches the image's edge or the ceiling has no known top.
    if (y == 0 || y - 1 < ceiling) continue;
    tops.push_back(y);
  }
  if (columns == 0 || tops.size() * 2 < static_cast<size_t>(columns)) return head;
  std::sort(tops.begin(), tops.end());
  // The 5th percentile: the top of the hair, not one stray strand.
  const double crown = tops[tops.size() / 20];
  if (eye - crown < kCrownReachMin * reach) return head;
  head.crown = crown;
  return head;
}

cv::Rect2d standardCrop(const HeadSpan& head) {
  const double h = head.height() / kHeadShare;
  const double w = h * kIdAspect;
  return {head.centreX - w / 2, head.crown - kCrownMargin * h, w, h};
}

HeadSpan headFramedBy(const cv::Rect2d& crop) {
  const double crown = crop.y + kCrownMargin * crop.height;
  return {crown, crown + kHeadShare * crop.height, crop.x + crop.width / 2};
}

CaptureGeometry CaptureGeometry::of(cv::Size2d frame, const GuideCrop& guide, double captureWidth) {
  CaptureGeometry g;
  g.frame = frame;
  g.guide = PhotoProcessor::guideArea(frame, guide);
  const double k = captureWidth > 0 && frame.width > 0 ? captureWidth / frame.width : 1.0;
  // The prepared photo is the guide's part of the camera frame, its longer
  // side limited to 1280 pixels.
  const cv::Size taken(static_cast<int>(std::lround(g.guide.width * k)),
                       static_cast<int>(std::lround(g.guide.height * k)));
  const cv::Size prepared = PhotoProcessor::limitedSize(taken);
  g.sourceScale = taken.height > 0 ? k * prepared.height / taken.height : k;
  return g;
}

double CaptureGeometry::minCropHeight() const {
  const double sharp = kIdPhotoHeight / kMaxUpscale / sourceScale;
  return std::min(sharp, kSmallCameraShare * guide.height);
}

double CaptureGeometry::maxCropHeight() const {
  return std::min(guide.height / (1 - kTopSlack), guide.width / ((1 - 2 * kSideSlack) * kIdAspect));
}

FramingVerdict judgeFraming(const DetectedFace& face, const CaptureGeometry& g) {
  FramingVerdict v;
  const cv::Rect2d crop = standardCrop(headOf(face));
  if (crop.height > g.maxCropHeight()) {
    v.size = FramingVerdict::Size::TooClose;
    return v;
  }
  if (crop.height < g.minCropHeight()) v.size = FramingVerdict::Size::TooFar;

  if (crop.y < g.guide.y - kTopSlack * crop.height)
    v.height = FramingVerdict::Height::TooHigh;
  else if (crop.y + crop.height > g.guide.y + g.guide.height)
    v.height = FramingVerdict::Height::TooLow;

  const double slack = kSideSlack * crop.width;
  if (crop.x + crop.width > g.guide.x + g.guide.width + slack)
    v.side = 1;
  else if (crop.x < g.guide.x - slack)
    v.side = -1;
  return v;
}

cv::Rect2d targetCrop(const CaptureGeometry& g) {
  const double lo = g.minCropHeight(), hi = g.maxCropHeight();
  const double h = lo < hi ? std::sqrt(lo * hi) : hi;
  const double w = h * kIdAspect;
  // Between the highest and the lowest top that pass.
  const double highest = g.guide.y - kTopSlack * h;
  const double lowest = g.guide.y + g.guide.height - h;
  const double top = (highest + std::max(highest, lowest)) / 2;
  return {g.guide.x + g.guide.width / 2 - w / 2, top, w, h};
}

}  // namespace brisquel
