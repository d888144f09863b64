#include "pages/desktop_capture/camera_worker.h"

#include "pages/desktop_capture/camera_session.h"
#include "pages/desktop_capture/review_pace.h"
#include "photo/face_review.h"
#include "platform/image_threads.h"

#include <QPromise>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>

#ifdef __linux__
#include <pthread.h>
#endif

namespace brisquel {

struct CameraWorker::Grab {
  QPromise<cv::Mat> promise;
  int triesLeft = 3;
};

QSize coverSize(QSize picture, QSize area) {
  if (picture.isEmpty() || area.isEmpty()) return {};
  const double scale = std::max(double(area.width()) / picture.width(),
                                double(area.height()) / picture.height());
  return {std::max(1, int(std::lround(picture.width() * scale))),
          std::max(1, int(std::lround(picture.height() * scale)))};
}

void scaleInto(const QImage& picture, QImage& target) {
  const cv::Mat from(picture.height(), picture.width(), CV_8UC4, const_cast<uchar*>(picture.constBits()),
                     size_t(picture.bytesPerLine()));
  cv::Mat to(target.height(), target.width(), CV_8UC4, target.bits(), size_t(target.bytesPerLine()));
  const bool grows = target.width() >= picture.width();
  cv::resize(from, to, to.size(), 0, 0, grows ? cv::INTER_LINEAR : cv::INTER_AREA);
}

namespace {

// An image of `size` from `ring` that nobody but the ring holds any more
// (the UI has let go of it), so it can be written again without fresh
// memory; a new one in the place of one still held when there is none.
QImage& reusable(std::array<QImage, 4>& ring, QSize size) {
  for (QImage& image : ring)
    if (image.size() == size && image.isDetached()) return image;
  for (QImage& image : ring)
    if (image.isNull() || image.isDetached()) return image = QImage(size, QImage::Format_RGB32);
  return ring[0] = QImage(size, QImage::Format_RGB32);
}

}  // namespace

CameraWorker::CameraWorker(std::shared_ptr<CameraProvider> provider, CameraTimings timings,
                           QObject* parent)
    : QObject(parent), provider_(std::move(provider)), timings_(timings) {}

CameraWorker::~CameraWorker() { stop(); }

void CameraWorker::start() {
  if (thread_.joinable()) return;
  disposed_ = false;
  thread_ = std::thread([this] { run(); });
  watch_ = std::thread([this] { watch(); });
}

void CameraWorker::stop() {
  disposed_ = true;
  {
    std::lock_guard lock(watchMutex_);
  }
  watchWake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (watch_.joinable()) watch_.join();
  if (probe_.joinable()) probe_.join();
  failGrabs();
  session_.reset();
}

void CameraWorker::switchDevice() { switchRequested_ = true; }

void CameraWorker::setShownArea(const ShownArea& area) {
  std::lock_guard lock(mutex_);
  shownArea_ = area;
}

std::optional<FramePacket> CameraWorker::takeLatest() {
  std::lock_guard lock(mutex_);
  notified_ = false;
  auto packet = std::move(latest_);
  latest_.reset();
  if (packet) {
    packet->framesRead = framesSinceTaken_;
    framesSinceTaken_ = 0;
  }
  return packet;
}

QFuture<cv::Mat> CameraWorker::grabFullFrame(int tries) {
  auto grab = std::make_shared<Grab>();
  grab->triesLeft = std::max(1, tries);
  grab->promise.start();
  QFuture<cv::Mat> future = grab->promise.future();
  std::lock_guard lock(mutex_);
  if (disposed_ || !thread_.joinable() || lost_) {
    grab->promise.addResult(cv::Mat());
    grab->promise.finish();
  } else {
    grabs_.push_back(std::move(grab));
  }
  return future;
}

void CameraWorker::serveGrabs(bool readOk, const cv::Mat& frame) {
  std::lock_guard lock(mutex_);
  for (auto it = grabs_.begin(); it != grabs_.end();) {
    auto& grab = **it;
    if (readOk || --grab.triesLeft <= 0) {
      grab.promise.addResult(readOk ? frame.clone() : cv::Mat());
      grab.promise.finish();
      it = grabs_.erase(it);
    } else {
      ++it;
    }
  }
}

void CameraWorker::failGrabs() {
  std::lock_guard lock(mutex_);
  for (auto& grab : grabs_) {
    grab->promise.addResult(cv::Mat());
    grab->promise.finish();
  }
  grabs_.clear();
}

namespace {

QString failure(const std::exception* e) {
  QString text = e ? QString::fromUtf8(e->what()) : QString();
  if (text.isEmpty()) text = QStringLiteral("unknown error");
  return QStringLiteral("摄像头初始化失败：") + text;
}

}  // namespace

void CameraWorker::arm() {
  std::lock_guard lock(watchMutex_);
  armed_ = true;
  lastFrameAt_ = Clock::now();
}

void CameraWorker::frameArrived() {
  std::lock_guard lock(watchMutex_);
  armed_ = true;
  lastFrameAt_ = Clock::now();
  if (lost_) {
    lost_ = false;
    emit cameraBack();
  }
}

void CameraWorker::watch() {
  // Often enough that the loss is told close to lostAfter, rarely enough to cost nothing.
  const auto period = std::clamp<std::chrono::milliseconds>(
      timings_.lostAfter / 10, std::chrono::milliseconds(10), std::chrono::milliseconds(100));
  std::unique_lock lock(watchMutex_);
  while (!disposed_) {
    watchWake_.wait_for(lock, period, [this] { return disposed_.load(); });
    if (disposed_) break;
    if (!armed_ || lost_ || Clock::now() - lastFrameAt_ < timings_.lostAfter) continue;
    lost_ = true;
    {
      // The newest preview is no longer live: nothing reviews it.
      std::lock_guard frames(mutex_);
      latest_.reset();
      framesSinceTaken_ = 0;
    }
    failGrabs();
    emit cameraLost();
  }
}

void CameraWorker::announceDevices() {
  if (!session_ || session_->devices() == announced_) return;
  announced_ = session_->devices();
  emit devicesChanged(QList<int>(announced_.begin(), announced_.end()));
}

void CameraWorker::opened(bool probe) {
  emit deviceOpened(session_->deviceIndex());
  announceDevices();
  arm();
  if (probe) startProbe();
}

void CameraWorker::startProbe() {
  if (probe_.joinable()) probe_.join();
  const std::vector<int> known = session_->devices();
  probe_ = std::thread([this, known] {
    std::vector<int> found;
    try {
      found = session_->probeExtraDevices(known, [this] { return disposed_.load(); });
    } catch (...) {
      // Probing further cameras is a courtesy: none found.
    }
    std::lock_guard lock(mutex_);
    probed_ = std::move(found);
    probeDone_ = true;
  });
}

void CameraWorker::takeProbeResults() {
  std::unique_lock lock(mutex_);
  if (!probeDone_) return;
  probeDone_ = false;
  const auto found = std::move(probed_);
  lock.unlock();
  session_->addDevices(found);
  announceDevices();
}

void CameraWorker::run() {
  using namespace std::chrono_literals;
#ifdef __linux__
  pthread_setname_np(pthread_self(), "camera");
#endif
  // A frame's work is small and comes thirty times a second: OpenCV does it
  // on this thread instead of waking its pool for every step.
  const ImageThreadsOnThisThread alone(1);
  // The pictures handed to the UI, written again once it has let go of them.
  std::array<QImage, 4> previews, shown;
  const auto guarded = [](const std::function<CameraSession::StartResult()>& open) {
    try {
      return open();
    } catch (const std::exception& e) {
      return CameraSession::StartResult{.status = failure(&e)};
    } catch (...) {
      return CameraSession::StartResult{.status = failure(nullptr)};
    }
  };
  session_ = std::make_unique<CameraSession>(provider_);
  const CameraSession::StartResult started = guarded([this] { return session_->start(); });
  if (started.opened)
    opened(started.probe);
  else
    emit startFailed(started.status);
  // No camera at start, or a lost one: opening is tried again at this time.
  Clock::time_point nextTry = Clock::now() + timings_.retryEvery;

  // Nothing a camera delivers may end the station: an error while reading or
  // turning a frame into a preview is reported once and the loop goes on.
  bool failing = false;
  const auto report = [this, &failing](const std::exception* e) {
    if (!failing) emit startFailed(failure(e));
    failing = true;
    serveGrabs(false, cv::Mat());
    std::this_thread::sleep_for(40ms);
  };
  cv::Mat frame;
  while (!disposed_) {
    try {
      takeProbeResults();
      if (switchRequested_.exchange(false) && session_->switchDevice()) {
        emit deviceOpened(session_->deviceIndex());
        arm();
      }
      VideoSource* camera = session_->camera();
      const bool open = camera && camera->isOpened();
      if ((!open || lost_) && Clock::now() >= nextTry) {
        // A camera plugged in (again) is picked up here, without a restart.
        nextTry = Clock::now() + timings_.retryEvery;
        const CameraSession::StartResult again = guarded([this] { return session_->reconnect(); });
        if (again.opened)
          opened(again.probe);
        else
          announceDevices();
        continue;
      }
      if (!open) {
        failGrabs();
        std::this_thread::sleep_for(40ms);
        continue;
      }
      if (!camera->read(frame)) {
        frame.release();
        serveGrabs(false, frame);
        std::this_thread::sleep_for(15ms);
        continue;
      }
      serveGrabs(true, frame);

      FramePacket packet;
      packet.captureWidth = frame.cols;
      packet.captureHeight = frame.rows;
      cv::Mat preview = previewFrameOf(frame);
      packet.previewFrame = preview.data == frame.data ? preview.clone() : preview;
      QImage& bgraImage = reusable(previews, QSize(preview.cols, preview.rows));
      cv::Mat bgra(preview.rows, preview.cols, CV_8UC4, bgraImage.bits(),
                   size_t(bgraImage.bytesPerLine()));
      cv::cvtColor(preview, bgra, cv::COLOR_BGR2BGRA);
      packet.preview = bgraImage;
      packet.glance = glanceOf(packet.previewFrame);
      ShownArea area;
      {
        std::lock_guard lock(mutex_);
        area = shownArea_;
      }
      // Scaled here, once, to the size the screen shows: painting it is then
      // a plain copy on the UI thread.
      const QSize cover = coverSize(bgraImage.size(), area.pixels);
      if (cover == bgraImage.size() && area.ratio == 1) {
        packet.shown = packet.preview;
      } else if (!cover.isEmpty()) {
        QImage& target = reusable(shown, cover);
        scaleInto(bgraImage, target);
        target.setDevicePixelRatio(area.ratio);
        packet.shown = target;
      }

      frameArrived();
      bool notify = false;
      {
        std::lock_guard lock(mutex_);
        latest_ = std::move(packet);
        ++framesSinceTaken_;
        notify = !notified_.exchange(true);
      }
      if (notify && !disposed_) emit frameReady();
      failing = false;
    } catch (const std::exception& e) {
      report(&e);
    } catch (...) {
      report(nullptr);
    }
  }
  session_->release();
}

}  // namespace brisquel
