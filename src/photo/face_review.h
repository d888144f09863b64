#pragma once
// The judgement of one preview frame: the preview a camera frame is reduced
// to, brightness and sharpness measures and the list of reasons the subject
// must correct, in their fixed order.
#include "photo/id_framing.h"
#include "services/detected_face.h"

#include <QStringList>
#include <opencv2/core.hpp>

#include <optional>
#include <vector>

namespace brisquel {

struct GuideCrop;
struct PhotoStage;
class PhotoProcessor;

struct FrameMeasures {
  double brightness = 0;  // mean grey level 0..255
  double sharpness = 0;   // variance of the Laplacian of a half-size grey copy
};

FrameMeasures measureFrame(const cv::Mat& bgr);

// Reduces a camera frame to the preview frame the review judges: frames wider
// than 640 pixels become 640 x round(h * 640 / w) with INTER_AREA; others are
// used as they are.
cv::Mat previewFrameOf(const cv::Mat& frame);

struct Evaluation {
  QStringList reasons;
  std::optional<DetectedFace> face;  // the pupil's face, if any
};

// The pupil's face among several (not empty): the largest whose centre lies
// across the guide, else the largest of all; the first of equals.
const DetectedFace& pupilFace(const std::vector<DetectedFace>& faces, const CaptureGeometry& geometry);

// All limits are strict; a measure that is not a number adds no reason.
// Distance and height are judged by the face's standard crop against the
// guide (id_framing.h), so a pose that passes is one the photo can frame.
// The pupil is the face pupilFace() picks; another face counts as a second
// sitter only when it is at least half as wide.
Evaluation evaluate(const std::vector<DetectedFace>& faces, const CaptureGeometry& geometry,
                    double brightness, double sharpness);

// Whether the matte's crown can change a review's verdict: a face was
// judged, and every check passes, or the only reason is "距离太远，请靠近"
// by less than hair (a bun, an up-do) could make up: a tall hair-do makes
// the photo's crop larger and so sharper. Never for an empty scene.
bool worthACrownLook(const Evaluation& judged, const CaptureGeometry& geometry);

// The head of a prepared photo (the guide's part of a frame, with the
// face and its matte) framed against that photo, the crown read from the
// matte as the saved photo reads it (judgeFraming with a CrownReading).
// `sourceScale`: the captured photo's pixels per pixel of the frame the
// stage was made from. A stage without a face fits.
FramingVerdict judgeStage(const PhotoStage& stage, double sourceScale);

// A framing verdict's reasons in their fixed order: distance, side, height.
QStringList framingReasons(const FramingVerdict& verdict);

// The review's look at the whole head, once every other check has passed:
// the frame prepared as the capture prepares its photo (prepareFrame, at the
// frame's resolution, with the matting model) and judged with the matte's
// crown. A bun or an up-do that the guide's top cuts, or that needs more
// room above than the crop has for the head's share and the crown's margin,
// gives "头部偏高，请降低" (or "距离太近，请退后" when the head is simply too big
// for the guide). Throws what the matting throws.
QStringList crownReasons(const cv::Mat& frame, const DetectedFace& face, const GuideCrop& guide,
                         const CaptureGeometry& geometry, const PhotoProcessor& processor);

bool sameReasons(const QStringList& a, const QStringList& b);

// What the review shows while the saved subject is still in the picture.
QStringList waitLeaveReasons();

}  // namespace brisquel
