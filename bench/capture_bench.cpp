// Capture benchmark: a pupil sits down in front of a 30 fps 1280 x 720
// camera, the station shoots by itself; the pupil leaves, the next sits
// down — ten times, with the real models. Reports the time from the third
// passing review to the saved file (median) beside the model runs made in
// that time and the wait for the camera's next frame, the first capture
// against the median (wall time, and the processor time of the whole
// process while it ran), the longest UI-thread stall while captures run,
// and the review duration the screen shows. The station readies the
// capture's models and buffers after its first picture, as it does at
// start-up (--cold: it does not). Also what the review's look at the crown
// costs: the matting of the guide's part of the preview that a pose the face
// passes gets before the shot, timed alone against the detection, and how
// many such looks each shot took.
#include "bench_support.h"
#include "pages/desktop_capture/desktop_capture_page.h"
#include "pages/desktop_capture/desktop_capture_page_state.h"
#include "photo/face_review.h"
#include "photo/id_framing.h"
#include "photo/photo_processor.h"
#include "photo/photo_road.h"
#include "services/matting_service.h"
#include "services/onnx_runtime.h"
#include "services/roster_service.h"
#include "services/scrfd_service.h"
#include "services/storage_service.h"
#include "services/tts_service.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace brisquel;

namespace {

using Silent = bench::SilentSpeech;

// The pupil's frame, set once the screen is laid out (the pose depends on
// the live area's size); the chair stays empty until then.
using PupilFrame = std::shared_ptr<cv::Mat>;

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

qint64 nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// When the capture under way started, and when the camera delivered its
// first frame after that (the one the capture takes); -1 when none.
std::atomic<qint64> captureStartNs{-1};
std::atomic<qint64> grabbedNs{-1};

class Chair : public VideoSource {
 public:
  Chair(std::shared_ptr<std::atomic<bool>> seated, PupilFrame pupil)
      : seated_(std::move(seated)), pupil_(std::move(pupil)), empty_(720, 1280, CV_8UC3, cv::Scalar(170, 165, 160)) {}
  bool isOpened() const override { return true; }
  bool read(cv::Mat& frame) override {
    next_ += std::chrono::microseconds(33333);
    std::this_thread::sleep_until(next_);
    frame = (*seated_ ? *pupil_ : empty_).clone();
    qint64 none = -1;
    if (captureStartNs >= 0) grabbedNs.compare_exchange_strong(none, nowNs());
    return true;
  }
  bool set(int, double) override { return true; }
  void release() override {}

 private:
  std::shared_ptr<std::atomic<bool>> seated_;
  PupilFrame pupil_;
  cv::Mat empty_;
  std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now();
};

class OneCamera : public CameraProvider {
 public:
  OneCamera(std::shared_ptr<std::atomic<bool>> seated, PupilFrame pupil) : seated_(seated), pupil_(pupil) {}
  std::unique_ptr<VideoSource> open(int index) override {
    struct Closed : VideoSource {
      bool isOpened() const override { return false; }
      bool read(cv::Mat&) override { return false; }
      bool set(int, double) override { return false; }
      void release() override {}
    };
    if (index != 0) return std::make_unique<Closed>();
    return std::make_unique<Chair>(seated_, pupil_);
  }

 private:
  std::shared_ptr<std::atomic<bool>> seated_;
  PupilFrame pupil_;
};

// The astronaut in a 1280 x 720 frame, her head where the guide of a live
// area of `view` invites it (the photo reaches below the frame, as a body
// would).
cv::Mat seatedAstronaut(const cv::Mat& photo, double viewWidth, double viewHeight) {
  const std::vector<DetectedFace> faces = ScrfdService::instance().detectUndistorted(photo);
  if (faces.empty()) return {};
  const HeadSpan hers = headOf(faces.front());
  const CaptureGeometry g =
      CaptureGeometry::of(cv::Size2d(640, 360), guideCropFor(viewWidth, viewHeight), 1280);
  const HeadSpan invited = headFramedBy(targetCrop(g));
  const double k = 2 * invited.height() / hers.height();
  cv::Mat scaled;
  cv::resize(photo, scaled, cv::Size(), k, k, cv::INTER_CUBIC);
  cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(170, 165, 160));
  const cv::Point at(int(std::lround(2 * invited.centreX - hers.centreX * k)),
                     int(std::lround(2 * invited.crown - hers.crown * k)));
  const cv::Rect inFrame = cv::Rect(at, scaled.size()) & cv::Rect(0, 0, 1280, 720);
  scaled(inFrame - at).copyTo(frame(inFrame));
  return frame;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication toolkit(argc, argv);
  QTemporaryDir home;
  qputenv("USERPROFILE", home.path().toUtf8());

