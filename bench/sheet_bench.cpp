// Composition of a print sheet: A4 with 49 photos of 1寸 (goal: median at
// most 1 s) and 6寸 with 10 (goal: at most 0.3 s). Photos are 413 x 531
// JPEGs like the ones the capture station saves.
//   build/bin/sheet_bench --benchmark_repetitions=7 --benchmark_report_aggregates_only=true
#include "photo/sheet_layout.h"

#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <memory>

namespace {

using namespace brisquel;

// The static folder and list are filled on the first call and shared by both benchmarks. The
// folder object has to outlive the call because its destructor deletes the JPEGs the returned
// paths point to.
const QStringList& photos() {
  static std::unique_ptr<QTemporaryDir> dir;
  static QStringList paths;
  if (!dir) {
    dir = std::make_unique<QTemporaryDir>();
    // A fixed seed draws the same noise on every run, so timings and sheet sizes stay comparable
    // between runs.
    cv::RNG rng(7);
    for (int i = 0; i < 49; ++i) {
      cv::Mat image(531, 413, CV_8UC3);
      rng.fill(image, cv::RNG::UNIFORM, 180, 255);
      cv::GaussianBlur(image, image, cv::Size(0, 0), 3);
      cv::ellipse(image, cv::Point(206, 250), cv::Size(95, 125), 0, 0, 360,
                  cv::Scalar(150, 185, 225), cv::FILLED);
      // The centre lies below the last row (530), so only the top of this ellipse shows, from row
      // 410 down. Its blue value runs from 40 to 184 (40 + 48 * 3), which makes each picture
      // different.
      cv::ellipse(image, cv::Point(206, 560), cv::Size(190, 150), 0, 0, 360,
                  cv::Scalar(40 + i * 3, 60, 90), cv::FILLED);
      const QString path = dir->filePath(QString("photo_%1.jpg").arg(i, 2, 10, QChar('0')));
      cv::imwrite(path.toStdString(), image, {cv::IMWRITE_JPEG_QUALITY, 95});
      paths << path;
    }
  }
  return paths;
}

void composeSheet(benchmark::State& state, int paperIndex, int count) {
  // Fetched before the timed loop, so making the pictures is not measured.
  const QStringList paths = photos().mid(0, count);
  const Spec& spec = specCatalogue()[0];
  const Paper& paper = paperCatalogue()[paperIndex];
  qint64 bytes = 0;
  for (auto _ : state) {
    const QByteArray sheet = composePage(paths, spec, paper);
    bytes = sheet.size();
    benchmark::DoNotOptimize(sheet.constData());
  }
  state.counters["jpeg_kB"] = double(bytes) / 1024;
}

void BM_ComposeA4_49(benchmark::State& state) { composeSheet(state, 1, 49); }
void BM_ComposeSixInch_10(benchmark::State& state) { composeSheet(state, 0, 10); }

// Wall-clock time also counts work done on other threads, which the main thread's CPU time would
// miss.
BENCHMARK(BM_ComposeA4_49)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(7)
    ->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_ComposeSixInch_10)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(7)
    ->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
