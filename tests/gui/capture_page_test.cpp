// The capture screen as the operator sees it: the guide overlay, the screen
// in each of its states, and whole sessions on a file camera with the real
// models — free mode and a roster batch.
#include "components/app_title_bar.h"
#include "components/notice.h"
#include "pages/desktop_capture/batch_target_dialog.h"
#include "pages/desktop_capture/capture_widgets.h"
#include "pages/desktop_capture/desktop_capture_page.h"
#include "pages/desktop_capture/desktop_capture_page_state.h"
#include "pages/desktop_capture/frame_painter.h"
#include "pages/desktop_capture/side_panel.h"
#include "pages/roster/roster_widgets.h"
#include "photo/photo_processor.h"
#include "photo/photo_road.h"
#include "platform/folders.h"
#include "services/roster_service.h"
#include "services/scrfd_service.h"
#include "services/storage_service.h"
#include "services/tts_service.h"

#include "main/theme.h"

#include "fake_speech.h"
#include "portrait_frames.h"
#include "scripted_camera.h"
#include "small_disk.h"
#include "test_support.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace brisquel {
namespace {

const std::string kAstronaut = BRISQUEL_BUILD_DIR "/third_party/testdata/astronaut.png";

// A pupil in front of a 1280 x 720 camera: the astronaut where the guide of
// a live area of `view` invites her, in front of a plain wall.
cv::Mat pupilFrame(QSizeF view) {
  static const std::optional<test::Sitter> sitter = test::cutSitter("astronaut.png");
  if (!sitter) return cv::Mat(720, 1280, CV_8UC3, cv::Scalar::all(128));
  const CaptureGeometry g =
      CaptureGeometry::of(cv::Size2d(640, 360), guideCropFor(view.width(), view.height()), 1280);
  const HeadSpan invited = headFramedBy(targetCrop(g));
  return test::poseFrame(*sitter, cv::Size(1280, 720),
                         {invited.crown * 2, invited.chin * 2, invited.centreX * 2}, false);
}

cv::Mat emptyFrame() { return cv::Mat(720, 1280, CV_8UC3, cv::Scalar(170, 165, 160)); }

constexpr QSize kPageSize(1366, 768);

QPushButton* buttonWithText(QWidget* dialog, const QString& text) {
  for (QPushButton* b : dialog->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

QColor pixel(const QImage& image, double x, double y) { return image.pixelColor(int(x), int(y)); }

TEST(FramePainter, GuideColoursAndFaceMapping) {
  const UiState live = UiState::idleState().copyWith({.feed = Feed::Live});
  UiState ui = UiState::startingState();
  EXPECT_EQ(guideColor(ui), QColor(Qt::white));
  ui = live;
  const QColor green = guideColor(ui);
  EXPECT_EQ(green, theme::kSuccess);
  ui.reasons = {"请正对镜头"};
  const QColor red = guideColor(ui);
  EXPECT_NE(green, red);
  for (auto change : {+[](UiState& s) { s.processing = true; }, +[](UiState& s) { s.waitLeave = true; }}) {
    UiState s = live;
    change(s);
    EXPECT_EQ(guideColor(s), red);
  }
  // Never green without a live picture: none yet (no camera), or a lost camera.
  EXPECT_EQ(guideColor(UiState::idleState()), QColor(Qt::white));
  EXPECT_EQ(guideColor(live.copyWith({.feed = Feed::Lost})), QColor(Qt::white));

  // An 800 x 800 area over a 640 x 360 preview: a face box at preview x 320
  // is drawn at x = 320 * 2.222 - 311 = 400.
  QImage canvas(800, 800, QImage::Format_RGB32);
  canvas.fill(Qt::black);
  DetectedFace face;
  face.left = 320;
  face.top = 100;
  face.width = 100;
  face.height = 120;
  face.landmarks = {cv::Point2d(340, 150), cv::Point2d(400, 150), cv::Point2d(370, 180),
                    cv::Point2d(350, 200), cv::Point2d(390, 200)};
  {
    QPainter p(&canvas);
    paintGuide(p, QSizeF(800, 800), live, face, QSizeF(640, 360), 1280);
  }
  const QColor cyan(0x00, 0xE5, 0xFF);
  const double s = 800.0 / 360, ox = (800 - 640 * s) / 2;
  EXPECT_EQ(pixel(canvas, 400, (100 + 60) * s), cyan) << "left edge of the face box";
  EXPECT_EQ(pixel(canvas, (420) * s + ox, (100 + 60) * s), cyan) << "right edge";
  EXPECT_EQ(pixel(canvas, 395, (100 + 60) * s), QColor(Qt::black));
  // The guide's top-left corner bracket in the pass colour.
  EXPECT_EQ(pixel(canvas, 0.19666 * 800 + 10, 0.07 * 800), green);
  canvas.save(test::artifactPath("capture_guide_800x800.png"));
}

class CapturePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(cv::imread(kAstronaut).empty()) << "test photos missing: run scripts/setup";
    oldProfile_ = qgetenv("USERPROFILE");
    qputenv("USERPROFILE", home_.path().toUtf8());
    roster_ = std::make_unique<RosterService>([this] { return home_.path() + "/appdata"; });
    tts_ = std::make_unique<TtsService>(std::make_unique<test::FakeSpeechEngine>(&speech_));
  }
  void TearDown() override {
    page_.reset();
    if (roster_) QCoro::waitFor(roster_->flush());
    qunsetenv("BRISQUEL_CAMERA");
    if (oldProfile_.isNull())
      qunsetenv("USERPROFILE");
    else
      qputenv("USERPROFILE", oldProfile_);
  }
  CaptureServices services() {
    CaptureServices s = CaptureServices::defaults();
    s.roster = roster_.get();
    s.tts = tts_.get();
    return s;
  }
  void openPage(std::shared_ptr<CameraProvider> cameras, CameraTimings timings = {}) {
    CaptureServices s = services();
    s.cameraTimings = timings;
    page_ = std::make_unique<DesktopCapturePage>(std::move(cameras), nullptr, s);
    page_->resize(kPageSize);
    page_->show();
  }
  // The page over a camera that shows `frame` (a seated pupil) about 30
  // times a second; reviews left to the test.
  DesktopCapturePageState* openOnASeatedPupil(const cv::Mat& frame) {
    auto provider = std::make_shared<test::ScriptedProvider>(std::set<int>{0});
    provider->reader = [frame](cv::Mat& out) {
      QThread::msleep(30);
      out = frame.clone();
      return true;
    };
    openPage(provider);
    DesktopCapturePageState* state = page_->state();
    state->setReviewer(nullptr);
    return state;
  }
  // The live area of a page of kPageSize, as laid out.
  QSizeF liveAreaSize() {
    DesktopCapturePage probe(std::make_shared<test::ScriptedProvider>(std::set<int>{}), nullptr,
                             services());
    probe.resize(kPageSize);
    probe.show();
    QTest::qWait(50);
    return QSizeF(probe.liveArea()->size());
  }
  // A folder of frames played as the camera: `pupil` seconds of the pupil,
  // then `empty` seconds of an empty chair, looping.
  QString writeClip(double pupil, double empty) {
    const QString folder = home_.path() + "/clip";
    QDir().mkpath(folder);
    const cv::Mat a = pupilFrame(liveAreaSize()), b = emptyFrame();
    int n = 0;
    for (int i = 0; i < int(pupil * 30); ++i)
      cv::imwrite(QString("%1/%2.jpg").arg(folder).arg(n++, 4, 10, QChar('0')).toStdString(), a);
    for (int i = 0; i < int(empty * 30); ++i)
      cv::imwrite(QString("%1/%2.jpg").arg(folder).arg(n++, 4, 10, QChar('0')).toStdString(), b);
    return folder;
  }
  QStringList photos() const { return QDir(photoFolder()).entryList({"*.jpg"}, QDir::Files, QDir::Name); }
  void shot(const char* name) { page_->grab().save(test::artifactPath(QString("capture_%1.png").arg(name))); }

  QTemporaryDir home_;
  QByteArray oldProfile_;
  std::unique_ptr<RosterService> roster_;
  QStringList speech_;
  std::unique_ptr<TtsService> tts_;
  std::unique_ptr<DesktopCapturePage> page_;
};

// The station shoots by itself in free mode, shows the photo first in the
// strip and resumes judging once the chair is empty.
TEST_F(CapturePageTest, FreeModeSessionOnAFileCamera) {
  qputenv("BRISQUEL_CAMERA", writeClip(2.0, 1.5).toUtf8());
  openPage(systemCameraProvider());
  DesktopCapturePageState* state = page_->state();
  ASSERT_TRUE(test::waitUntil([&] { return state->ui().waitLeave; }, 20000))
      << "status: " << state->ui().status.toStdString();
  ASSERT_TRUE(test::waitUntil([&] { return !page_->tiles().isEmpty() && page_->tiles()[0]->loaded(); }));
  shot("saved");
  ASSERT_TRUE(test::waitUntil([&] { return !state->ui().waitLeave; }, 10000));
  EXPECT_EQ(state->ui().reasons, QStringList{"请正对镜头"});
  const QStringList files = photos();
  ASSERT_EQ(files.size(), 1);
  EXPECT_TRUE(files[0].startsWith("证件照_"));
  EXPECT_EQ(cv::imread((photoFolder() + "/" + files[0]).toStdString()).size(), cv::Size(413, 531));
  EXPECT_EQ(page_->tiles().size(), 1);
  EXPECT_EQ(page_->tiles()[0]->path(), photoFolder() + "/" + files[0]);
  EXPECT_EQ(page_->statsRows()[4]->value(), "1 张");
  EXPECT_EQ(page_->statsRows()[5]->value(), "1 张");

  // Viewing the saved photo, and back.
  QTest::mouseClick(page_->tiles()[0], Qt::LeftButton);
  ASSERT_TRUE(page_->viewer()->isVisible());
  shot("viewer");
  QTest::mouseClick(page_->tiles()[0], Qt::LeftButton);
  EXPECT_TRUE(page_->liveArea()->isVisible());
}

TEST_F(CapturePageTest, RosterBatchSessionPhotographsEveryone) {
  QCoro::waitFor(roster_->addNames("73", {"张三", "李四"}));
  qputenv("BRISQUEL_CAMERA", writeClip(2.0, 1.5).toUtf8());
  openPage(systemCameraProvider());
  DesktopCapturePageState* state = page_->state();
  QCoro::waitFor(state->takeStudent(*roster_->students()[0], true));
  // Taking a pupil leaves the screen waiting for the first picture of the clip.
  ASSERT_TRUE(test::waitUntil([&] { return !state->ui().starting; }, 20000));
  shot("roster_mode");
  EXPECT_TRUE(page_->rosterCard()->selected());
  EXPECT_EQ(page_->rosterCard()->subtitle(), "已拍 0 / 共 2 人");
  EXPECT_TRUE(page_->pupilCard()->isVisible());
  ASSERT_TRUE(test::waitUntil([&] { return speech_.contains("speak 名单全部拍摄完成"); }, 30000))
      << "status: " << state->ui().status.toStdString();
  EXPECT_EQ(test::spoken(speech_),
            (QStringList{"请拍摄 张三", "张三拍摄完成", "请拍摄 李四", "李四拍摄完成", "名单全部拍摄完成"}));
  EXPECT_EQ(photos(), (QStringList{"73_001_张三.jpg", "73_002_李四.jpg"}));
  for (const auto& pupil : roster_->students()) EXPECT_TRUE(pupil->photoLabel.has_value());
  EXPECT_FALSE(state->student().has_value()) << "back to free mode";
  EXPECT_TRUE(page_->freeCard()->selected());
}

// The screen in each state, for the eye.
TEST_F(CapturePageTest, ScreenStates) {
  auto provider = std::make_shared<test::ScriptedProvider>(std::set<int>{0, 2});
  // The camera thread outlives this body until TearDown: it owns what it reads.
  auto live = std::make_shared<std::atomic<bool>>(false);
  const cv::Mat frame = pupilFrame(liveAreaSize());
  provider->reader = [live, frame](cv::Mat& out) {
    QThread::msleep(30);
    if (!*live) return false;
    out = frame.clone();
    return true;
  };
  openPage(provider);
  DesktopCapturePageState* state = page_->state();
  state->setReviewer(nullptr);
  QTest::qWait(100);
  EXPECT_TRUE(state->ui().starting);
  shot("starting");

  *live = true;
  ASSERT_TRUE(test::waitUntil([&] { return !state->previewImage().isNull(); }));
  ASSERT_TRUE(test::waitUntil([&] { return page_->switchButton()->isVisible(); }))
      << "a second camera shows the switch button";
  cv::Mat preview;
  cv::resize(frame, preview, cv::Size(640, 360), 0, 0, cv::INTER_AREA);
  QCoro::waitFor(state->review(preview));
  EXPECT_TRUE(state->ui().reasons.isEmpty()) << state->ui().reasons.join(",").toStdString();
  ASSERT_TRUE(state->face().has_value());
  shot("passing");

  state->publishUi(state->ui().copyWith(
      {.reasons = QStringList{"请单人拍摄", "光线不足，请补光", "画面模糊，请保持清晰", "请向左移，居中入镜"}}));
  shot("reasons");
  state->publishUi(state->ui().copyWith({.processing = true, .reasons = QStringList(),
                                         .status = QStringLiteral("AI 抠图中（本地推理）…")}));
  shot("processing");
  state->publishUi(UiState::idleState().copyWith({.status = QStringLiteral("处理失败：无法读取该图片，请换一张")}));
  shot("failed");
}

// The operator's controls, for the eye and the hand: pause shown on the
// guide, Space takes one photo, 跳过 on the pupil card in a batch, 删除 and
// 重拍 in the viewer of a roster photo.
TEST_F(CapturePageTest, OperatorControls) {
  const cv::Mat frame = pupilFrame(liveAreaSize());
  DesktopCapturePageState* state = openOnASeatedPupil(frame);
  ASSERT_TRUE(test::waitUntil([&] { return !state->previewImage().isNull(); }));

  QTest::mouseClick(page_->pauseButton(), Qt::LeftButton);
  EXPECT_TRUE(state->autoPaused());
  EXPECT_EQ(page_->pauseButton()->text(), "继续自动拍摄");
  cv::Mat preview;
  cv::resize(frame, preview, cv::Size(640, 360), 0, 0, cv::INTER_AREA);
  for (int i = 0; i < 4; ++i) QCoro::waitFor(state->review(preview));
  EXPECT_TRUE(photos().isEmpty()) << "paused: nothing taken";
  shot("paused");

  QTest::keyClick(page_.get(), Qt::Key_Space);
  ASSERT_TRUE(test::waitUntil([&] { return state->ui().waitLeave; }, 20000)) << state->ui().status.toStdString();
  EXPECT_EQ(photos().size(), 1) << "one photo on Space";

  QCoro::waitFor(roster_->addNames("73", {"张三", "李四"}));
  QCoro::waitFor(state->takeStudent(*roster_->students()[0], true));
  EXPECT_TRUE(page_->skipButton()->isVisible());
  shot("batch_pupil");
  QTest::mouseClick(page_->skipButton(), Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return state->student() && state->student()->name == "李四"; }));

  // A roster photo in the viewer: 删除 and 重拍.
  const QString saved = photoFolder() + "/001_张三.jpg";
  cv::imwrite(saved.toStdString(), cv::Mat(531, 413, CV_8UC3, cv::Scalar(200, 200, 200)));
  QCoro::waitFor(roster_->markPhotoed(*roster_->students()[0], saved));
  state->setViewing(saved);
  auto* retake = page_->viewer()->findChild<QPushButton*>("retakePhoto");
  auto* remove = page_->viewer()->findChild<QPushButton*>("deletePhoto");
  ASSERT_TRUE(retake && remove);
  EXPECT_TRUE(retake->isVisible());
  EXPECT_TRUE(remove->isVisible());
  shot("viewer_actions");
  QTest::mouseClick(retake, Qt::LeftButton);
  RosterDialog* ask = nullptr;
  ASSERT_TRUE(test::waitUntil([&] { return (ask = page_->findChild<RosterDialog*>("confirmCapture")); }));
  EXPECT_EQ(ask->title(), "重拍 张三？");
  shot("retake_confirm");
  ask->accept();
  ASSERT_TRUE(test::waitUntil([&] { return state->student() && state->student()->name == "张三"; }));
  EXPECT_TRUE(state->batchMode()) << "a retake in a batch stays in the batch";
  EXPECT_FALSE(state->viewing().has_value());
}

