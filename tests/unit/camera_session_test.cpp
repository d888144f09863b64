/*
 * Checks how cameras are found, switched, lost and reopened, using scripted providers in place of
 * hardware. The session tests call CameraSession directly and compare its results with the
 * provider's log of opens, settings and releases. The worker tests let a reader lambda produce
 * frames away from the test's thread, and wait with waitUntil, which also delivers the queued
 * signals they count. The folder tests write real image files and count how many of them get
 * decoded.
 */
#include "pages/desktop_capture/camera_session.h"
#include "pages/desktop_capture/camera_worker.h"
#include "photo/face_review.h"
#include "scripted_camera.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QThread>

#include <algorithm>

namespace brisquel {
namespace {

using test::ScriptedProvider;

// Probing returns the extra indices without listing them; addDevices then puts them into the
// session's list. The null stands where ProbeStopsWhenAsked passes its stop check.
std::vector<int> probeAll(CameraSession& session) {
  auto found = session.probeExtraDevices(session.devices(), nullptr);
  session.addDevices(found);
  return session.devices();
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(CameraSession, FirstCameraGetsCaptureProperties) {
  auto provider = std::make_shared<ScriptedProvider>(std::set<int>{0});
  CameraSession session(provider);
  const auto result = session.start();
  EXPECT_TRUE(result.opened);
  EXPECT_TRUE(result.probe);
  EXPECT_EQ(session.devices(), std::vector<int>{0});
  const auto log = provider->log->snapshot();
  // The whole log is compared, so order matters and a stray release would fail the test. The
  // numbers are OpenCV property ids: 6 is the codec, 3 and 4 are width and height, 38 is the
  // buffer size.
  const std::vector<std::string> expected = {
      "open 0", "set 0 6=" + std::to_string(cv::VideoWriter::fourcc('M', 'J', 'P', 'G')),
      "set 0 3=1280", "set 0 4=720", "set 0 38=1"};
  EXPECT_EQ(log, expected);
}

TEST(CameraSession, OnlyIndexTwoIsFoundAfterZeroAndOneFail) {
  auto provider = std::make_shared<ScriptedProvider>(std::set<int>{2});
  CameraSession session(provider);
  const auto result = session.start();
  EXPECT_TRUE(result.opened);
  EXPECT_FALSE(result.probe) << "no probing after the fallback search";
  EXPECT_EQ(session.devices(), std::vector<int>{2});
  EXPECT_EQ(session.deviceIndex(), 2);
  ASSERT_NE(session.camera(), nullptr);
  EXPECT_TRUE(session.camera()->isOpened());
  const auto log = provider->log->snapshot();
  // 0 configured and released, 1 and 2 opened plainly, 2 released, then
  // reopened with the capture properties; 3 and 4 never tried.
  const std::vector<std::string> head(log.begin(), log.begin() + 12);
  EXPECT_EQ(head[0], "open 0");
  EXPECT_TRUE(contains(log, "release 0"));
  EXPECT_TRUE(contains(log, "open 1"));
  // A scripted source logs its release even when it never opened, so this shows that failed
  // attempts are released too.
  EXPECT_TRUE(contains(log, "release 1"));
  EXPECT_FALSE(contains(log, "open 3"));
  EXPECT_EQ(std::count(log.begin(), log.end(), "open 2"), 2);
  EXPECT_TRUE(contains(log, "set 2 3=1280"));
  EXPECT_FALSE(session.switchDevice()) << "one camera: nothing to switch to";
}

TEST(CameraSession, NoCameraAnywhere) {
  auto provider = std::make_shared<ScriptedProvider>(std::set<int>{});
  CameraSession session(provider);
  const auto result = session.start();
  EXPECT_FALSE(result.opened);
  EXPECT_EQ(result.status, QStringLiteral("未检测到摄像头，请检查连接"));
  EXPECT_TRUE(session.devices().empty());
}

TEST(CameraSession, OpeningErrorBecomesInitialisationMessage) {
  // Throws from open itself, unlike ScriptedProvider, which hands back a source that is not open.
  // start() has to turn the exception into a status text.
  struct Throwing : CameraProvider {
    std::unique_ptr<VideoSource> open(int) override { throw std::runtime_error("device busy"); }
  };
  CameraSession session(std::make_shared<Throwing>());
  EXPECT_EQ(session.start().status, QStringLiteral("摄像头初始化失败：device busy"));
}

TEST(CameraSession, ProbeFindsZeroAndThreeAndSwitchAlternates) {
  auto provider = std::make_shared<ScriptedProvider>(std::set<int>{0, 3});
  CameraSession session(provider);
  ASSERT_TRUE(session.start().probe);
  // start() has listed 0 already, and probing adds 3. With two entries the first switch goes to 3
  // and the second wraps round to 0.
  EXPECT_EQ(probeAll(session), (std::vector<int>{0, 3}));
  EXPECT_TRUE(session.switchDevice());
  EXPECT_EQ(session.deviceIndex(), 3);
  EXPECT_TRUE(session.switchDevice());
  EXPECT_EQ(session.deviceIndex(), 0);
}

TEST(CameraSession, SwitchFromUnknownIndexTakesFirstEntry) {
  auto provider = std::make_shared<ScriptedProvider>(std::set<int>{0, 3});
  CameraSession session(provider);
  session.start();
  probeAll(session);
  // Index 4 has no position in the list {0, 3}, so the switch has no current entry to step on
  // from.
  session.openDevice(4);  // not among the known devices
  EXPECT_TRUE(session.switchDevice());
  EXPECT_EQ(session.deviceIndex(), 0);
}

TEST(CameraSession, ProbeStopsWhenAsked) {
  auto provider = std::make_shared<ScriptedProvider>(std::set<int>{0, 1, 2, 3, 4});
  CameraSession session(provider);
  session.start();
  int asked = 0;
  // The first call returns false and the second true. Finding both 1 and 2 means the check comes
  // after each probed index, and that what was found before the stop is kept.
  const auto found = session.probeExtraDevices({0}, [&] { return ++asked >= 2; });
  EXPECT_EQ(found, (std::vector<int>{1, 2}));
}

TEST(PreviewFrame, WideFramesShrinkToSixHundredForty) {
  struct Case {
    int w, h, pw, ph;
    bool same;
  };
  // The height follows the width's scale and is cut to a whole number: 667 * 640 / 1001 is 426.4,
  // so 426. A frame of 640 or less is not enlarged.
  for (const Case c : {Case{1920, 1080, 640, 360, false}, Case{1280, 720, 640, 360, false},
                       Case{640, 480, 640, 480, true}, Case{1001, 667, 640, 426, false}}) {
    cv::Mat frame(c.h, c.w, CV_8UC3, cv::Scalar(10, 20, 30));
    cv::Mat preview = previewFrameOf(frame);
    EXPECT_EQ(preview.cols, c.pw) << c.w;
    EXPECT_EQ(preview.rows, c.ph) << c.w;
    // Equal data pointers mean the preview shares the frame's pixels; a shrunk one must have its
    // own.
    EXPECT_EQ(preview.data == frame.data, c.same) << c.w;
  }
}

// The camera thread delivers previews and serves a full-resolution grab from
// the same device without a second reader.
TEST(CameraWorker, DeliversPreviewsAndFullFrames) {
  auto provider = std::make_shared<ScriptedProvider>(std::set<int>{0});
  std::atomic<int> reads{0};
  // Runs away from the test's thread, hence the atomic counter. The sleep paces the frames as a
  // camera would.
  provider->reader = [&](cv::Mat& frame) {
    ++reads;
    frame = cv::Mat(720, 1280, CV_8UC3, cv::Scalar(0, 0, 200));
    QThread::msleep(5);
    return true;
  };
  CameraWorker worker(provider);
  int ready = 0;
  // Lives on the test's thread, so a signal emitted on another thread is queued and its lambda
  // runs inside waitUntil. That is why ready can be a plain int.
  QObject context;
  QObject::connect(&worker, &CameraWorker::frameReady, &context, [&] { ++ready; });
  worker.start();
  ASSERT_TRUE(test::waitUntil([&] { return ready > 0; }));
  auto packet = worker.takeLatest();
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(packet->captureWidth, 1280);
  EXPECT_EQ(packet->previewFrame.cols, 640);
  EXPECT_EQ(packet->preview.width(), 640);
  // OpenCV stores blue first, so Scalar(0, 0, 200) is red. The QImage must show it as red 200,
  // which fails if the channels are not swapped.
  EXPECT_EQ(packet->preview.pixel(10, 10), qRgb(200, 0, 0));
  EXPECT_GE(packet->framesRead, 1);

  auto grab = worker.grabFullFrame();
  ASSERT_TRUE(test::waitUntil([&] { return grab.isFinished(); }));
  EXPECT_EQ(grab.result().cols, 1280);
  worker.stop();
  // After stopping, a grab answers at once with nothing.
  auto late = worker.grabFullFrame();
  EXPECT_TRUE(late.isFinished());
  EXPECT_TRUE(late.result().empty());
}

TEST(CameraWorker, GrabGivesUpAfterThreeFailedReads) {
  auto provider = std::make_shared<ScriptedProvider>(std::set<int>{0});
  std::atomic<bool> failing{false};
  std::atomic<int> failed{0};
  provider->reader = [&](cv::Mat& frame) {
    QThread::msleep(2);
    if (failing) {
      ++failed;
      return false;
    }
    frame = cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(90));
    return true;
  };
  CameraWorker worker(provider);
  worker.start();
  failing = true;
  // No good read still on its way when the grab is asked for.
  ASSERT_TRUE(test::waitUntil([&] { return failed > 0; }));
  auto grab = worker.grabFullFrame(3);
  // Three failing reads take about 6 ms, far less than the default 2000 ms before a camera counts
  // as lost, so the empty result comes from the read limit.
  ASSERT_TRUE(test::waitUntil([&] { return grab.isFinished(); }));
  EXPECT_TRUE(grab.result().empty());
}

TEST(CameraSession, ReconnectOpensTheSameCameraOrSearchesAgain) {
  auto provider = std::make_shared<ScriptedProvider>(std::set<int>{0, 3});
  CameraSession session(provider);
  session.start();
  probeAll(session);
  // Moves to 3 so that reconnecting to the current camera can be told from starting again at 0.
  session.switchDevice();
  ASSERT_EQ(session.deviceIndex(), 3);
  EXPECT_TRUE(session.reconnect().opened);
  EXPECT_EQ(session.deviceIndex(), 3) << "the camera in use comes back first";
  EXPECT_EQ(session.devices(), (std::vector<int>{0, 3}));

  provider->setOpenable({2});  // 3 unplugged, another camera plugged in elsewhere
  EXPECT_TRUE(session.reconnect().opened);
  EXPECT_EQ(session.deviceIndex(), 2);
  // The new search replaces the old list, so the unplugged 0 and 3 are gone from it.
  EXPECT_EQ(session.devices(), std::vector<int>{2});
  provider->setOpenable({});
  const auto none = session.reconnect();
  EXPECT_FALSE(none.opened);
  EXPECT_EQ(session.camera(), nullptr);
  EXPECT_TRUE(session.devices().empty());
}

// Signals of a worker, counted on the test's thread.
struct WorkerLog {
  // Connect before the worker starts, or early signals are missed. The slots run on the thread
  // that owns context while it processes events, so the counters need no lock, and they stand
  // still while the test doesn't wait.
  explicit WorkerLog(CameraWorker& worker) {
    QObject::connect(&worker, &CameraWorker::frameReady, &context, [this] { ++frames; });
    QObject::connect(&worker, &CameraWorker::cameraLost, &context, [this] {
      ++lost;
      lostAt = clock.elapsed();
    });
    QObject::connect(&worker, &CameraWorker::cameraBack, &context, [this] { ++back; });
    QObject::connect(&worker, &CameraWorker::startFailed, &context, [this] { ++failed; });
    clock.start();
  }
  QObject context;
  QElapsedTimer clock;
  int frames = 0, lost = 0, back = 0, failed = 0;
  // Stays at -1 until the first loss, then holds the time since this log was made.
  qint64 lostAt = -1;
};

// Far shorter than the 2000 ms defaults, so that a loss and several retries fit into the 5000 ms
// waitUntil allows.
constexpr CameraTimings kQuick{std::chrono::milliseconds(250), std::chrono::milliseconds(200)};

// Reads that fail: the camera is lost once no frame came for lostAfter, is
// opened again every retryEvery meanwhile, and is live again with the next frame.
TEST(CameraWorker, CameraWhoseReadsFailIsLostReopenedAndBack) {
  EXPECT_EQ(CameraTimings{}.lostAfter, std::chrono::milliseconds(2000));
  EXPECT_EQ(CameraTimings{}.retryEvery, std::chrono::milliseconds(2000));
  auto provider = std::make_shared<ScriptedProvider>(std::set<int>{0});
  // The reader holds its own copy of the pointer, so the flag lives as long as the reader does.
  auto failing = std::make_shared<std::atomic<bool>>(false);
  provider->reader = [failing](cv::Mat& frame) {
    QThread::msleep(5);
    if (*failing) return false;
    frame = cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(90));
    return true;
  };
  CameraWorker worker(provider, kQuick);
  WorkerLog log(worker);
  worker.start();
  ASSERT_TRUE(test::waitUntil([&] { return log.frames > 0; }));
  EXPECT_FALSE(worker.lost());

