// The capture screen's state: the review's pass counter, waiting for the
// subject to leave, the automatic capture in free and roster modes, and its
// failures. Scripted cameras and faces, real imaging and real files.
#include "pages/desktop_capture/desktop_capture_page_state.h"
#include "pages/desktop_capture/frame_painter.h"
#include "pages/desktop_capture/side_panel.h"
#include "photo/face_review.h"
#include "photo/photo_processor.h"
#include "photo/photo_road.h"
#include "platform/folders.h"
#include "services/roster_service.h"
#include "services/storage_service.h"
#include "services/tts_service.h"

#include "fake_speech.h"
#include "portrait_frames.h"
#include "scripted_camera.h"
#include "test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace brisquel {
namespace {

// A 1280 x 720 camera frame with the astronaut centred in the guide.
cv::Mat portraitFrame() {
  static const cv::Mat frame = [] {
    cv::Mat photo = cv::imread(BRISQUEL_BUILD_DIR "/third_party/testdata/astronaut.png");
    cv::Mat canvas(720, 1280, CV_8UC3, cv::Scalar(200, 200, 200));
    if (photo.empty()) return canvas;
    cv::Mat scaled;
    cv::resize(photo, scaled, cv::Size(620, 620), 0, 0, cv::INTER_AREA);
    scaled.copyTo(canvas(cv::Rect(330, 100, 620, 620)));
    return canvas;
  }();
  return frame;
}

// A good face on the 640 x 360 preview of the 900 x 700 live area the tests
// lay out (the pose the guide invites), eye line tilted by `degrees`.
DetectedFace previewFace(double degrees = 0) {
  const CaptureGeometry g = CaptureGeometry::of(cv::Size2d(640, 360), guideCropFor(900, 700), 1280);
  DetectedFace f = test::faceWithHead(headFramedBy(targetCrop(g)));
  const cv::Point2d middle = (f.landmarks[0] + f.landmarks[1]) / 2;
  const double r = degrees * M_PI / 180;
  f.landmarks[0] = middle - cv::Point2d(30 * std::cos(r), 30 * std::sin(r));
  f.landmarks[1] = middle + cv::Point2d(30 * std::cos(r), 30 * std::sin(r));
  f.landmarks[2].x = middle.x;
  return f;
}

cv::Mat previewFrame() {
  cv::Mat p;
  cv::resize(portraitFrame(), p, cv::Size(640, 360), 0, 0, cv::INTER_AREA);
  return p;
}

class CaptureStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(cv::imread(BRISQUEL_BUILD_DIR "/third_party/testdata/astronaut.png").empty())
        << "test photos missing: run scripts/setup";
    oldProfile_ = qgetenv("USERPROFILE");
    qputenv("USERPROFILE", home_.path().toUtf8());
    roster_ = std::make_unique<RosterService>([this] { return home_.path() + "/appdata"; });
    auto engine = std::make_unique<test::FakeSpeechEngine>(&speech_);
    engine_ = engine.get();
    tts_ = std::make_unique<TtsService>(std::move(engine));
  }
  void TearDown() override {
    state_.reset();
    QCoro::waitFor(roster_->flush());
    if (oldProfile_.isNull())
      qunsetenv("USERPROFILE");
    else
      qputenv("USERPROFILE", oldProfile_);
  }

  // A state whose camera delivers the portrait and whose detector answers
  // with `faces` (changeable between reviews). The frame loop starts no
  // reviews of its own: the test runs them.
  void makeState(const PhotoProcessor* processor = &PhotoProcessor::instance(),
                 std::set<int> cameras = {0}) {
    provider_ = std::make_shared<test::ScriptedProvider>(cameras);
    provider_->reader = [this](cv::Mat& frame) {
      QThread::msleep(10);
      if (cameraGone_) {
        ++failedReads_;
        return false;
      }
      std::lock_guard lock(frameMutex_);
      frame = (cameraFrame_.empty() ? portraitFrame() : cameraFrame_).clone();
      return true;
    };
    CaptureServices services;
    services.detect = [this](const cv::Mat&) {
      std::lock_guard lock(facesMutex_);
      return faces_;
    };
    services.processor = processor;
    services.storage = &StorageService::instance();
    services.roster = roster_.get();
    services.tts = tts_.get();
    services.cameraTimings = timings_;
    state_ = std::make_unique<DesktopCapturePageState>(provider_, services);
    state_->setReviewer(nullptr);
    state_->setViewSize(900, 700);
    state_->setCaptureGrace(0);
    QObject::connect(state_.get(), &DesktopCapturePageState::uiChanged, [this] {
      const QString s = state_->ui().status;
      if (statuses_.isEmpty() || statuses_.last() != s) statuses_ << s;
    });
    state_->init();
    ASSERT_TRUE(test::waitUntil([&] { return !state_->previewImage().isNull(); }));
  }
  void setFaces(std::vector<DetectedFace> faces) {
    std::lock_guard lock(facesMutex_);
    faces_ = std::move(faces);
  }
  void review(int times = 1) {
    for (int i = 0; i < times; ++i) QCoro::waitFor(state_->review(previewFrame()));
  }
  QStringList savedFiles() const {
    return QDir(photoFolder()).entryList({"*"}, QDir::Files, QDir::Name);
  }
  std::shared_ptr<const Student> pupil(int seq) const {
    for (const auto& s : roster_->students())
      if (s->seq == seq) return s;
    return nullptr;
  }

  QTemporaryDir home_;
  QByteArray oldProfile_;
  std::unique_ptr<RosterService> roster_;
  QStringList speech_;
  test::FakeSpeechEngine* engine_ = nullptr;  // owned by tts_
  std::unique_ptr<TtsService> tts_;
  std::shared_ptr<test::ScriptedProvider> provider_;
  std::unique_ptr<DesktopCapturePageState> state_;
  std::mutex facesMutex_;
  std::vector<DetectedFace> faces_;
  std::mutex frameMutex_;
  cv::Mat cameraFrame_;  // what the camera shows; empty: the portrait
  std::atomic<bool> cameraGone_{false};
  std::atomic<int> failedReads_{0};
  QStringList statuses_;
  CameraTimings timings_;
};

