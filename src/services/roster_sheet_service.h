#pragma once
// Class lists from spreadsheets: reads the first visible sheet of an .xlsx
// workbook, the first sheet of an .xls workbook or a .csv file, finds the
// column of the names and the class the list belongs to, and hands back what
// the review screen proofreads. Nothing is stored here.
//
// Finding the names (findNames):
//   - a header row among the first 10 rows: the first row with a name word
//     (姓名, 名字, 学生姓名) in a cell; failing that, the first row with a
//     number word (序号, 学号, 编号) or a class word (班级, 班别). Cells are
//     compared with their white space and a trailing colon removed;
//   - the names are the non-empty cells of the name column below the header,
//     in sheet order, with every white space inside removed. Without a name
//     word (or without any header) the column whose cells look most like
//     names wins: 2-4 Chinese characters (a · between two parts allowed) or
//     a Latin name; without a header only such cells are taken;
//   - rows that close or annotate a list are no names: a name cell or first
//     cell starting with 合计, 总计, 小计, 共计, 人数, 备注, 说明, 注, 班主任,
//     制表 or 审核, a name cell holding a colon, digits or more than 20
//     characters;
//   - the class code comes from the 班级 column (its first non-empty value;
//     an empty cell below belongs to the class above, as merged cells read),
//     else from the heading cells above the header (the first 10 rows when
//     there is none), else from the sheet's name, always through
//     RosterOcrService::extractClassCode; a bare number in the 班级 column is
//     read as if 班 followed it ("712" -> 712);
//   - a 班级 column with more than one class: only the rows of the first
//     class are taken and `notice` says so.
//
// Reading the file (readNow):
//   - at most 20 MB; .xlsx, .xls and .csv by the file's suffix;
//   - .csv: UTF-8 (with or without BOM), UTF-16 with BOM, else GBK (read as
//     GB18030) when the bytes are not valid UTF-8; the separator is the one
//     of comma, semicolon and tab seen most often outside quotes in the first
//     lines; fields in double quotes may hold separators, "" and line breaks.
#include <QList>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <qcoro/qcorotask.h>

#include <optional>

namespace brisquel {

// What one spreadsheet gave.
struct SheetRosterResult {
  // The names in sheet order, white space removed.
  QStringList names;
  // The class code of the list (see models/class_code.h), or none.
  std::optional<QString> classCode;
  // The sheet read: its name in a workbook, the file's name for a .csv.
  QString sheet;
  // The 1-based row of the header, 0 when the sheet has none.
  int headerRow = 0;
  // Something the operator should know although the names were found (two
  // classes in one sheet), or none.
  std::optional<QString> notice;
  // None on success; otherwise the message to show, and `names` is empty.
  std::optional<QString> error;
};

// One sheet's cells as text, row by row; rows may differ in length.
using SheetCells = QList<QStringList>;

class RosterSheetService {
 public:
  static constexpr qint64 kMaxFileBytes = 20LL * 1024 * 1024;

  // The process-wide service.
  static RosterSheetService& instance();

  RosterSheetService();
  ~RosterSheetService();
  RosterSheetService(const RosterSheetService&) = delete;
  RosterSheetService& operator=(const RosterSheetService&) = delete;

  // Never throws: failures come back in `error`. Reads on the service's own
  // worker, one file at a time.
  QCoro::Task<SheetRosterResult> read(QString path);
  // Synchronous form for tools and worker threads. Never throws.
  static SheetRosterResult readNow(const QString& path);

  // The names, class code and header row of a sheet's cells; `sheetName`
  // is the last place a class code is looked for. Sets `error` to
  // "表格中没有找到姓名列" when no names are found.
  static SheetRosterResult findNames(const SheetCells& rows, const QString& sheetName = QString());

  // Text of a .csv file in whichever encoding it is written in (see above).
  static QString decodeText(const QByteArray& bytes);
  // The cells of a .csv file's text; the separator is detected.
  static SheetCells parseCsv(const QString& text);
  // The separator parseCsv uses for `text`: ',', ';' or '\t'.
  static QChar detectSeparator(const QString& text);

 private:
  QThreadPool worker_;
};

}  // namespace brisquel
