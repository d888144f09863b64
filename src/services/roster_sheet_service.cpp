#include "services/roster_sheet_service.h"

#include "services/roster_ocr_service.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QXmlStreamReader>
#include <QtConcurrent>
#include <qcoro/qcorofuture.h>
#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <iconv.h>
#endif
#if BRISQUEL_SPREADSHEETS
#include <freexl.h>
#include <quazip.h>
#include <quazipfile.h>
#include <quazipfileinfo.h>
#endif

#include <algorithm>
#include <map>
#include <stdexcept>

namespace brisquel {
namespace {

// A reason the file could not be read; shown after "读取表格失败：".
struct ReadFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
  explicit ReadFailure(const QString& reason) : std::runtime_error(reason.toStdString()) {}
};

constexpr int kHeaderSearchRows = 10;
constexpr int kMaxRows = 100000;
constexpr int kMaxColumns = 1000;
// No part of a workbook a class list needs comes near this once unpacked.
constexpr qint64 kMaxUnpackedBytes = 200LL * 1024 * 1024;

const QByteArray kCompoundFileMagic("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);

QString withoutSpaces(const QString& s) {
  QString out;
  out.reserve(s.size());
  for (QChar c : s)
    if (!c.isSpace()) out.append(c);
  return out;
}

// A header cell as compared with the header words: no white space and no
// trailing colon.
QString headerKey(const QString& cell) {
  QString key = withoutSpaces(cell);
  while (key.endsWith(QChar(u':')) || key.endsWith(QChar(u'：'))) key.chop(1);
  return key;
}

bool isNameWord(const QString& key) {
  return key == QStringLiteral("姓名") || key == QStringLiteral("名字") || key == QStringLiteral("学生姓名");
}
bool isNumberWord(const QString& key) {
  return key == QStringLiteral("序号") || key == QStringLiteral("学号") || key == QStringLiteral("编号");
}
bool isClassWord(const QString& key) { return key == QStringLiteral("班级") || key == QStringLiteral("班别"); }

bool isCjk(QChar c) {
  const char16_t u = c.unicode();
  return (u >= 0x4E00 && u <= 0x9FFF) || (u >= 0x3400 && u <= 0x4DBF) || (u >= 0xF900 && u <= 0xFAFF);
}

// 2-4 Chinese characters, or two parts joined by a middle dot (少数民族和外籍
// 学生的译名), or a Latin name of letters, spaces, hyphens, apostrophes and dots.
bool looksLikeName(const QString& cell) {
  const QString s = cell.trimmed();
  if (s.isEmpty()) return false;
  static const QRegularExpression cjkName(
      QStringLiteral("^[\\x{3400}-\\x{4DBF}\\x{4E00}-\\x{9FFF}\\x{F900}-\\x{FAFF}]{2,4}$"));
  static const QRegularExpression dotted(QStringLiteral(
      "^[\\x{3400}-\\x{4DBF}\\x{4E00}-\\x{9FFF}]{1,8}[·•・．.][\\x{3400}-\\x{4DBF}\\x{4E00}-\\x{9FFF}]{1,8}$"));
  static const QRegularExpression latin(QStringLiteral("^\\p{L}[\\p{L}\\p{M} .'\\-]{1,39}$"));
  const QString compact = withoutSpaces(s);
  if (cjkName.match(compact).hasMatch() || dotted.match(compact).hasMatch()) return true;
  if (std::any_of(s.begin(), s.end(), isCjk)) return false;
  return latin.match(s).hasMatch();
}

// Cells that close or annotate a list rather than name a pupil.
bool startsAsNote(const QString& compact) {
  static const QStringList words = {
      QStringLiteral("合计"), QStringLiteral("总计"), QStringLiteral("小计"), QStringLiteral("共计"),
      QStringLiteral("人数"), QStringLiteral("备注"), QStringLiteral("说明"), QStringLiteral("注："),
      QStringLiteral("注:"),  QStringLiteral("班主任"), QStringLiteral("制表"), QStringLiteral("审核"),
  };
  return std::any_of(words.begin(), words.end(), [&](const QString& w) { return compact.startsWith(w); });
}

bool isNoteRow(const QStringList& row) {
  for (const QString& cell : row) {
    const QString compact = withoutSpaces(cell);
    if (compact.isEmpty()) continue;
    return startsAsNote(compact);  // only the first non-empty cell counts
  }
  return false;
}

// The name in a cell below the header, or an empty text when the cell holds
// none.
QString nameOf(const QString& cell) {
  const QString compact = withoutSpaces(cell);
  if (compact.isEmpty() || compact.size() > 20 || startsAsNote(compact)) return QString();
  if (compact.contains(QChar(u':')) || compact.contains(QChar(u'：'))) return QString();
  if (std::any_of(compact.begin(), compact.end(), [](QChar c) { return c.isDigit(); })) return QString();
  return compact;
}

QString cellAt(const QStringList& row, int column) { return column < row.size() ? row[column] : QString(); }

// The class code a cell of the 班级 column names.
std::optional<QString> classCodeOfCell(const QString& cell) {
  const QString compact = withoutSpaces(cell);
  if (compact.isEmpty()) return std::nullopt;
  const bool digitsOnly = std::all_of(compact.begin(), compact.end(), [](QChar c) { return c.isDigit(); });
  return RosterOcrService::extractClassCode({digitsOnly ? compact + QStringLiteral("班") : compact});
}

// --- .csv ---

QString decodeGb18030(const QByteArray& bytes) {
  QStringDecoder decoder("GB18030");
  if (decoder.isValid()) return decoder.decode(bytes);
#ifdef Q_OS_WIN
  // A Qt without ICU: the system's converter (code page 54936 is GB18030).
  if (bytes.isEmpty()) return QString();
  const int n = MultiByteToWideChar(54936, 0, bytes.constData(), int(bytes.size()), nullptr, 0);
  if (n <= 0) return QString::fromLatin1(bytes);
  std::wstring wide(size_t(n), L'\0');
  MultiByteToWideChar(54936, 0, bytes.constData(), int(bytes.size()), wide.data(), n);
  return QString::fromStdWString(wide);
#else
  // A Qt without ICU: the C library's converter.
  iconv_t cd = iconv_open("UTF-8", "GB18030");
  if (cd == iconv_t(-1)) return QString::fromLatin1(bytes);
  QByteArray in = bytes;
  QByteArray out(in.size() * 4 + 16, '\0');
  char* inPtr = in.data();
  size_t inLeft = size_t(in.size());
  char* outPtr = out.data();
  size_t outLeft = size_t(out.size());
  while (inLeft > 0) {
    if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == size_t(-1)) {
      // Skip a byte that is no character and go on.
      ++inPtr;
      --inLeft;
    }
  }
  iconv_close(cd);
  out.truncate(out.size() - qsizetype(outLeft));
  return QString::fromUtf8(out);
#endif
}

// Splits `text` into records of fields; `separator` outside quotes ends a
// field, a line break outside quotes ends a record.
SheetCells splitCsv(const QString& text, QChar separator, int maxRecords = kMaxRows) {
  SheetCells rows;
  QStringList row;
  QString field;
  bool quoted = false;
  bool fieldStarted = false;
  const qsizetype n = text.size();
  auto endRecord = [&] {
    row.append(field);
    rows.append(row);
    row.clear();
    field.clear();
    fieldStarted = false;
  };
  for (qsizetype i = 0; i < n && rows.size() < maxRecords; ++i) {
    const QChar c = text[i];
    if (quoted) {
      if (c == QLatin1Char('"')) {
        if (i + 1 < n && text[i + 1] == QLatin1Char('"')) {
          field.append(c);
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field.append(c);
      }
      continue;
    }
    if (c == QLatin1Char('"') && !fieldStarted) {
      quoted = true;
      fieldStarted = true;
    } else if (c == separator) {
      row.append(field);
      field.clear();
      fieldStarted = false;
    } else if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
      if (c == QLatin1Char('\r') && i + 1 < n && text[i + 1] == QLatin1Char('\n')) ++i;
      endRecord();
    } else {
      field.append(c);
      fieldStarted = true;
    }
  }
  if (!field.isEmpty() || !row.isEmpty() || quoted) endRecord();
  return rows;
}

// --- .xlsx ---

#if BRISQUEL_SPREADSHEETS
// The entry `name` of the open workbook, or an empty array when missing.
QByteArray zipEntry(QuaZip& zip, const QString& name, bool required) {
  if (!zip.setCurrentFile(name, QuaZip::csInsensitive)) {
    if (required) throw ReadFailure(QStringLiteral("文件已损坏（缺少 %1）").arg(name));
    return QByteArray();
  }
  QuaZipFileInfo64 info;
  if (zip.getCurrentFileInfo(&info)) {
    if (info.flags & 1) throw ReadFailure(QStringLiteral("表格有密码保护"));
    if (info.uncompressedSize > quint64(kMaxUnpackedBytes)) throw ReadFailure(QStringLiteral("表格内容过大"));
  }
  QuaZipFile file(&zip);
  if (!file.open(QIODevice::ReadOnly)) throw ReadFailure(QStringLiteral("文件已损坏（无法解压 %1）").arg(name));
  QByteArray bytes = file.read(kMaxUnpackedBytes + 1);
  const bool broken = file.getZipError() != UNZ_OK;
  file.close();
  if (broken || file.getZipError() != UNZ_OK) throw ReadFailure(QStringLiteral("文件已损坏（%1 无法解压）").arg(name));
  if (bytes.size() > kMaxUnpackedBytes) throw ReadFailure(QStringLiteral("表格内容过大"));
  return bytes;
}

void failOnXmlError(const QXmlStreamReader& xml, const QString& part) {
  if (xml.hasError() && xml.error() != QXmlStreamReader::PrematureEndOfDocumentError)
    throw ReadFailure(QStringLiteral("文件已损坏（%1 无法解析）").arg(part));
  if (xml.hasError()) throw ReadFailure(QStringLiteral("文件已损坏（%1 不完整）").arg(part));
}

QString attribute(const QXmlStreamReader& xml, QStringView localName) {
  for (const QXmlStreamAttribute& a : xml.attributes())
    if (a.name() == localName) return a.value().toString();
  return QString();
}

// The text of the <t> elements inside the current element (a shared string
// <si> or an inline <is>), leaving out phonetic runs.
QString richText(QXmlStreamReader& xml) {
  QString text;
  int phonetic = 0;
  const QString end = xml.name().toString();
  while (!xml.atEnd()) {
    xml.readNext();
    if (xml.isStartElement()) {
      if (xml.name() == u"rPh") ++phonetic;
      else if (xml.name() == u"t" && phonetic == 0) text += xml.readElementText(QXmlStreamReader::IncludeChildElements);
    } else if (xml.isEndElement()) {
      if (xml.name() == u"rPh") --phonetic;
      else if (xml.name() == end) break;
    }
  }
  return text;
}

QStringList sharedStrings(const QByteArray& bytes) {
  QStringList strings;
  if (bytes.isEmpty()) return strings;
  QXmlStreamReader xml(bytes);
  while (!xml.atEnd()) {
    xml.readNext();
    if (xml.isStartElement() && xml.name() == u"si") strings.append(richText(xml));
  }
  failOnXmlError(xml, QStringLiteral("sharedStrings.xml"));
  return strings;
}

// "C12" -> column 2 (0-based), row 11; -1 when it is no reference.
std::pair<int, int> cellReference(const QString& ref) {
  int column = 0;
  qsizetype i = 0;
  while (i < ref.size() && ref[i].isLetter() && ref[i].unicode() < 128) {
    column = column * 26 + (ref[i].toUpper().unicode() - 'A' + 1);
    if (column > kMaxColumns) return {-1, -1};
    ++i;
  }
  bool ok = false;
  const int row = ref.mid(i).toInt(&ok);
  if (i == 0 || !ok || row < 1) return {-1, -1};
  return {column - 1, row - 1};
}

// A number as the sheet shows it in general format: 3 rather than 3.0.
QString numberText(const QString& raw) {
  bool ok = false;
  const double value = raw.toDouble(&ok);
  if (!ok) return raw;
  return QString::number(value, 'g', 15);
}

SheetCells worksheetCells(const QByteArray& bytes, const QStringList& strings) {
  std::map<int, std::map<int, QString>> cells;
  QXmlStreamReader xml(bytes);
  int nextRow = 0;
  int currentRow = 0;
  int nextColumn = 0;
  while (!xml.atEnd()) {
    xml.readNext();
    if (!xml.isStartElement()) continue;
    if (xml.name() == u"row") {
      bool ok = false;
      const int r = attribute(xml, u"r").toInt(&ok);
      currentRow = ok && r >= 1 ? r - 1 : nextRow;
      nextRow = currentRow + 1;
      nextColumn = 0;
      continue;
    }
    if (xml.name() != u"c") continue;
    auto [column, row] = cellReference(attribute(xml, u"r"));
    if (column < 0) {
      column = nextColumn;
      row = currentRow;
    }
    nextColumn = column + 1;
    const QString type = attribute(xml, u"t");
    QString value;
    QString raw;
    while (!xml.atEnd()) {
      xml.readNext();
      if (xml.isEndElement() && xml.name() == u"c") break;
      if (!xml.isStartElement()) continue;
      if (xml.name() == u"v") raw = xml.readElementText();
      else if (xml.name() == u"is") value = richText(xml);
    }
    if (type == u"s") {
      bool ok = false;
      const int index = raw.trimmed().toInt(&ok);
      if (ok && index >= 0 && index < strings.size()) value = strings[index];
    } else if (type == u"str" || type == u"e") {
      value = raw;
    } else if (type == u"b") {
      value = raw == u"1" ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
    } else if (type != u"inlineStr") {
      value = numberText(raw);
    }
    if (row >= kMaxRows || column >= kMaxColumns) continue;
    if (!value.isEmpty()) cells[row][column] = value;
  }
  failOnXmlError(xml, QStringLiteral("工作表"));
  SheetCells grid;
  for (const auto& [row, columns] : cells) {
    while (grid.size() < row) grid.append(QStringList());
    QStringList line;
    for (const auto& [column, value] : columns) {
      while (line.size() < column) line.append(QString());
      line.append(value);
    }
    grid.append(line);
  }
  return grid;
}

// The first visible sheet's name and the path of its part in the package.
std::pair<QString, QString> firstVisibleSheet(const QByteArray& workbook, const QByteArray& rels) {
  QString name;
  QString id;
  {
    QXmlStreamReader xml(workbook);
    while (!xml.atEnd()) {
      xml.readNext();
      if (!xml.isStartElement() || xml.name() != u"sheet") continue;
      const QString state = attribute(xml, u"state");
      if (state == u"hidden" || state == u"veryHidden") continue;
      name = attribute(xml, u"name");
      id = attribute(xml, u"id");
      break;
    }
    if (id.isEmpty()) {
      failOnXmlError(xml, QStringLiteral("workbook.xml"));
      throw ReadFailure(QStringLiteral("工作簿中没有可见的工作表"));
    }
  }
  QXmlStreamReader xml(rels);
  while (!xml.atEnd()) {
    xml.readNext();
    if (!xml.isStartElement() || xml.name() != u"Relationship" || attribute(xml, u"Id") != id) continue;
    QString target = attribute(xml, u"Target");
    if (target.startsWith(QLatin1Char('/')))
      target = target.mid(1);
    else
      target = QStringLiteral("xl/") + target;
    return {name, target};
  }
  failOnXmlError(xml, QStringLiteral("workbook.xml.rels"));
  throw ReadFailure(QStringLiteral("文件已损坏（找不到工作表 %1）").arg(name));
}

#endif

std::pair<QString, SheetCells> readXlsx(const QString& path) {
#if !BRISQUEL_SPREADSHEETS
  Q_UNUSED(path);
  throw ReadFailure(QStringLiteral("此版本不能读取 xlsx 表格"));
#else
  QuaZip zip(path);
  if (!zip.open(QuaZip::mdUnzip)) throw ReadFailure(QStringLiteral("文件已损坏或不是 xlsx 表格"));
  const QByteArray workbook = zipEntry(zip, QStringLiteral("xl/workbook.xml"), true);
  const QByteArray rels = zipEntry(zip, QStringLiteral("xl/_rels/workbook.xml.rels"), true);
  const auto [name, part] = firstVisibleSheet(workbook, rels);
  const QStringList strings = sharedStrings(zipEntry(zip, QStringLiteral("xl/sharedStrings.xml"), false));
  SheetCells grid = worksheetCells(zipEntry(zip, part, true), strings);
  zip.close();
  return {name, grid};
#endif
}

// --- .xls ---

std::pair<QString, SheetCells> readXls(const QString& path) {
#if !BRISQUEL_SPREADSHEETS
  Q_UNUSED(path);
  throw ReadFailure(QStringLiteral("此版本不能读取 xls 表格"));
#else
  const void* handle = nullptr;
  struct Closer {
    const void*& handle;
    ~Closer() {
      if (handle) freexl_close(handle);
    }
  } closer{handle};
  const QByteArray local = QFile::encodeName(path);
  if (freexl_open(local.constData(), &handle) != FREEXL_OK)
    throw ReadFailure(QStringLiteral("文件已损坏或不是 xls 表格"));
  unsigned int info = 0;
  if (freexl_get_info(handle, FREEXL_BIFF_PASSWORD, &info) == FREEXL_OK && info == FREEXL_BIFF_OBFUSCATED)
    throw ReadFailure(QStringLiteral("表格有密码保护"));
  unsigned int sheets = 0;
  if (freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &sheets) != FREEXL_OK || sheets == 0)
    throw ReadFailure(QStringLiteral("工作簿中没有工作表"));
  const char* utf8Name = nullptr;
  QString name;
  if (freexl_get_worksheet_name(handle, 0, &utf8Name) == FREEXL_OK && utf8Name) name = QString::fromUtf8(utf8Name);
  if (freexl_select_active_worksheet(handle, 0) != FREEXL_OK) throw ReadFailure(QStringLiteral("文件已损坏"));
  unsigned int rows = 0;
  unsigned short columns = 0;
  if (freexl_worksheet_dimensions(handle, &rows, &columns) != FREEXL_OK) throw ReadFailure(QStringLiteral("文件已损坏"));
  rows = std::min<unsigned int>(rows, kMaxRows);
  columns = std::min<unsigned short>(columns, kMaxColumns);
  SheetCells grid;
  for (unsigned int r = 0; r < rows; ++r) {
    QStringList line;
    for (unsigned short c = 0; c < columns; ++c) {
      FreeXL_CellValue cell;
      QString value;
      if (freexl_get_cell_value(handle, r, c, &cell) == FREEXL_OK) {
        switch (cell.type) {
          case FREEXL_CELL_INT: value = QString::number(cell.value.int_value); break;
          case FREEXL_CELL_DOUBLE: value = QString::number(cell.value.double_value, 'g', 15); break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT:
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME:
            if (cell.value.text_value) value = QString::fromUtf8(cell.value.text_value);
            break;
          default: break;
        }
      }
      line.append(value);
    }
    while (!line.isEmpty() && line.last().isEmpty()) line.removeLast();
    grid.append(line);
  }
  return {name, grid};
#endif
}

