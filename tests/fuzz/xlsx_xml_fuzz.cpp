// Fuzzes the XML parts of an .xlsx workbook without the zip around them.
// The first byte picks what the rest is: 0 the shared strings, 1 a
// worksheet, otherwise shared strings and a worksheet split at the first NUL
// byte; the cells found then go through the search for names.
#include "services/roster_sheet_service.h"

#include <QBuffer>
#include <QByteArray>

#include <cstddef>
#include <cstdint>

namespace {

QStringList strings(QByteArray bytes) {
  QBuffer device(&bytes);
  device.open(QIODevice::ReadOnly);
  return brisquel::RosterSheetService::readSharedStrings(device);
}

brisquel::SheetCells sheet(QByteArray bytes, const QStringList& shared) {
  QBuffer device(&bytes);
  device.open(QIODevice::ReadOnly);
  return brisquel::RosterSheetService::readWorksheet(device, shared);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brisquel;
  if (size < 1 || size > 4 * 1024 * 1024) return 0;
  const QByteArray rest(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
  try {
    switch (data[0]) {
      case 0: strings(rest); break;
      case 1: RosterSheetService::findNames(sheet(rest, {QStringLiteral("姓名"), QStringLiteral("张三")})); break;
      default: {
        const qsizetype split = rest.indexOf('\0');
        const QStringList shared = split < 0 ? QStringList() : strings(rest.left(split));
        const SheetCells rows = sheet(split < 0 ? rest : rest.mid(split + 1), shared);
        for (const QStringList& row : rows)
          if (row.size() > RosterSheetService::kMaxColumns) __builtin_trap();
        RosterSheetService::findNames(rows, QStringLiteral("Sheet1"));
      }
    }
  } catch (const SheetReadError&) {
  }
  return 0;
}