TEST_F(CaptureStateTest, ThreePassesInARowCaptureAndTheSubjectMustLeave) {
  makeState();
  setFaces({previewFace(1.5)});
  review(2);
  ASSERT_EQ(state_->ui().reasons, QStringList());
  EXPECT_EQ(state_->passStreak(), 2);
  setFaces({});
  review();
  EXPECT_EQ(state_->passStreak(), 0) << "a reason resets the count";
  EXPECT_EQ(state_->ui().reasons, QStringList{"请正对镜头"});
  EXPECT_FALSE(state_->face().has_value());

  setFaces({previewFace(1.5)});
  statuses_.clear();
  review(3);  // the third pass captures inside the review
  const QStringList expected = {"正在拍摄…", "端正构图…", "读取照片…", "检测光线并优化…",
                                "AI 抠图中（本地推理）…", "暂存处理结果…", "合成证件照…",
                                "保存中…", ""};
  while (!statuses_.isEmpty() && statuses_.first().isEmpty()) statuses_.removeFirst();
  EXPECT_EQ(statuses_, expected);

  const QStringList files = savedFiles();
  ASSERT_EQ(files.size(), 1);
  EXPECT_TRUE(files[0].startsWith("证件照_") && files[0].endsWith(".jpg")) << files[0].toStdString();
  const cv::Mat photo = cv::imread((photoFolder() + "/" + files[0]).toStdString());
  EXPECT_EQ(photo.size(), cv::Size(413, 531));
  const UiState& ui = state_->ui();
  EXPECT_FALSE(ui.processing);
  EXPECT_TRUE(ui.waitLeave);
  EXPECT_EQ(ui.reasons, QStringList{"已保存，请下一位"});
  EXPECT_EQ(ui.savedName, files[0]);
  ASSERT_TRUE(test::waitUntil([&] { return state_->stats().folderTotal == 1; }));
  EXPECT_EQ(state_->stats().shotCount, 1);
  EXPECT_EQ(state_->thumbnails().size(), 1);

  // Still in the picture: however good the pose, nothing else is judged.
  review(4);
  EXPECT_EQ(state_->ui().reasons, QStringList{"已保存，请下一位"});
  EXPECT_EQ(state_->passStreak(), 0);
  EXPECT_EQ(savedFiles().size(), 1);
  // Gone: judging resumes on that same frame.
  setFaces({});
  review();
  EXPECT_FALSE(state_->ui().waitLeave);
  EXPECT_EQ(state_->ui().reasons, QStringList{"请正对镜头"});
  EXPECT_TRUE(speech_.isEmpty()) << "free mode speaks nothing";
}

TEST_F(CaptureStateTest, ReviewFailureAndStatusClearing) {
  makeState();
  state_->services().detect = [](const cv::Mat&) -> std::vector<DetectedFace> {
    throw std::runtime_error("model gone");
  };
  review();
  EXPECT_EQ(state_->ui().status, QStringLiteral("审查异常：model gone"));
  state_->services().detect = [](const cv::Mat&) { return std::vector<DetectedFace>{}; };
  review();
  EXPECT_EQ(state_->ui().status, QString()) << "the next review clears the status";
}

TEST_F(CaptureStateTest, LevellingOnlyAboveOneDegreeAndFaceScaledToTheFrame) {
  const DetectedFace face = previewFace(), doubled = scaleFace(face, 1280.0 / 640);
  EXPECT_DOUBLE_EQ(doubled.left, 2 * face.left);
  EXPECT_DOUBLE_EQ(doubled.width, 2 * face.width);
  EXPECT_DOUBLE_EQ(doubled.landmarks[2].y, 2 * face.landmarks[2].y);
  EXPECT_DOUBLE_EQ(doubled.score, 0.8);

  // The face travels on with the levelled photo: its eyes level, its box
  // around the same centre.
  const DetectedFace tiltedFace = scaleFace(previewFace(6), 2);
  const cv::Point2f centre(float(tiltedFace.left + tiltedFace.width / 2),
                           float(tiltedFace.top + tiltedFace.height / 2));
  const DetectedFace level =
      turnFace(tiltedFace, cv::getRotationMatrix2D(centre, eyeLineDegrees(tiltedFace), 1.0));
  EXPECT_NEAR(eyeLineDegrees(level), 0, 1e-4);
  EXPECT_NEAR(level.left + level.width / 2, centre.x, 1e-3);
  EXPECT_NEAR(level.top + level.height / 2, centre.y, 1e-3);
  EXPECT_DOUBLE_EQ(level.width, tiltedFace.width);

  QStringList seen;
  auto sink = [&](const QString& s) { seen << s; };
  const GuideCrop guide = guideCropFor(900, 700);
  // One degree, up to the rounding of the landmark coordinates.
  auto flat = processCapture(portraitFrame(), previewFace(1.0 - 1e-9), 640, guide, sink);
  EXPECT_EQ(flat.levelledDegrees, 0);
  EXPECT_FALSE(seen.contains("端正构图…"));
  seen.clear();
  auto tilted = processCapture(portraitFrame(), previewFace(1.5), 640, guide, sink);
  EXPECT_NEAR(tilted.levelledDegrees, 1.5, 1e-6);
  EXPECT_EQ(seen.first(), "端正构图…");
}