SheetRosterResult failed(const QString& message) {
  SheetRosterResult result;
  result.error = message;
  return result;
}

}  // namespace

// --- the service ---

RosterSheetService& RosterSheetService::instance() {
  static RosterSheetService* service = new RosterSheetService;
  return *service;
}

RosterSheetService::RosterSheetService() { worker_.setMaxThreadCount(1); }

RosterSheetService::~RosterSheetService() { worker_.waitForDone(); }

QCoro::Task<SheetRosterResult> RosterSheetService::read(QString path) {
  auto job = QtConcurrent::run(&worker_, [path] { return readNow(path); });
  SheetRosterResult result = co_await job;
  co_return result;
}

SheetRosterResult RosterSheetService::readNow(const QString& path) {
  const QString fail = QStringLiteral("读取表格失败：");
  try {
    const QFileInfo info(path);
    if (!info.exists()) return failed(fail + QStringLiteral("找不到文件"));
    if (!info.isFile()) return failed(fail + QStringLiteral("不是普通文件"));
    if (info.size() > kMaxFileBytes) return failed(QStringLiteral("表格文件超过 20 MB，不予读取"));
    const QString suffix = info.suffix().toLower();
    if (suffix != u"xlsx" && suffix != u"xls" && suffix != u"csv")
      return failed(fail + QStringLiteral("只能读取 .xlsx、.xls 和 .csv 文件"));

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return failed(fail + QStringLiteral("无法打开文件"));
    QString sheet;
    SheetCells grid;
    if (suffix == u"csv") {
      const QByteArray bytes = file.read(kMaxFileBytes + 1);
      if (bytes.size() > kMaxFileBytes) return failed(QStringLiteral("表格文件超过 20 MB，不予读取"));
      sheet = info.fileName();
      grid = parseCsv(decodeText(bytes));
    } else {
      // The content decides, not the suffix: an .xls saved under .xlsx (or
      // the other way round) is read all the same. A password-protected
      // .xlsx is no zip but a compound file holding an EncryptionInfo stream.
      const QByteArray head = file.read(8);
      if (head.startsWith(kCompoundFileMagic)) {
        file.seek(0);
        const QByteArray bytes = file.read(kMaxFileBytes);
        if (bytes.contains(QByteArray("E\0n\0c\0r\0y\0p\0t\0i\0o\0n\0I\0n\0f\0o\0", 28)))
          throw ReadFailure(QStringLiteral("表格有密码保护"));
        file.close();
        std::tie(sheet, grid) = readXls(path);
      } else if (head.startsWith("PK")) {
        file.close();
        std::tie(sheet, grid) = readXlsx(path);
      } else {
        throw ReadFailure(suffix == u"xlsx" ? QStringLiteral("文件已损坏或不是 xlsx 表格")
                                            : QStringLiteral("文件已损坏或不是 xls 表格"));
      }
    }
    SheetRosterResult result = findNames(grid, sheet);
    result.sheet = sheet;
    return result;
  } catch (const ReadFailure& e) {
    return failed(fail + QString::fromUtf8(e.what()));
  } catch (const std::exception& e) {
    return failed(fail + QString::fromUtf8(e.what()));
  } catch (...) {
    return failed(fail + QStringLiteral("未知错误"));
  }
}

