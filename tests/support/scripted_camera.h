#pragma once
// A scripted camera provider: which indices open, what frames arrive, and a
// log of what the station asked for.
#include "platform/camera.h"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace brisquel::test {

struct CameraLog {
  std::mutex mutex;
  std::vector<std::string> events;  // "open 0", "set 3=1280", "release 0", ...
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
};

class ScriptedSource : public VideoSource {
 public:
  ScriptedSource(int index, bool opens, std::shared_ptr<CameraLog> log,
                 std::function<bool(cv::Mat&)> reader)
      : index_(index), open_(opens), log_(std::move(log)), reader_(std::move(reader)) {}
  bool isOpened() const override { return open_; }
  bool read(cv::Mat& frame) override { return open_ && reader_ && reader_(frame); }
  bool set(int property, double value) override {
    log_->add("set " + std::to_string(index_) + " " + std::to_string(property) + "=" +
              std::to_string(int(value)));
    return open_;
  }
  void release() override {
    if (!released_) log_->add("release " + std::to_string(index_));
    released_ = true;
    open_ = false;
  }

 private:
  int index_;
  bool open_;
  bool released_ = false;
  std::shared_ptr<CameraLog> log_;
  std::function<bool(cv::Mat&)> reader_;
};

class ScriptedProvider : public CameraProvider {
 public:
  explicit ScriptedProvider(std::set<int> openable) : openable_(std::move(openable)) {}
  std::unique_ptr<VideoSource> open(int index) override {
    log->add("open " + std::to_string(index));
    std::lock_guard lock(mutex_);
    return std::make_unique<ScriptedSource>(index, openable_.count(index) > 0, log, reader);
  }
  // Cameras plugged in or out while the station runs: which indices open from now on.
  void setOpenable(std::set<int> openable) {
    std::lock_guard lock(mutex_);
    openable_ = std::move(openable);
  }
  int opens(int index) const {
    const auto events = log->snapshot();
    return int(std::count(events.begin(), events.end(), "open " + std::to_string(index)));
  }
  std::shared_ptr<CameraLog> log = std::make_shared<CameraLog>();
  // Produces frames for every opened source; null means reads fail.
  std::function<bool(cv::Mat&)> reader;

 private:
  mutable std::mutex mutex_;
  std::set<int> openable_;
};

}  // namespace brisquel::test