// Hair running past the guide's upper edge in the matte: the review says so
// before anything is shot. Taken anyway (Space), nothing is saved, and the
// status tells the pupil to sit lower and why.
TEST_F(CaptureStateTest, AHeadTheGuideCutsIsNotSaved) {
  // A column of person from `top` (a share of the picture's height) down.
  std::atomic<double> top{0};
  const PhotoProcessor tall([&top](const cv::Mat& bgr, MattePass*) {
    cv::Mat m(bgr.size(), CV_8UC1, cv::Scalar(0));
    const int w = bgr.cols / 8, y = int(top * bgr.rows);
    m(cv::Rect(bgr.cols / 2 - w / 2, y, w, bgr.rows - y)).setTo(255);
    return m;
  });
  makeState(&tall);
  setFaces({previewFace()});
  review(3);
  EXPECT_EQ(state_->ui().reasons, QStringList{QStringLiteral("头部偏高，请降低")});
  EXPECT_FALSE(state_->ui().processing) << "the review shoots nothing";
  EXPECT_TRUE(savedFiles().isEmpty());

  state_->shutter();
  ASSERT_TRUE(test::waitUntil([&] { return !state_->ui().processing; }, 30000));
  EXPECT_EQ(state_->ui().status, QStringLiteral("头部偏高，请降低（头顶超出照片上沿，无法完整取景）"));
  EXPECT_TRUE(savedFiles().isEmpty());
  EXPECT_FALSE(state_->awaitingLeave());
  // Until the pupil moves, the review asks for it and takes no photo.
  review(3);
  EXPECT_EQ(state_->ui().reasons, QStringList{QStringLiteral("头部偏高，请降低")});
  EXPECT_TRUE(state_->ui().status.isEmpty());
  EXPECT_TRUE(savedFiles().isEmpty());
  // Lower in the picture, with the hair where the face says, the reason is
  // gone.
  DetectedFace lower = previewFace();
  lower.top += 0.15 * lower.height;
  for (auto& p : lower.landmarks) p.y += 0.15 * lower.height;
  const cv::Rect box = PhotoProcessor::guideRect(cv::Size(640, 360), guideCropFor(900, 700));
  top = (headOf(lower).crown - box.y) / box.height;
  setFaces({lower});
  review();
  EXPECT_FALSE(state_->ui().reasons.contains(QStringLiteral("头部偏高，请降低")));
}

