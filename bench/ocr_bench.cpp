// Roster recognition benchmark: `RosterOcrService::recognize` (PP-OCRv4 on
// ONNX Runtime, off the UI thread) on a 1920-pixel-wide photo of a printed
// 30-name class list, as the roster screen runs it. The first call, which
// loads the models, is reported apart; then the median of 5 calls.
// Goal: median <= 2 s.
//
//   ocr_bench [IMAGE]     (without IMAGE the photo is generated)
#include "services/roster_ocr_service.h"

#include "../tests/support/class_list_image.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);

  QTemporaryDir dir;
  QString path = app.arguments().value(1);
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
    path = dir.filePath(QStringLiteral("class_list_1920.jpg"));
    if (!test::writeClassListPhoto(list, path)) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
      return 1;
    }
    truth = list.names;
  }

  OcrRosterResult result;
  const double cold = timeOne(path, result);
  if (result.error) {
    std::fprintf(stderr, "recognition failed: %s\n", result.error->toUtf8().constData());
    return 1;
  }
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) runs.push_back(timeOne(path, result));
  std::vector<double> sorted = runs;
  std::sort(sorted.begin(), sorted.end());

  int found = 0;
  for (const QString& name : truth) found += result.names.contains(name) ? 1 : 0;
  std::printf("image: %s\n", qPrintable(path));
  std::printf("names: %lld recognized", static_cast<long long>(result.names.size()));
  if (!truth.isEmpty()) std::printf(" (%d of %lld on the list)", found, static_cast<long long>(truth.size()));
  std::printf(", class code %s\n",
              result.classCode ? result.classCode->toUtf8().constData() : "none");
  std::printf("first call (loads the models): %.0f ms\n", cold);
  std::printf("runs:");
  for (const double ms : runs) std::printf(" %.0f", ms);
  std::printf(" ms\nmedian of 5: %.0f ms (goal <= 2000 ms)\n", sorted[2]);
  return 0;
}
