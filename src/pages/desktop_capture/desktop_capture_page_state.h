#pragma once
// State of the capture screen: owns the camera thread, the current preview
// and the values the screen draws from. Lives on the UI thread.
#include "pages/desktop_capture/ui_state.h"
#include "platform/camera.h"

#include <QElapsedTimer>
#include <QImage>
#include <QList>
#include <QObject>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace brisquel {

class CameraWorker;

class DesktopCapturePageState : public QObject {
  Q_OBJECT
 public:
  // One face review of a preview frame; runs its heavy work off the UI
  // thread and completes when the review (and any capture it starts) is done.
  using Reviewer = std::function<QCoro::Task<>(cv::Mat frame)>;

  explicit DesktopCapturePageState(std::shared_ptr<CameraProvider> cameras,
                                   QObject* parent = nullptr);
  ~DesktopCapturePageState() override;

  // Screen start: opens the camera and starts the frame loop.
  void init();
  // Teardown: ends the loop, releases the camera and the preview.
  void dispose();
  void switchDevice();
  void setReviewer(Reviewer reviewer) { reviewer_ = std::move(reviewer); }

  // Size of the live area, written by the screen each time it is laid out.
  void setViewSize(double width, double height) {
    viewWidth_ = width;
    viewHeight_ = height;
  }
  double viewWidth() const { return viewWidth_; }
  double viewHeight() const { return viewHeight_; }

  const QImage& previewImage() const { return previewImage_; }
  const UiState& ui() const { return ui_; }
  const Stats& stats() const { return stats_; }
  const QList<int>& devices() const { return devices_; }
  int deviceIndex() const { return deviceIndex_; }
  bool reviewBusy() const { return reviewBusy_; }
  bool disposed() const { return disposed_; }

  void publishUi(const UiState& next);
  void setStatus(const QString& text) { publishUi(ui_.copyWith({.status = text})); }
  void pushStats();

 signals:
  void previewImageChanged();
  void uiChanged();
  void statsChanged();
  void devicesChanged();
  // A camera became current (after start or a switch).
  void deviceOpened(int index);

 private:
  void onFrameReady();
  QCoro::Task<> runReview(cv::Mat frame);

  std::shared_ptr<CameraProvider> cameras_;
  std::unique_ptr<CameraWorker> worker_;
  Reviewer reviewer_;
  QElapsedTimer clock_;

  QList<int> devices_;
  int deviceIndex_ = 0;
  bool disposed_ = false;
  bool reviewBusy_ = false;
  qint64 lastReviewAtMs_ = -1'000'000;
  double viewWidth_ = 1;
  double viewHeight_ = 1;
  int captureWidth_ = 0;
  int captureHeight_ = 0;
  int previewWidth_ = 0;
  int previewHeight_ = 0;
  FpsMeter fps_{0};
  double reviewMs_ = 0;
  int shotCount_ = 0;
  int folderTotal_ = 0;

  QImage previewImage_;
  UiState ui_ = UiState::startingState();
  Stats stats_;
};

}  // namespace brisquel
