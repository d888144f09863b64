// Roster recognition benchmark: `RosterOcrService::recognize` (PP-OCRv4 on
// ONNX Runtime, off the UI thread) on a 1920-pixel-wide photo of a printed
// 30-name class list, as the roster screen runs it. The first call, which
// follows the station's background warm-up (or, with --cold, loads the
// models itself), is reported apart; then the median of 5 calls, and the
// peak resident memory of the first and of the warm calls.
// Goals: median <= 2 s; first <= 1.2 x the median; peak RSS <= 400 MB.
// --school: a 2400-pixel photo of a class list as schools print it from
// their spreadsheets (52 pupils in small type, 序号 | 学号 | 姓名 | 性别 | 备注,
// a shadow across it); goal: first call <= 3 s.
// --small-type (with --school): the same list photographed from further
// away at 3600 x 4800 pixels, its type about 19 pixels high, as a phone
// hands it on: the detector has to look again at a larger size.
//
//   ocr_bench [--cold] [--school [--small-type]] [IMAGE]   (without IMAGE the photo is generated)
#include "services/ppocr_recognizer.h"
#include "services/roster_ocr_service.h"

#include "../tests/support/class_list_image.h"
#include "bench_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace brisquel;

namespace {

// One recognition through the asynchronous entry point; milliseconds.
double timeOne(const QString& path, OcrRosterResult& result) {
  QElapsedTimer timer;
  timer.start();
  result = QCoro::waitFor(RosterOcrService::instance().recognize(path));
  return timer.nsecsElapsed() / 1e6;
}

// A memory figure of /proc/self/status in MB ("VmRSS:" now, "VmHWM:" the
// peak since start or the last resetPeak()); -1 where there is none.
double statusMb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
  return -1;
}

double rssMb() { return statusMb("VmRSS:"); }
double peakRssMb() { return statusMb("VmHWM:"); }

// Where the engine's time went in its last page.
void printStages(const char* what) {
  const PpOcrTimings t = PpOcrEngine::instance().lastTimings();
  std::map<int, std::pair<int, int>> byWidth;  // width -> runs, crops
  for (const auto& [crops, width] : t.batches) {
    ++byWidth[width].first;
    byWidth[width].second += crops;
  }
  std::printf("  %s: engine %.0f ms = detector %.0f ms (%d run(s) at %dx%d) + direction %.0f ms"
              " + lines %.0f ms (%zu recognizer runs, %d lines read; cutting %.0f ms over all threads)"
              " + rest %.0f ms\n",
              what, t.totalMs, t.detectMs, t.detectorRuns, t.detectorInput.width,
              t.detectorInput.height, t.directionMs, t.recognizeMs, t.batches.size(), t.lines, t.cropMs,
              t.totalMs - t.detectMs - t.directionMs - t.recognizeMs);
  std::printf("    recognizer batches (width: runs/crops):");
  for (const auto& [width, rc] : byWidth) std::printf(" %d:%d/%d", width, rc.first, rc.second);
  std::printf("\n");
}

