#pragma once
// The camera thread of the capture screen. It opens the camera, reads frames
// as fast as the camera delivers them, turns each into a preview at most
// 640 pixels wide and hands the newest one to the UI thread, so the UI never
// waits on a camera read. The capture asks it for one full-resolution frame
// from the same camera, so two readers never fight over the device.
//
// It also watches the camera: when no new frame has come for a while (reads
// fail, or a read hangs), the camera counts as lost and the UI is told; the
// camera thread then opens it again every few seconds, as it does when no
// camera was found at start, until frames come again.
#include "platform/camera.h"

#include <QFuture>
#include <QImage>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace brisquel {

class CameraSession;

// How closely the camera is watched.
struct CameraTimings {
  // No new frame for this long: the camera is lost.
  std::chrono::milliseconds lostAfter{2000};
  // While the camera is lost, or none is open, opening it is tried this often.
  std::chrono::milliseconds retryEvery{2000};
};

// Where the live picture is shown: the area's size in device pixels and
// its device pixel ratio.
struct ShownArea {
  QSize pixels;
  qreal ratio = 1;
  bool operator==(const ShownArea&) const = default;
};

// The size an iw x ih picture takes when it covers `area` (scaled to fill
// it, centred, the overflow cut off), in device pixels; empty when the area
// or the picture is.
QSize coverSize(QSize picture, QSize area);

// Scales a 32-bit picture into `target`, a 32-bit image of another size
// that nobody else holds: bilinear when it grows, by area when it shrinks.
void scaleInto(const QImage& picture, QImage& target);

struct FramePacket {
  QImage preview;        // the preview as 32-bit B, G, R, A pixels
  // The preview scaled to the size the live area shows it at (coverSize),
  // so that painting it is a plain copy; null until the area is known.
  QImage shown;
  cv::Mat previewFrame;  // the same preview as BGR, for the face review
  cv::Mat glance;        // a tiny grey copy: has the picture changed? (review_pace.h)
  int captureWidth = 0;
  int captureHeight = 0;
  int framesRead = 0;    // camera frames read since the previous packet
};

class CameraWorker : public QObject {
  Q_OBJECT
 public:
  explicit CameraWorker(std::shared_ptr<CameraProvider> provider, CameraTimings timings = {},
                        QObject* parent = nullptr);
  ~CameraWorker() override;

  void start();
  // Ends the loop and the probe, joins the thread and releases the camera.
  void stop();
  void switchDevice();
  // Where the live picture is shown; frames from now on come scaled to it.
  void setShownArea(const ShownArea& area);
  // The newest preview not yet taken, if any.
  std::optional<FramePacket> takeLatest();
  // The next full-resolution frame, trying up to `tries` reads; an empty
  // matrix when there is no open camera, the camera is lost or every read
  // failed.
  QFuture<cv::Mat> grabFullFrame(int tries = 3);
  // No new frame for CameraTimings::lostAfter; false again with the next frame.
  bool lost() const { return lost_; }

 signals:
  void frameReady();
  // The camera could not be started, or delivered something that could not
  // be used (reported once until a frame is good again).
  void startFailed(const QString& status);
  void deviceOpened(int index);
  void devicesChanged(const QList<int>& devices);
  // The camera stopped delivering; the newest preview was dropped and
  // pending grabs answered empty. Followed by cameraBack once frames come.
  void cameraLost();
  // A frame came again after cameraLost; frameReady follows.
  void cameraBack();

 private:
  using Clock = std::chrono::steady_clock;
  void run();
  void watch();
  // A camera was opened: tell the UI, watch it from now, look for others.
  void opened(bool probe);
  void announceDevices();
  void startProbe();
  void takeProbeResults();
  // Restarts the wait for a first frame (a camera just opened or switched).
  void arm();
  void frameArrived();
  void serveGrabs(bool readOk, const cv::Mat& frame);
  void failGrabs();

  std::shared_ptr<CameraProvider> provider_;
  const CameraTimings timings_;
  std::unique_ptr<CameraSession> session_;
  std::thread thread_;
  std::thread watch_;
  std::thread probe_;
  std::atomic<bool> disposed_{false};
  std::atomic<bool> switchRequested_{false};
  std::atomic<bool> notified_{false};
  std::vector<int> announced_;  // the device list the UI last heard of (camera thread)

  // The watch: the camera thread stamps each good frame, the watch thread
  // declares the camera lost when the stamp gets too old. Both tell the UI
  // while holding watchMutex_, so cameraLost and cameraBack arrive in order.
  std::mutex watchMutex_;  // taken before mutex_, never after
  std::condition_variable watchWake_;
  bool armed_ = false;  // a camera has been opened: its silence counts
  Clock::time_point lastFrameAt_{};
  std::atomic<bool> lost_{false};

  std::mutex mutex_;  // guards everything below
  ShownArea shownArea_;
  std::optional<FramePacket> latest_;
  int framesSinceTaken_ = 0;
  std::vector<int> probed_;
  bool probeDone_ = false;
  struct Grab;
  std::vector<std::shared_ptr<Grab>> grabs_;
};

}  // namespace brisquel
