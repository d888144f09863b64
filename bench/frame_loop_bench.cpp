// Frame-loop benchmark: a 1280 x 720 camera at 30 fps through the whole
// preview path (camera thread, preview downscale, hand-over, cover-fit
// painting on screen), with a simulated 60 ms face review off the UI thread
// every 200 ms. Reports previews shown per second and the longest stall of
// the UI thread (how late a 2 ms timer fires at worst).
#include "pages/desktop_capture/cover_painter.h"
#include "pages/desktop_capture/desktop_capture_page.h"
#include "pages/desktop_capture/desktop_capture_page_state.h"
#include "platform/camera.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QtConcurrent>
#include <qcoro/qcorofuture.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace brisquel;

namespace {

class SyntheticCamera : public VideoSource {
 public:
  bool isOpened() const override { return true; }
  bool read(cv::Mat& frame) override {
    next_ += std::chrono::microseconds(33333);
    std::this_thread::sleep_until(next_);
    frame.create(720, 1280, CV_8UC3);
    frame.setTo(cv::Scalar(90, 120, 150));
    cv::circle(frame, cv::Point(640 + (n_++ % 200), 360), 120, cv::Scalar(40, 180, 220), -1);
    return true;
  }
  bool set(int, double) override { return true; }
  void release() override {}

 private:
  std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now();
  int n_ = 0;
};

class SyntheticProvider : public CameraProvider {
 public:
  std::unique_ptr<VideoSource> open(int index) override {
    if (index == 0) return std::make_unique<SyntheticCamera>();
    struct Closed : VideoSource {
      bool isOpened() const override { return false; }
      bool read(cv::Mat&) override { return false; }
      bool set(int, double) override { return false; }
      void release() override {}
    };
    return std::make_unique<Closed>();
  }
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

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication toolkit(argc, argv);
  const int seconds = argc > 1 ? std::max(2, atoi(argv[1])) : 6;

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
  int paintsAtStart = 0, reviewsAtStart = 0;
  QTimer::singleShot(1000, [&] {
    measuring = true;
    paintsAtStart = counter.paints;
    reviewsAtStart = reviews;
    last = clock.nsecsElapsed();
  });
  QTimer::singleShot(1000 + seconds * 1000, [&] { toolkit.quit(); });
  toolkit.exec();

  const double shown = double(counter.paints - paintsAtStart) / seconds;
  const double reviewRate = double(reviews - reviewsAtStart) / seconds;
  std::printf("previews shown per second: %.1f (goal >= 28)\n", shown);
  std::printf("longest UI-thread stall: %.1f ms (goal <= 30; the probe timer's own 2 ms period included)\n",
              worst / 1e6);
  std::printf("reviews per second: %.1f (one every 200 ms at most)\n", reviewRate);
  std::printf("camera fps shown: %.1f\n", page.state()->stats().fps);
  return 0;
}
