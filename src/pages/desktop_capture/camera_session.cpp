/*
 * Opens a camera, finds it again after a loss and switches between the devices known so far. start
 * and reconnect fill devices_ and deviceIndex_, which switchDevice uses to pick the next device;
 * probeExtraDevices only reports further indexes, which count once they are given to addDevices.
 * Whichever way a camera is replaced, the old one is released first.
 */
#include "pages/desktop_capture/camera_session.h"

#include <opencv2/videoio.hpp>

#include <algorithm>
#include <exception>

namespace brisquel {

std::unique_ptr<VideoSource> openConfigured(CameraProvider& provider, int index) {
  auto source = provider.open(index);
  // Exceptions from the format and buffer settings are swallowed, so these two are only
  // preferences. Those from the frame size reach the caller, as do those from opening.
  try {
    source->set(cv::CAP_PROP_FOURCC, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'));
  } catch (...) {
  }
  source->set(cv::CAP_PROP_FRAME_WIDTH, 1280);
  source->set(cv::CAP_PROP_FRAME_HEIGHT, 720);
  try {
    source->set(cv::CAP_PROP_BUFFERSIZE, 1);
  } catch (...) {
  }
  return source;
}

CameraSession::CameraSession(std::shared_ptr<CameraProvider> provider)
    : provider_(std::move(provider)) {}

CameraSession::~CameraSession() { release(); }

CameraSession::StartResult CameraSession::start() {
  StartResult result;
  try {
    auto first = openConfigured(*provider_, 0);
    if (first->isOpened()) {
      camera_ = std::move(first);
      deviceIndex_ = 0;
      devices_ = {0};
      result.opened = true;
      // Set only on this path, where indexes 1 to 4 have not been tried.
      result.probe = true;
      return result;
    }
    first->release();
    for (int i = 1; i <= 4; ++i) {
      // A bare open just to see whether the device answers; it is released again so that
      // openDevice can open it with the settings applied.
      auto plain = provider_->open(i);
      const bool ok = plain->isOpened();
      plain->release();
      if (ok) {
        devices_.push_back(i);
        break;
      }
    }
    if (devices_.empty()) {
      result.status = QStringLiteral("未检测到摄像头，请检查连接");
      return result;
    }
    openDevice(devices_.front());
    result.opened = true;
  } catch (const std::exception& e) {
    result.status = QStringLiteral("摄像头初始化失败：") + QString::fromUtf8(e.what());
  } catch (...) {
    result.status = QStringLiteral("摄像头初始化失败：") + QStringLiteral("unknown error");
  }
  return result;
}

CameraSession::StartResult CameraSession::reconnect() {
  // Leaves devices_ and deviceIndex_ as they are, so the same device can be tried first and the
  // known list survives if it opens.
  release();
  if (!devices_.empty()) {
    try {
      auto again = openConfigured(*provider_, deviceIndex_);
      if (again->isOpened()) {
        camera_ = std::move(again);
        return {.opened = true};
      }
      again->release();
    } catch (...) {
      // Gone or busy: search afresh below.
    }
  }
  // start appends to devices_ in its search, so old indexes must go first.
  devices_.clear();
  deviceIndex_ = 0;
  return start();
}

std::vector<int> CameraSession::probeExtraDevices(const std::vector<int>& known,
                                                  const std::function<bool()>& stop) const {
  std::vector<int> found;
  for (int i = 1; i <= 4; ++i) {
    if (std::find(known.begin(), known.end(), i) != known.end()) continue;
    try {
      auto source = provider_->open(i);
      if (source->isOpened()) found.push_back(i);
      source->release();
    } catch (...) {
    }
    // Asked after each device tried, not after skipped ones; stopping still returns what was found
    // until then.
    if (stop && stop()) break;
  }
  return found;
}

void CameraSession::openDevice(int index) {
  if (camera_) camera_->release();
  camera_.reset();
  // Set before opening, so that if the open throws, reconnect tries the newly chosen device.
  deviceIndex_ = index;
  camera_ = openConfigured(*provider_, index);
}

bool CameraSession::switchDevice() {
  if (devices_.size() <= 1) return false;
  const auto it = std::find(devices_.begin(), devices_.end(), deviceIndex_);
  // An unknown current index gives -1, so the next position is 0. With devices {0, 2} and 2 in
  // use, (1 + 1) % 2 leads back to 0.
  const long position = it == devices_.end() ? -1 : long(it - devices_.begin());
  openDevice(devices_[size_t(position + 1) % devices_.size()]);
  return true;
}

void CameraSession::addDevices(const std::vector<int>& found) {
  // Duplicates must stay out: switchDevice looks up the first match, so in {0, 1, 0, 3} it would
  // circle between 0 and 1 and never reach 3.
  for (int i : found)
    if (std::find(devices_.begin(), devices_.end(), i) == devices_.end()) devices_.push_back(i);
}

void CameraSession::release() {
  // Resetting the pointer afterwards makes a second call harmless, as when the destructor follows
  // an explicit release.
  if (camera_) camera_->release();
  camera_.reset();
}

}  // namespace brisquel
