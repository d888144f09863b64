#pragma once
// When the next face review may start. While someone is in front the
// review runs every 200 ms (three passing reviews, then the shot: about
// 0.6 s). Once nobody has been seen for a while the chair is empty and the
// station looks only once a second, or at once when the picture changes —
// somebody walks in — so that a pupil who sits down is judged at the usual
// pace from the first moment. No Qt, no clock of its own: times come in.
#include <opencv2/core.hpp>

#include <cstdint>

namespace brisquel {

// A tiny grey copy of a preview frame (32 x 18 for 16 : 9), enough to tell
// whether the picture has changed. Empty for an empty frame.
cv::Mat glanceOf(const cv::Mat& previewBgr);

// Whether two glances differ by more than a camera's noise and flicker:
// at least 3 % of their pixels moved by more than 24 grey levels. Glances
// of different sizes (another camera) always differ.
bool glanceChanged(const cv::Mat& before, const cv::Mat& now);

class ReviewPace {
 public:
  static constexpr std::int64_t kSpacingMs = 200;        // someone in front
  static constexpr std::int64_t kQuietAfterMs = 2000;    // nobody seen this long: quiet
  static constexpr std::int64_t kQuietSpacingMs = 2000;  // quiet, and the picture still

  // `nowMs`: the station's start, which counts as a face just seen (the
  // first reviews run at the usual pace).
  explicit ReviewPace(std::int64_t nowMs = 0) : lastFaceAtMs_(nowMs) {}

  // Whether a review may start now on a frame with this glance.
  bool due(std::int64_t nowMs, const cv::Mat& glance) const;
  // A review starts on a frame with this glance.
  void started(std::int64_t nowMs, const cv::Mat& glance);
  // What the review found: a face (anybody at all) keeps the usual pace.
  void judged(std::int64_t nowMs, bool faceSeen);
  // Something the station did asks for the usual pace (a new pupil, another
  // camera, the operator's shutter): as if a face had just been seen.
  void wake(std::int64_t nowMs) { lastFaceAtMs_ = nowMs; }
  // Whether the chair counts as empty at this time.
  bool quiet(std::int64_t nowMs) const { return nowMs - lastFaceAtMs_ >= kQuietAfterMs; }

 private:
  std::int64_t lastReviewAtMs_ = INT64_MIN / 2;
  std::int64_t lastFaceAtMs_;
  cv::Mat lastGlance_;
};

}  // namespace brisquel
