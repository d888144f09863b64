#pragma once
// State of the capture screen: owns the camera thread, the current preview
// and every value the screen draws from; runs the face review, the automatic
// capture and the mode changes. Lives on the UI thread; detection and the
// capture's image work run on a worker thread and report back here.
#include "models/batch_scope.h"
#include "models/student.h"
#include "pages/desktop_capture/camera_worker.h"
#include "pages/desktop_capture/review_pace.h"
#include "pages/desktop_capture/ui_state.h"
#include "photo/id_framing.h"
#include "platform/camera.h"
#include "services/scrfd_service.h"

#include <QElapsedTimer>
#include <QFuture>
#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QThreadPool>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace brisquel {

struct Evaluation;  // face_review.h

class PhotoProcessor;
class RosterService;
class StorageService;
class TtsService;

// The services the capture screen works with; tests hand in their own.
struct CaptureServices {
  // Finds the faces of a preview frame, best first; called off the UI thread.
  std::function<std::vector<DetectedFace>(const cv::Mat&)> detect;
  const PhotoProcessor* processor = nullptr;
  StorageService* storage = nullptr;
  RosterService* roster = nullptr;
  TtsService* tts = nullptr;
  // How long the camera may stay silent before it counts as lost, and how
  // often it is opened again then.
  CameraTimings cameraTimings;
  // Whether the capture's models and buffers are readied soon after the
  // first picture, so that the first capture is as fast as the next ones.
  bool warmUpCapture = false;
  static CaptureServices defaults();
};

class DesktopCapturePageState : public QObject {
  Q_OBJECT
 public:
  // One face review of a preview frame; completes when the review (and any
  // capture it starts) is done.
  using Reviewer = std::function<QCoro::Task<>(cv::Mat frame)>;
  // Opens the roster screen and yields its choice: a pupil and the batch flag.
  using RosterPicker =
      std::function<QCoro::Task<std::optional<std::pair<Student, bool>>>()>;
  // The same with the batch's scope (its class, or the pupils to retake).
  struct RosterPick {
    Student student;
    bool batch = false;
    BatchScope scope;
  };
  using ScopedRosterPicker = std::function<QCoro::Task<std::optional<RosterPick>>()>;

  DesktopCapturePageState(std::shared_ptr<CameraProvider> cameras, CaptureServices services,
                          QObject* parent = nullptr);
  ~DesktopCapturePageState() override;

  // Screen start: scans the photo folder, opens the camera and starts the
  // frame loop, and runs the update offer one second later.
  void init();
  // Teardown: ends the loop, releases the camera and the preview, stops speech.
  void dispose();

  // Controls of the screen.
  void switchDevice();
  QCoro::Task<> openRosterPicker();
  void switchToFree();
  // Opens the photo folder in the file manager; false when none could be
  // started.
  bool openSaveFolder();
  void openPrintLayout();
  void toggleViewing(const QString& path);
  void setViewing(const std::optional<QString>& path);

  // Hooks that other screens fill in.
  void setReviewer(Reviewer reviewer) { reviewer_ = std::move(reviewer); }
  void setRosterPicker(RosterPicker picker);
  void setRosterPicker(ScopedRosterPicker picker) { rosterPicker_ = std::move(picker); }
  void setPrintLayoutOpener(std::function<QCoro::Task<>()> opener) { printLayout_ = std::move(opener); }
  void setUpdateOffer(std::function<QCoro::Task<>()> offer) { updateOffer_ = std::move(offer); }
  void setFolderOpener(std::function<bool(const QString&)> open) { openFolder_ = std::move(open); }

  // The next full-resolution frame from the running camera (empty when
  // there is none): lent to dialogs through captureCameraFeed().
  QFuture<cv::Mat> grabFullFrame();
  // Reviews (and so automatic captures) pause while another screen covers
  // this one; the live picture goes on.
  void setReviewsPaused(bool paused) { reviewsPaused_ = paused; }
  bool reviewsPaused() const { return reviewsPaused_; }

  // Takes over a pupil chosen in the roster screen.
  // A batch calls the pupils `scope` names, in roster order; its count and
  // its end speak of its class.
  QCoro::Task<> takeStudent(Student student, bool batch, BatchScope scope = {});
  const BatchScope& batchScope() const { return batchScope_; }
  // For a running batch of one class or of retakes: "初二(3)班 已拍 12 / 共 40
  // 人" or "需要重拍 还剩 3 人"; empty otherwise.
  QString batchProgress() const;
  void clearStudent();

  // The operator's controls. Automatic capture can be paused (the live
  // picture and the hints go on); Space captures the pose in front at once
  // when a face is seen, by the same road as an automatic capture.
  // The finished photos' background colour (拍照设置), remembered in the
  // roster's settings; throws when it could not be written down.
  cv::Vec3b background() const { return background_; }
  QCoro::Task<> setBackground(cv::Vec3b colour);