// A pupil with a bun or a tall up-do, seen by the real detector; the
// matting model sees exactly what differs from the plain wall, hair and
// all, at the review's resolution and at the camera's. The review holds back
// an up-do the guide has no room for before anything is shot; once the
// pupil sits lower, the station shoots and the photo holds the whole hair
// below its upper edge. A bun that fits is shot at once.
TEST_F(CaptureStateTest, TheReviewSeesTheWholeHairBeforeTheShot) {
  const std::optional<test::Sitter> cut = test::cutSitter("astronaut.png");
  ASSERT_TRUE(cut) << "test photos missing";
  const PhotoProcessor seeing([](const cv::Mat& bgr, MattePass*) {
    cv::Mat diff, matte;
    cv::absdiff(bgr, cv::Scalar(178, 182, 186), diff);  // the plain wall of test::wall
    cv::transform(diff, matte, cv::Matx13f(1, 1, 1));
    cv::threshold(matte, matte, 36, 255, cv::THRESH_BINARY);
    matte.convertTo(matte, CV_8U);
    cv::GaussianBlur(matte, matte, cv::Size(3, 3), 0);
    return matte;
  });
  makeState(&seeing);
  state_->services().detect = [](const cv::Mat& frame) { return ScrfdService::instance().detectUndistorted(frame); };
  const cv::Size camera(1280, 720);
  const CaptureGeometry g = CaptureGeometry::of(cv::Size2d(640, 360), guideCropFor(900, 700), camera.width);
  const double lo = g.minCropHeight(), hi = g.maxCropHeight();
  const cv::Rect2d target = targetCrop(g);

  // Seats the pupil so that the face alone frames a crop `faceCrop` high
  // (preview pixels) whose top is `top`, and reviews the picture `times`.
  test::Sitter sitter;
  const auto seat = [&](double faceCrop, double top) {
    const HeadSpan face = headFramedBy(cv::Rect2d(target.x, top, faceCrop * kIdAspect, faceCrop));
    const HeadSpan wanted{2 * face.crown, 2 * face.chin, 2 * (target.x + target.width / 2)};
    for (int attempt = 0; attempt < 3; ++attempt) {
      const cv::Mat frame = test::poseFrame(sitter, camera, wanted, false);
      const std::vector<DetectedFace> seen = ScrfdService::instance().detectUndistorted(previewFrameOf(frame));
      // Level as the camera sees it, so that the frame needs no levelling.
      if (!seen.empty() && std::abs(eyeLineDegrees(seen.front())) > 0.7) {
        sitter = test::turned(sitter, eyeLineDegrees(seen.front()));
        continue;
      }
      std::lock_guard lock(frameMutex_);
      cameraFrame_ = frame;
      return previewFrameOf(frame);
    }
    ADD_FAILURE() << sitter.name << " does not sit level";
    return cv::Mat();
  };
  const auto reviewSeat = [&](const cv::Mat& preview, int times) {
    for (int i = 0; i < times && !state_->awaitingLeave(); ++i) QCoro::waitFor(state_->review(preview));
  };

  // How much taller than the face's own the head is with its hair, as the
  // sitter's matte shows it.
  const auto growth = [&] {
    return (sitter.head.chin - readCrown(sitter.face, sitter.alpha).crown) / sitter.head.height();
  };
  // The face's crop top that puts the head with its hair (a crop `hairCrop`
  // high) with its top at `hairTop`.
  const auto faceTopFor = [](double faceCrop, double hairCrop, double hairTop) {
    return hairTop + (kCrownMargin + kHeadShare) * (hairCrop - faceCrop);
  };

  // The up-do: a face a little larger than the furthest the face alone
  // allows, in the middle of the guide; the hair would need the crop to
  // start above the guide.
  sitter = test::withHair(test::levelled(*cut), test::HairStyle::UpDo);
  const double faceCrop = 1.04 * lo, hairCrop = faceCrop * growth();
  ASSERT_LT(hairCrop, hi) << "the up-do fits the guide's size";
  cv::Mat preview = seat(faceCrop, target.y + (target.height - faceCrop) / 2);
  reviewSeat(preview, 5);
  EXPECT_EQ(state_->ui().reasons, QStringList{QStringLiteral("头部偏高，请降低")});
  EXPECT_EQ(state_->passStreak(), 0);
  EXPECT_TRUE(savedFiles().isEmpty()) << "nothing is shot";
  EXPECT_FALSE(state_->ui().processing);

  // Lower, the head with its hair in the middle of the guide.
  preview = seat(faceCrop, faceTopFor(faceCrop, hairCrop, g.guide.y + (g.guide.height - hairCrop) / 2));
  reviewSeat(preview, 3);
  ASSERT_TRUE(test::waitUntil([&] { return state_->awaitingLeave(); }, 30000)) << state_->ui().status.toStdString();
  QStringList files = savedFiles();
  ASSERT_EQ(files.size(), 1);
  const QString first = photoFolder() + "/" + files[0];
  cv::Mat photo = cv::imread(first.toStdString());
  test::expectIdStandard(photo, "up-do, lowered");
  cv::imwrite(test::artifactPath("review_hair_updo.png").toStdString(), photo);
  int touching = 0;
  for (int x = 0; x < photo.cols; ++x) {
    const cv::Vec3b p = photo.at<cv::Vec3b>(1, x);
    touching += std::min({p[0], p[1], p[2]}) < 225;
  }
  EXPECT_EQ(touching, 0) << "the hair ends below the photo's upper edge";
  QFile::remove(first);  // the next photo may be taken within the same second

  // The pupil leaves; one with a bun that fits where the guide invites sits
  // down, and is shot at once.
  const cv::Mat empty = test::wall(camera, false);
  {
    std::lock_guard lock(frameMutex_);
    cameraFrame_ = empty;
  }
  QCoro::waitFor(state_->review(previewFrameOf(empty)));
  ASSERT_FALSE(state_->awaitingLeave());
  sitter = test::withHair(test::levelled(*cut), test::HairStyle::Bun);
  const double bunFace = std::max(target.height / growth(), 1.03 * lo);
  preview = seat(bunFace, faceTopFor(bunFace, target.height, target.y));
  reviewSeat(preview, 3);
  ASSERT_TRUE(test::waitUntil([&] { return state_->awaitingLeave(); }, 30000)) << state_->ui().status.toStdString();
  files = savedFiles();
  ASSERT_EQ(files.size(), 1);
  photo = cv::imread((photoFolder() + "/" + files[0]).toStdString());
  test::expectIdStandard(photo, "bun");
  cv::imwrite(test::artifactPath("review_hair_bun.png").toStdString(), photo);
}

TEST_F(CaptureStateTest, CameraGoneAndFailingStepSaveNothing) {
  PhotoProcessor broken([](const cv::Mat&, MattePass*) -> cv::Mat {
    throw std::runtime_error("matting failed");
  });
  makeState(&broken);
  QCoro::waitFor(roster_->addNames("71", {"张三"}));
  QCoro::waitFor(state_->takeStudent(*pupil(1), false));
  setFaces({previewFace()});
  // The review mattes the pose before a shot: it cannot, and says so.
  review(3);
  EXPECT_EQ(state_->ui().status, QStringLiteral("审查异常：matting failed"));
  EXPECT_FALSE(state_->ui().processing);
  EXPECT_EQ(state_->passStreak(), 0);
  ASSERT_TRUE(state_->face().has_value()) << "the face is still shown";
  // Taken anyway (Space): the capture fails the same way.
  state_->shutter();
  ASSERT_TRUE(test::waitUntil([&] { return !state_->ui().processing; }, 30000));
  EXPECT_EQ(state_->ui().status, QStringLiteral("处理失败：matting failed"));
  EXPECT_FALSE(state_->ui().processing);
  EXPECT_FALSE(state_->awaitingLeave());
  EXPECT_TRUE(savedFiles().isEmpty());
  EXPECT_FALSE(pupil(1)->photoLabel.has_value());
  EXPECT_TRUE(state_->student().has_value()) << "the pupil stays current";

  cameraGone_ = true;
  ASSERT_TRUE(test::waitUntil([&] { return failedReads_ > 0; }));
  review();
  state_->shutter();
  ASSERT_TRUE(test::waitUntil([&] { return !state_->ui().processing; }, 30000));
  EXPECT_EQ(state_->ui().status, QStringLiteral("摄像头断开，等待恢复…"));
  EXPECT_FALSE(state_->ui().processing);
}

