// brisquel-roster-import FILE
// Reads a class list from an .xlsx, .xls or .csv file the way the roster
// screen does and prints one JSON line: {"names": [...], "pupils": [{"name",
// and "studentNumber", "registryNumber", "idCardNumber" where the sheet has
// them}, one per name], "classCode": "73" or
// null, "sheet": "...", "headerRow": n (0: none), "notice": null or "...",
// "error": null or "..."}. Exit status 0 on success, 1 when the file could
// not be read or holds no names, 2 on wrong usage.
//
// The station runs this program to read a class list, with its memory and
// time limited (RosterSheetService::read), so that a file that would crash
// or exhaust a reader costs this process and never the station.
#if defined(_WIN32) && !defined(BRISQUEL_ROSTER_IMPORT_BODY)
// On Windows the reader is part of app.dll, which carries its own copy of
// Qt: this program only enters it, so that one copy does all the work.
extern "C" __declspec(dllimport) int BrisquelRosterImport(int argc, char** argv);
int main(int argc, char** argv) { return BrisquelRosterImport(argc, argv); }
#else
#include "services/roster_sheet_service.h"

#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>

using namespace brisquel;
using nlohmann::ordered_json;

#ifdef _WIN32
extern "C" __declspec(dllexport) int BrisquelRosterImport(int argc, char** argv) {
#else
int main(int argc, char** argv) {
#endif
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments().mid(1);
  if (args.size() != 1 || args[0].isEmpty()) {
    std::fprintf(stderr, "%s\n", QStringLiteral("用法：brisquel-roster-import FILE").toUtf8().constData());
    return 2;
  }

  // The service refuses devices and files above 20 MB before reading them.
  const SheetRosterResult result = RosterSheetService::readNow(args[0]);

  auto optional = [](const std::optional<QString>& text) {
    return text ? ordered_json(text->toStdString()) : ordered_json(nullptr);
  };
  ordered_json names = ordered_json::array();
  for (const QString& name : result.names) names.push_back(name.toStdString());
  // The numbers go with each name, each only when the sheet has it.
  ordered_json pupils = ordered_json::array();
  for (qsizetype i = 0; i < result.names.size(); ++i) {
    ordered_json pupil{{"name", result.names[i].toStdString()}};
    if (i < result.numbers.size()) {
      const PupilNumbers& n = result.numbers[i];
      if (!n.studentNumber.isEmpty()) pupil["studentNumber"] = n.studentNumber.toStdString();
      if (!n.registryNumber.isEmpty()) pupil["registryNumber"] = n.registryNumber.toStdString();
      if (!n.idCardNumber.isEmpty()) pupil["idCardNumber"] = n.idCardNumber.toStdString();
    }
    pupils.push_back(std::move(pupil));
  }
  const ordered_json line{
      {"names", names},
      {"pupils", pupils},
      {"classCode", optional(result.classCode)},
      {"sheet", result.sheet.toStdString()},
      {"headerRow", result.headerRow},
      {"notice", optional(result.notice)},
      {"error", optional(result.error)},
  };
  std::cout << line.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << std::endl;
  return result.error ? 1 : 0;
}
#endif
