// Fuzzes the walk over an .xls file's compound file and BIFF records that
// runs before the file is handed to the .xls reader.
#include "services/roster_sheet_service.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4 * 1024 * 1024) return 0;
  const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
  try {
    brisquel::RosterSheetService::checkXlsRecords(bytes);
  } catch (const brisquel::SheetReadError&) {
  }
  return 0;
}
