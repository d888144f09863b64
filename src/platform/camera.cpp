#include "platform/camera.h"

#include <QDir>
#include <QFileInfo>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <thread>
#include <vector>

namespace brisquel {
namespace {

class OpenCvSource final : public VideoSource {
 public:
  explicit OpenCvSource(int index) : capture_(index, cv::CAP_ANY) {}
  bool isOpened() const override { return capture_.isOpened(); }
  bool read(cv::Mat& frame) override { return capture_.read(frame) && !frame.empty(); }
  bool set(int property, double value) override { return capture_.set(property, value); }
  void release() override { capture_.release(); }

 private:
  cv::VideoCapture capture_;
};

class OpenCvProvider final : public CameraProvider {
 public:
  std::unique_ptr<VideoSource> open(int index) override {
    return std::make_unique<OpenCvSource>(index);
  }
};

// Paces reads to a frame rate, like a camera that delivers frames on its own clock.
class Pacer {
 public:
  explicit Pacer(double fps) : period_(std::chrono::duration<double>(1.0 / fps)) {}
  void wait() {
    using clock = std::chrono::steady_clock;
    const auto now = clock::now();
    if (next_ == clock::time_point{} || now - next_ > std::chrono::milliseconds(250)) next_ = now;
    std::this_thread::sleep_until(next_);
    next_ += std::chrono::duration_cast<clock::duration>(period_);
  }

 private:
  std::chrono::duration<double> period_;
  std::chrono::steady_clock::time_point next_{};
};

class ClosedSource final : public VideoSource {
 public:
  bool isOpened() const override { return false; }
  bool read(cv::Mat&) override { return false; }
  bool set(int, double) override { return false; }
  void release() override {}
};

class ImagesSource final : public VideoSource {
 public:
  explicit ImagesSource(std::vector<std::string> files) : files_(std::move(files)), pacer_(30.0) {
    // Decode once: a folder used as a camera is a short clip, and decoding
    // on every read would make the "camera" slower than a real one.
    for (const auto& f : files_) {
      cv::Mat m = cv::imread(f, cv::IMREAD_COLOR);
      if (!m.empty()) frames_.push_back(std::move(m));
    }
  }
  bool isOpened() const override { return open_ && !frames_.empty(); }
  bool read(cv::Mat& frame) override {
    if (!isOpened()) return false;
    pacer_.wait();
    frame = frames_[next_ % frames_.size()].clone();
    ++next_;
    return true;
  }
  bool set(int, double) override { return false; }
  void release() override { open_ = false; frames_.clear(); }

 private:
  std::vector<std::string> files_;
  std::vector<cv::Mat> frames_;
  size_t next_ = 0;
  bool open_ = true;
  Pacer pacer_;
};

class VideoFileSource final : public VideoSource {
 public:
  explicit VideoFileSource(const std::string& path) : path_(path), capture_(path), pacer_(rate()) {}
  bool isOpened() const override { return capture_.isOpened(); }
  bool read(cv::Mat& frame) override {
    if (!capture_.isOpened()) return false;
    pacer_.wait();
    if (capture_.read(frame) && !frame.empty()) return true;
    // End of the clip: start again from the beginning.
    capture_.open(path_);
    return capture_.read(frame) && !frame.empty();
  }
  bool set(int, double) override { return false; }
  void release() override { capture_.release(); }

 private:
  double rate() const {
    const double fps = capture_.isOpened() ? capture_.get(cv::CAP_PROP_FPS) : 0.0;
    return fps > 1.0 && fps < 240.0 ? fps : 30.0;
  }
  std::string path_;
  cv::VideoCapture capture_;
  Pacer pacer_;
};

class FileProvider final : public CameraProvider {
 public:
  explicit FileProvider(QString path) : path_(std::move(path)) {}
  std::unique_ptr<VideoSource> open(int index) override {
    if (index != 0) return std::make_unique<ClosedSource>();
    const QFileInfo info(path_);
    if (info.isDir()) {
      std::vector<std::string> files;
      const auto names = QDir(path_).entryList(
          {"*.jpg", "*.jpeg", "*.png", "*.bmp", "*.JPG", "*.JPEG", "*.PNG", "*.BMP"},
          QDir::Files, QDir::Name);
      for (const auto& n : names) files.push_back(QDir(path_).filePath(n).toStdString());
      return std::make_unique<ImagesSource>(std::move(files));
    }
    if (!info.isFile()) return std::make_unique<ClosedSource>();
    const std::string file = path_.toStdString();
    if (cv::haveImageReader(file)) return std::make_unique<ImagesSource>(std::vector<std::string>{file});
    return std::make_unique<VideoFileSource>(file);
  }

 private:
  QString path_;
};

}  // namespace

std::shared_ptr<CameraProvider> fileCameraProvider(const QString& path) {
  return std::make_shared<FileProvider>(path);
}

std::shared_ptr<CameraProvider> systemCameraProvider() {
  const QString file = qEnvironmentVariable("BRISQUEL_CAMERA");
  if (!file.isEmpty()) return fileCameraProvider(file);
  return std::make_shared<OpenCvProvider>();
}

}  // namespace brisquel