  *failing = true;
  const qint64 stoppedAt = log.clock.elapsed();
  ASSERT_TRUE(test::waitUntil([&] { return log.lost == 1; }));
  // The wait counts from the last good frame, which may have come shortly before stoppedAt, so the
  // measured gap can be a little shorter than the full wait.
  EXPECT_GE(log.lostAt - stoppedAt, 200) << "not before lostAfter without a frame";
  EXPECT_TRUE(worker.lost());
  EXPECT_FALSE(worker.takeLatest().has_value()) << "no stale picture is handed on";
  auto grab = worker.grabFullFrame();
  EXPECT_TRUE(grab.isFinished() && grab.result().empty()) << "a lost camera grabs nothing";
  // Counted after the loss, so the opening at start is left out. Two more are asked for, because a
  // single one would not show that the retries go on.
  const int opens = provider->opens(0);
  ASSERT_TRUE(test::waitUntil([&] { return provider->opens(0) >= opens + 2; }))
      << "opened again while lost";

  const int framesBefore = log.frames;
  *failing = false;
  // cameraBack alone is not enough: a frame newer than those counted during the loss must arrive
  // as well.
  ASSERT_TRUE(test::waitUntil([&] { return log.back == 1 && log.frames > framesBefore; }));
  EXPECT_FALSE(worker.lost());
  EXPECT_EQ(log.lost, 1);
  EXPECT_EQ(log.failed, 0) << "a lost camera is no start failure";
  worker.stop();
}

// A read that hangs is a lost camera too, told while the read still hangs.
TEST(CameraWorker, HangingReadCountsAsLost) {
  auto provider = std::make_shared<ScriptedProvider>(std::set<int>{0});
  auto hang = std::make_shared<std::atomic<bool>>(false);
  provider->reader = [hang](cv::Mat& frame) {
    QThread::msleep(5);
    while (*hang) QThread::msleep(5);
    frame = cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(90));
    return true;
  };
  CameraWorker worker(provider, kQuick);
  WorkerLog log(worker);
  worker.start();
  // An ASSERT that fails leaves the test early. The guard is declared after the worker and so runs
  // before its destructor, letting the reader's inner loop end.
  const auto unhang = qScopeGuard([hang] { *hang = false; });
  ASSERT_TRUE(test::waitUntil([&] { return log.frames > 0; }));
  *hang = true;
  // The reader cannot return at this point, so the loss has to be noticed without waiting for the
  // read to finish.
  ASSERT_TRUE(test::waitUntil([&] { return log.lost == 1; }));
  EXPECT_FALSE(worker.takeLatest().has_value());
  *hang = false;
  ASSERT_TRUE(test::waitUntil([&] { return log.back == 1; }));
  EXPECT_TRUE(test::waitUntil([&] { return worker.takeLatest().has_value(); }));
  worker.stop();
}