  cv::Mat photo = cv::imread(BRISQUEL_BUILD_DIR "/third_party/testdata/astronaut.png");
  if (photo.empty()) {
    std::fprintf(stderr, "test photos missing: run scripts/setup\n");
    return 1;
  }
  auto pupil = std::make_shared<cv::Mat>(720, 1280, CV_8UC3, cv::Scalar(170, 165, 160));
  auto seated = std::make_shared<std::atomic<bool>>(false);

  RosterService roster([&] { return home.path() + "/appdata"; });
  TtsService tts(std::make_unique<Silent>());
  // Only the services the benchmark does not replace are the real ones:
  // CaptureServices::defaults() would also start the real speech service,
  // whose start-up competes with the first captures for the CPU.
  CaptureServices services;
  services.detect = [](const cv::Mat& frame) {
    return ScrfdService::instance().detectUndistorted(frame);
  };
  // The real matting, counted: the review's looks matte the guide's part of
  // the preview, the captures that of the camera's frame.
  std::atomic<int> reviewGuideWidth{0}, looks{0}, captureMattes{0};
  const PhotoProcessor counting([&](const cv::Mat& bgr, MattePass* used) {
    ++(bgr.cols <= reviewGuideWidth + 2 ? looks : captureMattes);
    return MattingService::instance().inferAlpha(bgr, used);
  });
  services.processor = &counting;
  services.storage = &StorageService::instance();
  services.roster = &roster;
  services.tts = &tts;
  services.warmUpCapture = !toolkit.arguments().contains(QStringLiteral("--cold"));
  DesktopCapturePage page(std::make_shared<OneCamera>(seated, pupil), nullptr, services);
  page.resize(1366, 768);
  page.show();
  DesktopCapturePageState* state = page.state();
  QCoreApplication::processEvents();
  *pupil = seatedAstronaut(photo, state->viewWidth(), state->viewHeight());
  if (pupil->empty()) {
    std::fprintf(stderr, "no face found in the test photo\n");
    return 1;
  }
  const CaptureGeometry geometry = state->captureGeometry(cv::Size(640, 360));
  reviewGuideWidth = int(std::ceil(geometry.guide.width));

  // The look alone, on the seated pupil's preview, beside the detection.
  {
    const cv::Mat preview = previewFrameOf(*pupil);
    const GuideCrop guide = guideCropFor(state->viewWidth(), state->viewHeight());
    const std::vector<DetectedFace> faces = ScrfdService::instance().detectUndistorted(preview);
    if (faces.empty()) {
      std::fprintf(stderr, "no face in the seated preview\n");
      return 1;
    }
    std::vector<double> detect, look;
    QStringList said;
    for (int i = 0; i < 21; ++i) {
      QElapsedTimer t;
      t.start();
      ScrfdService::instance().detectUndistorted(preview);
      detect.push_back(t.nsecsElapsed() / 1e6);
      t.restart();
      said = crownReasons(preview, faces.front(), guide, geometry, PhotoProcessor::instance());
      look.push_back(t.nsecsElapsed() / 1e6);
    }
    std::sort(detect.begin(), detect.end());
    std::sort(look.begin(), look.end());
    const cv::Rect box = PhotoProcessor::guideRect(preview.size(), guide);
    std::printf("crown look (matting %d x %d of the preview's guide, readCrown): median %.1f ms, "
                "detection of the preview: median %.1f ms; the look says: %s\n",
                box.width, box.height, look[look.size() / 2], detect[detect.size() / 2],
                said.isEmpty() ? "passes" : qPrintable(said.join(QStringLiteral("，"))));
  }
  // --sit-after MS: the first pupil sits down this long after start-up.
  const qsizetype sitAfter = toolkit.arguments().indexOf(QStringLiteral("--sit-after"));
  if (sitAfter > 0 && sitAfter + 1 < toolkit.arguments().size())
    QTimer::singleShot(toolkit.arguments()[sitAfter + 1].toInt(), [seated] { *seated = true; });
  else
    *seated = true;

