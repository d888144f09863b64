#include "pages/desktop_capture/desktop_capture_page_state.h"

#include "models/class_code.h"
#include "photo/face_review.h"
#include "photo/photo_processor.h"
#include "photo/photo_road.h"
#include "platform/atomic_file.h"
#include "platform/folders.h"
#include "platform/image_threads.h"
#include "services/roster_service.h"
#include "services/storage_service.h"
#include "services/tts_service.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QTimer>
#include <QtConcurrent>
#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <exception>

namespace brisquel {

CaptureServices CaptureServices::defaults() {
  CaptureServices services{[](const cv::Mat& frame) {
                             return ScrfdService::instance().detectUndistorted(frame);
                           },
                           &PhotoProcessor::instance(),
                           &StorageService::instance(), &RosterService::instance(),
                           &TtsService::instance()};
  services.warmUpCapture = true;
  return services;
}

QStringList listSavedPhotos(const QString& folder) {
  QStringList paths;
  const QDir dir(folder);
  if (!dir.exists()) return paths;
  const auto entries =
      dir.entryInfoList(QDir::Files | QDir::NoSymLinks | QDir::Hidden | QDir::System, QDir::NoSort);
  for (const QFileInfo& entry : entries) {
    const QString path = folder + pathSeparator() + entry.fileName();
    if (path.toLower().endsWith(QLatin1String(".jpg"))) paths.append(path);
  }
  StorageService::sortNewestFirst(paths);
  return paths;
}

DesktopCapturePageState::DesktopCapturePageState(std::shared_ptr<CameraProvider> cameras,
                                                 CaptureServices services, QObject* parent)
    : QObject(parent), cameras_(std::move(cameras)), services_(services) {
  clock_.start();
  work_.setMaxThreadCount(1);
  // One thread for the whole screen's life: its per-thread scratch (the
  // capture's buffers, readied by warmUpCapture) stays in place.
  work_.setExpiryTimeout(-1);
  reviewer_ = [this](cv::Mat frame) { return review(std::move(frame)); };
}

DesktopCapturePageState::~DesktopCapturePageState() { dispose(); }

QString DesktopCapturePageState::saveDir() const { return photoFolder(); }

void DesktopCapturePageState::init() {
  if (worker_ || disposed_) return;
  if (services_.roster)
    background_ = parseBackground(services_.roster->background()).value_or(kWhiteBackground);
  refreshTotal();
  worker_ = std::make_unique<CameraWorker>(cameras_, services_.cameraTimings);
  connect(worker_.get(), &CameraWorker::frameReady, this, &DesktopCapturePageState::onFrameReady);
  connect(worker_.get(), &CameraWorker::startFailed, this, [this](const QString& status) {
    cameraStatus_ = status;
    publishUi(ui_.copyWith({.starting = false, .status = status}));
  });
  connect(worker_.get(), &CameraWorker::cameraLost, this, &DesktopCapturePageState::onCameraLost);
  connect(worker_.get(), &CameraWorker::cameraBack, this, &DesktopCapturePageState::showLive);
  connect(worker_.get(), &CameraWorker::deviceOpened, this, [this](int index) {
    deviceIndex_ = index;
    pace_.wake(clock_.elapsed());
    captureWidth_ = captureHeight_ = 0;
    passStreak_ = 0;
    lastFace_.reset();
    setFace(std::nullopt);
    emit deviceOpened(index);
  });
  connect(worker_.get(), &CameraWorker::devicesChanged, this, [this](const QList<int>& devices) {
    devices_ = devices;
    emit devicesChanged();
  });
  worker_->setShownArea(shownArea_);
  worker_->start();
  holdCaptures();
  // Speech that cannot play is said once; the calls and hints stay on screen.
  if (services_.tts) {
    const auto tell = [this](const QString& reason) { emit notice(QStringLiteral("语音播报不可用：") + reason); };
    connect(services_.tts, &TtsService::unavailable, this, tell);
    if (!services_.tts->available()) {
      const QString reason = services_.tts->unavailableReason();
      QTimer::singleShot(0, this, [tell, reason] { tell(reason); });
    }
  }
  QTimer::singleShot(1000, this, [this] {
    if (!disposed_ && updateOffer_) updateOffer_();
  });
}

void DesktopCapturePageState::dispose() {
  if (disposed_) return;
  disposed_ = true;
  if (worker_) {
    worker_->disconnect(this);
    worker_->stop();
  }
  previewImage_ = QImage();
  shownImage_ = QImage();
  thumbnails_.clear();
  faceValue_.reset();
  if (services_.tts) services_.tts->stop();
  // A running review or capture finishes, but nothing of it reaches a screen.
  work_.waitForDone();
}

void DesktopCapturePageState::setShownArea(const ShownArea& area) {
  shownArea_ = area;
  if (worker_) worker_->setShownArea(area);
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
                 fps_.fps(),    reviewMs_,      shotCount_,    folderTotal_,
                 ui_.feed == Feed::Lost};
  emit statsChanged();
}

