/*
 * Gets one picture from the user as a file path, either from the file dialog or from the lent
 * camera. Both routes are coroutines that show their dialog through awaitDialog() and leave
 * decoding, scaling and encoding to a worker thread. The library route passes the chosen path
 * through limitImagePixels(), the camera route has shoot() write the frame with
 * saveCapturedFrame(), and pixelBound() holds both to the same size. Dialogs, feed and parent can
 * vanish while a coroutine waits, so code that touches them later goes through a QPointer.
 */
#include "platform/image_picker.h"

#include "platform/camera.h"
#include "services/picture_size.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <qcoro/qcorofuture.h>

#include <cmath>
#include <coroutine>
#include <memory>
#include <stdexcept>

namespace brisquel {
namespace {

// A new, uniquely named file in the temporary folder holding `bytes`.
QString writeTemporaryJpeg(const QByteArray& bytes) {
  QTemporaryFile file(QDir::tempPath() + QStringLiteral("/brisquel_roster_XXXXXX.jpg"));
  // The file must outlive this object, because only its path is handed on; from here its removal
  // is up to the code that holds the path.
  file.setAutoRemove(false);
  if (!file.open()) throw std::runtime_error("无法写入临时文件夹");
  // Buffered bytes that do not fit show only at the flush.
  if (file.write(bytes) != bytes.size() || !file.flush()) {
    // With auto-remove off, a partly written file would otherwise stay behind.
    file.remove();
    throw std::runtime_error("无法写入临时文件夹");
  }
  file.close();
  return file.fileName();
}

// Resumes the awaiting coroutine once the dialog has finished or has been
// destroyed. The resumption is always posted, so the coroutine never runs
// inside the dialog's (or its parent's) destruction.
class DialogAwaiter {
 public:
  explicit DialogAwaiter(QDialog* dialog) : dialog_(dialog), state_(std::make_shared<State>()) {}

  // A dialog that is already gone does not suspend the coroutine; await_resume() then returns the
  // initial Rejected.
  bool await_ready() const noexcept { return dialog_.isNull(); }

  void await_suspend(std::coroutine_handle<> handle) {
    state_->handle = handle;
    // The handlers share the state instead of pointing at the awaiter, which lives in the
    // coroutine's frame and may be gone before they are.
    auto state = state_;
    auto finish = [state](int result) {
      // A dialog that finishes is usually destroyed later as well. Only the first of the two
      // signals counts, since a coroutine must not be resumed twice for one suspension.
      if (state->done) return;
      state->done = true;
      state->result = result;
      QObject::disconnect(state->finished);
      QObject::disconnect(state->destroyed);
      // The zero timer runs from the event loop, after the signal's other handlers have returned.
      QTimer::singleShot(0, qApp, [state] { state->handle.resume(); });
    };
    // With qApp as the context, neither the handlers nor the posted resumption depend on a widget
    // that is being torn down.
    state_->finished = QObject::connect(dialog_, &QDialog::finished, qApp, finish);
    state_->destroyed =
        QObject::connect(dialog_, &QObject::destroyed, qApp, [finish] { finish(QDialog::Rejected); });
  }

  int await_resume() const noexcept { return state_->result; }

 private:
  struct State {
    std::coroutine_handle<> handle;
    bool done = false;
    int result = QDialog::Rejected;
    QMetaObject::Connection finished;
    QMetaObject::Connection destroyed;
  };
  QPointer<QDialog> dialog_;
  std::shared_ptr<State> state_;
};

// The live picture of the lent camera, fitted and centred on black.
class PreviewView : public QWidget {
 public:
  PreviewView(CameraFeed* feed, QWidget* parent) : QWidget(parent), feed_(feed) {
    setMinimumSize(480, 270);
    // Each new preview only schedules a repaint; paintEvent() fetches the picture itself, so
    // previews that arrive faster than the screen repaints are merged.
    if (feed_) connect(feed_, &CameraFeed::previewChanged, this, qOverload<>(&QWidget::update));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(0x16, 0x17, 0x1A));
    const QImage image = feed_ ? feed_->latestPreview() : QImage();
    if (image.isNull()) {
      p.setPen(QColor(255, 255, 255, 170));
      p.drawText(rect(), Qt::AlignCenter,
                 feed_ ? QStringLiteral("等待摄像头画面…") : QStringLiteral("摄像头不可用"));
      return;
    }
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // The smaller ratio makes the whole picture fit: 1920x1080 in a 640x400 view gives 1/3, so
    // 640x360 is drawn with 20 pixels free above and below.
    const double s = std::min(double(width()) / image.width(), double(height()) / image.height());
    const QSizeF drawn(image.width() * s, image.height() * s);
    p.drawImage(QRectF(QPointF((width() - drawn.width()) / 2, (height() - drawn.height()) / 2), drawn),
                image);
  }

