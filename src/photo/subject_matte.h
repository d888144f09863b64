#pragma once
// The matte of one person: the pupil whose face was reviewed. A classmate's
// shoulder at the side or a patch of wall that the matting model took for a
// person is background, and so are the corners a levelling turn uncovered.
#include "services/detected_face.h"

#include <opencv2/core.hpp>

namespace brisquel {

// Keeps, of `matte` (8-bit, 255 = person), the connected part (above a
// quarter) that holds the face, its enclosed holes and the soft edge around
// it; everything else becomes 0. A matte that shows no person at the face,
// or only one joined part, is left alone.
void keepSubject(cv::Mat& matte, const DetectedFace& face);

// The pixels of a `size` picture that a turn by the 2 x 3 affine matrix `m`
// (as for cv::warpAffine) fills from the picture itself: 255 there, 0 in the
// corners it uncovers and along their edge.
cv::Mat turnCoverage(cv::Size size, const cv::Mat& m);

}  // namespace brisquel
