// Imaging benchmark: face detection on a 640 x 360 preview frame against the
// bare model run it is built on, and photo preparation + rendering of a
// 1280 x 720 portrait frame, with the process's peak memory.
#include "photo/photo_processor.h"
#include "photo/photo_road.h"
#include "services/onnx_runtime.h"
#include "services/scrfd_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace brisquel;

namespace {

// Wall-clock milliseconds of f over the given runs. runs must be at least 1, as the middle element
// is read unconditionally; an even count yields the upper of the two middle values, and runs = 1
// simply times a single call.
template <typename F>
double medianMs(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    QElapsedTimer t;
    t.start();
    f();
    times.push_back(t.nsecsElapsed() / 1e6);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The 560-pixel square at (360, 160) ends at x = 920 and y = 720, flush with the bottom edge. If
// the picture can't be read, the plain frame comes back and the benchmark still runs, but on an
// image without a face.
cv::Mat portrait1280() {
  cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(180, 175, 170));
  cv::Mat photo = cv::imread(BRISQUEL_BUILD_DIR "/third_party/testdata/astronaut.png");
  if (photo.empty()) return frame;
  cv::resize(photo, photo, cv::Size(560, 560), 0, 0, cv::INTER_AREA);
  // The Rect view shares the frame's pixels, so this writes into the frame itself. That holds only
  // while size and type match the view; otherwise copyTo would allocate a new buffer for the
  // temporary.
  photo.copyTo(frame(cv::Rect(360, 160, 560, 560)));
  return frame;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const cv::Mat frame = portrait1280();
  cv::Mat preview;
  cv::resize(frame, preview, cv::Size(640, 360), 0, 0, cv::INTER_AREA);

  // The floor: the detector model's own Run on a ready 640 x 640 tensor.
  auto session = createSession(loadAsset(ScrfdService::kModelAsset));
  std::vector<float> input(3 * 640 * 640, 0.1f);
  const int64_t shape[] = {1, 3, 640, 640};
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The tensor wraps the vector's memory without copying it, so input must stay alive and
  // unresized for as long as bareRun is used.
  Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape, 4);
  Ort::AllocatorWithDefaultOptions allocator;
  const auto inputName = session->GetInputNameAllocated(0, allocator);
  // Owns the name strings that outputs points into. Growing this vector moves the owning pointers,
  // not the characters, so the raw pointers stay valid.
  std::vector<Ort::AllocatedStringPtr> outputNames;
  std::vector<const char*> outputs;
  for (size_t i = 0; i < session->GetOutputCount(); ++i) {
    outputNames.push_back(session->GetOutputNameAllocated(i, allocator));
    outputs.push_back(outputNames.back().get());
  }
  const char* inputs[] = {inputName.get()};
  auto bareRun = [&] {
    session->Run(Ort::RunOptions{}, inputs, &tensor, 1, outputs.data(), outputs.size());
  };
  auto& detector = ScrfdService::instance();
  // Warm both up; then alternate so both see the same machine load.
  for (int i = 0; i < 5; ++i) {
    bareRun();
    detector.detect(preview);
  }
  std::vector<double> bare, detect;
  for (int i = 0; i < 50; ++i) {
    bare.push_back(medianMs(1, bareRun));
    detect.push_back(medianMs(1, [&] { detector.detect(preview); }));
  }
  std::sort(bare.begin(), bare.end());
  std::sort(detect.begin(), detect.end());
  // Index 25 of 50 sorted samples is the upper middle one, as in medianMs.
  const double bareMs = bare[25], detectMs = detect[25];
  const ModelThreads threads = modelThreads();
  std::printf("bare model run (640x640, %d threads, spinning %s): median %.1f ms\n", threads.intraOp,
              threads.spinning ? "on" : "off", bareMs);
  std::printf("detect on 640x360: median %.1f ms = %.2f x the bare run (goal <= 1.2)\n", detectMs,
              detectMs / bareMs);

  // Preparation + rendering of a 1280 x 720 capture, as the capture runs it.
  std::vector<uchar> jpeg;
  // Encoded once, outside the timed calls.
  cv::imencode(".jpg", frame, jpeg, {cv::IMWRITE_JPEG_QUALITY, 95});
  const GuideCrop guide = guideCropFor(1280, 720);
  auto& processor = PhotoProcessor::instance();
  processor.render(processor.prepareStage(jpeg, guide, [](const QString&) {}));  // warm-up
  double prepareMs = 0, renderMs = 0;
  std::vector<double> prep, rend, both;
  for (int i = 0; i < 10; ++i) {
    PhotoStage stage;
    // The stage is assigned through the captured reference, so the render timed next works on this
    // round's result.
    prep.push_back(medianMs(1, [&] { stage = processor.prepareStage(jpeg, guide, [](const QString&) {}); }));
    rend.push_back(medianMs(1, [&] { processor.render(stage); }));
    // Summed per round, so the median of the sums may differ from the two printed medians added
    // up.
    both.push_back(prep.back() + rend.back());
  }
  std::sort(prep.begin(), prep.end());
  std::sort(rend.begin(), rend.end());
  std::sort(both.begin(), both.end());
  prepareMs = prep[5];
  renderMs = rend[5];
  std::printf("prepareStage 1280x720: median %.1f ms; render: median %.1f ms; together %.1f ms (goal <= 500)\n",
              prepareMs, renderMs, both[5]);

  // The peak covers the whole process, including the detector runs above. Linux reports ru_maxrss
  // in kilobytes, hence the division by 1024.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS: %.0f MB (goal <= 500)\n", usage.ru_maxrss / 1024.0);
  return 0;
}