void DesktopCapturePageState::setFace(const std::optional<DetectedFace>& face) {
  // The face forgotten (a new pupil, a saved photo, another camera): so is
  // what the matte said of its crown.
  if (!face) crownLook_.reset();
  faceValue_ = face;
  emit faceChanged();
}

void DesktopCapturePageState::setStudent(const std::optional<Student>& student) {
  currentStudent_ = student;
  emit studentChanged();
}

void DesktopCapturePageState::postStatus(const QString& text) {
  QMetaObject::invokeMethod(
      this,
      [this, text] {
        if (!disposed_) setStatus(text);
      },
      Qt::QueuedConnection);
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
  shownImage_ = std::move(packet->shown);
  emit previewImageChanged();
  if (ui_.starting || ui_.feed != Feed::Live) showLive();
  if (!warmUpStarted_ && services_.warmUpCapture && services_.processor) {
    warmUpStarted_ = true;
    // Right after the first picture, while the chair is still being taken.
    QTimer::singleShot(0, this, [this] { warmUpCapture(); });
  }

  const qint64 now = clock_.elapsed();
  if (reviewer_ && !reviewsPaused_ && !reviewBusy_ && !ui_.processing &&
      pace_.due(now, packet->glance)) {
    pace_.started(now, packet->glance);
    reviewBusy_ = true;
    runReview(std::move(packet->previewFrame));
  }
}

QCoro::Task<> DesktopCapturePageState::warmUpCapture() {
  if (disposed_ || !services_.processor || captureWidth_ <= 0 || previewWidth_ <= 0) co_return;
  const cv::Size frame(captureWidth_, captureHeight_);
  const int previewWidth = previewWidth_;
  const GuideCrop guide = guideCropFor(viewWidth_, viewHeight_);
  const PhotoProcessor* processor = services_.processor;
  const cv::Vec3b background = background_;
  auto job = QtConcurrent::run(&work_, [=] { warmUpRoad(frame, previewWidth, guide, *processor, background); });
  co_await job;
}

void DesktopCapturePageState::showLive() {
  if (disposed_) return;
  const bool wasLost = ui_.feed == Feed::Lost;
  // Pictures again after none: whoever is in front is judged at the usual pace.
  if (wasLost) pace_.wake(clock_.elapsed());
  UiState::Changes changes{.starting = false, .feed = Feed::Live};
  if (!cameraStatus_.isEmpty() && ui_.status == cameraStatus_) changes.status = QString();
  cameraStatus_.clear();
  if (ui_.starting || ui_.feed != Feed::Live || changes.status) publishUi(ui_.copyWith(changes));
  if (wasLost) pushStats();
}

