// The idle station's economies: the pace of the face review, OpenCV's loops
// kept on the calling thread, the live picture scaled once to the size
// shown, and the batch's share of the cores.
#include "pages/desktop_capture/camera_worker.h"
#include "pages/desktop_capture/review_pace.h"
#include "photo/photo_batch.h"
#include "platform/image_threads.h"
#include "platform/processor_cores.h"
#include "services/onnx_runtime.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

using namespace brisquel;

namespace {

cv::Mat room() {
  cv::Mat frame(360, 640, CV_8UC3, cv::Scalar(170, 165, 160));
  cv::rectangle(frame, {450, 60, 100, 300}, cv::Scalar(120, 110, 100), -1);
  return frame;
}

cv::Mat withSomeoneIn(const cv::Mat& scene) {
  cv::Mat frame = scene.clone();
  cv::ellipse(frame, {320, 150}, {60, 80}, 0, 0, 360, cv::Scalar(140, 170, 215), -1);
  cv::ellipse(frame, {320, 360}, {170, 110}, 0, 180, 360, cv::Scalar(90, 60, 50), -1);
  return frame;
}

}  // namespace

TEST(ReviewPace, GlanceTellsSomeoneWalkingInFromNoise) {
  const cv::Mat empty = room();
  cv::Mat noisy = empty.clone(), noise(empty.size(), CV_8UC3);
  cv::randu(noise, 0, 6);
  noisy += noise;
  cv::Mat darker;
  empty.convertTo(darker, -1, 1.0, -10);
  struct Case {
    const char* what;
    cv::Mat now;
    bool changed;
  } cases[] = {
      {"the same picture", empty, false},
      {"a camera's noise", noisy, false},
      {"a little less light", darker, false},
      {"somebody sits down", withSomeoneIn(empty), true},
      {"another camera's size", cv::Mat(480, 640, CV_8UC3, cv::Scalar(170, 165, 160)), true},
  };
  const cv::Mat before = glanceOf(empty);
  EXPECT_EQ(before.size(), cv::Size(32, 18));
  for (const Case& c : cases) EXPECT_EQ(glanceChanged(before, glanceOf(c.now)), c.changed) << c.what;
  EXPECT_TRUE(glanceChanged(cv::Mat(), before)) << "nothing to compare with";
}

TEST(ReviewPace, EmptyChairIsLookedAtLessOftenAndAFaceBringsThePaceBack) {
  const cv::Mat still = glanceOf(room());
  const cv::Mat someone = glanceOf(withSomeoneIn(room()));
  ReviewPace pace(0);
  // At start the usual pace: every 200 ms.
  EXPECT_TRUE(pace.due(0, still));
  pace.started(0, still);
  pace.judged(30, false);
  EXPECT_FALSE(pace.due(199, still));
  EXPECT_TRUE(pace.due(200, still));
  pace.started(200, still);
  pace.judged(230, false);
  // Nobody seen for 2 s: quiet. Reviews every 2 s on a still picture...
  int64_t t = 200;
  while (!pace.quiet(t + 200)) {
    t += 200;
    ASSERT_TRUE(pace.due(t, still));
    pace.started(t, still);
    pace.judged(t + 30, false);
  }
  EXPECT_FALSE(pace.due(t + 200, still));
  EXPECT_FALSE(pace.due(t + ReviewPace::kQuietSpacingMs - 1, still));
  EXPECT_TRUE(pace.due(t + ReviewPace::kQuietSpacingMs, still));
  // ...but at once (200 ms after the last) when somebody walks in.
  EXPECT_FALSE(pace.due(t + 150, someone)) << "never two within 200 ms";
  EXPECT_TRUE(pace.due(t + 200, someone));
  pace.started(t + 200, someone);
  pace.judged(t + 230, true);
  // A face: the usual pace again, three reviews in 0.6 s.
  EXPECT_FALSE(pace.quiet(t + 400));
  for (int64_t at = t + 400; at <= t + 800; at += 200) {
    EXPECT_TRUE(pace.due(at, someone)) << at;
    pace.started(at, someone);
    pace.judged(at + 30, true);
  }
  // A new pupil or camera asks for the usual pace too.
  ReviewPace woken(0);
  EXPECT_TRUE(woken.quiet(5000));
  woken.wake(5000);
  EXPECT_FALSE(woken.quiet(5000));
}

TEST(ImageThreads, OneThreadKeepsOpenCvLoopsOnTheCallingThread) {
  ASSERT_TRUE(imageThreadsInstalled()) << "OpenCV's loops are not scheduled per thread on this build";
  const auto threadsOfALoop = [] {
    std::mutex m;
    std::set<std::thread::id> ids;
    cv::parallel_for_(cv::Range(0, 64), [&](const cv::Range&) {
      std::lock_guard lock(m);
      ids.insert(std::this_thread::get_id());
    }, 64);
    return ids;
  };
  {
    const ImageThreadsOnThisThread alone(1);
    EXPECT_EQ(imageThreadsOnThisThread(), 1);
    EXPECT_EQ(cv::getNumThreads(), 1);
    const auto ids = threadsOfALoop();
    EXPECT_EQ(ids, std::set<std::thread::id>{std::this_thread::get_id()});
    {
      const ImageThreadsOnThisThread two(2);
      EXPECT_EQ(cv::getNumThreads(), 2);
      EXPECT_LE(threadsOfALoop().size(), 2u);
    }
    EXPECT_EQ(imageThreadsOnThisThread(), 1) << "the outer scope holds again";
    // Real work gives the same result either way.
    cv::Mat big(720, 1280, CV_8UC3, cv::Scalar(10, 200, 30)), small, expected;
    cv::resize(big, small, {640, 360}, 0, 0, cv::INTER_AREA);
    expected = cv::Mat(360, 640, CV_8UC3, cv::Scalar(10, 200, 30));
    EXPECT_EQ(cv::norm(small, expected, cv::NORM_INF), 0);
  }
  EXPECT_EQ(imageThreadsOnThisThread(), 0);
  EXPECT_EQ(cv::getNumThreads(), availableCores());
}