TEST_F(CaptureStateTest, RosterSinglePhotoMarksSpeaksAndReturnsToFree) {
  makeState();
  QCoro::waitFor(roster_->addNames("71", {"张三", "李四"}));
  QCoro::waitFor(state_->takeStudent(*pupil(2), false));
  EXPECT_TRUE(speech_.isEmpty()) << "choosing a single pupil speaks nothing";
  setFaces({previewFace()});
  review(3);
  EXPECT_EQ(savedFiles(), QStringList{"71_002_李四.jpg"});
  EXPECT_EQ(pupil(2)->photoLabel, photoFolder() + "/71_002_李四.jpg");
  EXPECT_EQ(test::spoken(speech_), QStringList{"李四拍摄完成"});
  EXPECT_FALSE(state_->student().has_value());
  EXPECT_TRUE(state_->ui().waitLeave);
  EXPECT_EQ(state_->ui().savedName, QStringLiteral("71_002_李四.jpg"));
}

TEST_F(CaptureStateTest, BatchCallsTheNextUnphotographedThenFinishes) {
  makeState();
  QCoro::waitFor(roster_->addNames("71", {"张三", "李四", "王五"}));
  roster_->markPhotoed(*pupil(2), "elsewhere.jpg");
  QCoro::waitFor(state_->takeStudent(*pupil(1), true));
  EXPECT_EQ(test::spoken(speech_), QStringList{"请拍摄 张三"});

  setFaces({previewFace()});
  review(3);
  ASSERT_TRUE(state_->student().has_value());
  EXPECT_EQ(state_->student()->seq, 3);
  EXPECT_TRUE(state_->batchMode());
  EXPECT_EQ(test::spoken(speech_), (QStringList{"请拍摄 张三", "张三拍摄完成", "请拍摄 王五"}));

  setFaces({});
  review();  // the subject leaves
  setFaces({previewFace()});
  review(3);
  EXPECT_EQ(test::spoken(speech_), (QStringList{"请拍摄 张三", "张三拍摄完成", "请拍摄 王五",
                                                "王五拍摄完成", "名单全部拍摄完成"}));
  EXPECT_FALSE(state_->student().has_value());
  EXPECT_FALSE(state_->batchMode());
  EXPECT_EQ(savedFiles(), (QStringList{"71_001_张三.jpg", "71_003_王五.jpg"}));
  EXPECT_TRUE(pupil(1)->photoLabel && pupil(3)->photoLabel);
}

// A batch of one class calls only that class, counts it and says when it is
// done; a batch of retakes calls the pupils whose photo carries a warning.
TEST_F(CaptureStateTest, ABatchOfOneClassAndABatchOfRetakes) {
  makeState();
  QCoro::waitFor(roster_->addNames("82", {"张三"}));
  QCoro::waitFor(roster_->addNames("103", {"王五", "赵六"}));
  auto inClass = [this](const char* code, int seq) {
    for (const auto& s : roster_->students())
      if (s->classCode == code && s->seq == seq) return s;
    return std::shared_ptr<const Student>();
  };
  QCoro::waitFor(state_->takeStudent(*inClass("103", 1), true, BatchScope{QStringLiteral("103"), false}));
  EXPECT_EQ(state_->batchProgress().toStdString(), "高一(3)班 已拍 0 / 共 2 人");
  setFaces({previewFace()});
  review(3);
  EXPECT_EQ(state_->student()->name, QStringLiteral("赵六"));
  EXPECT_EQ(state_->batchProgress().toStdString(), "高一(3)班 已拍 1 / 共 2 人");
  setFaces({});
  review();
  setFaces({previewFace()});
  review(3);
  EXPECT_EQ(test::spoken(speech_), (QStringList{"请拍摄 王五", "王五拍摄完成", "请拍摄 赵六", "赵六拍摄完成",
                                                "高一(3)班全部拍摄完成"}));
  EXPECT_FALSE(state_->student().has_value());
  EXPECT_FALSE(inClass("82", 1)->photoLabel) << "the other class is not called";

  // 王五's photo needs a look: the retake batch calls him alone, once.
  QCoro::waitFor(roster_->markPhotoed(*inClass("103", 1), *inClass("103", 1)->photoLabel,
                                      {QStringLiteral("照片分辨率偏低")}));
  speech_.clear();
  state_->setAutoPaused(false);  // the finished batch paused the station
  QCoro::waitFor(state_->takeStudent(*inClass("103", 1), true, BatchScope{std::nullopt, true}));
  EXPECT_EQ(state_->batchProgress().toStdString(), "需要重拍 还剩 1 人");
  setFaces({});
  review();
  setFaces({previewFace()});
  review(3);
  EXPECT_EQ(test::spoken(speech_), (QStringList{"请拍摄 王五", "王五拍摄完成", "需要重拍的学生已全部拍完"}));
  EXPECT_FALSE(state_->student().has_value());
}

