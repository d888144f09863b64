#pragma once
// How a finished identity photo frames the head, worked out from the face:
// 7 : 9, the head (crown to chin) 70.5 % of the height, the crown 9 % of the
// height below the upper edge, centred on the face. The review, the guide
// overlay and rendering all take their framing from here, so a pose the
// review passes is a pose the photo can frame.
#include "services/detected_face.h"

#include <opencv2/core.hpp>

namespace brisquel {

struct GuideCrop;  // photo_processor.h

inline constexpr int kIdPhotoWidth = 413;
inline constexpr int kIdPhotoHeight = 531;
inline constexpr double kHeadShare = 0.705;   // head height / photo height
inline constexpr double kCrownMargin = 0.09;  // crown below the upper edge / photo height
inline constexpr double kIdAspect = 7.0 / 9.0;
// The most the finished photo may be enlarged from the camera's pixels before
// the review asks the subject to come closer.
inline constexpr double kMaxUpscale = 1.5;

// One head from crown to chin and the x of its middle, in image pixels.
struct HeadSpan {
  double crown = 0;
  double chin = 0;
  double centreX = 0;
  double height() const { return chin - crown; }
};

// The eye line's height: the middle of the two eye landmarks.
double eyeLineY(const DetectedFace& face);
// The chin: the bottom of the face box, kept within what the eyes and the
// mouth allow (0.55 to 1.1 eye-to-mouth distances below the mouth). The
// face must come from a frame the detector saw in its true proportions
// (ScrfdService::detectUndistorted).
double chinOf(const DetectedFace& face);
// The head as the face alone tells it: the crown as far above the eye line
// as the chin lies below it (hair included, measured on portraits).
HeadSpan headOf(const DetectedFace& face);
// What the matte tells of the top of the head.
struct CrownReading {
  double crown = 0;        // the top of the head, hair and all
  bool fromMatte = false;  // read from the matte; false: the face's own estimate
  // The head runs into the picture's upper edge (or into the part a
  // levelling turn left without pixels): its top is not in the picture.
  bool cutAbove = false;
  // The matte above the head widened into something behind it; `crown` is
  // the highest row that can still be told to be head.
  bool merged = false;
};

// The top of the head in the matte (8-bit, 255 = person, in the face's
// pixels). The person's outline is followed upward from the eye line, row by
// row, as long as it stays about as wide as the head: hair grows from the
// head, so buns, up-dos, headbands and curls are head however high they
// reach, while something merged from behind shows as a sudden widening, or
// runs to the picture's sides. `covered` (optional, 8-bit, 255 = pixels the
// camera gave) marks what a levelling turn left empty; a head that runs into
// it is cut as by the upper edge. Without a usable matte, the face's estimate.
CrownReading readCrown(const DetectedFace& face, const cv::Mat& matte, const cv::Mat& covered = {});
// The head with its crown from readCrown.
HeadSpan headOf(const DetectedFace& face, const cv::Mat& matte, const cv::Mat& covered = {});

// The standard crop around a head, in the head's pixels; it may reach
// outside the image.
cv::Rect2d standardCrop(const HeadSpan& head);
// The head that a standard crop frames (the inverse of standardCrop).
HeadSpan headFramedBy(const cv::Rect2d& crop);

// Where the finished photo comes from, seen from the frame the review judges.
struct CaptureGeometry {
  cv::Size2d frame;        // the reviewed frame
  cv::Rect2d guide;        // the part of it that becomes the prepared photo
  double sourceScale = 1;  // prepared-photo pixels per frame pixel

  // A frame of `frame` shown in a live area with `guide`, taken by a camera
  // `captureWidth` pixels wide (0: as wide as the frame).
  static CaptureGeometry of(cv::Size2d frame, const GuideCrop& guide, double captureWidth);

  // The range of standard-crop heights, in frame pixels, that pass the size
  // tests: no more enlargement than kMaxUpscale (but never asking for more
  // than 70 % of the guide, which a small camera could not give), and small
  // enough to fit inside the guide.
  double minCropHeight() const;
  double maxCropHeight() const;
};

// What the size and position tests find for one face.
struct FramingVerdict {
  enum class Size { Fits, TooClose, TooFar };
  enum class Height { Fits, TooHigh, TooLow };
  Size size = Size::Fits;
  Height height = Height::Fits;
  // +1: the crop runs past the guide on the right (the subject should move
  // left); -1: past the left; 0: it fits across.
  int side = 0;
  bool fits() const { return size == Size::Fits && height == Height::Fits && side == 0; }
};

// Size and position of the face's standard crop against the guide. Above,
// a little white (3 % of the crop) is allowed, for the crown is an estimate
// here; across, 2 %, which render's clamping takes back. A crop too large to
// fit is only "too close": where it sits is judged once it fits.
FramingVerdict judgeFraming(const DetectedFace& face, const CaptureGeometry& geometry);
// The same for a head whose crown is known otherwise.
FramingVerdict judgeFraming(const HeadSpan& head, const CaptureGeometry& geometry);
// The same with the crown a matte of the guide's picture shows (readCrown,
// in the geometry's pixels): hair higher than the face's estimate (a bun, an
// up-do) needs its room above and makes the crop taller; a crown lower than
// the estimate asks for nothing the face alone would not. A head whose top
// the picture cuts is too high.
FramingVerdict judgeFraming(const DetectedFace& face, const CrownReading& crown,
                            const CaptureGeometry& geometry);

// The pose the guide invites: the standard crop in the middle of the passing
// sizes, centred across and in the middle of the passing heights.
cv::Rect2d targetCrop(const CaptureGeometry& geometry);

}  // namespace brisquel
