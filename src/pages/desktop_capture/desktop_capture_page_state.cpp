#include "pages/desktop_capture/desktop_capture_page_state.h"

#include "pages/desktop_capture/camera_worker.h"

#include <QPointer>

namespace brisquel {

DesktopCapturePageState::DesktopCapturePageState(std::shared_ptr<CameraProvider> cameras,
                                                 QObject* parent)
    : QObject(parent), cameras_(std::move(cameras)) {
  clock_.start();
}

DesktopCapturePageState::~DesktopCapturePageState() { dispose(); }

void DesktopCapturePageState::init() {
  if (worker_ || disposed_) return;
  worker_ = std::make_unique<CameraWorker>(cameras_);
  connect(worker_.get(), &CameraWorker::frameReady, this, &DesktopCapturePageState::onFrameReady);
  connect(worker_.get(), &CameraWorker::startFailed, this, [this](const QString& status) {
    publishUi(ui_.copyWith({.starting = false, .status = status}));
  });
  connect(worker_.get(), &CameraWorker::deviceOpened, this, [this](int index) {
    deviceIndex_ = index;
    captureWidth_ = captureHeight_ = 0;
    emit deviceOpened(index);
  });
  connect(worker_.get(), &CameraWorker::devicesChanged, this, [this](const QList<int>& devices) {
    devices_ = devices;
    emit devicesChanged();
  });
  worker_->start();
}

void DesktopCapturePageState::dispose() {
  if (disposed_) return;
  disposed_ = true;
  if (worker_) {
    worker_->disconnect(this);
    worker_->stop();
  }
  previewImage_ = QImage();
}

void DesktopCapturePageState::switchDevice() {
  if (worker_ && devices_.size() > 1) worker_->switchDevice();
}

void DesktopCapturePageState::publishUi(const UiState& next) {
  ui_ = next;
  emit uiChanged();
}

void DesktopCapturePageState::pushStats() {
  stats_ = Stats{captureWidth_, captureHeight_, previewWidth_, previewHeight_,
                 fps_.fps(),    reviewMs_,      shotCount_,    folderTotal_};
  emit statsChanged();
}

void DesktopCapturePageState::onFrameReady() {
  if (disposed_ || !worker_) return;
  auto packet = worker_->takeLatest();
  if (!packet) return;

  captureWidth_ = packet->captureWidth;
  captureHeight_ = packet->captureHeight;
  if (fps_.add(packet->framesRead, clock_.elapsed())) pushStats();
  previewWidth_ = packet->previewFrame.cols;
  previewHeight_ = packet->previewFrame.rows;

  previewImage_ = std::move(packet->preview);
  emit previewImageChanged();
  if (ui_.starting) publishUi(ui_.copyWith({.starting = false}));

  const qint64 now = clock_.elapsed();
  if (reviewer_ && !reviewBusy_ && !ui_.processing && now - lastReviewAtMs_ >= 200) {
    lastReviewAtMs_ = now;
    reviewBusy_ = true;
    runReview(std::move(packet->previewFrame));
  }
}

QCoro::Task<> DesktopCapturePageState::runReview(cv::Mat frame) {
  QPointer<DesktopCapturePageState> self(this);
  try {
    co_await reviewer_(std::move(frame));
  } catch (...) {
    // The reviewer reports its own failures in the status line.
  }
  if (self) reviewBusy_ = false;
}

}  // namespace brisquel