 private:
  QPointer<CameraFeed> feed_;
};

QString buttonStyle(bool filled) {
  // The radius of 19 is half the 38 pixel minimum height the dialog gives its buttons, which
  // rounds their ends fully.
  return filled ? QStringLiteral("QPushButton { background: #1F5BC6; color: white; border: none;"
                                 " border-radius: 19px; padding: 0 24px; font-size: 14px; font-weight: 600; }"
                                 "QPushButton:hover { background: #2D6CDF; }"
                                 "QPushButton:disabled { background: #B8C3DA; }")
                : QStringLiteral("QPushButton { background: transparent; color: #1F5BC6; border: none;"
                                 " border-radius: 19px; padding: 0 16px; font-size: 14px; font-weight: 600; }"
                                 "QPushButton:hover { background: rgba(31, 91, 198, 20); }");
}

}  // namespace

// Takes the dialog over: callers must not use their pointer after the wait, as deletion is already
// scheduled by then.
QCoro::Task<int> awaitDialog(QDialog* dialog) {
  QPointer<QDialog> guard(dialog);
  // open() returns at once and, unlike exec(), runs no nested event loop.
  dialog->open();
  DialogAwaiter awaiter(dialog);
  const int result = co_await awaiter;
  // The guard is null when the dialog was destroyed during the wait, for example together with its
  // parent.
  if (guard) guard->deleteLater();
  co_return result;
}

namespace {

// The factor that brings `size` within kPickedImageMaxPixels (1 when it is).
double pixelBound(double width, double height) {
  const double pixels = width * height;
  // The root is taken because the factor applies to both sides: 8000x10000 is 80 million pixels,
  // the factor is about 0.707, and 5656x7071 remains.
  return pixels > kPickedImageMaxPixels ? std::sqrt(kPickedImageMaxPixels / pixels) : 1.0;
}

}  // namespace

QString limitImagePixels(const QString& path) {
  // A picture too large to decode goes on as it is: recognition reports it.
  try {
    checkPictureFile(path);
  } catch (const std::exception&) {
    return path;
  }
  QImageReader reader(path);
  const QSize size = reader.size();
  // Without a size in the header the bound cannot be checked, so the original goes on.
  if (!size.isValid()) return path;
  const double factor = pixelBound(size.width(), size.height());
  if (factor >= 1.0) return path;
  // Decoded at half or a quarter of its size where that is still above the
  // bound (a JPEG decodes reduced for less), turned upright by its EXIF
  // orientation, then scaled to the bound.
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return path;
  const QByteArray data = file.readAll();
  // A factor of at most 0.5 means the half-size picture still reaches the bound, so nothing needed
  // is lost. 20000x10000 has factor 0.447: it is decoded at 10000x5000, then scaled by 0.894 to
  // 8944x4472.
  const int mode = factor <= 0.25 ? cv::IMREAD_REDUCED_COLOR_4 : factor <= 0.5 ? cv::IMREAD_REDUCED_COLOR_2 : cv::IMREAD_COLOR;
  cv::Mat image;
  try {
    // The Mat only wraps the bytes of `data`, which must stay alive during the call; imdecode just
    // reads them, hence the const_cast.
    image = cv::imdecode(cv::Mat(1, int(data.size()), CV_8U, const_cast<char*>(data.constData())), mode);
  } catch (const cv::Exception&) {
    return path;
  }
  if (image.empty()) return path;
  // Worked out again from the decoded picture, whose sides may be reduced and, after the EXIF
  // turn, swapped.
  const double rest = pixelBound(image.cols, image.rows);
  if (rest < 1.0)
    cv::resize(image, image, cv::Size(std::max(1, int(image.cols * rest)), std::max(1, int(image.rows * rest))), 0, 0,
               cv::INTER_AREA);
  std::vector<uchar> encoded;
  if (!cv::imencode(".jpg", image, encoded, {cv::IMWRITE_JPEG_QUALITY, 92})) return path;
  const QByteArray bytes(reinterpret_cast<const char*>(encoded.data()), qsizetype(encoded.size()));
  try {
    // Failing to write the copy is no error for the caller, who gets the original path as in the
    // other failures above.
    return writeTemporaryJpeg(bytes);
  } catch (const std::exception&) {
    return path;
  }
}

