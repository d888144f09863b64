#pragma once
// Display records of the capture screen: what the bottom panel and the guide
// show (UiState) and the counters of the side panel (Stats).
#include <QString>
#include <QStringList>

#include <optional>

namespace brisquel {

// What the camera gives the live area: nothing yet (before the first picture,
// or no camera found), a live picture, or a camera that stopped delivering
// (the last picture stays, greyed).
enum class Feed { None, Live, Lost };

struct UiState {
  bool starting = true;
  bool processing = false;
  bool waitLeave = false;
  QStringList reasons;
  QString status;
  std::optional<QString> savedName;
  // What to check in the saved photo ("照片分辨率偏低"); empty when nothing.
  QString savedCheck;
  Feed feed = Feed::None;

  struct Changes {
    std::optional<bool> starting;
    std::optional<bool> processing;
    std::optional<bool> waitLeave;
    std::optional<QStringList> reasons;
    std::optional<QString> status;
    std::optional<Feed> feed;
  };
  // A copy with the given fields replaced; savedName always carries over.
  UiState copyWith(const Changes& c) const {
    UiState next = *this;
    if (c.starting) next.starting = *c.starting;
    if (c.processing) next.processing = *c.processing;
    if (c.waitLeave) next.waitLeave = *c.waitLeave;
    if (c.reasons) next.reasons = *c.reasons;
    if (c.status) next.status = *c.status;
    if (c.feed) next.feed = *c.feed;
    return next;
  }
  // The idle state over the same camera: a change of mode or a finished
  // photo leaves alone whether a picture has come yet and whether it is live.
  UiState idleOverSameCamera() const {
    UiState s = idleState();
    s.starting = starting;
    s.feed = feed;
    return s;
  }

  static UiState startingState() { return UiState{}; }
  static UiState idleState() {
    UiState s;
    s.starting = false;
    return s;
  }
  bool operator==(const UiState&) const = default;
};

struct Stats {
  int captureWidth = 0;
  int captureHeight = 0;
  int previewWidth = 0;
  int previewHeight = 0;
  double fps = 0;
  double reviewMs = 0;
  int shotCount = 0;
  int folderTotal = 0;
  // The camera stopped delivering: the frame rate reads 0 rather than unknown.
  bool cameraLost = false;
  bool operator==(const Stats&) const = default;
};

// Frame-rate bookkeeping: counts frames and, at most once a second, folds the
// rate of the elapsed window into a smoothed value (half old, half new).
class FpsMeter {
 public:
  explicit FpsMeter(qint64 startMs) : tickAtMs_(startMs) {}
  // Adds `frames` frames read up to `nowMs`; true when the rate was updated.
  bool add(int frames, qint64 nowMs) {
    framesSinceTick_ += frames;
    const qint64 elapsed = nowMs - tickAtMs_;
    if (elapsed < 1000) return false;
    const double rate = framesSinceTick_ * 1000.0 / double(elapsed);
    fps_ = fps_ == 0 ? rate : 0.5 * fps_ + 0.5 * rate;
    framesSinceTick_ = 0;
    tickAtMs_ = nowMs;
    return true;
  }
  double fps() const { return fps_; }
  // Forgets the rate: no frames are coming (the camera is lost).
  void reset(qint64 nowMs) {
    framesSinceTick_ = 0;
    tickAtMs_ = nowMs;
    fps_ = 0;
  }

 private:
  int framesSinceTick_ = 0;
  qint64 tickAtMs_;
  double fps_ = 0;
};

}  // namespace brisquel