// 重拍 in the middle of a batch: the pupil is photographed again, the strip
// shows the new picture at once, and the batch calls the pupil it had
// called before.
TEST_F(CapturePageTest, RetakeInABatchKeepsTheBatch) {
  const cv::Mat frame = pupilFrame(liveAreaSize());
  DesktopCapturePageState* state = openOnASeatedPupil(frame);
  state->setCaptureGrace(0);
  state->setSpokenHints(false);
  ASSERT_TRUE(test::waitUntil([&] { return !state->previewImage().isNull(); }));
  cv::Mat pupil, chair;
  cv::resize(frame, pupil, cv::Size(640, 360), 0, 0, cv::INTER_AREA);
  cv::resize(emptyFrame(), chair, cv::Size(640, 360), 0, 0, cv::INTER_AREA);
  // Three passing reviews of the pupil, after the chair was empty.
  const auto sitFor = [&] {
    QCoro::waitFor(state->review(chair));
    for (int i = 0; i < 3 && !state->ui().waitLeave; ++i) QCoro::waitFor(state->review(pupil));
  };

  QCoro::waitFor(roster_->addNames("83", {"张三", "李四", "王五"}));
  QCoro::waitFor(state->takeStudent(*roster_->students()[0], true));
  sitFor();
  const QString first = photoFolder() + "/83_001_张三.jpg";
  ASSERT_TRUE(QFile::exists(first)) << state->ui().status.toStdString();
  ASSERT_TRUE(state->student());
  EXPECT_EQ(state->student()->name, "李四");
  const auto tileOf = [&](const QString& path) -> ThumbTile* {
    for (ThumbTile* tile : page_->tiles())
      if (tile->path() == path) return tile;
    return nullptr;
  };
  ASSERT_TRUE(test::waitUntil([&] { return tileOf(first) && tileOf(first)->loaded(); }));
  const QColor before = tileOf(first)->image().pixelColor(4, 4);
  EXPECT_GT(before.lightness(), 230) << "white background first";

  // The retake on a blue background, chosen from the viewer.
  QCoro::waitFor(state->setBackground(kBlueBackground));
  state->setViewing(first);
  auto* retake = page_->viewer()->findChild<QPushButton*>("retakePhoto");
  ASSERT_NE(retake, nullptr);
  QTest::mouseClick(retake, Qt::LeftButton);
  RosterDialog* ask = nullptr;
  ASSERT_TRUE(test::waitUntil([&] { return (ask = page_->findChild<RosterDialog*>("confirmCapture")); }));
  ask->accept();
  ASSERT_TRUE(test::waitUntil([&] { return state->student() && state->student()->name == "张三"; }));
  EXPECT_TRUE(state->batchMode());
  EXPECT_TRUE(page_->skipButton()->isVisible()) << "the batch's pupil card";
  shot("retake_in_batch");
  sitFor();
  ASSERT_TRUE(test::waitUntil([&] { return test::spoken(speech_).count("请拍摄 李四") == 2; }, 10000))
      << test::spoken(speech_).join(",").toStdString();
  ASSERT_TRUE(state->student());
  EXPECT_EQ(state->student()->name, "李四") << "the batch calls the pupil it called before";
  EXPECT_TRUE(state->batchMode());
  EXPECT_EQ(test::spoken(speech_),
            (QStringList{"请拍摄 张三", "张三拍摄完成", "请拍摄 李四", "请拍摄 张三", "张三拍摄完成", "请拍摄 李四"}));
  EXPECT_EQ(photos(), QStringList{"83_001_张三.jpg"});
  EXPECT_EQ(roster_->students()[0]->photoLabel, first);

  // The strip shows the new picture of the same file at once.
  ASSERT_TRUE(test::waitUntil([&] {
    ThumbTile* tile = tileOf(first);
    return tile && tile->loaded() && tile->image().pixelColor(4, 4).blue() > tile->image().pixelColor(4, 4).red() + 80;
  }));
  EXPECT_EQ(page_->tiles().size(), 1);
  QApplication::processEvents();
  shot("retake_in_batch_done");
}