QString saveCapturedFrame(const cv::Mat& frame) {
  if (frame.empty()) throw std::runtime_error("没有读到摄像头画面");
  cv::Mat scaled;
  const double factor = pixelBound(frame.cols, frame.rows);
  if (factor < 1.0) {
    const cv::Size size(std::max(1, int(frame.cols * factor)), std::max(1, int(frame.rows * factor)));
    cv::resize(frame, scaled, size, 0, 0, cv::INTER_AREA);
  } else {
    // Shares the frame's pixels without copying them; they are only read from here on.
    scaled = frame;
  }
  std::vector<uchar> buffer;
  // There is no original file to fall back on here, so a failure is thrown instead of passed over
  // as in limitImagePixels().
  if (!cv::imencode(".jpg", scaled, buffer, {cv::IMWRITE_JPEG_QUALITY, 92}))
    throw std::runtime_error("照片编码失败");
  return writeTemporaryJpeg(QByteArray(reinterpret_cast<const char*>(buffer.data()), qsizetype(buffer.size())));
}

// --- picture library ---

QCoro::Task<std::optional<QString>> pickExistingFile(QWidget* parent, QString title,
                                                     QStandardPaths::StandardLocation location,
                                                     QString filter, QString objectName,
                                                     bool folder) {
  QString start = QStandardPaths::writableLocation(location);
  if (start.isEmpty() || !QDir(start).exists()) start = QDir::homePath();
  auto* dialog = new QFileDialog(parent, title, start, filter);
  dialog->setObjectName(objectName);
  dialog->setFileMode(folder ? QFileDialog::Directory : QFileDialog::ExistingFile);
  if (folder) dialog->setOption(QFileDialog::ShowDirsOnly);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  // Shared with the handler so that the choice can still be read after the wait, when the dialog
  // may no longer exist.
  auto chosen = std::make_shared<QString>();
  QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [chosen](const QString& file) { *chosen = file; });
  auto waiting = awaitDialog(dialog);
  const int result = co_await waiting;
  // An accepted dialog that reported no file counts as cancelled too.
  if (result != QDialog::Accepted || chosen->isEmpty()) co_return std::nullopt;
  co_return *chosen;
}

QCoro::Task<std::optional<QString>> pickImageFromLibrary(QWidget* parent) {
  auto choosing = pickExistingFile(parent, QStringLiteral("选择名单图片"), QStandardPaths::PicturesLocation,
                                   QStringLiteral("图片 (*.jpg *.jpeg *.png *.bmp *.webp *.tif *.tiff)"),
                                   QStringLiteral("imagePickerLibrary"));
  const std::optional<QString> chosen = co_await choosing;
  if (!chosen) co_return std::nullopt;
  const QString picked = *chosen;
  // Checking and scaling a large picture blocks, so it runs on a pool thread while the interface
  // stays responsive.
  auto job = QtConcurrent::run(limitImagePixels, picked);
  const QString limited = co_await job;
  co_return limited;
}

// --- camera ---

