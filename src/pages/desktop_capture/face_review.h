#pragma once
// The judgement of one preview frame: brightness and sharpness measures and
// the list of reasons the subject must correct, in their fixed order.
#include "services/detected_face.h"
#include "services/id_framing.h"

#include <QStringList>
#include <opencv2/core.hpp>

#include <optional>
#include <vector>

namespace brisquel {

struct FrameMeasures {
  double brightness = 0;  // mean grey level 0..255
  double sharpness = 0;   // variance of the Laplacian of a half-size grey copy
};

FrameMeasures measureFrame(const cv::Mat& bgr);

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

bool sameReasons(const QStringList& a, const QStringList& b);

// What the review shows while the saved subject is still in the picture.
QStringList waitLeaveReasons();

}  // namespace brisquel
