#include "photo/subject_matte.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace brisquel {
namespace {

// The matte level from which pixels join into one person: low enough that a
// soft neck (dark clothes, a thin matte) still joins the shoulders to the
// head, high enough that the faint haze between two people does not.
constexpr int kJoinLevel = 64;
// How far beside the solid part its soft edge reaches: the matting models
// give edges a few pixels wide at most, the stand-in up to a tenth of a face.
constexpr double kSoftEdge = 0.1;  // face widths

}  // namespace

void keepSubject(cv::Mat& matte, const DetectedFace& face) {
  if (matte.empty() || matte.type() != CV_8UC1 || !(face.width > 0) || !(face.height > 0)) return;
  cv::Mat solid;
  cv::compare(matte, kJoinLevel, solid, cv::CMP_GT);
  cv::Mat labels;
  const int n = cv::connectedComponents(solid, labels, 8, CV_32S);
  // One person and nothing else: nothing to take away (the faint haze below
  // the join level is left to the edge clean-up).
  if (n <= 2) return;

  // The component at the face: the one most of the face's middle holds.
  const cv::Rect middle = cv::Rect(static_cast<int>(face.left + face.width / 4),
                                   static_cast<int>(face.top + face.height / 4),
                                   std::max(1, static_cast<int>(face.width / 2)),
                                   std::max(1, static_cast<int>(face.height / 2))) &
                          cv::Rect(0, 0, matte.cols, matte.rows);
  if (middle.empty()) return;
  std::vector<int> votes(n, 0);
  for (int y = middle.y; y < middle.br().y; ++y) {
    const int* row = labels.ptr<int>(y);
    for (int x = middle.x; x < middle.br().x; ++x) ++votes[row[x]];
  }
  const int chosen = static_cast<int>(std::max_element(votes.begin() + 1, votes.end()) - votes.begin());
  if (votes[chosen] == 0) return;

  // The subject with its holes filled (an eye-glass glint, a gap the model
  // left in the hair), from a frame one pixel wider than the matte.
  cv::Mat keep(matte.rows + 2, matte.cols + 2, CV_8UC1, cv::Scalar(0));
  cv::compare(labels, chosen, keep(cv::Rect(1, 1, matte.cols, matte.rows)), cv::CMP_EQ);
  cv::floodFill(keep, cv::Point(0, 0), cv::Scalar(128));
  cv::Mat inside;
  cv::compare(keep, 128, inside, cv::CMP_NE);
  const int r = std::max(2, static_cast<int>(std::lround(kSoftEdge * face.width)));
  cv::dilate(inside, inside, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * r + 1, 2 * r + 1)));
  cv::bitwise_and(matte, inside(cv::Rect(1, 1, matte.cols, matte.rows)), matte);
}

cv::Mat turnCoverage(cv::Size size, const cv::Mat& m) {
  cv::Mat all(size, CV_8UC1, cv::Scalar(255)), covered;
  cv::warpAffine(all, covered, m, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
  // Only pixels filled entirely from the picture; the blended seam is not.
  cv::compare(covered, 255, covered, cv::CMP_GE);
  cv::erode(covered, covered, cv::Mat());
  return covered;
}

}  // namespace brisquel
