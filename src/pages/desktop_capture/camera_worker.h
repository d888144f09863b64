#pragma once
// The camera thread of the capture screen. It opens the camera, reads frames
// as fast as the camera delivers them, turns each into a preview at most
// 640 pixels wide and hands the newest one to the UI thread, so the UI never
// waits on a camera read. The capture asks it for one full-resolution frame
// from the same camera, so two readers never fight over the device.
#include "platform/camera.h"

#include <QFuture>
#include <QImage>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace brisquel {

class CameraSession;

// Reduces a camera frame to the preview frame: frames wider than 640 pixels
// become 640 x round(h * 640 / w) with INTER_AREA; others are used as they are.
cv::Mat previewFrameOf(const cv::Mat& frame);

struct FramePacket {
  QImage preview;        // the preview as 32-bit B, G, R, A pixels
  cv::Mat previewFrame;  // the same preview as BGR, for the face review
  int captureWidth = 0;
  int captureHeight = 0;
  int framesRead = 0;    // camera frames read since the previous packet
};

class CameraWorker : public QObject {
  Q_OBJECT
 public:
  explicit CameraWorker(std::shared_ptr<CameraProvider> provider, QObject* parent = nullptr);
  ~CameraWorker() override;

  void start();
  // Ends the loop and the probe, joins the thread and releases the camera.
  void stop();
  void switchDevice();
  // The newest preview not yet taken, if any.
  std::optional<FramePacket> takeLatest();
  // The next full-resolution frame, trying up to `tries` reads; an empty
  // matrix when there is no open camera or every read failed.
  QFuture<cv::Mat> grabFullFrame(int tries = 3);

 signals:
  void frameReady();
  // The camera could not be started, or delivered something that could not
  // be used (reported once until a frame is good again).
  void startFailed(const QString& status);
  void deviceOpened(int index);
  void devicesChanged(const QList<int>& devices);

 private:
  void run();
  void serveGrabs(bool readOk, const cv::Mat& frame);
  void failGrabs();

  std::shared_ptr<CameraProvider> provider_;
  std::unique_ptr<CameraSession> session_;
  std::thread thread_;
  std::thread probe_;
  std::atomic<bool> disposed_{false};
  std::atomic<bool> switchRequested_{false};
  std::atomic<bool> notified_{false};

  std::mutex mutex_;  // guards everything below
  std::optional<FramePacket> latest_;
  int framesSinceTaken_ = 0;
  std::vector<int> probed_;
  bool probeDone_ = false;
  struct Grab;
  std::vector<std::shared_ptr<Grab>> grabs_;
};

}  // namespace brisquel
