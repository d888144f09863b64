// Frame-loop benchmark, three runs of the capture screen on a 1280 x 720
// camera at 30 fps (offscreen, 1600 x 900):
//  1. the preview path with a simulated 60 ms face review off the UI thread
//     every 200 ms: previews shown per second and the longest stall of the
//     UI thread (how late a 2 ms timer fires at worst);
//  2. the station idle: an empty classroom in front, the real face review;
//  3. a pupil seated in front and reviewed (automatic capture paused, so
//     the reviews go on without shooting).
// Runs 2 and 3 report the processor time the whole process takes (getrusage:
// every thread, the synthetic camera's copies included) as a share of one
// core, and how often its threads were switched out (wake-ups).
//
//   frame_loop_bench [SECONDS] [--frames DIR]
// --frames writes the two pictures as DIR/empty/empty.png and
// DIR/seated/seated.png (for bench/station_cpu.sh) and ends.
#include "bench_support.h"
#include "pages/desktop_capture/cover_painter.h"
#include "pages/desktop_capture/desktop_capture_page.h"
#include "pages/desktop_capture/desktop_capture_page_state.h"
#include "platform/camera.h"
#include "services/scrfd_service.h"
#include "services/tts_service.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QtConcurrent>
#include <qcoro/qcorofuture.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace brisquel;

namespace {

class Closed : public VideoSource {
 public:
  bool isOpened() const override { return false; }
  bool read(cv::Mat&) override { return false; }
  bool set(int, double) override { return false; }
  void release() override {}
};

// Frames on a 30 fps clock: a moving disc, or a few given pictures in turn
// (each handed over as a copy, as a camera hands over a new frame).
class SyntheticCamera : public VideoSource {
 public:
  explicit SyntheticCamera(std::vector<cv::Mat> pictures = {}) : pictures_(std::move(pictures)) {}
  bool isOpened() const override { return true; }
  bool read(cv::Mat& frame) override {
    next_ += std::chrono::microseconds(33333);
    std::this_thread::sleep_until(next_);
    if (!pictures_.empty()) {
      frame = pictures_[n_++ % pictures_.size()].clone();
      return true;
    }
    frame.create(720, 1280, CV_8UC3);
    frame.setTo(cv::Scalar(90, 120, 150));
    cv::circle(frame, cv::Point(640 + (n_++ % 200), 360), 120, cv::Scalar(40, 180, 220), -1);
    return true;
  }
  bool set(int, double) override { return true; }
  void release() override {}

 private:
  std::vector<cv::Mat> pictures_;
  std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now();
  size_t n_ = 0;
};

class SyntheticProvider : public CameraProvider {
 public:
  explicit SyntheticProvider(std::vector<cv::Mat> pictures = {}) : pictures_(std::move(pictures)) {}
  std::unique_ptr<VideoSource> open(int index) override {
    if (index == 0) return std::make_unique<SyntheticCamera>(pictures_);
    return std::make_unique<Closed>();
  }

 private:
  std::vector<cv::Mat> pictures_;
};

// Counts what actually reaches the screen.
class CountingFilter : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

using Silent = bench::SilentSpeech;

// An empty classroom: a wall, a door, a poster.
cv::Mat emptyRoom() {
  cv::Mat room(720, 1280, CV_8UC3, cv::Scalar(170, 165, 160));
  cv::rectangle(room, {900, 120, 200, 600}, cv::Scalar(120, 110, 100), -1);
  cv::rectangle(room, {150, 150, 180, 240}, cv::Scalar(60, 140, 200), -1);
  return room;
}

// The test portrait in front of that wall, head and shoulders in the middle.
cv::Mat seatedPupil() {
  const cv::Mat photo = cv::imread(BRISQUEL_BUILD_DIR "/third_party/testdata/astronaut.png");
  if (photo.empty()) return {};
  cv::Mat frame = emptyRoom(), scaled;
  cv::resize(photo, scaled, {}, 1.3, 1.3, cv::INTER_CUBIC);
  const cv::Rect at((1280 - scaled.cols) / 2, 720 - scaled.rows + 60, scaled.cols, scaled.rows);
  const cv::Rect in = at & cv::Rect(0, 0, 1280, 720);
  scaled(in - at.tl()).copyTo(frame(in));
  return frame;
}

// A camera's noise: a few pictures of the same scene, each a little different.
std::vector<cv::Mat> withNoise(const cv::Mat& scene) {
  std::vector<cv::Mat> frames;
  cv::RNG rng(7);
  for (int i = 0; i < 6; ++i) {
    cv::Mat noise(scene.size(), CV_16SC3), noisy;
    rng.fill(noise, cv::RNG::NORMAL, 0, 2.5);
    scene.convertTo(noisy, CV_16SC3);
    noisy += noise;
    noisy.convertTo(noisy, CV_8UC3);
    frames.push_back(noisy);
  }
  return frames;
}

struct Usage {
  double cpuSeconds = 0;
  long switches = 0;
  static Usage now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return {s(u.ru_utime) + s(u.ru_stime), u.ru_nvcsw + u.ru_nivcsw};
  }
};

