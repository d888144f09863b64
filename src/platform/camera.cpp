#include "platform/camera.h"

#include <QDir>
#include <QFileInfo>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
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

// Image files played as a camera. Only the names are listed up front; each
// file is decoded when its turn comes, so a folder of any size starts at
// once and holds one decoded picture at a time (the next frame, decoded
// while the pace waits). Files that cannot be decoded are passed over.
class ImagesSource final : public VideoSource {
 public:
  ImagesSource(std::vector<std::string> files, ImageDecoder decode)
      : files_(std::move(files)), decode_(std::move(decode)), pacer_(30.0) {
    // The first picture tells whether the source opens at all.
    ahead_ = decodeNext(files_.size());
  }
  bool isOpened() const override { return open_ && !ahead_.empty(); }
  bool read(cv::Mat& frame) override {
    if (!isOpened()) return false;
    if (files_.size() == 1) {  // one picture: decoded once, shown again and again
      pacer_.wait();
      frame = ahead_.clone();
      return true;
    }
    frame = std::move(ahead_);
    ahead_ = cv::Mat();
    pacer_.wait();
    // Looking for the next picture never takes more than a few files per
    // frame; a folder whose files all fail ends when the loop comes round.
    ahead_ = decodeNext(std::min<size_t>(files_.size(), kTriesPerFrame));
    if (ahead_.empty() && failedInARow_ >= files_.size()) open_ = false;
    if (ahead_.empty() && open_) ahead_ = frame.clone();  // hold the picture until a readable one comes
    return true;
  }
  bool set(int, double) override { return false; }
  void release() override {
    open_ = false;
    ahead_ = cv::Mat();
  }

 private:
  static constexpr size_t kTriesPerFrame = 8;

  // The next decodable file in name order (looping), trying at most `tries` files.
  cv::Mat decodeNext(size_t tries) {
    for (size_t i = 0; i < tries && !files_.empty(); ++i) {
      const std::string& file = files_[next_ % files_.size()];
      ++next_;
      cv::Mat m;
      try {
        m = decode_(file);
      } catch (const cv::Exception&) {
      }
      if (!m.empty()) {
        failedInARow_ = 0;
        return m;
      }
      ++failedInARow_;
    }
    return {};
  }

  std::vector<std::string> files_;
  ImageDecoder decode_;
  cv::Mat ahead_;
  size_t next_ = 0;
  size_t failedInARow_ = 0;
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

// More names than this in a folder are not played (a camera folder is a clip,
// not an archive).
constexpr int kMaxFolderImages = 100000;

class FileProvider final : public CameraProvider {
 public:
  FileProvider(QString path, ImageDecoder decode) : path_(std::move(path)), decode_(std::move(decode)) {
    if (!decode_) decode_ = [](const std::string& file) { return cv::imread(file, cv::IMREAD_COLOR); };
  }
  std::unique_ptr<VideoSource> open(int index) override {
    if (index != 0) return std::make_unique<ClosedSource>();
    const QFileInfo info(path_);
    if (info.isDir()) {
      std::vector<std::string> files;
      QStringList names = QDir(path_).entryList(
          {"*.jpg", "*.jpeg", "*.png", "*.bmp", "*.JPG", "*.JPEG", "*.PNG", "*.BMP"},
          QDir::Files, QDir::Name);
      if (names.size() > kMaxFolderImages) names.resize(kMaxFolderImages);
      files.reserve(size_t(names.size()));
      for (const auto& n : names) files.push_back(QDir(path_).filePath(n).toStdString());
      return std::make_unique<ImagesSource>(std::move(files), decode_);
    }
    if (!info.isFile()) return std::make_unique<ClosedSource>();
    const std::string file = path_.toStdString();
    if (cv::haveImageReader(file))
      return std::make_unique<ImagesSource>(std::vector<std::string>{file}, decode_);
    return std::make_unique<VideoFileSource>(file);
  }

 private:
  QString path_;
  ImageDecoder decode_;
};

}  // namespace

std::shared_ptr<CameraProvider> fileCameraProvider(const QString& path, ImageDecoder decode) {
  return std::make_shared<FileProvider>(path, std::move(decode));
}

std::shared_ptr<CameraProvider> systemCameraProvider() {
  const QString file = qEnvironmentVariable("BRISQUEL_CAMERA");
  if (!file.isEmpty()) return fileCameraProvider(file);
  return std::make_shared<OpenCvProvider>();
}

}  // namespace brisquel