// Batch workers run OpenCV's loops at the same time: each spreads its own
// over its threads, a loop inside a loop stays on its thread, and a failure
// in a stripe reaches the loop's caller.
TEST(ImageThreads, LoopsOfSeveralThreadsAreEachSpread) {
  ASSERT_TRUE(imageThreadsInstalled());
  std::atomic<int> loopsStarted{0};
  const auto loopOfTwoThreads = [&loopsStarted](std::set<std::thread::id>& ids, int& nestedThreads) {
    const ImageThreadsOnThisThread two(2);
    std::mutex m;
    std::atomic<bool> counted{false};
    cv::parallel_for_(cv::Range(0, 64), [&](const cv::Range&) {
      if (!counted.exchange(true)) ++loopsStarted;
      // Both loops under way at once before any stripe ends.
      for (int i = 0; i < 2000 && loopsStarted < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::set<std::thread::id> inner;
      cv::parallel_for_(cv::Range(0, 8), [&](const cv::Range&) {
        std::lock_guard lock(m);
        inner.insert(std::this_thread::get_id());
      }, 8);
      std::lock_guard lock(m);
      ids.insert(std::this_thread::get_id());
      nestedThreads = std::max(nestedThreads, int(inner.size()));
    }, 64);
  };
  std::set<std::thread::id> first, second;
  int nestedFirst = 0, nestedSecond = 0;
  std::thread a([&] { loopOfTwoThreads(first, nestedFirst); });
  std::thread b([&] { loopOfTwoThreads(second, nestedSecond); });
  a.join();
  b.join();
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(second.size(), 2u) << "the second thread's loop ran unsplit while the first one's ran";
  EXPECT_EQ(nestedFirst, 1);
  EXPECT_EQ(nestedSecond, 1);

  const ImageThreadsOnThisThread two(2);
  EXPECT_THROW(cv::parallel_for_(cv::Range(0, 64), [](const cv::Range& r) {
    if (r.end == 64) throw std::runtime_error("stripe failed");
  }, 64), std::runtime_error);
  // The loops' results do not depend on who ran them.
  cv::Mat picture(720, 1280, CV_8UC3), spread, alone;
  cv::RNG(5).fill(picture, cv::RNG::UNIFORM, 0, 256);
  cv::resize(picture, spread, {517, 291}, 0, 0, cv::INTER_AREA);
  {
    const ImageThreadsOnThisThread one(1);
    cv::resize(picture, alone, {517, 291}, 0, 0, cv::INTER_AREA);
  }
  EXPECT_EQ(cv::norm(spread, alone, cv::NORM_INF), 0);
}

TEST(LivePicture, ScaledOnceToTheSizeTheAreaShows) {
  struct Case {
    QSize picture, area, cover;
  } cases[] = {
      {{640, 360}, {1280, 720}, {1280, 720}},   // same shape: exactly the area
      {{640, 360}, {1000, 800}, {1422, 800}},   // taller area: the sides are cut
      {{640, 360}, {1600, 600}, {1600, 900}},   // wider area: top and bottom are cut
      {{640, 480}, {640, 480}, {640, 480}},     // no scaling at all
      {{640, 360}, {320, 180}, {320, 180}},     // a small window: shrunk
      {{640, 360}, {0, 0}, {}},                 // not laid out yet
  };
  for (const Case& c : cases) EXPECT_EQ(coverSize(c.picture, c.area), c.cover) << c.area.width() << "x" << c.area.height();

  QImage picture(640, 360, QImage::Format_RGB32);
  picture.fill(QColor(30, 120, 210));
  for (const QSize size : {QSize(1422, 800), QSize(320, 180)}) {
    QImage target(size, QImage::Format_RGB32);
    scaleInto(picture, target);
    EXPECT_EQ(target.pixelColor(size.width() / 2, size.height() / 2), QColor(30, 120, 210));
    EXPECT_EQ(target.pixelColor(0, 0), QColor(30, 120, 210));
  }
}

TEST(BatchShare, WorkersTimesThreadsStayWithinTheCores) {
  struct Case {
    int workers, cores, threads;
  } cases[] = {{1, 8, 2}, {4, 8, 2}, {8, 8, 1}, {16, 8, 1}, {1, 1, 1}, {2, 2, 1}, {1, 2, 2}, {3, 8, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(threadsPerWorker(c.workers, c.cores), c.threads) << c.workers << " on " << c.cores;
    EXPECT_TRUE(c.workers * c.threads <= std::max(c.cores, c.workers)) << c.workers << " on " << c.cores;
  }
}

#ifdef __linux__
TEST(BatchShare, DefaultWorkersFollowTheCoresTheProcessMayUse) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  struct Restore {
    cpu_set_t set;
    ~Restore() { sched_setaffinity(0, sizeof set, &set); }
  } restore{all};
  // Two cores allowed (as under taskset -c 0,1), or one where there is one.
  cpu_set_t few;
  CPU_ZERO(&few);
  int allowed = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && allowed < 2; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &few);
      ++allowed;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof few, &few), 0);
  EXPECT_EQ(availableCores(), allowed);
  EXPECT_EQ(defaultBatchWorkers(), allowed);
  EXPECT_EQ(threadsPerWorker(defaultBatchWorkers(), availableCores()), 1);
}
#endif
