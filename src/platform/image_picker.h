#pragma once
// Image picker seam: one picture, either taken with the station's camera or
// chosen from the picture library, handed back as the path of an image file
// of at most 40 megapixels, or nothing when the user cancels. A picture is
// handed on as it was taken whenever it is within that bound: the recognizer
// reads small type from the photo's own pixels, never from a reduced copy.
//
// Desktop forms (Windows and Linux alike): the picture library is the
// system's file dialog filtered to images, opened in the user's Pictures
// folder; the camera is a small capture dialog on the camera the capture
// screen is running (lent through CameraFeed, so the device is never opened
// twice), which writes a JPEG into the temporary folder.
#include <QDialog>
#include <QPointer>
#include <QStandardPaths>
#include <QString>
#include <opencv2/core.hpp>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QAbstractButton;
class QLabel;

namespace brisquel {

class CameraFeed;

enum class ImageSource { Camera, Library };

using ImagePicker = std::function<QCoro::Task<std::optional<QString>>(ImageSource)>;

inline constexpr double kPickedImageMaxPixels = 40e6;

// The picker of the desktop. Its dialogs open over `parent`, or over the
// active window when there is none. Without a camera feed the capture dialog
// says so and only lets the user cancel.
ImagePicker systemImagePicker(CameraFeed* cameraFeed, QWidget* parent = nullptr);

// The picture-library source alone.
QCoro::Task<std::optional<QString>> pickImageFromLibrary(QWidget* parent);

// A native dialog choosing one existing file (or, with `folder`, a folder),
// starting in the standard folder `start` (else the home folder); none when
// cancelled.
QCoro::Task<std::optional<QString>> pickExistingFile(QWidget* parent, QString title,
                                                     QStandardPaths::StandardLocation start,
                                                     QString filter, QString objectName,
                                                     bool folder = false);
// The camera source alone.
QCoro::Task<std::optional<QString>> captureImageFromCamera(CameraFeed* cameraFeed, QWidget* parent);

// The picture at `path` if it holds at most kPickedImageMaxPixels, else a
// JPEG copy scaled down to that many pixels (EXIF orientation applied) in
// the temporary folder. The size is read from the file's header first;
// pictures that declare more than the station decodes at all, and unreadable
// ones, are passed through for the recognizer to report. Blocking.
QString limitImagePixels(const QString& path);
// Writes a BGR frame as a JPEG into the temporary folder, at its full
// resolution (scaled down to kPickedImageMaxPixels when larger), and returns
// its path. Throws std::runtime_error when it cannot be written. Blocking.
QString saveCapturedFrame(const cv::Mat& frame);

// Opens `dialog` window-modal and completes with its result once it has
// finished, or with QDialog::Rejected when it is destroyed first; the
// awaiting coroutine is never resumed inside the destruction. The dialog is
// deleted afterwards.
QCoro::Task<int> awaitDialog(QDialog* dialog);

// The capture dialog: live preview of the lent camera, a shutter button and
// cancel. Finishes accepted with capturedPath() set, or rejected.
class CameraCaptureDialog : public QDialog {
  Q_OBJECT
 public:
  CameraCaptureDialog(CameraFeed* feed, QWidget* parent = nullptr);
  ~CameraCaptureDialog() override;

  QAbstractButton* shutterButton() const { return shutter_; }
  QAbstractButton* cancelButton() const { return cancel_; }
  QString status() const;
  const std::optional<QString>& capturedPath() const { return captured_; }

  void done(int result) override;

 private:
  QCoro::Task<> shoot();
  void setStatus(const QString& text);

  QPointer<CameraFeed> feed_;
  QWidget* preview_ = nullptr;
  QLabel* status_ = nullptr;
  QAbstractButton* shutter_ = nullptr;
  QAbstractButton* cancel_ = nullptr;
  std::optional<QString> captured_;
  bool finished_ = false;
};

}  // namespace brisquel
