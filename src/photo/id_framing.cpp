#include "photo/id_framing.h"

#include "photo/photo_processor.h"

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
// A matte pixel above this counts as person for the crown.
constexpr int kPersonLevel = 64;
// How wide the outline above the eyes may grow and still be head: against
// the face box, and against the outline at the eye line (which holds the
// hair beside the face: big curls are wide there too). Hair, buns and
// headbands stay well inside both; a wall or a cupboard that the matte runs
// into is wider, or runs to the picture's sides.
constexpr double kHairWidthOfFace = 1.9;
constexpr double kHairWidthOfEyeLine = 1.35;
// How far beside the face box the outline at the eye line is followed.
constexpr double kEyeLineReach = 0.6;  // face widths
// A row is head when it holds this share of the face's width of person
// pixels: a stray strand is not.
constexpr double kRowShare = 0.1;
// Where something merged into the matte ends above the head, the head is
// taken to reach that high, but no higher than this above the eyes.
constexpr double kMergedReachMax = 2.4;  // eye-to-chin distances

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

CrownReading readCrown(const DetectedFace& face, const cv::Mat& matte, const cv::Mat& covered) {
  const HeadSpan estimate = headOf(face);
  CrownReading r;
  r.crown = estimate.crown;
  if (matte.empty() || matte.type() != CV_8UC1 || !(face.width > 0)) return r;
  const bool hasCover = covered.size() == matte.size() && covered.type() == CV_8UC1;
  const double eye = estimate.chin - (estimate.chin - estimate.crown) / (1 + kCrownReach);
  const double reach = estimate.chin - eye;
  if (!std::isfinite(eye) || !(reach > 0)) return r;
  const int eyeRow = static_cast<int>(std::lround(eye));
  const int W = matte.cols;
  if (eyeRow < 1 || eyeRow >= matte.rows) return r;
  const auto person = [&matte](int y, int x) { return matte.at<uchar>(y, x) > kPersonLevel; };

  // The outline at the eye line: the person within the face's columns,
  // followed sideways over the hair beside it.
  const int boxLeft = std::max(0, static_cast<int>(std::floor(face.left)));
  const int boxRight = std::min(W - 1, static_cast<int>(std::ceil(face.left + face.width)) - 1);
  int l = -1, rt = -1;
  for (int x = boxLeft; x <= boxRight; ++x)
    if (person(eyeRow, x)) {
      if (l < 0) l = x;
      rt = x;
    }
  if (l < 0) return r;
  const int beside = static_cast<int>(std::lround(kEyeLineReach * face.width));
  while (l > 0 && l > boxLeft - beside && person(eyeRow, l - 1)) --l;
  while (rt < W - 1 && rt < boxRight + beside && person(eyeRow, rt + 1)) ++rt;
  const double widest = std::max(kHairWidthOfFace * face.width, kHairWidthOfEyeLine * (rt - l + 1));
  const int enough = std::max(3, static_cast<int>(std::lround(kRowShare * face.width)));

  // Upward row by row: the person pixels touching the row below's outline
  // (diagonals included), followed sideways as far as they go.
  // A thin stretch (a strand, or the narrow neck of a bun the model drew
  // thinly) is followed this many rows; hair that widens again above it is
  // head, a strand that does not is not.
  const int thinRows = std::max(enough, static_cast<int>(std::lround(0.25 * reach)));
  int top = eyeRow, thin = 0, wideL = l, wideR = rt;
  bool ended = false;
  for (int y = eyeRow - 1; y >= 0; --y) {
    const int a = std::max(0, l - 1), b = std::min(W - 1, rt + 1);
    int nl = -1, nr = -1, n = 0;
    for (int x = a; x <= b; ++x)
      if (person(y, x)) {
        if (nl < 0) nl = x;
        nr = x;
        ++n;
      }
    if (n > 0 && n < enough && ++thin <= thinRows) {
      l = nl;
      rt = nr;
      continue;
    }
    if (n >= enough) {
      thin = 0;
    } else {
      // Back to the last row that was head.
      y = top - 1;
      l = wideL;
      rt = wideR;
      ended = true;
      // The outline stops where a levelling turn left no pixels: the head
      // goes on beyond what the picture holds.
      if (hasCover) {
        int lost = 0;
        for (int x = l; x <= rt; ++x)
          if (person(y + 1, x) && covered.at<uchar>(y, x) == 0) ++lost;
        r.cutAbove = lost >= enough;
      }
      break;
    }
    while (nl > 0 && person(y, nl - 1)) --nl;
    while (nr < W - 1 && person(y, nr + 1)) ++nr;
    if (nr - nl + 1 > widest || nl == 0 || nr == W - 1) {
      r.merged = true;
      break;
    }
    l = wideL = nl;
    rt = wideR = nr;
    top = y;
  }
  // A strand up to the upper edge is not a head cut by it.
  if (!ended && thin > 0) ended = true;

  if (r.merged) {
    // Above the widening the head cannot be told from what is behind it.
    // Within the head's own columns: where the matte ends, nothing of it is
    // cut; if it runs on to the upper edge, it is something standing behind
    // (a head is not that tall), and the head ends where the widening began.
    int y = top - 1;
    for (; y >= 0; --y) {
      int n = 0;
      for (int x = l; x <= rt; ++x) n += person(y, x);
      if (n < enough) break;
    }
    if (y < 0) {
      r.crown = std::min<double>(top, estimate.crown);
      r.fromMatte = top < estimate.crown;
      return r;
    }
    r.crown = std::max<double>(y + 1, eye - kMergedReachMax * reach);
    r.fromMatte = true;
    return r;
  }
  if (!ended) r.cutAbove = true;  // still head at the picture's upper edge
  // A matte that stops near the eyes shows no head (a close-cropped or
  // failed matte): the face's estimate.
  if (!r.cutAbove && eye - top < kCrownReachMin * reach) return r;
  r.crown = top;
  r.fromMatte = true;
  return r;
}

HeadSpan headOf(const DetectedFace& face, const cv::Mat& matte, const cv::Mat& covered) {
  HeadSpan head = headOf(face);
  head.crown = readCrown(face, matte, covered).crown;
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
  return judgeFraming(headOf(face), g);
}

FramingVerdict judgeFraming(const DetectedFace& face, const CrownReading& crown, const CaptureGeometry& g) {
  if (crown.cutAbove) {
    FramingVerdict v;
    v.height = FramingVerdict::Height::TooHigh;
    return v;
  }
  HeadSpan head = headOf(face);
  // The estimate stays the least room the head is given: only hair makes
  // the crop taller, so a pose the face alone passes is held back by the
  // hair and by nothing else.
  if (crown.fromMatte && crown.crown < head.crown) head.crown = crown.crown;
  return judgeFraming(head, g);
}

FramingVerdict judgeFraming(const HeadSpan& head, const CaptureGeometry& g) {
  FramingVerdict v;
  const cv::Rect2d crop = standardCrop(head);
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
