#pragma once
// The class report: for each class of the roster, who has been photographed
// and who is still missing, with the pupils' numbers, the photo's file name
// and what the photo checks found in it. Written as a spreadsheet (.xlsx,
// where the build has libxlsxwriter) and as .csv, one file of each per
// class, named after the class in words: "初二(3)班_名单.xlsx".
//
// Columns: 序号, 姓名, 学号, 学籍号, 身份证号 (masked: first 4 and last 4
// characters), 拍摄 (已拍/未拍), 照片文件, 照片提示. Every cell is written as
// text, so numbers keep their leading zeros and long numbers their digits.
// The .csv is UTF-8 with a byte-order mark and CRLF line ends, as
// spreadsheet programs expect. No widgets.
#include "models/student.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

namespace brisquel {

class ClassReportService {
 public:
  using Pupils = QList<std::shared_ptr<const Student>>;

  // Whether this build writes .xlsx files.
  static bool xlsxAvailable();

  // The header and one row per pupil of `pupils`, in the given order.
  static QList<QStringList> rows(const Pupils& pupils);
  // The pupils grouped by class code, classes in roster order (see
  // RosterService::rosterOrder), pupils in their order within the class.
  static QList<Pupils> byClass(const Pupils& pupils);
  // The file name of a class's report without extension: "初二(3)班_名单",
  // "<code>_名单" for a code that names no class, "未分班_名单" without one.
  static QString baseName(const QString& classCode);

  static QByteArray csvBytes(const QList<QStringList>& rows);
  // The .xlsx file's bytes: one sheet named `sheetName` (cut to 31
  // characters) holding `rows` as text. Throws std::runtime_error when the
  // workbook cannot be made, or when this build has no .xlsx writer.
  static QByteArray xlsxBytes(const QList<QStringList>& rows, const QString& sheetName);

  // Writes the reports of every class into `folder` (which must exist),
  // each file whole or not at all (platform/atomic_file.h): .csv always,
  // .xlsx when `xlsx` and the build has it. Returns the paths written.
  // Throws FileWriteError when a file cannot be written (the files written
  // before stay), std::runtime_error when a workbook cannot be made.
  static QStringList writeReports(const QString& folder, const Pupils& pupils, bool xlsx);
};

}  // namespace brisquel