  const int captures = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
  const bool showTimes = toolkit.arguments().contains(QStringLiteral("--times"));
  std::vector<double> cpu;
  double cpuAtStart = 0;
  QElapsedTimer clock;
  clock.start();
  std::vector<double> toSaved, frameWait, afterFrame, modelRuns;
  qint64 captureStart = -1, last = 0, worstStall = 0, modelsAtStart = 0;
  QObject::connect(state, &DesktopCapturePageState::uiChanged, [&] {
    const UiState& ui = state->ui();
    if (ui.processing && captureStart < 0) {
      captureStart = clock.nsecsElapsed();
      modelsAtStart = modelRunNanoseconds();
      grabbedNs = -1;
      captureStartNs = nowNs();
      cpuAtStart = cpuSeconds();
    }
    if (ui.waitLeave && captureStart >= 0) {
      const qint64 end = nowNs();
      // --times: each capture's span on the monotonic clock (for a profile
      // recorded alongside, perf record -k CLOCK_MONOTONIC).
      if (showTimes) std::fprintf(stderr, "capture %zu: %.6f %.6f\n", toSaved.size() + 1, captureStartNs / 1e9, end / 1e9);
      toSaved.push_back((clock.nsecsElapsed() - captureStart) / 1e6);
      const qint64 grabbed = grabbedNs >= 0 ? grabbedNs.load() : captureStartNs.load();
      frameWait.push_back((grabbed - captureStartNs) / 1e6);
      afterFrame.push_back((end - grabbed) / 1e6);
      modelRuns.push_back((modelRunNanoseconds() - modelsAtStart) / 1e6);
      cpu.push_back(1000 * (cpuSeconds() - cpuAtStart));
      captureStart = -1;
      captureStartNs = -1;
      *seated = false;  // the pupil stands up
    }
    if (!ui.waitLeave && !*seated && !ui.processing) *seated = true;  // the next sits down
    if (int(toSaved.size()) >= captures) toolkit.quit();
  });
  QTimer probe;
  probe.setTimerType(Qt::PreciseTimer);
  probe.setInterval(2);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    if (captureStart >= 0 && last) worstStall = std::max(worstStall, now - last);
    last = now;
  });
  probe.start();
  QTimer::singleShot(120000, &toolkit, &QApplication::quit);
  toolkit.exec();

  if (toSaved.empty()) {
    std::printf("no capture happened: %s\n", qPrintable(state->ui().status));
    return 1;
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> ratio, ratioAfterFrame;
  for (size_t i = 0; i < toSaved.size(); ++i) {
    ratio.push_back(modelRuns[i] > 0 ? toSaved[i] / modelRuns[i] : 0);
    ratioAfterFrame.push_back(modelRuns[i] > 0 ? afterFrame[i] / modelRuns[i] : 0);
  }
  std::printf("captures: %zu\n", toSaved.size());
  std::printf("third passing review to saved file: median %.1f ms (goal <= 1000), first %.0f ms\n",
              median(toSaved), toSaved.front());
  std::printf("first capture / median: %.2f x wall (goal <= 1.5), %.2f x processor time (first %.0f ms, median %.0f ms)\n",
              toSaved.front() / median(toSaved), cpu.front() / median(cpu), cpu.front(), median(cpu));
  std::printf("  each capture (ms, wall / processor):");
  for (size_t i = 0; i < toSaved.size(); ++i) std::printf(" %.0f/%.0f", toSaved[i], cpu[i]);
  std::printf("\n");
  std::printf("  waiting for the camera's next frame: median %.1f ms; from that frame to saved: median %.1f ms\n",
              median(frameWait), median(afterFrame));
  std::printf("  model runs of the capture: median %.1f ms; third pass -> saved = %.2f x the model runs "
              "(goal <= 2), from the frame: %.2f x\n",
              median(modelRuns), median(ratio), median(ratioAfterFrame));
  std::printf("longest UI-thread stall during captures: %.1f ms (goal <= 30)\n", worstStall / 1e6);
  std::printf("review duration shown (审查耗时): %.0f ms (goal <= 30)\n", state->stats().reviewMs);
  std::printf("camera frame rate shown: %.0f FPS\n", state->stats().fps);
  std::printf("crown looks: %d for %zu captures (%.1f per shot; a still pupil is matted once), %d capture mattes\n",
              looks.load(), toSaved.size(), double(looks) / toSaved.size(), captureMattes.load());
  return 0;
}