// Starts a new peak at the present resident size (Linux: clear_refs 5).
void resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);

  QTemporaryDir dir;
  QStringList args = app.arguments();
  args.removeAll(QStringLiteral("--cold"));
  const bool school = args.removeAll(QStringLiteral("--school")) > 0;
  const bool smallType = args.removeAll(QStringLiteral("--small-type")) > 0;
  QString path = args.value(1);
  QStringList truth;
  if (path.isEmpty()) {
    test::ClassListOptions list;
    list.layout = test::ClassListLayout::Table;
    list.names = test::makeChineseNames(30, 2024);
    list.heading = QStringLiteral("七年级（3）班 学生名单");
    list.columns = 1;
    list.width = 1920;
    list.rotationDegrees = 2.5;
    list.perspective = 0.04;
    list.blurSigma = 1.0;
    list.noiseSigma = 6;
    list.lightFalloff = 0.35;
    list.jpegQuality = 80;
    if (school) {
      list.names = test::makeChineseNames(52, 2025);
      list.heading = QStringLiteral("2025级初一(12)班 学生信息表");
      list.width = smallType ? 3600 : 2400;
      if (smallType) list.pageFill = 0.56;
      list.shadow = true;
      list.tableColumns = {QStringLiteral("序号"), QStringLiteral("学号"), QStringLiteral("姓名"),
                           QStringLiteral("性别"), QStringLiteral("备注")};
      list.columnShares = {0.12, 0.28, 0.25, 0.13, 0.22};
      for (int i = 0; i < list.names.size(); ++i) {
        list.studentNumbers.append(QStringLiteral("2025071%1").arg(i + 1, 3, 10, QLatin1Char('0')));
        list.remarks.append(i % 4 == 1 ? QStringLiteral("走读") : i % 7 == 3 ? QStringLiteral("住校") : QString());
      }
    }
    path = dir.filePath(school ? (smallType ? QStringLiteral("class_list_school_small_type_3600.jpg")
                                            : QStringLiteral("class_list_school_2400.jpg"))
                               : QStringLiteral("class_list_1920.jpg"));
    if (!test::writeClassListPhoto(list, path)) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
      return 1;
    }
    truth = list.names;
  }

  // The station readies the recognizer in the background once it is idle
  // after start-up; the first page is read after that (--cold: without).
  const bool warmUp = !app.arguments().contains(QStringLiteral("--cold"));
  double warmUpMs = 0, warmUpPeak = 0;
  if (warmUp) {
    resetPeak();
    QElapsedTimer timer;
    timer.start();
    RosterOcrService::instance().warmUp().waitForFinished();
    warmUpMs = timer.nsecsElapsed() / 1e6;
    warmUpPeak = peakRssMb();
  }

  OcrRosterResult result;
  const double before = rssMb();
  resetPeak();
  const double cold = timeOne(path, result);
  const double coldPeak = peakRssMb();
  printStages("first call");
  const double afterCold = rssMb();
  if (result.error) {
    std::fprintf(stderr, "recognition failed: %s\n", result.error->toUtf8().constData());
    return 1;
  }
  std::vector<double> runs;
  resetPeak();
  for (int i = 0; i < 5; ++i) runs.push_back(timeOne(path, result));
  const double warmPeak = peakRssMb();
  printStages("last warm call");
  std::vector<double> sorted = runs;
  std::sort(sorted.begin(), sorted.end());

  int found = 0;
  for (const QString& name : truth) found += result.names.contains(name) ? 1 : 0;
  std::printf("image: %s\n", qPrintable(path));
  std::printf("load average (1 min) at the end: %.1f\n", bench::loadAverage());
  std::printf("names: %lld recognized", static_cast<long long>(result.names.size()));
  if (!truth.isEmpty()) std::printf(" (%d of %lld on the list)", found, static_cast<long long>(truth.size()));
  std::printf(", class code %s\n",
              result.classCode ? result.classCode->toUtf8().constData() : "none");
  if (warmUp)
    std::printf("background warm-up: %.0f ms, peak RSS %.0f MB\n", warmUpMs, warmUpPeak);
  std::printf("first call (%s): %.0f ms\n", warmUp ? "after the warm-up" : "loads the models", cold);
  std::printf("runs:");
  for (const double ms : runs) std::printf(" %.0f", ms);
  std::printf(" ms\nmedian of 5: %.0f ms (goal <= 2000 ms)\n", sorted[2]);
  if (school)
    std::printf("first call on the %s school list: %.0f ms (goal <= 3000 ms)\n",
                smallType ? "3600-pixel small-type" : "2400-pixel", cold);
  std::printf("first call / warm median: %.2f (goal <= 1.2)\n", cold / sorted[2]);
  std::printf("resident memory before the first call: %.0f MB, after it: %.0f MB\n", before, afterCold);
  std::printf("peak RSS during the first call: %.0f MB; during the warm calls: %.0f MB (goal <= 400)\n",
              coldPeak, warmPeak);
  return 0;
}