QString RosterSheetService::decodeText(const QByteArray& bytes) {
  if (bytes.startsWith("\xEF\xBB\xBF")) return QString::fromUtf8(bytes.mid(3));
  if (bytes.startsWith("\xFF\xFE")) {
    QStringDecoder decoder(QStringDecoder::Utf16LE);
    return decoder.decode(bytes.mid(2));
  }
  if (bytes.startsWith("\xFE\xFF")) {
    QStringDecoder decoder(QStringDecoder::Utf16BE);
    return decoder.decode(bytes.mid(2));
  }
  QStringDecoder utf8(QStringDecoder::Utf8);
  const QString text = utf8.decode(bytes);
  if (!utf8.hasError()) return text;
  return decodeGb18030(bytes);
}

QChar RosterSheetService::detectSeparator(const QString& text) {
  const QChar candidates[] = {QLatin1Char('\t'), QLatin1Char(';'), QLatin1Char(',')};
  QChar best = QLatin1Char(',');
  qsizetype bestCount = 0;
  for (QChar separator : candidates) {
    // Fields the separator makes in the first records, beyond one a record.
    qsizetype count = 0;
    for (const QStringList& row : splitCsv(text, separator, 20)) count += row.size() - 1;
    if (count > bestCount) {
      best = separator;
      bestCount = count;
    }
  }
  return best;
}