using bench::loadAverage;

void wait(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// The preview path with a simulated review.
void previewPath(int seconds) {
  DesktopCapturePage page(std::make_shared<SyntheticProvider>(), nullptr);
  page.resize(1600, 900);
  page.show();
  int reviews = 0;
  page.state()->setReviewer([&](cv::Mat frame) -> QCoro::Task<> {
    ++reviews;
    // Keep the future in a variable: GCC 12 mishandles temporaries inside co_await.
    auto work = QtConcurrent::run([frame] {
      // Busy work standing in for detection: 60 ms of CPU off the UI thread.
      QElapsedTimer t;
      t.start();
      cv::Mat grey;
      while (t.elapsed() < 60) cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    });
    co_await work;
  });

  CountingFilter counter;
  page.findChild<CoverPainter*>()->installEventFilter(&counter);

  // UI-thread stall probe.
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0, worst = 0;
  bool measuring = false;
  QTimer probe;
  probe.setTimerType(Qt::PreciseTimer);
  probe.setInterval(2);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    if (measuring && last) worst = std::max(worst, now - last);
    last = now;
  });
  probe.start();

  // Warm up for one second, then measure.
  wait(1000);
  measuring = true;
  const int paintsAtStart = counter.paints, reviewsAtStart = reviews;
  last = clock.nsecsElapsed();
  wait(seconds * 1000);

  const double shown = double(counter.paints - paintsAtStart) / seconds;
  const double reviewRate = double(reviews - reviewsAtStart) / seconds;
  std::printf("previews shown per second: %.1f (goal >= 28)\n", shown);
  std::printf("longest UI-thread stall: %.1f ms (goal <= 30; the probe timer's own 2 ms period included)\n",
              worst / 1e6);
  std::printf("reviews per second: %.1f (one every 200 ms at most)\n", reviewRate);
  std::printf("camera fps shown: %.1f\n", page.state()->stats().fps);
}

// The station with its real review in front of `scene`: the share of one
// core the process takes.
void station(const char* what, const cv::Mat& scene, int seconds, double goal) {
  TtsService tts(std::make_unique<Silent>());
  CaptureServices services;
  services.detect = [](const cv::Mat& frame) { return ScrfdService::instance().detectUndistorted(frame); };
  services.tts = &tts;
  DesktopCapturePage page(std::make_shared<SyntheticProvider>(withNoise(scene)), nullptr, services);
  page.resize(1600, 900);
  page.show();
  DesktopCapturePageState* state = page.state();
  state->setAutoPaused(true);  // reviewed, never shot
  int reviews = 0;
  QObject::connect(state, &DesktopCapturePageState::statsChanged, [&] { ++reviews; });
  CountingFilter counter;
  page.findChild<CoverPainter*>()->installEventFilter(&counter);

  // Settle: the detector loads, and an empty chair counts as empty after 2 s.
  wait(4000);
  const Usage before = Usage::now();
  const int paintsAtStart = counter.paints;
  const double load = loadAverage();
  QElapsedTimer clock;
  clock.start();
  int reviewsAtStart = reviews;
  wait(seconds * 1000);
  const double elapsed = clock.nsecsElapsed() / 1e9;
  const Usage after = Usage::now();
  std::printf("%s: %.1f %% of one core (goal <= %.0f), %.0f wake-ups/s, %.1f previews shown/s, "
              "%.1f stats updates/s, review %.0f ms, reasons: %s (load %.1f)\n",
              what, 100 * (after.cpuSeconds - before.cpuSeconds) / elapsed, goal,
              (after.switches - before.switches) / elapsed, (counter.paints - paintsAtStart) / elapsed,
              (reviews - reviewsAtStart) / elapsed, state->stats().reviewMs,
              qPrintable(state->ui().reasons.join(QStringLiteral("、"))), load);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication toolkit(argc, argv);
  const QStringList args = toolkit.arguments();
  const qsizetype frames = args.indexOf(QStringLiteral("--frames"));
  const cv::Mat pupil = seatedPupil();
  if (pupil.empty()) {
    std::fprintf(stderr, "test photos missing: run scripts/setup\n");
    return 1;
  }
  if (frames > 0 && frames + 1 < args.size()) {
    const QDir dir(args[frames + 1]);
    dir.mkpath(QStringLiteral("empty"));
    dir.mkpath(QStringLiteral("seated"));
    const bool ok = cv::imwrite(dir.filePath(QStringLiteral("empty/empty.png")).toStdString(), emptyRoom()) &&
                    cv::imwrite(dir.filePath(QStringLiteral("seated/seated.png")).toStdString(), pupil);
    std::printf("%s\n", ok ? "written" : "could not write the pictures");
    return ok ? 0 : 1;
  }
  const int seconds = argc > 1 ? std::max(2, atoi(argv[1])) : 6;

  previewPath(seconds);
  station("idle, nobody in front", emptyRoom(), seconds, 15);
  station("a pupil seated and reviewed", pupil, seconds, 50);
  return 0;
}
