// brisquel-roster-ocr IMAGE
// Reads a photographed class list the way the roster screen does and prints
// one JSON line: {"names": [...], "classCode": "73" or null, "rawText": "...",
// "elementCount": n, "error": null or "...", "ms": n}. Exit status 0 on
// success, 1 when the recognition failed, 2 on wrong usage.
#include "cli_input.h"
#include "services/roster_ocr_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>

using namespace brisquel;
using nlohmann::ordered_json;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments().mid(1);
  if (args.size() != 1 || args[0].isEmpty()) {
    std::fprintf(stderr, "%s\n", QStringLiteral("用法：brisquel-roster-ocr IMAGE").toUtf8().constData());
    return 2;
  }

  QElapsedTimer timer;
  timer.start();
  OcrRosterResult result;
  try {
    // A missing file is the recognizer's to report; a device or a huge file
    // is refused before anything reads it.
    if (QFileInfo::exists(args[0])) cli::checkInputFile(args[0]);
    result = RosterOcrService::instance().recognizeNow(args[0]);
  } catch (const std::exception& e) {
    result.error = QString::fromUtf8(e.what());
  }
  const qint64 ms = timer.elapsed();

  ordered_json names = ordered_json::array();
  for (const QString& name : result.names) names.push_back(name.toStdString());
  const ordered_json line{
      {"names", names},
      {"classCode", result.classCode ? ordered_json(result.classCode->toStdString())
                                     : ordered_json(nullptr)},
      {"rawText", result.rawText.toStdString()},
      {"elementCount", result.elementCount},
      {"error", result.error ? ordered_json(result.error->toStdString()) : ordered_json(nullptr)},
      {"ms", ms},
  };
  // Invalid UTF-8 cannot come out of QString::toStdString; replace anyway.
  std::cout << line.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << std::endl;
  return result.error ? 1 : 0;
}