// No camera at start: the start fails once, and a camera plugged in later
// is opened and delivers without a restart.
TEST(CameraWorker, CameraPluggedInAfterStartIsOpened) {
  auto provider = std::make_shared<ScriptedProvider>(std::set<int>{});
  provider->reader = [](cv::Mat& frame) {
    QThread::msleep(5);
    frame = cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(90));
    return true;
  };
  CameraWorker worker(provider, kQuick);
  WorkerLog log(worker);
  QList<int> devices;
  // Uses the log's context so that devices is written on the test's thread, the one that reads it
  // below.
  QObject::connect(&worker, &CameraWorker::devicesChanged, &log.context,
                   [&](const QList<int>& d) { devices = d; });
  worker.start();
  // The second opening of index 0 proves a new search after the failed start, so the counts below
  // cover more than one round.
  ASSERT_TRUE(test::waitUntil([&] { return provider->opens(0) >= 2; })) << "looked again";
  EXPECT_EQ(log.failed, 1) << "said once, not at every look";
  EXPECT_EQ(log.frames, 0);
  EXPECT_EQ(log.lost, 0) << "never had a camera, so none was lost";
  provider->setOpenable({0});
  ASSERT_TRUE(test::waitUntil([&] { return log.frames > 0; }));
  EXPECT_EQ(devices, QList<int>{0});
  EXPECT_EQ(log.failed, 1);
  EXPECT_EQ(log.lost, 0);
  worker.stop();
}