  bool autoPaused() const { return autoPaused_; }
  void setAutoPaused(bool paused);
  void shutter();
  // Batch: the current pupil is absent; the next unphotographed pupil is
  // called and the skipped ones are offered again at the end.
  QCoro::Task<> skipStudent();
  // No automatic capture for this long after start-up and after choosing a
  // pupil or a batch (2 s; tests shorten it).
  void setCaptureGrace(int ms) { graceMs_ = ms; }

  // Spoken hints: a reason that stays for 2 s is said aloud, at most one
  // every 4 s, never over a call or while a confirmation is open.
  bool spokenHints() const { return spokenHints_; }
  void setSpokenHints(bool on);
  void setConfirming(bool open) { confirming_ = open; }
  void setHintTimes(int persistMs, int spacingMs) {
    hintPersistMs_ = persistMs;
    hintSpacingMs_ = spacingMs;
  }

  // The viewer's actions. The roster pupil whose photo `path` is, if any.
  std::optional<Student> pupilOfPhoto(const QString& path) const;
  // Moves the photo to the system's trash, clears its pupil's mark and
  // returns to the live picture. Throws std::runtime_error with the reason.
  QCoro::Task<> deletePhoto(QString path);
  // Asks the operator a yes/no question (a dialog of the screen); the roster
  // picker uses it before replacing a pupil's photo. Without one: yes.
  using Confirmer = std::function<QCoro::Task<bool>(QString title, QString text)>;
  void setConfirmer(Confirmer confirm) { confirm_ = std::move(confirm); }
  // Selects a photographed pupil again for a single photo, after asking
  // once; false when the operator said no. During a batch the batch goes on
  // after that photo with the next unphotographed pupil.
  QCoro::Task<bool> retake(Student pupil);

  // The face review and the automatic capture.
  QCoro::Task<> review(cv::Mat frame);
  QCoro::Task<> autoCapture(int previewWidth);
  QCoro::Task<> refreshTotal();

  // Size of the live area, written by the screen each time it is laid out.
  void setViewSize(double width, double height) {
    viewWidth_ = width;
    viewHeight_ = height;
  }
  // Where the live picture is shown, in device pixels: the camera thread
  // scales each preview to it (shownImage()).
  void setShownArea(const ShownArea& area);
  double viewWidth() const { return viewWidth_; }
  double viewHeight() const { return viewHeight_; }
  // Where a photo of a preview frame of this size would come from: the guide
  // in the live area as now laid out, and the camera's resolution.
  CaptureGeometry captureGeometry(cv::Size previewFrame) const;

  const QImage& previewImage() const { return previewImage_; }
  // The same picture scaled to cover the shown area (setShownArea); null
  // until the area is known.
  const QImage& shownImage() const { return shownImage_; }
  // Whether the chair counts as empty (reviews run at the quiet pace).
  bool reviewsQuiet() const { return pace_.quiet(clock_.elapsed()); }
  const UiState& ui() const { return ui_; }
  const Stats& stats() const { return stats_; }
  const std::optional<DetectedFace>& face() const { return faceValue_; }
  const std::optional<Student>& student() const { return currentStudent_; }
  bool batchMode() const { return batchMode_; }
  const QStringList& thumbnails() const { return thumbnails_; }
  // When each photo of `thumbnails` was last written (ms since the epoch),
  // as the last scan of the folder found it.
  qint64 thumbnailStamp(const QString& path) const { return thumbnailStamps_.value(path, 0); }
  const std::optional<QString>& viewing() const { return viewing_; }
  const QList<int>& devices() const { return devices_; }
  int deviceIndex() const { return deviceIndex_; }
  bool reviewBusy() const { return reviewBusy_; }
  bool disposed() const { return disposed_; }
  int passStreak() const { return passStreak_; }
  bool awaitingLeave() const { return awaitingLeave_; }
  QString saveDir() const;
  CaptureServices& services() { return services_; }

  void publishUi(const UiState& next);
  void setStatus(const QString& text) { publishUi(ui_.copyWith({.status = text})); }
  void pushStats();

 signals:
  void previewImageChanged();
  void uiChanged();
  void statsChanged();
  void faceChanged();
  void studentChanged();
  void thumbnailsChanged();
  void viewingChanged();
  void devicesChanged();
  void deviceOpened(int index);
  void pausedChanged();
  void backgroundChanged();
  void hintsChanged();
  // A short message for the operator, shown as a notice.
  void notice(const QString& text);

