// Fuzzes the .csv road of class lists: the encoding guess, the field split
// and the search for the name column, on any bytes.
#include "services/roster_sheet_service.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <optional>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brisquel;
  if (size > 4 * 1024 * 1024) return 0;
  const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
  try {
    std::optional<QString> warning;
    const QString text = RosterSheetService::decodeText(bytes, &warning);
    const SheetCells rows = RosterSheetService::parseCsv(text);
    const SheetRosterResult result = RosterSheetService::findNames(rows, QStringLiteral("fuzz.csv"));
    if (rows.size() > RosterSheetService::kMaxRowSpan) __builtin_trap();
    for (const QStringList& row : rows)
      if (row.size() > RosterSheetService::kMaxColumns) __builtin_trap();
    if (result.error && !result.names.isEmpty()) __builtin_trap();
  } catch (const SheetReadError&) {
  }
  return 0;
}