// "保存中…" ends once the photo and the roster mark are written: the spoken
// confirmation comes after, with the station already showing the saved state.
TEST_F(CaptureStateTest, SavingEndsBeforeTheConfirmationIsSpoken) {
  engine_->speakMs = 200;
  struct Seen {
    bool asked = false, processing = true, marked = false, fileThere = false;
    QString status;
  } seen;
  engine_->onSpeak = [&](const QString& text) {
    if (text != QStringLiteral("张三拍摄完成")) return;
    seen.asked = true;
    seen.processing = state_->ui().processing;
    seen.status = state_->ui().status;
    seen.marked = pupil(1)->photoLabel.has_value();
    seen.fileThere = QFile::exists(photoFolder() + "/71_001_张三.jpg");
  };
  makeState();
  QCoro::waitFor(roster_->addNames("71", {"张三", "李四"}));
  QCoro::waitFor(state_->takeStudent(*pupil(1), true));
  setFaces({previewFace()});
  review(3);
  ASSERT_TRUE(seen.asked);
  EXPECT_FALSE(seen.processing) << "still saving while the confirmation plays";
  EXPECT_NE(seen.status, QStringLiteral("保存中…"));
  EXPECT_TRUE(seen.marked);
  EXPECT_TRUE(seen.fileThere);
  EXPECT_EQ(test::spoken(speech_), (QStringList{"请拍摄 张三", "张三拍摄完成", "请拍摄 李四"}));
}

// Speech that cannot play: the operator is told once, the calls stay on
// screen (the pupil shown), and the roster goes on without waiting for speech.
TEST_F(CaptureStateTest, SpeechThatCannotPlayIsToldOnceAndTheRosterGoesOn) {
  engine_->throwOnSpeak = true;
  makeState();
  QStringList notices;
  QObject::connect(state_.get(), &DesktopCapturePageState::notice, [&](const QString& t) { notices << t; });
  QCoro::waitFor(roster_->addNames("71", {"张三", "李四"}));
  QCoro::waitFor(state_->takeStudent(*pupil(1), true));
  EXPECT_EQ(notices, QStringList{"语音播报不可用：语音无法播放（音频输出或语音引擎出错）"});

  setFaces({previewFace()});
  review(3);
  ASSERT_TRUE(state_->student().has_value());
  EXPECT_EQ(state_->student()->name, QStringLiteral("李四")) << "the next pupil is shown";
  EXPECT_FALSE(state_->ui().processing);
  setFaces({});
  review();
  setFaces({previewFace()});
  review(3);
  EXPECT_EQ(savedFiles(), (QStringList{"71_001_张三.jpg", "71_002_李四.jpg"}));
  EXPECT_EQ(test::spoken(speech_), QStringList{"请拍摄 张三"}) << "nothing more is sent to a failed engine";
  EXPECT_EQ(notices.size(), 1) << "said once";
}

// The roster file cannot be written after the photo is saved. Tests run as
// root, whom a read-only folder does not stop, so a folder stands where
// roster.json goes. The pupil is not announced as done and stays current; once
// the file can be written again, the next capture stores the mark.
TEST_F(CaptureStateTest, RosterThatCannotBeWrittenFailsTheCaptureAndTheNextWriteStoresTheMark) {
  makeState();
  QCoro::waitFor(roster_->addNames("71", {"张三", "李四"}));
  QCoro::waitFor(state_->takeStudent(*pupil(1), true));
  const QString rosterFile = home_.path() + "/appdata/roster.json";
  ASSERT_TRUE(QFile::remove(rosterFile));
  ASSERT_TRUE(QDir().mkdir(rosterFile));

  setFaces({previewFace()});
  review(3);
  const QString status = state_->ui().status;
  EXPECT_TRUE(status.startsWith(QStringLiteral("保存失败：无法写入 ")) && status.contains("roster.json"))
      << status.toStdString();
  EXPECT_FALSE(state_->ui().processing);
  EXPECT_FALSE(state_->ui().waitLeave);
  EXPECT_FALSE(state_->awaitingLeave());
  EXPECT_EQ(test::spoken(speech_), QStringList{"请拍摄 张三"}) << "nothing said of the pupil being done";
  ASSERT_TRUE(state_->student().has_value());
  EXPECT_EQ(state_->student()->seq, 1) << "no move to the next pupil";
  EXPECT_TRUE(state_->batchMode());
  EXPECT_EQ(state_->stats().shotCount, 0);
  EXPECT_EQ(savedFiles(), QStringList{"71_001_张三.jpg"}) << "the photo itself was saved";

  // The folder is gone again: the next three passes take the photo again,
  // and this time the mark reaches the disk.
  ASSERT_TRUE(QDir().rmdir(rosterFile));
  review(3);
  EXPECT_EQ(state_->ui().status, QString());
  EXPECT_EQ(test::spoken(speech_), (QStringList{"请拍摄 张三", "张三拍摄完成", "请拍摄 李四"}));
  EXPECT_EQ(state_->student()->seq, 2);
  EXPECT_EQ(state_->stats().shotCount, 1);
  RosterService fromDisk([this] { return home_.path() + "/appdata"; });
  QCoro::waitFor(fromDisk.load());
  ASSERT_EQ(fromDisk.students().size(), 2);
  EXPECT_EQ(fromDisk.students()[0]->photoLabel, photoFolder() + "/71_001_张三.jpg");
  EXPECT_FALSE(fromDisk.students()[1]->photoLabel.has_value());
}

TEST_F(CaptureStateTest, ModeChangesAreRefusedWhileProcessing) {
  makeState();
  QCoro::waitFor(roster_->addNames("71", {"张三"}));
  QCoro::waitFor(state_->takeStudent(*pupil(1), false));
  int picks = 0;
  state_->setRosterPicker([&]() -> QCoro::Task<std::optional<std::pair<Student, bool>>> {
    ++picks;
    co_return std::nullopt;
  });
  state_->publishUi(state_->ui().copyWith({.processing = true}));
  state_->switchToFree();
  QCoro::waitFor(state_->openRosterPicker());
  EXPECT_TRUE(state_->student().has_value());
  EXPECT_EQ(picks, 0);
  state_->publishUi(state_->ui().copyWith({.processing = false}));
  QCoro::waitFor(state_->openRosterPicker());
  EXPECT_EQ(picks, 1);
  state_->switchToFree();
  EXPECT_FALSE(state_->student().has_value());
  EXPECT_EQ(speech_.last(), "stop");
}

