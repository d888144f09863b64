/*
 * Spaces out the reviews of preview frames: often while the scene is not quiet, rarely while it
 * is, unless the picture changes. started() stores the time and glance that due() measures
 * against, and judged() notes when a face was last seen.
 */
#include "pages/desktop_capture/review_pace.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace brisquel {

namespace {
constexpr int kGlanceWidth = 32;
constexpr int kMovedLevels = 24;
constexpr double kChangedShare = 0.03;
}  // namespace

cv::Mat glanceOf(const cv::Mat& previewBgr) {
  if (previewBgr.empty() || previewBgr.type() != CV_8UC3) return {};
  const int height =
      std::max(1, int(std::lround(double(previewBgr.rows) * kGlanceWidth / previewBgr.cols)));
  cv::Mat small, grey;
  cv::resize(previewBgr, small, cv::Size(kGlanceWidth, height), 0, 0, cv::INTER_AREA);
  cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
  return grey;
}

// Glances that cannot be compared count as changed, so the first one leads to a review.
bool glanceChanged(const cv::Mat& before, const cv::Mat& now) {
  if (before.empty() || now.empty() || before.size() != now.size() || before.type() != CV_8UC1 ||
      now.type() != CV_8UC1)
    return true;
  int moved = 0;
  for (int y = 0; y < now.rows; ++y) {
    const uchar* a = before.ptr<uchar>(y);
    const uchar* b = now.ptr<uchar>(y);
    for (int x = 0; x < now.cols; ++x) moved += std::abs(int(a[x]) - int(b[x])) > kMovedLevels;
  }
  // A 640 x 360 preview gives a glance of 32 x 18, or 576 pixels; 3 % is 17.28, so 18 pixels must
  // differ by more than 24 levels.
  return moved >= kChangedShare * double(now.total());
}

bool ReviewPace::due(std::int64_t nowMs, const cv::Mat& glance) const {
  const std::int64_t since = nowMs - lastReviewAtMs_;
  if (since < kSpacingMs) return false;
  if (!quiet(nowMs)) return true;
  return since >= kQuietSpacingMs || glanceChanged(lastGlance_, glance);
}

void ReviewPace::started(std::int64_t nowMs, const cv::Mat& glance) {
  lastReviewAtMs_ = nowMs;
  lastGlance_ = glance;
}

void ReviewPace::judged(std::int64_t nowMs, bool faceSeen) {
  if (faceSeen) lastFaceAtMs_ = nowMs;
}

}  // namespace brisquel
