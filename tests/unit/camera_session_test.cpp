#include "pages/desktop_capture/camera_session.h"
#include "pages/desktop_capture/camera_worker.h"
#include "scripted_camera.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include <QThread>

#include <algorithm>

namespace brisquel {
namespace {

using test::ScriptedProvider;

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
  session.openDevice(4);  // not among the known devices
  EXPECT_TRUE(session.switchDevice());
  EXPECT_EQ(session.deviceIndex(), 0);
}

TEST(CameraSession, ProbeStopsWhenAsked) {
  auto provider = std::make_shared<ScriptedProvider>(std::set<int>{0, 1, 2, 3, 4});
  CameraSession session(provider);
  session.start();
  int asked = 0;
  const auto found = session.probeExtraDevices({0}, [&] { return ++asked >= 2; });
  EXPECT_EQ(found, (std::vector<int>{1, 2}));
}

TEST(PreviewFrame, WideFramesShrinkToSixHundredForty) {
  struct Case {
    int w, h, pw, ph;
    bool same;
  };
  for (const Case c : {Case{1920, 1080, 640, 360, false}, Case{1280, 720, 640, 360, false},
                       Case{640, 480, 640, 480, true}, Case{1001, 667, 640, 426, false}}) {
    cv::Mat frame(c.h, c.w, CV_8UC3, cv::Scalar(10, 20, 30));
    cv::Mat preview = previewFrameOf(frame);
    EXPECT_EQ(preview.cols, c.pw) << c.w;
    EXPECT_EQ(preview.rows, c.ph) << c.w;
    EXPECT_EQ(preview.data == frame.data, c.same) << c.w;
  }
}

// The camera thread delivers previews and serves a full-resolution grab from
// the same device without a second reader.
TEST(CameraWorker, DeliversPreviewsAndFullFrames) {
  auto provider = std::make_shared<ScriptedProvider>(std::set<int>{0});
  std::atomic<int> reads{0};
  provider->reader = [&](cv::Mat& frame) {
    ++reads;
    frame = cv::Mat(720, 1280, CV_8UC3, cv::Scalar(0, 0, 200));
    QThread::msleep(5);
    return true;
  };
  CameraWorker worker(provider);
  int ready = 0;
  QObject context;
  QObject::connect(&worker, &CameraWorker::frameReady, &context, [&] { ++ready; });
  worker.start();
  ASSERT_TRUE(test::waitUntil([&] { return ready > 0; }));
  auto packet = worker.takeLatest();
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(packet->captureWidth, 1280);
  EXPECT_EQ(packet->previewFrame.cols, 640);
  EXPECT_EQ(packet->preview.width(), 640);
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
  provider->reader = [&](cv::Mat& frame) {
    QThread::msleep(2);
    if (failing) return false;
    frame = cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(90));
    return true;
  };
  CameraWorker worker(provider);
  worker.start();
  failing = true;
  auto grab = worker.grabFullFrame(3);
  ASSERT_TRUE(test::waitUntil([&] { return grab.isFinished(); }));
  EXPECT_TRUE(grab.result().empty());
}

}  // namespace
}  // namespace brisquel