constexpr CameraTimings kQuick{std::chrono::milliseconds(300), std::chrono::milliseconds(300)};

// No camera at start says so, with white guides; a camera plugged in later is
// found by itself and the picture goes live without a restart.
// 批量处理照片: asks where to write (证件照 beside the photos' folder unless
// changed, never the photos' own folder), then the folder's photos become
// ID photos there on the chosen background, with a report and a notice.
TEST_F(CapturePageTest, BatchProcessingFromTheStation) {
  openPage(std::make_shared<test::ScriptedProvider>(std::set<int>{}));
  const QString folder = home_.path() + "/school";
  QDir().mkpath(folder);
  QFile::copy(QString::fromStdString(kAstronaut), folder + "/astronaut.png");
  QFile broken(folder + "/broken.jpg");
  ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
  broken.write("no picture");
  broken.close();
  QCoro::waitFor(page_->state()->setBackground(kBlueBackground));
  page_->setBatchFolderPicker([folder] { return folder; });
  QStringList offered;
  page_->setBatchTargetChooser([&](QWidget*, const QString& start) {
    offered << start;
    return offered.size() == 1 ? folder : home_.path() + "/out/证件照";
  });
  QTest::mouseClick(page_->batchButton(), Qt::LeftButton);
  // Asked first: the folder beside the photos is offered.
  QPointer<BatchTargetDialog> where;
  const auto asked = [&] {
    for (auto* d : page_->findChildren<BatchTargetDialog*>("batchTarget"))
      if (d->isVisible()) where = d;
    return !where.isNull() && where->isVisible();
  };
  ASSERT_TRUE(test::waitUntil(asked));
  const QString beside = home_.path() + "/证件照";
  EXPECT_EQ(where->target(), beside);
  EXPECT_EQ(where->targetLabel()->text(), QDir::toNativeSeparators(beside));
  EXPECT_EQ(where->findChild<QLabel*>("batchSource")->text(),
            QStringLiteral("照片来源：%1（2 张）").arg(QDir::toNativeSeparators(folder)));
  QApplication::processEvents();
  where->grab().save(test::artifactPath("capture_batch_target.png"));
  // The photos' own folder is refused; another folder is taken.
  QTest::mouseClick(where->changeButton(), Qt::LeftButton);
  EXPECT_TRUE(where->refusal()->isVisible());
  EXPECT_EQ(where->target(), beside);
  where->grab().save(test::artifactPath("capture_batch_target_refused.png"));
  QTest::mouseClick(where->changeButton(), Qt::LeftButton);
  EXPECT_FALSE(where->refusal()->isVisible());
  EXPECT_EQ(where->target(), home_.path() + "/out/证件照");
  EXPECT_EQ(offered, (QStringList{beside, beside}));
  // Cancelled: nothing is written anywhere.
  QTest::mouseClick(buttonWithText(where, "取消"), Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return !where || !where->isVisible(); }));
  QTest::qWait(100);
  EXPECT_FALSE(QDir(beside).exists());
  EXPECT_FALSE(QDir(home_.path() + "/out").exists());
  EXPECT_FALSE(QDir(folder + "/证件照").exists());

  where = nullptr;
  QTest::mouseClick(page_->batchButton(), Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil(asked));
  QTest::mouseClick(buttonWithText(where, "开始处理"), Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(beside + "/report.csv"); }, 30000));
  EXPECT_FALSE(QDir(folder + "/证件照").exists()) << "nothing inside the photos' folder";
  const cv::Mat photo = cv::imread((beside + "/astronaut.jpg").toStdString());
  ASSERT_EQ(photo.size(), cv::Size(413, 531));
  const cv::Vec3b corner = photo.at<cv::Vec3b>(3, 3);
  EXPECT_NEAR(corner[0], 219, 6) << "the station's background colour";
  Notice* notice = nullptr;
  ASSERT_TRUE(test::waitUntil([&] { return (notice = page_->findChild<Notice*>()) != nullptr; }));
  EXPECT_TRUE(notice->text().startsWith(QStringLiteral("完成 1 张，跳过 1 张"))) << notice->text().toStdString();
  shot("batch_done");
}

