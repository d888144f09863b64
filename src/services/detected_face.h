#pragma once
// One face found by the face detector, as the review, the capture and the
// framing of the finished photo pass it on.
#include <opencv2/core.hpp>

#include <array>

namespace brisquel {

// One detected face, in pixels of the frame given to detect(). The box is not
// clipped to the frame. Landmarks come in the model's order: 0 and 1 are the
// eye centres, 2 the nose tip, 3 and 4 the mouth corners.
struct DetectedFace {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
  double score = 0;  // 0..1
  std::array<cv::Point2d, 5> landmarks{};

  // How far the nose tip sits from the middle between the eyes, in eye
  // distances, x only: near 0 for a frontal face; 99 when the eyes share x.
  double yawRatio() const;
};

}  // namespace brisquel