// A folder of images as the camera: the names are listed, each picture is
// decoded when it is played, never the whole folder up front; pictures come
// in name order and files that cannot be decoded are passed over.
TEST(FolderCamera, DecodesEachPictureWhenItIsPlayed) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // Large enough that decoding the whole folder up front would stand out in the count.
  constexpr int kImages = 300;
  for (int i = 0; i < kImages; ++i) {
    // The blue value tells which file a frame came from.
    const cv::Mat picture(24, 32, CV_8UC3, cv::Scalar(i % 250, 100, 50));
    // Zero padding makes name order equal number order, so 0010 comes after 0002. PNG is lossless,
    // so the blue value survives the round trip.
    ASSERT_TRUE(cv::imwrite(QDir(dir.path()).filePath(QString("frame_%1.png").arg(i, 4, 10, QChar('0'))).toStdString(),
                            picture));
  }
  // Two files that only look like pictures, early in name order.
  for (const char* name : {"frame_0001a.jpg", "frame_0002a.png"}) {
    QFile broken(QDir(dir.path()).filePath(name));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a picture");
  }

  std::atomic<int> decoded{0};
  // The count includes files that fail to decode, so the two broken ones use up part of the
  // allowance below.
  auto provider = fileCameraProvider(dir.path(), [&](const std::string& file) {
    ++decoded;
    return cv::imread(file, cv::IMREAD_COLOR);
  });
  EXPECT_FALSE(provider->open(1)->isOpened()) << "only index 0 is the folder";
  auto camera = provider->open(0);
  ASSERT_TRUE(camera->isOpened());
  EXPECT_EQ(decoded, 1) << "opening decodes the first picture only";

  std::vector<int> blues;
  // After frame n, n + 1 pictures were played, one may be decoded ahead and two files are broken,
  // so the limit is n + 4: 4 after the first frame and 15 after the last, out of 302 files.
  for (int n = 0; n < 12; ++n) {
    cv::Mat frame;
    ASSERT_TRUE(camera->read(frame));
    ASSERT_EQ(frame.size(), cv::Size(32, 24));
    blues.push_back(frame.at<cv::Vec3b>(0, 0)[0]);
    // What was played, the two broken files and one picture ahead: never more.
    EXPECT_LE(decoded, n + 2 + 2) << "after frame " << n;
  }
  // Unbroken values show that a broken file gives neither a frame nor a gap.
  EXPECT_EQ(blues, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  camera->release();
  EXPECT_FALSE(camera->isOpened());
}

// Two ways to have no picture: files with image names that don't decode, and a folder with no
// files. Both must give a closed source, not an exception.
TEST(FolderCamera, FolderWithoutAPictureDoesNotOpen) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  for (const char* name : {"a.jpg", "b.png"}) {
    QFile broken(QDir(dir.path()).filePath(name));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a picture");
  }
  EXPECT_FALSE(fileCameraProvider(dir.path())->open(0)->isOpened());
  QTemporaryDir empty;
  EXPECT_FALSE(fileCameraProvider(empty.path())->open(0)->isOpened());
}

}  // namespace
}  // namespace brisquel