TEST_F(CapturePageTest, NoCameraSaysSoUntilOneIsPluggedIn) {
  auto provider = std::make_shared<test::ScriptedProvider>(std::set<int>{});
  provider->reader = [](cv::Mat& out) {
    QThread::msleep(30);
    out = cv::Mat(720, 1280, CV_8UC3, cv::Scalar(40, 120, 30));
    return true;
  };
  openPage(provider, kQuick);
  DesktopCapturePageState* state = page_->state();
  ASSERT_TRUE(test::waitUntil([&] { return !state->ui().starting; }));
  EXPECT_EQ(state->ui().status, QStringLiteral("未检测到摄像头，请检查连接"));
  EXPECT_TRUE(state->ui().reasons.isEmpty());
  EXPECT_EQ(guideColor(state->ui()), QColor(Qt::white)) << "no picture, no pass colour";
  EXPECT_FALSE(page_->switchButton()->isVisible());
  shot("no_camera");

  provider->setOpenable({0});
  ASSERT_TRUE(test::waitUntil([&] { return state->ui().feed == Feed::Live; }, 3000));
  EXPECT_EQ(state->ui().status, QString()) << "the message goes with the first picture";
  EXPECT_FALSE(state->previewImage().isNull());
}

// The camera stops delivering: the last picture is greyed under the veil text,
// the frame rate reads 0; with frames again the picture is live and in colour.
TEST_F(CapturePageTest, LostCameraIsGreyedAndComesBack) {
  auto provider = std::make_shared<test::ScriptedProvider>(std::set<int>{0});
  auto delivering = std::make_shared<std::atomic<bool>>(true);
  cv::Mat frame = pupilFrame(liveAreaSize());
  // A blue curtain down the left edge: colour for the grey to take away.
  cv::rectangle(frame, cv::Rect(0, 0, 300, 720), cv::Scalar(190, 110, 30), cv::FILLED);
  provider->reader = [delivering, frame](cv::Mat& out) {
    QThread::msleep(30);
    if (!*delivering) return false;
    out = frame.clone();
    return true;
  };
  openPage(provider, kQuick);
  DesktopCapturePageState* state = page_->state();
  state->setReviewer(nullptr);
  ASSERT_TRUE(test::waitUntil([&] { return state->ui().feed == Feed::Live; }));
  QWidget* live = page_->liveArea();
  // A spot of the curtain, clear of the guides and the text.
  const QPoint wall(live->width() / 24, live->height() / 3);
  const auto saturation = [&] { return live->grab().toImage().pixelColor(wall).hsvSaturation(); };
  const int colourful = saturation();
  ASSERT_GT(colourful, 40) << "the wall has a colour to lose";

  *delivering = false;
  ASSERT_TRUE(test::waitUntil([&] { return state->ui().feed == Feed::Lost; }));
  QApplication::processEvents();
  EXPECT_LT(saturation(), 10) << "greyed";
  EXPECT_EQ(page_->statsRows()[2]->value(), QStringLiteral("0 FPS"));
  // The text sits on a dark plate in the middle of the live area.
  const QImage lostImage = live->grab().toImage();
  int bright = 0;
  const QPoint centre = live->rect().center();
  for (int y = centre.y() - 10; y <= centre.y() + 10; ++y)
    for (int x = centre.x() - 120; x <= centre.x() + 120; ++x)
      if (qGray(lostImage.pixel(x, y)) > 200) ++bright;
  EXPECT_GT(bright, 60) << "the veil text " << cameraLostText().toStdString();
  shot("camera_lost");

  *delivering = true;
  ASSERT_TRUE(test::waitUntil([&] { return state->ui().feed == Feed::Live; }));
  QApplication::processEvents();
  EXPECT_GT(saturation(), colourful / 2) << "live and in colour again";
  EXPECT_NE(page_->statsRows()[2]->value(), QStringLiteral("0 FPS"));
}

