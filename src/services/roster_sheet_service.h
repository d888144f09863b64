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
//   - the pupils' numbers come from the columns headed 学号, 学籍号 (学籍号码,
//     全国学籍号) and 身份证号 (身份证, 身份证号码, 证件号, 证件号码,
//     公民身份号码), when there are such columns;
//   - a 班级 column with more than one class: only the rows of the first
//     class are taken and `notice` says so.
//
// Reading the file (readNow), in the process that reads:
//   - at most 20 MB; .xlsx, .xls and .csv by the file's content (the
//     suffix only picks among them);
//   - .csv: UTF-8 (with or without BOM), UTF-16 with BOM, UTF-16 without BOM
//     when the zero bytes of its ASCII characters give it away, else GBK
//     (read as GB18030) when the bytes are not valid UTF-8. A file whose
//     lines mix UTF-8 and GBK is read line by line in each line's encoding,
//     and bytes that are neither are dropped; `notice` names the first line
//     concerned. The separator is the one of comma, semicolon and tab seen
//     most often outside quotes in the first lines; fields in double quotes
//     may hold separators, "" and line breaks;
//   - .xlsx: the XML parts are read as a stream of tokens straight out of the
//     zip, never more than kMaxPartBytes of a part, never deeper than
//     kMaxXmlDepth elements, never more than kMaxXmlElements elements, no
//     DTD; cell positions beyond the sheet's largest are refused before any
//     arithmetic;
//   - .xls: the compound file and the BIFF records of its workbook stream are
//     walked first; a record running past its stream, or a BOUNDSHEET,
//     LABEL, LABELSST, SST or CONTINUE whose declared lengths run past the
//     record, refuses the file before FreeXL sees it;
//   - everywhere: the first kMaxColumns columns are taken, the rest ignored;
//     a sheet with more than kMaxRows non-empty rows, or values below row
//     kMaxRowSpan, is refused ("表格行数过多…"); a cell keeps at most
//     kMaxCellChars characters.
//
// Reading for the station (read): the file is read by the brisquel-roster-
// import program beside the station's executable (on Windows beside
// app.dll), run with bounded memory, processor and wall-clock time (see
// platform/limited_process.h). Its one JSON line is read back with bounded
// size and depth. A reader that crashes, hangs, runs out of memory or prints
// anything else gives "读取表格失败：文件无法解析".
//
// Names are cleaned of invisible characters (models/clean_name.h) before
// they are judged; `notice` lists the sheet rows that held any.
#include <QList>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <qcoro/qcorotask.h>

#include "models/student.h"
#include "platform/limited_process.h"

#include <optional>
#include <stdexcept>

class QIODevice;

namespace brisquel {

// What one spreadsheet gave.
struct SheetRosterResult {
  // The names in sheet order, white space removed.
  QStringList names;
  // The numbers of each name, in the same order, from the sheet's 学号,
  // 学籍号 and 身份证号/证件号 columns (white space removed); empty texts
  // where the sheet has no such column or an empty cell. Either empty or
  // as long as `names`.
  QList<PupilNumbers> numbers;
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

// Why a spreadsheet cannot be read; shown after "读取表格失败：" unless the
// text is a whole message of its own (see isWholeMessage).
class SheetReadError : public std::runtime_error {
 public:
  explicit SheetReadError(const QString& reason, bool wholeMessage = false);
  QString reason() const { return reason_; }
  bool isWholeMessage() const { return whole_; }

 private:
  QString reason_;
  bool whole_;
};

class RosterSheetService {
 public:
  static constexpr qint64 kMaxFileBytes = 20LL * 1024 * 1024;
  // A class list never comes near these.
  static constexpr int kMaxColumns = 100;
  static constexpr int kMaxRows = 10000;
  static constexpr int kMaxRowSpan = 100000;
  static constexpr int kMaxCellChars = 32767;
  static constexpr int kMaxXmlDepth = 64;
  static constexpr qint64 kMaxXmlElements = 5'000'000;
  static constexpr qint64 kMaxPartBytes = 100LL * 1024 * 1024;
  static constexpr qint64 kMaxSharedChars = 16'000'000;
  // The name of the reading program, without ".exe".
  static constexpr const char* kReaderName = "brisquel-roster-import";

  // The process-wide service.
  static RosterSheetService& instance();

  RosterSheetService();
  ~RosterSheetService();
  RosterSheetService(const RosterSheetService&) = delete;
  RosterSheetService& operator=(const RosterSheetService&) = delete;

  // Never throws: failures come back in `error`. Has the reading program
  // read the file under limits, on the service's own worker, one file at a
  // time. The roster is never touched here.
  QCoro::Task<SheetRosterResult> read(QString path);
  // The same, blocking; for worker threads.
  SheetRosterResult readLimited(const QString& path) const;
  // Reads in this process: what the reading program runs. Never throws.
  static SheetRosterResult readNow(const QString& path);

  // The reading program: by default kReaderName beside the station's
  // executable (Linux) or beside app.dll (Windows).
  QString readerProgram() const;
  void setReaderProgram(const QString& program) { program_ = program; }
  ProcessLimits limits() const { return limits_; }
  void setLimits(const ProcessLimits& limits) { limits_ = limits; }
  // What the reading program printed, as a result; a line that is not one
  // well-formed result (size, depth, members and their types) gives none.
  static std::optional<SheetRosterResult> fromReaderLine(const QByteArray& line);

  // The names, class code and header row of a sheet's cells; `sheetName`
  // is the last place a class code is looked for. Sets `error` to
  // "表格中没有找到姓名列" when no names are found.
  static SheetRosterResult findNames(const SheetCells& rows, const QString& sheetName = QString());

  // Whether a header cell names the name column (姓名, 名字, 学生姓名; white
  // space and a trailing colon aside).
  static bool isNameHeader(const QString& cell);
  // For each column, how many of its cells from row `firstBody` on look like
  // names (2-4 Chinese characters, a dotted or a Latin name): the measure by
  // which the name column of a list without a name header is chosen.
  static QList<int> nameLikeCells(const SheetCells& rows, int firstBody);

  // Text of a .csv file in whichever encoding it is written in (see above).
  // `warning` (when given) is set when lines had to be read in different
  // encodings or bytes dropped. Throws SheetReadError for UTF-16 without BOM
  // that cannot be told apart.
  static QString decodeText(const QByteArray& bytes, std::optional<QString>* warning = nullptr);
  // The cells of a .csv file's text; the separator is detected. Throws
  // SheetReadError beyond the row limits.
  static SheetCells parseCsv(const QString& text);
  // The separator parseCsv uses for `text`: ',', ';' or '\t'.
  static QChar detectSeparator(const QString& text);

  // The parts of an .xlsx package, read from `xml` as it comes (a file in the
  // zip, or any device). Throw SheetReadError.
  static QStringList readSharedStrings(QIODevice& xml);
  static SheetCells readWorksheet(QIODevice& xml, const QStringList& sharedStrings);

  // Refuses an .xls file (its bytes) whose compound file or BIFF records are
  // malformed in a way its reader does not survive. Throws SheetReadError.
  static void checkXlsRecords(const QByteArray& file);

 private:
  QThreadPool worker_;
  QString program_;
  ProcessLimits limits_;
};

}  // namespace brisquel