 private:
  void onFrameReady();
  QCoro::Task<> runShutter();
  QCoro::Task<> captureNow(int previewWidth);
  void holdCaptures() { holdUntilMs_ = clock_.elapsed() + graceMs_; }
  std::optional<Student> nextBatchPupil(const QString& leaving);
  void maybeSpeakHint(const QStringList& reasons);
  QCoro::Task<> call(QString text);
  // The camera stopped delivering: grey the picture, forget the face and the
  // pass streak, read 0 FPS.
  void onCameraLost();
  // Pictures come (again): the live area is live, and a message the camera
  // left (no camera found, failed to open) goes.
  void showLive();
  QCoro::Task<> runReview(cv::Mat frame);
  // Readies the capture's models and buffers on the capture's own thread,
  // once, soon after the first picture (never during a capture: both run
  // on work_, one job at a time).
  QCoro::Task<> warmUpCapture();
  void setFace(const std::optional<DetectedFace>& face);
  void setStudent(const std::optional<Student>& student);
  // Posts a status text from a worker thread; applied in posting order.
  void postStatus(const QString& text);

  std::shared_ptr<CameraProvider> cameras_;
  CaptureServices services_;
  std::unique_ptr<CameraWorker> worker_;
  QThreadPool work_;  // detection and capture processing, one job at a time
  Reviewer reviewer_;
  ScopedRosterPicker rosterPicker_;
  BatchScope batchScope_;
  // Pupils photographed again in the running retake batch.
  QSet<QString> retaken_;
  std::function<QCoro::Task<>()> printLayout_;
  std::function<QCoro::Task<>()> updateOffer_;
  std::function<bool(const QString&)> openFolder_;
  QElapsedTimer clock_;

  QList<int> devices_;
  int deviceIndex_ = 0;
  bool disposed_ = false;
  bool reviewBusy_ = false;
  bool reviewsPaused_ = false;
  ReviewPace pace_{0};
  ShownArea shownArea_;
  bool warmUpStarted_ = false;
  int passStreak_ = 0;
  std::optional<DetectedFace> lastFace_;
  // The pose of a capture refused because the picture cut the head, with
  // the reason the review gives until the pupil moves.
  struct CutPose {
    DetectedFace face;
    QString reason;
  };
  std::optional<CutPose> cutPose_;
  void keepCutReason(Evaluation& judged);
  // The matte's word on the crown of a pose the face alone passes: the
  // reasons it adds (none when the whole head fits), or none when the look
  // failed (the status then says so). Matted off the UI thread; a pupil who
  // has not moved since the last look is not matted again.
  QCoro::Task<std::optional<QStringList>> lookAtCrown(cv::Mat frame, DetectedFace face, CaptureGeometry geometry);
  struct CrownLook {
    DetectedFace face;
    CaptureGeometry geometry;
    QStringList reasons;
  };
  std::optional<CrownLook> crownLook_;
  // How far a face may move (share of its width and height) and still be
  // the same pose for the crown.
  static constexpr double kStillShare = 0.04;
  bool awaitingLeave_ = false;
  bool autoPaused_ = false;
  // A status the reviews do not clear: a full disk, shown until the operator
  // resumes automatic capture or the next capture starts.
  QString heldStatus_;
  cv::Vec3b background_{255, 255, 255};
  bool shutterRequested_ = false;
  int lastReviewWidth_ = 0;
  int graceMs_ = 2000;
  qint64 holdUntilMs_ = 0;
  QSet<QString> skipped_;
  bool spokenHints_ = true;
  bool confirming_ = false;
  int callsSpeaking_ = 0;
  int hintPersistMs_ = 2000;
  int hintSpacingMs_ = 4000;
  QString hintReason_;
  qint64 hintSinceMs_ = 0;
  qint64 lastHintMs_ = -1'000'000;
  Confirmer confirm_;
  std::optional<Student> currentStudent_;
  bool batchMode_ = false;
  double viewWidth_ = 1;
  double viewHeight_ = 1;
  int captureWidth_ = 0;
  int captureHeight_ = 0;
  int previewWidth_ = 0;
  int previewHeight_ = 0;
  FpsMeter fps_{0};
  double reviewMs_ = 0;
  int shotCount_ = 0;
  int folderTotal_ = 0;
  quint64 scanGeneration_ = 0;
  // Times the camera was lost: a review started before the last loss judges nothing.
  int losses_ = 0;
  // The status the camera thread left (no camera, failed to open); the first picture clears it.
  QString cameraStatus_;

  QImage previewImage_;
  QImage shownImage_;
  UiState ui_ = UiState::startingState();
  Stats stats_;
  std::optional<DetectedFace> faceValue_;
  QStringList thumbnails_;
  QHash<QString, qint64> thumbnailStamps_;
  std::optional<QString> viewing_;
};

// The capture screen's camera, lent to dialogs that need a picture.
class CaptureCameraFeed : public CameraFeed {
  Q_OBJECT
 public:
  explicit CaptureCameraFeed(DesktopCapturePageState* state);
  QImage latestPreview() const override;
  QFuture<cv::Mat> grabFullFrame() override;

 private:
  QPointer<DesktopCapturePageState> state_;
};

// The photo folder's saved photos: *.jpg in any case (not .jpeg), plain
// files only, newest first by the time taken (StorageService::sortNewestFirst).
QStringList listSavedPhotos(const QString& folder);

}  // namespace brisquel
