#pragma once
// Camera seam. The station reaches cameras only through CameraProvider, so
// tests can script which indices open and what frames arrive, and a machine
// without a camera can play a file instead (BRISQUEL_CAMERA).
#include <QFuture>
#include <QImage>
#include <QObject>
#include <QString>
#include <opencv2/core.hpp>

#include <functional>
#include <memory>
#include <string>

namespace brisquel {

// One opened (or failed-to-open) capture device. Calls come from one thread
// at a time.
class VideoSource {
 public:
  virtual ~VideoSource() = default;
  virtual bool isOpened() const = 0;
  // Blocks until the next frame; false when no frame could be read.
  virtual bool read(cv::Mat& frame) = 0;
  // Sets a capture property (cv::CAP_PROP_*). May throw cv::Exception.
  virtual bool set(int property, double value) = 0;
  virtual void release() = 0;
};

class CameraProvider {
 public:
  virtual ~CameraProvider() = default;
  // Opens device `index` plainly (any back-end, no properties set). Never
  // returns null; check isOpened().
  virtual std::unique_ptr<VideoSource> open(int index) = 0;
};

// Real cameras through OpenCV, unless the environment variable
// BRISQUEL_CAMERA names a video file, an image file or a folder of images:
// then that source is the camera at index 0 and no other index opens.
std::shared_ptr<CameraProvider> systemCameraProvider();

// Decodes one image file to a BGR picture; empty when it cannot.
using ImageDecoder = std::function<cv::Mat(const std::string& file)>;

// Plays a file source as a camera: a video at its own frame rate, a folder
// of images in name order at 30 frames per second (both looping), or one
// image repeated at 30 frames per second. Only index 0 opens. A folder is
// listed by name only and each image decoded when it is played (`decode`,
// cv::imread unless given), so it holds one picture ahead whatever its size.
std::shared_ptr<CameraProvider> fileCameraProvider(const QString& path, ImageDecoder decode = {});

// The camera the station is running, lent to dialogs that need a picture
// (so nothing opens the device a second time): the newest preview and a
// full-resolution frame on request.
class CameraFeed : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual QImage latestPreview() const = 0;
  // The next full-resolution BGR frame; empty when no frame could be read.
  virtual QFuture<cv::Mat> grabFullFrame() = 0;

 signals:
  void previewChanged();
};

}  // namespace brisquel