void DesktopCapturePageState::onCameraLost() {
  if (disposed_) return;
  ++losses_;
  passStreak_ = 0;
  lastFace_.reset();
  setFace(std::nullopt);
  fps_.reset(clock_.elapsed());
  // The last picture stays, greyed, under the veil; its reasons no longer hold.
  publishUi(ui_.copyWith({.starting = false, .reasons = QStringList(), .feed = Feed::Lost}));
  pushStats();
}

QCoro::Task<> DesktopCapturePageState::runReview(cv::Mat frame) {
  QPointer<DesktopCapturePageState> self(this);
  try {
    co_await reviewer_(std::move(frame));
  } catch (...) {
    // The review reports its own failures in the status line.
  }
  if (self) reviewBusy_ = false;
}

QCoro::Task<> DesktopCapturePageState::review(cv::Mat frame) {
  QPointer<DesktopCapturePageState> self(this);
  QElapsedTimer stopwatch;
  stopwatch.start();
  const int losses = losses_;

  struct Outcome {
    std::vector<DetectedFace> faces;
    FrameMeasures measures;
    QString error;
  };
  auto job = QtConcurrent::run(&work_, [detect = services_.detect, frame]() {
    // A 640-pixel picture: OpenCV's steps are done here before a pool of
    // threads would be awake.
    const ImageThreadsOnThisThread alone(1);
    Outcome o;
    try {
      o.faces = detect(frame);
      o.measures = measureFrame(frame);
    } catch (const std::exception& e) {
      o.error = QString::fromUtf8(e.what());
      if (o.error.isEmpty()) o.error = QStringLiteral("unknown error");
    }
    return o;
  });
  const Outcome outcome = co_await job;
  if (!self || disposed_) co_return;
  // The camera was lost meanwhile: this picture is stale, judge nothing by it.
  if (losses != losses_ || ui_.feed == Feed::Lost) co_return;

  if (!outcome.error.isEmpty()) {
    publishUi(ui_.copyWith({.status = QStringLiteral("审查异常：") + outcome.error}));
    co_return;
  }

  const double t = double(stopwatch.elapsed());
  reviewMs_ = reviewMs_ == 0 ? t : 0.7 * reviewMs_ + 0.3 * t;
  pace_.judged(clock_.elapsed(), !outcome.faces.empty());

  lastReviewWidth_ = frame.cols;
  if (awaitingLeave_) {
    if (!outcome.faces.empty()) {
      // Not judged; but Space may take this pose again at once.
      lastFace_ = pupilFace(outcome.faces, captureGeometry(frame.size()));
      publishUi(ui_.copyWith({.reasons = waitLeaveReasons()}));
      pushStats();
      if (shutterRequested_) {
        shutterRequested_ = false;
        co_await captureNow(frame.cols);
      }
      co_return;
    }
    awaitingLeave_ = false;
    publishUi(ui_.copyWith({.waitLeave = false, .reasons = QStringList()}));
  }

  const CaptureGeometry geometry = captureGeometry(frame.size());
  Evaluation judged =
      evaluate(outcome.faces, geometry, outcome.measures.brightness, outcome.measures.sharpness);
  keepCutReason(judged);
  if (!judged.face) crownLook_.reset();
  if (services_.processor && worthACrownLook(judged, geometry)) {
    // Everything the face tells passes (or only the distance, which hair
    // may make up): the matte of the picture says whether the whole head,
    // hair and all, fits.
    const std::optional<QStringList> crown = co_await lookAtCrown(frame, *judged.face, geometry);
    if (!self || disposed_) co_return;
    if (losses != losses_ || ui_.feed == Feed::Lost) co_return;
    if (!crown) {
      // The look failed and said so: this review passes nothing, but the
      // face is the one seen (Space may take it).
      lastFace_ = judged.face;
      setFace(judged.face);
      if (shutterRequested_) {
        shutterRequested_ = false;
        if (!ui_.processing) co_await captureNow(frame.cols);
      }
      co_return;
    }
    judged.reasons = *crown;
  }
  lastFace_ = judged.face;
  setFace(judged.face);
  passStreak_ = judged.reasons.isEmpty() ? passStreak_ + 1 : 0;

  if (!sameReasons(judged.reasons, ui_.reasons) || ui_.status != heldStatus_)
    publishUi(ui_.copyWith({.reasons = judged.reasons, .status = heldStatus_}));
  pushStats();
  maybeSpeakHint(judged.reasons);

  if (shutterRequested_) {
    shutterRequested_ = false;
    if (lastFace_ && !ui_.processing) co_await captureNow(frame.cols);
    co_return;
  }
  // Paused, or just after start-up or a new pupil: the passes count, the
  // shutter waits.
  const bool held = autoPaused_ || clock_.elapsed() < holdUntilMs_;
  if (passStreak_ >= 3 && !ui_.processing && !held && ui_.feed == Feed::Live) co_await captureNow(frame.cols);
}

