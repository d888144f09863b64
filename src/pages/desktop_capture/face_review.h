#pragma once
// The judgement of one preview frame: brightness and sharpness measures and
// the list of reasons the subject must correct, in their fixed order.
#include "services/scrfd_service.h"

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
  std::optional<DetectedFace> face;  // the first (best) face, if any
};

// All limits are strict; a measure that is not a number adds no reason.
Evaluation evaluate(const std::vector<DetectedFace>& faces, double frameWidth, double frameHeight,
                    double brightness, double sharpness);

bool sameReasons(const QStringList& a, const QStringList& b);

// What the review shows while the saved subject is still in the picture.
QStringList waitLeaveReasons();

}  // namespace brisquel
