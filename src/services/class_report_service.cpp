/*
 * Turns a list of pupils into one report per class and puts the files in a folder. writeReports
 * drives it: byClass splits the pupils, rows makes one text table per class, and csvBytes and
 * xlsxBytes each encode that same table, so both formats show the same cells. The encoders only
 * return bytes; writeFileAtomically puts them in place. The functions are static and share no
 * state, but the column order set in rows is relied on again by the widths in xlsxBytes.
 */
#include "services/class_report_service.h"

#include "models/class_code.h"
#include "models/csv_field.h"
#include "platform/atomic_file.h"
#include "services/roster_service.h"
#include "services/storage_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <stdexcept>

#if BRISQUEL_XLSX
#include <xlsxwriter.h>
#endif

namespace brisquel {

namespace {

// A report of a whole school stays far below this; a bigger .xlsx is not
// read back.
constexpr qint64 kMaxWorkbookBytes = 64LL * 1024 * 1024;

}  // namespace

// Fixed at compile time by BRISQUEL_XLSX; an undefined macro counts as 0 and gives false.
bool ClassReportService::xlsxAvailable() {
#if BRISQUEL_XLSX
  return true;
#else
  return false;
#endif
}

QList<QStringList> ClassReportService::rows(const Pupils& pupils) {
  QList<QStringList> out;
  out << QStringList{QStringLiteral("序号"),   QStringLiteral("姓名"),   QStringLiteral("学号"),
                     QStringLiteral("学籍号"), QStringLiteral("身份证号"), QStringLiteral("拍摄"),
                     QStringLiteral("照片文件"), QStringLiteral("照片提示")};
  for (const auto& p : pupils) {
    // Guards the dereference of photoLabel below; without a photo, the last two cells stay empty
    // but are still present, so every row has eight.
    const bool shot = p->photoLabel.has_value();
    out << QStringList{p->seqPadded(),
                       p->name,
                       p->studentNumber,
                       p->registryNumber,
                       maskedIdCard(p->idCardNumber),
                       shot ? QStringLiteral("已拍") : QStringLiteral("未拍"),
                       shot ? QFileInfo(*p->photoLabel).fileName() : QString(),
                       shot ? p->photoWarnings.join(QStringLiteral("；")) : QString()};
  }
  return out;
}

QList<ClassReportService::Pupils> ClassReportService::byClass(const Pupils& pupils) {
  Pupils sorted = pupils;
  // Stable, so pupils that rosterOrder ranks equal keep the order they came in. The sort works on
  // a copy of the list, leaving the caller's order alone.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return RosterService::rosterOrder(*a, *b); });
  QList<Pupils> classes;
  for (const auto& p : sorted) {
    // Only the latest group is compared, so a class stays in one piece because the sort has put
    // its pupils side by side: codes A, A, B give two groups. Each new group gets its pupil at
    // once, so first() is valid here and in writeReports.
    if (classes.isEmpty() || classes.last().first()->classCode != p->classCode) classes.append(Pupils{});
    classes.last().append(p);
  }
  return classes;
}

QString ClassReportService::baseName(const QString& classCode) {
  QString name = classInWords(classCode);
  if (name.isEmpty()) name = classCode.trimmed().isEmpty() ? QStringLiteral("未分班") : classCode.trimmed();
  // Sanitised last, so a raw code used as the name is covered too.
  return StorageService::sanitize(name + QStringLiteral("_名单"));
}

QByteArray ClassReportService::csvBytes(const QList<QStringList>& rows) {
  QString text;
  for (const QStringList& row : rows) {
    QStringList fields;
    for (const QString& cell : row) fields << csvField(cell);
    text += fields.join(QLatin1Char(',')) + QStringLiteral("\r\n");
  }
  // toUtf8 adds no byte-order mark, so its three bytes go in front.
  return QByteArray("\xEF\xBB\xBF") + text.toUtf8();
}

QByteArray ClassReportService::xlsxBytes(const QList<QStringList>& rows, const QString& sheetName) {
#if BRISQUEL_XLSX
  // libxlsxwriter writes to a path: a private folder of our own, read back
  // whole and handed to the checked writer by the caller.
  QTemporaryDir dir;
  if (!dir.isValid()) throw std::runtime_error("无法创建临时文件夹");
  const QString path = dir.filePath(QStringLiteral("report.xlsx"));
  const QByteArray native = QFile::encodeName(path);
  lxw_workbook* workbook = workbook_new(native.constData());
  if (!workbook) throw std::runtime_error("无法创建表格文件");
  // Sheet names: at most 31 characters, none of []:*?/\ .
  QString sheet = sheetName;
  static const QString forbidden = QStringLiteral("[]:*?/\\");
  // Replaced one for one, so "3/4" becomes "3_4" and the length is unchanged before the cut.
  for (QChar& c : sheet)
    if (forbidden.contains(c)) c = QLatin1Char('_');
  sheet = sheet.left(31);
  if (sheet.isEmpty()) sheet = QStringLiteral("名单");
  const QByteArray sheetUtf8 = sheet.toUtf8();
  lxw_worksheet* worksheet = workbook_add_worksheet(workbook, sheetUtf8.constData());
  lxw_format* header = workbook_add_format(workbook);
  format_set_bold(header);
  lxw_format* text = workbook_add_format(workbook);
  format_set_num_format(text, "@");
  // A failure only clears this flag instead of throwing, so control still reaches workbook_close.
  bool ok = worksheet != nullptr;
  for (int r = 0; ok && r < rows.size(); ++r) {
    for (int c = 0; ok && c < rows[r].size(); ++c) {
      // Skipping is harmless: each cell is placed by its own r and c, so later ones don't shift.
      if (rows[r][c].isEmpty()) continue;
      const QByteArray cell = rows[r][c].toUtf8();
      ok = worksheet_write_string(worksheet, lxw_row_t(r), lxw_col_t(c), cell.constData(), r == 0 ? header : text) ==
           LXW_NO_ERROR;
    }
  }
  if (ok) {
    // One width per column of rows(), in the same order; a column added there needs a width and a
    // higher loop bound here.
    const double widths[] = {6, 10, 14, 22, 22, 6, 28, 24};
    for (int c = 0; c < 8; ++c) worksheet_set_column(worksheet, lxw_col_t(c), lxw_col_t(c), widths[c], nullptr);
    worksheet_freeze_panes(worksheet, 1, 0);
  }
  // Closing writes the file and frees the workbook, also after a failure.
  const lxw_error closed = workbook_close(workbook);
  if (!ok || closed != LXW_NO_ERROR)
    throw std::runtime_error(std::string("无法写入表格：") + lxw_strerror(closed));
  QFile file(path);
  // Size is checked before reading; exactly 64 MiB still passes.
  if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxWorkbookBytes)
    throw std::runtime_error("无法读取写好的表格");
  return file.readAll();
#else
  Q_UNUSED(rows);
  Q_UNUSED(sheetName);
  throw std::runtime_error("此版本不能写入 .xlsx 表格");
#endif
}

QStringList ClassReportService::writeReports(const QString& folder, const Pupils& pupils, bool xlsx) {
  QStringList written;
  const QDir dir(folder);
  for (const Pupils& group : byClass(pupils)) {
    const QString code = group.first()->classCode;
    const QString base = baseName(code);
    const QList<QStringList> table = rows(group);
    const QString csvPath = dir.filePath(base + QStringLiteral(".csv"));
    // The .csv goes first, so it remains if making the workbook then throws.
    writeFileAtomically(csvPath, csvBytes(table));
    written << csvPath;
    // xlsxBytes throws in a build without the writer; this check leaves such a build with the .csv
    // alone.
    if (xlsx && xlsxAvailable()) {
      QString sheet = classInWords(code);
      if (sheet.isEmpty()) sheet = code.isEmpty() ? QStringLiteral("未分班") : code;
      const QString xlsxPath = dir.filePath(base + QStringLiteral(".xlsx"));
      writeFileAtomically(xlsxPath, xlsxBytes(table, sheet));
      written << xlsxPath;
    }
  }
  return written;
}

}  // namespace brisquel