QCoro::Task<std::optional<QStringList>> DesktopCapturePageState::lookAtCrown(cv::Mat frame, DetectedFace face,
                                                                           CaptureGeometry geometry) {
  QPointer<DesktopCapturePageState> self(this);
  // The pupil has not moved since the last look: what it found still holds.
  // A still pupil is matted once, not at every review.
  const auto still = [&face](const DetectedFace& then) {
    const double dx = (face.left + face.width / 2) - (then.left + then.width / 2);
    const double dy = (face.top + face.height / 2) - (then.top + then.height / 2);
    return std::abs(dx) <= kStillShare * then.width && std::abs(dy) <= kStillShare * then.height &&
           std::abs(face.width - then.width) <= kStillShare * then.width;
  };
  if (crownLook_ && crownLook_->geometry.frame == geometry.frame && crownLook_->geometry.guide == geometry.guide &&
      crownLook_->geometry.sourceScale == geometry.sourceScale && still(crownLook_->face))
    // A copy made here: QCoro's promise moves from what co_return names.
    co_return std::optional<QStringList>(crownLook_->reasons);

  struct Look {
    QStringList reasons;
    QString error;
  };
  const GuideCrop guide = guideCropFor(viewWidth_, viewHeight_);
  auto job = QtConcurrent::run(&work_, [processor = services_.processor, frame, face, guide, geometry]() {
    Look look;
    try {
      look.reasons = crownReasons(frame, face, guide, geometry, *processor);
    } catch (const std::exception& e) {
      look.error = QString::fromUtf8(e.what());
      if (look.error.isEmpty()) look.error = QStringLiteral("unknown error");
    }
    return look;
  });
  const Look look = co_await job;
  if (!self || disposed_) co_return std::nullopt;
  if (!look.error.isEmpty()) {
    crownLook_.reset();
    publishUi(ui_.copyWith({.status = QStringLiteral("审查异常：") + look.error}));
    co_return std::nullopt;
  }
  crownLook_ = CrownLook{face, geometry, look.reasons};
  co_return std::optional<QStringList>(look.reasons);
}

void DesktopCapturePageState::keepCutReason(Evaluation& judged) {
  if (!cutPose_) return;
  const DetectedFace& then = cutPose_->face;
  // The pupil has moved (up or down by a tenth of the face, or nearer or
  // further): the next capture may frame the whole head.
  const bool moved = !judged.face ||
                     std::abs((judged.face->top + judged.face->height / 2) - (then.top + then.height / 2)) >=
                         0.1 * then.height ||
                     std::abs(judged.face->width - then.width) >= 0.08 * then.width;
  if (moved) {
    cutPose_.reset();
    return;
  }
  if (judged.reasons.contains(cutPose_->reason)) return;
  // In its place in the fixed order: before a blurred picture, if any.
  const qsizetype blurred = judged.reasons.indexOf(QStringLiteral("画面模糊，请保持清晰"));
  judged.reasons.insert(blurred < 0 ? judged.reasons.size() : blurred, cutPose_->reason);
}

