#pragma once
// A drawn matte of one person for the framing tests: a head (an ellipse from
// the crown down to the chin) on shoulders.
#include "photo/id_framing.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace brisquel::test {

// A head from crown 100 to chin 300, its middle at x 400.
inline const HeadSpan kHead{100, 300, 400};

// The person of `head` with the crown at `crown` instead, in a matte of `size`.
inline cv::Mat personMatte(cv::Size size, double crown, const HeadSpan& head = kHead) {
  cv::Mat m(size, CV_8UC1, cv::Scalar(0));
  const double h = head.chin - crown;
  cv::ellipse(m, cv::Point(int(head.centreX), int(crown + h / 2)), cv::Size(int(0.38 * h), int(h / 2)), 0, 0,
              360, cv::Scalar(255), cv::FILLED);
  cv::rectangle(m, cv::Point(int(head.centreX - 0.9 * h), int(head.chin + 0.15 * h)),
                cv::Point(int(head.centreX + 0.9 * h), size.height), cv::Scalar(255), cv::FILLED);
  return m;
}

}  // namespace brisquel::test
