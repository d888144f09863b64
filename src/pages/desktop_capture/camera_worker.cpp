#include "pages/desktop_capture/camera_worker.h"

#include "pages/desktop_capture/camera_session.h"

#include <QPromise>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cmath>

namespace brisquel {

struct CameraWorker::Grab {
  QPromise<cv::Mat> promise;
  int triesLeft = 3;
};

cv::Mat previewFrameOf(const cv::Mat& frame) {
  if (frame.cols <= 640) return frame;
  cv::Mat preview;
  // A strip far wider than tall still keeps one row.
  const int height = std::max(1, int(std::lround(double(frame.rows) * 640.0 / frame.cols)));
  cv::resize(frame, preview, cv::Size(640, height), 0, 0, cv::INTER_AREA);
  return preview;
}

CameraWorker::CameraWorker(std::shared_ptr<CameraProvider> provider, QObject* parent)
    : QObject(parent), provider_(std::move(provider)) {}

CameraWorker::~CameraWorker() { stop(); }

void CameraWorker::start() {
  if (thread_.joinable()) return;
  disposed_ = false;
  thread_ = std::thread([this] { run(); });
}

void CameraWorker::stop() {
  disposed_ = true;
  if (thread_.joinable()) thread_.join();
  if (probe_.joinable()) probe_.join();
  failGrabs();
  session_.reset();
}

void CameraWorker::switchDevice() { switchRequested_ = true; }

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
  if (disposed_ || !thread_.joinable()) {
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

void CameraWorker::run() {
  using namespace std::chrono_literals;
  session_ = std::make_unique<CameraSession>(provider_);
  CameraSession::StartResult started;
  try {
    started = session_->start();
  } catch (const std::exception& e) {
    started = {};
    started.status = failure(&e);
  } catch (...) {
    started = {};
    started.status = failure(nullptr);
  }
  if (!started.opened) {
    emit startFailed(started.status);
  } else {
    emit deviceOpened(session_->deviceIndex());
    emit devicesChanged(QList<int>(session_->devices().begin(), session_->devices().end()));
  }
  if (started.probe) {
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
      {
        std::unique_lock lock(mutex_);
        if (probeDone_) {
          probeDone_ = false;
          const auto found = std::move(probed_);
          lock.unlock();
          session_->addDevices(found);
          emit devicesChanged(QList<int>(session_->devices().begin(), session_->devices().end()));
        }
      }
      if (switchRequested_.exchange(false) && session_->switchDevice()) {
        emit deviceOpened(session_->deviceIndex());
      }
      VideoSource* camera = session_->camera();
      if (!camera || !camera->isOpened()) {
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
      packet.preview = QImage(preview.cols, preview.rows, QImage::Format_RGB32);
      cv::Mat bgra(preview.rows, preview.cols, CV_8UC4, packet.preview.bits(),
                   size_t(packet.preview.bytesPerLine()));
      cv::cvtColor(preview, bgra, cv::COLOR_BGR2BGRA);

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