QCoro::Task<> DesktopCapturePageState::captureNow(int previewWidth) {
  passStreak_ = 0;
  hintReason_.clear();
  publishUi(ui_.copyWith(
      {.processing = true, .reasons = QStringList(), .status = QStringLiteral("正在拍摄…")}));
  co_await autoCapture(previewWidth);
}

void DesktopCapturePageState::shutter() {
  if (disposed_ || ui_.processing) return;
  shutterRequested_ = true;
  // A review under way takes the picture when it has judged its frame.
  if (!reviewBusy_) runShutter();
}

QCoro::Task<> DesktopCapturePageState::runShutter() {
  QPointer<DesktopCapturePageState> self(this);
  shutterRequested_ = false;
  if (!lastFace_ || ui_.processing || reviewBusy_) co_return;  // no face seen: nothing to take
  reviewBusy_ = true;  // the frame loop starts no review meanwhile
  co_await captureNow(lastReviewWidth_);
  if (self) reviewBusy_ = false;
}

QCoro::Task<> DesktopCapturePageState::setBackground(cv::Vec3b colour) {
  background_ = colour;
  emit backgroundChanged();
  // Remembered for the next start; a failed write is the caller's to show.
  // Named, not a conditional temporary inside the co_await: GCC 12 destroys
  // such a temporary twice.
  const QString text = colour == kWhiteBackground ? QString() : backgroundText(colour);
  if (services_.roster) co_await services_.roster->setBackground(text);
}

void DesktopCapturePageState::setAutoPaused(bool paused) {
  if (!paused) heldStatus_.clear();
  if (autoPaused_ == paused) return;
  autoPaused_ = paused;
  emit pausedChanged();
}

void DesktopCapturePageState::setSpokenHints(bool on) {
  if (spokenHints_ == on) return;
  spokenHints_ = on;
  emit hintsChanged();
}

void DesktopCapturePageState::maybeSpeakHint(const QStringList& reasons) {
  const qint64 now = clock_.elapsed();
  // Nobody in front: no hint to an empty chair.
  const QString reason = reasons.isEmpty() || reasons.first() == QStringLiteral("请正对镜头")
                             ? QString()
                             : reasons.first();
  if (reason != hintReason_) {
    hintReason_ = reason;
    hintSinceMs_ = now;
    return;
  }
  if (reason.isEmpty() || !spokenHints_ || confirming_ || callsSpeaking_ > 0 || !services_.tts) return;
  if (now - hintSinceMs_ < hintPersistMs_ || now - lastHintMs_ < hintSpacingMs_) return;
  lastHintMs_ = now;
  services_.tts->speak(reason);
}

QCoro::Task<> DesktopCapturePageState::deletePhoto(QString path) {
  QPointer<DesktopCapturePageState> self(this);
  if (!QFile::exists(path)) throw std::runtime_error(("照片已不存在：" + path).toStdString());
  QFile file(path);
  if (!file.moveToTrash())
    throw std::runtime_error(("无法移到回收站：" + file.errorString()).toStdString());
  if (viewing_ == path) setViewing(std::nullopt);
  refreshTotal();
  if (services_.roster) co_await services_.roster->forgetPhoto(path);
  if (self) pushStats();
}