// The camera stops delivering: after lostAfter the state says so, the frame
// rate reads 0, the guides leave the pass colour and nothing is judged or
// photographed on the last picture; with the next frames all is live again.
TEST_F(CaptureStateTest, LostCameraStopsReviewsUntilFramesComeAgain) {
  timings_ = {std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
  makeState();
  int reviews = 0;
  state_->setReviewer([&](cv::Mat) -> QCoro::Task<> {
    ++reviews;
    co_return;
  });
  ASSERT_TRUE(test::waitUntil([&] { return reviews > 0; }));
  EXPECT_EQ(state_->ui().feed, Feed::Live);
  ASSERT_TRUE(test::waitUntil([&] { return state_->stats().fps > 0; }));

  QElapsedTimer clock;
  clock.start();
  cameraGone_ = true;
  ASSERT_TRUE(test::waitUntil([&] { return state_->ui().feed == Feed::Lost; }));
  EXPECT_GE(clock.elapsed(), 250);
  EXPECT_EQ(state_->stats().fps, 0);
  EXPECT_TRUE(state_->stats().cameraLost);
  EXPECT_EQ(statsRows(state_->stats())[2].second, QStringLiteral("0 FPS"));
  EXPECT_EQ(guideColor(state_->ui()), QColor(Qt::white));
  EXPECT_FALSE(state_->face().has_value());
  EXPECT_FALSE(state_->previewImage().isNull()) << "the last picture stays, greyed";

  const int reviewsWhenLost = reviews;
  QTest::qWait(400);
  EXPECT_EQ(reviews, reviewsWhenLost) << "no review while the camera is lost";
  // A review of the old picture that ends now counts for nothing.
  setFaces({previewFace()});
  review(3);
  EXPECT_EQ(state_->passStreak(), 0);
  EXPECT_FALSE(state_->ui().processing);
  EXPECT_TRUE(savedFiles().isEmpty());

  cameraGone_ = false;
  ASSERT_TRUE(test::waitUntil([&] { return state_->ui().feed == Feed::Live; }));
  EXPECT_FALSE(state_->stats().cameraLost);
  EXPECT_EQ(statsRows(state_->stats())[2].second, QStringLiteral("-")) << "not known yet";
  ASSERT_TRUE(test::waitUntil([&] { return reviews > reviewsWhenLost; }));
  EXPECT_EQ(guideColor(state_->ui()), guideColor(UiState::idleState().copyWith({.feed = Feed::Live})));
}

}  // namespace
}  // namespace brisquel