SheetCells RosterSheetService::parseCsv(const QString& text) { return splitCsv(text, detectSeparator(text)); }

SheetRosterResult RosterSheetService::findNames(const SheetCells& rows, const QString& sheetName) {
  SheetRosterResult result;
  const int searched = int(std::min<qsizetype>(rows.size(), kHeaderSearchRows));

  // The header row and its columns.
  int header = -1;
  int nameColumn = -1;
  int classColumn = -1;
  QList<int> numberColumns;
  for (int pass = 0; pass < 2 && header < 0; ++pass) {
    for (int r = 0; r < searched && header < 0; ++r) {
      for (int c = 0; c < rows[r].size(); ++c) {
        const QString key = headerKey(rows[r][c]);
        if (isNameWord(key) || (pass == 1 && (isNumberWord(key) || isClassWord(key)))) {
          header = r;
          break;
        }
      }
    }
  }
  if (header >= 0) {
    for (int c = 0; c < rows[header].size(); ++c) {
      const QString key = headerKey(rows[header][c]);
      if (isNameWord(key) && nameColumn < 0) nameColumn = c;
      if (isClassWord(key) && classColumn < 0) classColumn = c;
      if (isNumberWord(key)) numberColumns.append(c);
    }
  }
  const int firstBody = header + 1;

  // Without a name word: the column most of whose cells look like names.
  const bool strict = nameColumn < 0;
  if (strict) {
    int best = 0;
    int columns = 0;
    for (int r = firstBody; r < rows.size(); ++r) columns = std::max(columns, int(rows[r].size()));
    for (int c = 0; c < columns; ++c) {
      if (c == classColumn || numberColumns.contains(c)) continue;
      int score = 0;
      for (int r = firstBody; r < rows.size(); ++r)
        if (looksLikeName(cellAt(rows[r], c))) ++score;
      if (score > best) {
        best = score;
        nameColumn = c;
      }
    }
  }
  result.headerRow = header >= 0 ? header + 1 : 0;

  // The names, with the class of each row when there is a class column.
  QString firstClass;
  QString currentClass;
  QStringList classesSeen;
  if (nameColumn >= 0) {
    for (int r = firstBody; r < rows.size(); ++r) {
      const QStringList& row = rows[r];
      if (classColumn >= 0) {
        const QString value = withoutSpaces(cellAt(row, classColumn));
        if (!value.isEmpty() && !startsAsNote(value)) currentClass = value;
      }
      if (isNoteRow(row)) continue;
      const QString cell = cellAt(row, nameColumn);
      if (strict && !looksLikeName(cell)) continue;
      const QString name = nameOf(cell);
      if (name.isEmpty()) continue;
      if (classColumn >= 0 && !currentClass.isEmpty()) {
        if (!classesSeen.contains(currentClass)) classesSeen.append(currentClass);
        if (firstClass.isEmpty()) firstClass = currentClass;
        if (currentClass != firstClass) continue;
      }
      result.names.append(name);
    }
  }
  if (result.names.isEmpty()) {
    result.error = header >= 0 && !strict ? QStringLiteral("姓名列中没有姓名") : QStringLiteral("表格中没有找到姓名列");
    return result;
  }
  if (classesSeen.size() > 1)
    result.notice = QStringLiteral("表格中有 %1 个班级，只读取了第一个班级（%2）的 %3 人，其余班级请分开导入")
                        .arg(classesSeen.size())
                        .arg(firstClass)
                        .arg(result.names.size());

  // The class code: the class column, the heading, the sheet's name.
  if (!firstClass.isEmpty()) result.classCode = classCodeOfCell(firstClass);
  if (!result.classCode) {
    QStringList heading;
    const int end = header >= 0 ? header : searched;
    for (int r = 0; r < end; ++r)
      for (const QString& cell : rows[r])
        if (!cell.trimmed().isEmpty()) heading.append(cell);
    if (!sheetName.isEmpty()) heading.append(sheetName);
    result.classCode = RosterOcrService::extractClassCode(heading);
  }
  return result;
}

}  // namespace brisquel