QCoro::Task<> DesktopCapturePageState::autoCapture(int previewWidth) {
  QPointer<DesktopCapturePageState> self(this);
  const std::optional<DetectedFace> face = lastFace_;
  heldStatus_.clear();

  QFuture<cv::Mat> grab = grabFullFrame();
  const cv::Mat frame = co_await grab;
  if (!self || disposed_) co_return;
  if (frame.empty()) {
    publishUi(ui_.copyWith(
        {.processing = false, .status = QStringLiteral("摄像头断开，等待恢复…")}));
    co_return;
  }

  const GuideCrop guide = guideCropFor(viewWidth_, viewHeight_);
  const std::optional<Student> pupil = currentStudent_;
  const PhotoProcessor* processor = services_.processor;
  StorageService* storage = services_.storage;
  const cv::Vec3b background = background_;
  struct Saved {
    QString name, path, check;
    QString failure;  // the status text of a failed capture
    bool diskFull = false;
    QString move;  // the review's reason for a head the picture cut
    QStringList warnings;  // the photo checks' warnings of the kept photo
  };
  auto job = QtConcurrent::run(&work_, [=, this]() -> Saved {
    try {
      const RoadResult road = processCapture(
          frame, face, previewWidth, guide, [this](const QString& s) { postStatus(s); },
          *processor, background);
      postStatus(QStringLiteral("保存中…"));
      const QString name =
          pupil ? pupil->fileBaseName() + QStringLiteral(".jpg")
                : QStringLiteral("证件照_") + timeStamp(QDateTime::currentDateTime()) +
                      QStringLiteral(".jpg");
      Saved saved{name, storage->saveImage(name, road.jpeg), issuesText(road.warnings)};
      for (const PhotoIssue& w : road.warnings) saved.warnings << w.text;
      return saved;
    } catch (const PhotoRefused& e) {
      // The pose the review passed still cut the head: the pupil is told
      // which way to move, and why nothing was saved.
      const QString& text = e.issue().text;
      Saved refused;
      if (e.issue() == issues::crownCut()) {
        refused.failure = QStringLiteral("头部偏高，请降低（%1）").arg(text);
        refused.move = QStringLiteral("头部偏高，请降低");
      } else if (e.issue() == issues::chinCut()) {
        refused.failure = QStringLiteral("头部偏低，请抬高（%1）").arg(text);
        refused.move = QStringLiteral("头部偏低，请抬高");
      } else {
        refused.failure = QStringLiteral("处理失败：") + text;
      }
      return refused;
    } catch (const std::exception& e) {
      Saved failed;
      failed.diskFull = isDiskFullError(e);
      failed.failure = failureMessage(e, QStringLiteral("照片"), QStringLiteral("处理失败："));
      if (failed.failure == QStringLiteral("处理失败：")) failed.failure += QStringLiteral("unknown error");
      return failed;
    }
  });
  const Saved saved = co_await job;
  if (!self || disposed_) co_return;
  if (!saved.failure.isEmpty()) {
    // A full disk fails every next try as well: automatic capture waits for
    // the operator (继续自动拍摄) instead of shooting the pupil again and again.
    if (saved.diskFull) {
      setAutoPaused(true);
      heldStatus_ = saved.failure;
    }
    // The review keeps asking for the move until the pupil makes it, so the
    // same pose is not taken again and again.
    if (!saved.move.isEmpty() && face) cutPose_ = CutPose{*face, saved.move};
    publishUi(ui_.copyWith({.processing = false, .status = saved.failure}));
    co_return;
  }

  auto savedState = [this, &saved] {
    UiState s = ui_.idleOverSameCamera();
    s.waitLeave = true;
    s.reasons = waitLeaveReasons();
    s.savedName = saved.name;
    s.savedCheck = saved.check;
    return s;
  };

  if (!pupil) {
    ++shotCount_;
    refreshTotal();
    awaitingLeave_ = true;
    passStreak_ = 0;
    lastFace_.reset();
    publishUi(savedState());
    pushStats();
    co_return;
  }

  // The pupil counts as done only once the mark is on disk. A failed write
  // leaves the mark in memory for the next write and the pupil current, and
  // says why; the next three passing reviews take the photo again.
  QString markError;
  bool markDiskFull = false;
  try {
    co_await services_.roster->markPhotoed(*pupil, saved.path, saved.warnings);
  } catch (const std::exception& e) {
    markDiskFull = isDiskFullError(e);
    markError = RosterService::failureMessage(e, QStringLiteral("保存失败："));
    if (markError == QStringLiteral("保存失败：")) markError += QStringLiteral("unknown error");
  }
  if (!self || disposed_) co_return;
  refreshTotal();
  if (!markError.isEmpty()) {
    if (markDiskFull) {
      setAutoPaused(true);
      heldStatus_ = markError;
    }
    publishUi(ui_.copyWith({.processing = false, .status = markError}));
    co_return;
  }
  ++shotCount_;
  pushStats();
  // Saved and marked: "保存中…" ends here, not after the spoken confirmation.
  // The confirmation and the next call are still awaited inside this capture,
  // so no review starts while they play; speech that cannot play ends them
  // at once (TtsService).
  awaitingLeave_ = true;
  passStreak_ = 0;
  lastFace_.reset();
  setFace(std::nullopt);
  const bool batch = batchMode_;
  if (batch && batchScope_.retake) retaken_.insert(pupil->key());
  const BatchScope scope = batchScope_;
  const std::optional<Student> next = batch ? nextBatchPupil(pupil->key()) : std::nullopt;
  if (next) {
    setStudent(next);
    holdCaptures();
  } else {
    // The class is done: the station waits for the operator instead of
    // shooting on in free mode.
    clearStudent();
    if (batch) setAutoPaused(true);
  }
  publishUi(savedState());
  co_await call(pupil->name + QStringLiteral("拍摄完成"));
  if (!self || disposed_ || !batch) co_return;
  if (next) {
    holdCaptures();
    co_await call(QStringLiteral("请拍摄 ") + next->name);
  } else {
    co_await call(batchEndWords(scope));
  }
}