// The photo folder's disk is full: the photo is not saved and the screen
// says so until the operator acts, automatic capture pauses instead of
// shooting the pupil again and again, and the pupil stays current, unmarked.
TEST_F(CapturePageTest, AFullPhotoFolderPausesCaptureAndKeepsThePupil) {
  test::SmallDisk disk(256);
  if (!disk.available()) GTEST_SKIP() << disk.skipReason();
  QCoro::waitFor(roster_->addNames("73", {"张三", "李四"}));
  const QString clip = writeClip(2.0, 1.5);
  qputenv("USERPROFILE", QFile::encodeName(disk.path()));
  ASSERT_TRUE(QDir().mkpath(photoFolder()));
  disk.fill(0);
  qputenv("BRISQUEL_CAMERA", clip.toUtf8());
  openPage(systemCameraProvider());
  DesktopCapturePageState* state = page_->state();
  QCoro::waitFor(state->takeStudent(*roster_->students()[0], true));

  const QString full = "磁盘空间不足，照片未保存：" + QDir::toNativeSeparators(photoFolder());
  ASSERT_TRUE(test::waitUntil([&] { return state->ui().status == full; }, 30000))
      << "status: " << state->ui().status.toStdString();
  EXPECT_TRUE(state->autoPaused());
  EXPECT_EQ(page_->pauseButton()->text(), "继续自动拍摄");
  ASSERT_TRUE(state->student().has_value());
  EXPECT_EQ(state->student()->name, "张三");
  EXPECT_FALSE(roster_->students()[0]->photoLabel.has_value());
  EXPECT_FALSE(test::spoken(speech_).contains("张三拍摄完成"));
  EXPECT_TRUE(disk.files().isEmpty()) << disk.files().join(", ").toStdString();
  QTest::qWait(600);  // reviews go on under the pause
  EXPECT_EQ(state->ui().status, full) << "the message stays";
  shot("disk_full");

  page_.reset();
}

// A settings file that could not be used is told once, when the screen opens.
TEST_F(CapturePageTest, UnusableSettingsAreToldOnceAtStart) {
  QDir().mkpath(home_.path() + "/appdata");
  QFile settings(home_.path() + "/appdata/settings.json");
  ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
  settings.write("{\"threads\":" + QByteArray(5000, '[') + QByteArray(5000, ']') + "}");
  settings.close();
  QCoro::waitFor(roster_->load());
  openPage(std::make_shared<test::ScriptedProvider>(std::set<int>{}));
  ASSERT_TRUE(test::waitUntil([&] { return currentNotice(page_.get()) != nullptr; }));
  EXPECT_EQ(currentNotice(page_.get())->text(), "设置文件无法读取，已恢复默认设置");
  page_.reset();
  openPage(std::make_shared<test::ScriptedProvider>(std::set<int>{}));
  QTest::qWait(100);
  EXPECT_EQ(currentNotice(page_.get()), nullptr) << "said once";
}

}  // namespace
}  // namespace brisquel