CameraCaptureDialog::CameraCaptureDialog(CameraFeed* feed, QWidget* parent) : QDialog(parent), feed_(feed) {
  setObjectName("imagePickerCamera");
  setWindowTitle(QStringLiteral("拍摄名单"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 18, 20, 14);
  column->setSpacing(12);
  auto* heading = new QLabel(QStringLiteral("拍摄名单"), this);
  QFont headingFont = heading->font();
  headingFont.setPixelSize(18);
  headingFont.setWeight(QFont::DemiBold);
  heading->setFont(headingFont);
  column->addWidget(heading);
  preview_ = new PreviewView(feed, this);
  column->addWidget(preview_, 1);
  status_ = new QLabel(QStringLiteral("让名单文字占满画面，光线均匀，保持平稳后按“拍照”"), this);
  status_->setWordWrap(true);
  status_->setStyleSheet(QStringLiteral("color: #5F636E; font-size: 13px;"));
  column->addWidget(status_);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  auto* cancel = new QPushButton(QStringLiteral("取消"), this);
  cancel->setObjectName("cancel");
  cancel->setMinimumHeight(38);
  cancel->setStyleSheet(buttonStyle(false));
  auto* shutter = new QPushButton(QStringLiteral("拍照"), this);
  shutter->setObjectName("shutter");
  shutter->setMinimumHeight(38);
  shutter->setStyleSheet(buttonStyle(true));
  shutter->setDefault(true);
  // Without a feed only cancel works, and the preview shows that the camera is unavailable.
  shutter->setEnabled(feed_ != nullptr);
  row->addWidget(cancel);
  row->addWidget(shutter);
  column->addLayout(row);
  cancel_ = cancel;
  shutter_ = shutter;
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(shutter, &QPushButton::clicked, this, [this] { shoot(); });
  resize(680, 520);
}

CameraCaptureDialog::~CameraCaptureDialog() = default;

QString CameraCaptureDialog::status() const { return status_->text(); }

void CameraCaptureDialog::setStatus(const QString& text) { status_->setText(text); }

// accept() and reject() both end here, so finished_ is set before the finished signal goes out and
// a shot still under way can tell that the dialog has closed.
void CameraCaptureDialog::done(int result) {
  finished_ = true;
  QDialog::done(result);
}

// Takes one shot in two waits, first for the frame, then for the file. The dialog may be closed or
// deleted during either, so `self` is tested before any member is touched, then finished_.
QCoro::Task<> CameraCaptureDialog::shoot() {
  if (!feed_ || !shutter_->isEnabled()) co_return;
  QPointer<CameraCaptureDialog> self(this);
  // The disabled shutter also marks a shot under way: the check above turns a second call away
  // until a failure enables it again.
  shutter_->setEnabled(false);
  setStatus(QStringLiteral("正在拍照…"));
  QFuture<cv::Mat> grab = feed_->grabFullFrame();
  cv::Mat frame = co_await grab;
  if (!self || finished_) co_return;
  if (frame.empty()) {
    setStatus(QStringLiteral("没有读到摄像头画面，请重试"));
    // The feed may have gone during the wait; then there is nothing to retry with.
    shutter_->setEnabled(feed_ != nullptr);
    co_return;
  }
  // The copied Mat shares the pixels and keeps them alive for the worker. Exceptions become an
  // empty path, which is reported below as a failed save.
  auto job = QtConcurrent::run([frame]() -> QString {
    try {
      return saveCapturedFrame(frame);
    } catch (const std::exception&) {
      return QString();
    }
  });
  const QString path = co_await job;
  if (!self || finished_) {
    // The user closed the dialog while the photo was being written; nobody will receive the path,
    // so the file is removed here.
    if (!path.isEmpty()) QFile::remove(path);
    co_return;
  }
  if (path.isEmpty()) {
    setStatus(QStringLiteral("照片保存失败，请重试"));
    shutter_->setEnabled(feed_ != nullptr);
    co_return;
  }
  // Set before accept(), because the accepted handler in captureImageFromCamera() reads it during
  // that call.
  captured_ = path;
  accept();
}

QCoro::Task<std::optional<QString>> captureImageFromCamera(CameraFeed* cameraFeed, QWidget* parent) {
  QPointer<CameraCaptureDialog> dialog = new CameraCaptureDialog(cameraFeed, parent);
  auto path = std::make_shared<std::optional<QString>>();
  // Copies the path while the dialog still exists. The awaiting coroutine resumes from a posted
  // event, so this handler has run by then.
  QObject::connect(dialog, &QDialog::accepted, dialog, [dialog, path] {
    if (dialog) *path = dialog->capturedPath();
  });
  auto waiting = awaitDialog(dialog);
  const int result = co_await waiting;
  if (result != QDialog::Accepted) co_return std::nullopt;
  co_return *path;
}

ImagePicker systemImagePicker(CameraFeed* cameraFeed, QWidget* parent) {
  // The picker may be kept and called long after this function returns. A feed that has gone then
  // reads as null and opens the dialog without a camera.
  QPointer<CameraFeed> feed(cameraFeed);
  QPointer<QWidget> owner(parent);
  // Not a coroutine itself: it returns the task of the chosen source, which has its own copies of
  // the pointers, so the captures are not needed during the wait.
  return [feed, owner](ImageSource source) -> QCoro::Task<std::optional<QString>> {
    QWidget* over = owner ? owner.data() : QApplication::activeWindow();
    if (source == ImageSource::Camera) return captureImageFromCamera(feed.data(), over);
    return pickImageFromLibrary(over);
  };
}

}  // namespace brisquel