CaptureGeometry DesktopCapturePageState::captureGeometry(cv::Size previewFrame) const {
  return CaptureGeometry::of(previewFrame, guideCropFor(viewWidth_, viewHeight_), captureWidth_);
}

QFuture<cv::Mat> DesktopCapturePageState::grabFullFrame() {
  if (!worker_ || disposed_) return QtFuture::makeReadyFuture(cv::Mat());
  return worker_->grabFullFrame(3);
}

CaptureCameraFeed::CaptureCameraFeed(DesktopCapturePageState* state)
    : CameraFeed(state), state_(state) {
  connect(state, &DesktopCapturePageState::previewImageChanged, this, &CameraFeed::previewChanged);
}

QImage CaptureCameraFeed::latestPreview() const { return state_ ? state_->previewImage() : QImage(); }

QFuture<cv::Mat> CaptureCameraFeed::grabFullFrame() {
  return state_ ? state_->grabFullFrame() : QtFuture::makeReadyFuture(cv::Mat());
}

QCoro::Task<> DesktopCapturePageState::refreshTotal() {
  QPointer<DesktopCapturePageState> self(this);
  const quint64 generation = ++scanGeneration_;
  const QString folder = saveDir();
  struct Scan {
    QStringList paths;
    QHash<QString, qint64> stamps;
  };
  auto scan = QtConcurrent::run([folder] {
    Scan found{listSavedPhotos(folder), {}};
    // When each shown photo was written: a retake writes the same name anew.
    for (const QString& path : found.paths.mid(0, 300))
      found.stamps.insert(path, QFileInfo(path).lastModified().toMSecsSinceEpoch());
    return found;
  });
  const Scan found = co_await scan;
  if (!self || disposed_ || generation != scanGeneration_) co_return;
  folderTotal_ = int(found.paths.size());
  thumbnails_ = found.paths.mid(0, 300);
  thumbnailStamps_ = found.stamps;
  emit thumbnailsChanged();
  pushStats();
}

bool DesktopCapturePageState::openSaveFolder() {
  return openFolder_ ? openFolder_(saveDir()) : openFolder(saveDir());
}

void DesktopCapturePageState::openPrintLayout() {
  if (printLayout_) printLayout_();
}

void DesktopCapturePageState::toggleViewing(const QString& path) {
  setViewing(viewing_ == path ? std::nullopt : std::optional<QString>(path));
}

void DesktopCapturePageState::setViewing(const std::optional<QString>& path) {
  viewing_ = path;
  emit viewingChanged();
}

}  // namespace brisquel