namespace brisquel {
namespace {

// A face too far away: the review says 距离太远 and nothing else.
DetectedFace farFace() {
  const DetectedFace good = previewFace();
  const HeadSpan head = headOf(good);
  const double middle = (head.crown + head.chin) / 2, h = 0.55 * head.height();
  DetectedFace f = test::faceWithHead({middle - h / 2, middle + h / 2, head.centreX});
  const cv::Point2d m = (f.landmarks[0] + f.landmarks[1]) / 2;
  f.landmarks[0] = m - cv::Point2d(30, 0);
  f.landmarks[1] = m + cv::Point2d(30, 0);
  f.landmarks[2].x = m.x;
  return f;
}

// The operator decides: paused, nothing is taken however good the pose
// (the hints go on); Space takes exactly one photo at once; after start-up
// or a new pupil the station waits its grace; a finished batch pauses.
TEST_F(CaptureStateTest, PauseShutterGraceAndTheEndOfABatch) {
  makeState();
  setFaces({previewFace()});
  state_->setAutoPaused(true);
  review(5);
  EXPECT_TRUE(savedFiles().isEmpty()) << "no capture while paused";
  EXPECT_TRUE(state_->ui().reasons.isEmpty()) << "the review goes on";
  state_->shutter();
  ASSERT_TRUE(test::waitUntil([&] { return state_->ui().waitLeave; }, 10000));
  EXPECT_EQ(savedFiles().size(), 1) << "exactly one photo on Space";
  EXPECT_EQ(state_->stats().shotCount, 1);
  review(3);
  EXPECT_EQ(savedFiles().size(), 1) << "still paused, still waiting for the pupil to leave";

  // Nobody in front: Space takes nothing.
  setFaces({});
  review();
  state_->shutter();
  QTest::qWait(100);
  EXPECT_FALSE(state_->ui().processing);
  EXPECT_EQ(state_->stats().shotCount, 1);

  // A new pupil: no automatic capture within the grace, then one.
  state_->setAutoPaused(false);
  state_->setCaptureGrace(400);
  QCoro::waitFor(roster_->addNames("71", {"张三"}));
  QCoro::waitFor(state_->takeStudent(*pupil(1), true));
  setFaces({previewFace()});
  review(4);
  EXPECT_EQ(state_->stats().shotCount, 1) << "within the grace";
  QTest::qWait(450);
  review();
  EXPECT_EQ(state_->stats().shotCount, 2);
  // That was the whole class: the station pauses instead of shooting on.
  EXPECT_EQ(test::spoken(speech_).last(), "名单全部拍摄完成");
  EXPECT_TRUE(state_->autoPaused());
  EXPECT_FALSE(state_->student().has_value());
}

TEST_F(CaptureStateTest, SkippedPupilsAreCalledAgainAtTheEnd) {
  makeState();
  QCoro::waitFor(roster_->addNames("71", {"张三", "李四", "王五"}));
  QCoro::waitFor(state_->takeStudent(*pupil(1), true));
  QCoro::waitFor(state_->skipStudent());
  ASSERT_TRUE(state_->student());
  EXPECT_EQ(state_->student()->seq, 2);
  const auto shoot = [&] {
    setFaces({previewFace()});
    review(3);
    setFaces({});
    review();
  };
  shoot();  // 李四
  EXPECT_EQ(state_->student()->seq, 3);
  shoot();  // 王五, then 张三 is called again
  ASSERT_TRUE(state_->student());
  EXPECT_EQ(state_->student()->seq, 1);
  // Skipping the last one left changes nothing.
  QCoro::waitFor(state_->skipStudent());
  EXPECT_EQ(state_->student()->seq, 1);
  shoot();
  EXPECT_EQ(test::spoken(speech_),
            (QStringList{"请拍摄 张三", "请拍摄 李四", "李四拍摄完成", "请拍摄 王五", "王五拍摄完成",
                         "请拍摄 张三", "张三拍摄完成", "名单全部拍摄完成"}));
  EXPECT_EQ(savedFiles(), (QStringList{"71_001_张三.jpg", "71_002_李四.jpg", "71_003_王五.jpg"}));
}

TEST_F(CaptureStateTest, DeletedPhotosGoToTheTrashAndRetakesAreAsked) {
  makeState();
  QCoro::waitFor(roster_->addNames("71", {"张三"}));
  QCoro::waitFor(state_->takeStudent(*pupil(1), false));
  setFaces({previewFace()});
  review(3);
  const QString path = photoFolder() + "/71_001_张三.jpg";
  ASSERT_EQ(pupil(1)->photoLabel, path);
  EXPECT_EQ(state_->pupilOfPhoto(path)->seq, 1);

  // Retaking a photographed pupil asks first; "no" changes nothing.
  QStringList asked;
  bool answer = false;
  state_->setConfirmer([&](QString title, QString) -> QCoro::Task<bool> {
    asked << title;
    co_return answer;
  });
  EXPECT_FALSE(QCoro::waitFor(state_->retake(*pupil(1))));
  EXPECT_EQ(asked, QStringList{"重拍 张三？"});
  EXPECT_FALSE(state_->student().has_value());
  answer = true;
  EXPECT_TRUE(QCoro::waitFor(state_->retake(*pupil(1))));
  ASSERT_TRUE(state_->student());
  EXPECT_EQ(state_->student()->seq, 1);
  EXPECT_FALSE(state_->batchMode());
  state_->clearStudent();

  // Deleting: the file leaves the folder for the trash, the mark goes.
  state_->setViewing(path);
  QCoro::waitFor([&]() -> QCoro::Task<> {
    try {
      co_await state_->deletePhoto(path);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }());
  EXPECT_FALSE(QFile::exists(path));
  EXPECT_FALSE(pupil(1)->photoLabel.has_value());
  EXPECT_FALSE(state_->viewing().has_value());
  const QString trash = qEnvironmentVariable("XDG_DATA_HOME", QDir::homePath() + "/.local/share") + "/Trash/files";
  EXPECT_FALSE(QDir(trash).entryList({"71_001_张三*.jpg"}, QDir::Files).isEmpty()) << trash.toStdString();
  // A photo that is gone cannot be deleted twice.
  QString error;
  QCoro::waitFor([&]() -> QCoro::Task<> {
    try {
      co_await state_->deletePhoto(path);
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    }
  }());
  EXPECT_TRUE(error.startsWith(QStringLiteral("照片已不存在"))) << error.toStdString();
}

// A reason that stays is said aloud after a while, not more often than the
// spacing allows, never to an empty chair, not when switched off, not while
// a confirmation is open.
TEST_F(CaptureStateTest, SpokenHintsForAReasonThatStays) {
  // The scripted faces are not the portrait's: a matte that shows no head
  // leaves the crown to the faces.
  const PhotoProcessor noHead([](const cv::Mat& bgr, MattePass*) { return cv::Mat(bgr.size(), CV_8UC1, cv::Scalar(0)); });
  makeState(&noHead);
  state_->setHintTimes(300, 1500);
  state_->setAutoPaused(true);
  const auto reviewFor = [&](int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
      review();
      QTest::qWait(25);
    }
  };
  setFaces({farFace()});
  reviewFor(150);
  EXPECT_TRUE(test::spoken(speech_).isEmpty()) << "not at once";
  reviewFor(300);
  EXPECT_EQ(test::spoken(speech_), QStringList{"距离太远，请靠近"});
  reviewFor(600);
  EXPECT_EQ(test::spoken(speech_).size(), 1) << "at most one hint per spacing";
  reviewFor(1000);
  EXPECT_EQ(test::spoken(speech_).size(), 2);

  setFaces({});
  reviewFor(1800);
  EXPECT_EQ(test::spoken(speech_).size(), 2) << "no hints to an empty chair";

  setFaces({farFace()});
  state_->setSpokenHints(false);
  reviewFor(1800);
  EXPECT_EQ(test::spoken(speech_).size(), 2) << "switched off";
  state_->setSpokenHints(true);
  state_->setConfirming(true);
  reviewFor(1800);
  EXPECT_EQ(test::spoken(speech_).size(), 2) << "not over a confirmation";
}

}  // namespace
}  // namespace brisquel
