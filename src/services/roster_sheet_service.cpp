/*
 * Turns a class list in .csv, .xlsx or .xls form into pupils' names, their numbers and a class
 * code. read() queues the file on a one-thread pool, where readLimited() starts a separate reader
 * program under limits and fromReaderLine() checks the one JSON line it prints. readNow() does the
 * parsing itself: it picks a format reader by suffix and leading bytes, gets a grid of text cells,
 * and passes that to findNames(). The format readers report trouble by throwing SheetReadError,
 * which readNow() turns into a result with an error text. Grid rows keep their position in the
 * sheet, blank ones included, because header and notice row numbers are derived from the index.
 */
#include "services/roster_sheet_service.h"

#include "models/clean_name.h"
#include "services/roster_ocr_service.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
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
#include <unzip.h>
#ifdef Q_OS_WIN
#include <iowin32.h>
#endif
#endif

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

namespace brisquel {
namespace {

using ReadFailure = SheetReadError;

// Bounds the search for a header row. When no header turns up, the same rows are also what
// findNames() offers as heading text for the class code.
constexpr int kHeaderSearchRows = 10;
// Cells right of this limit are dropped without an error in all three formats, unlike surplus
// filled rows, which refuse the file.
constexpr int kMaxColumns = RosterSheetService::kMaxColumns;
// Counts only rows that hold something. kMaxRowSpan bounds row positions with the blank ones
// included: a single cell at row 1048576 is one filled row, yet the grid would have to grow to
// that index to hold it.
constexpr int kMaxRows = RosterSheetService::kMaxRows;
constexpr int kMaxRowSpan = RosterSheetService::kMaxRowSpan;
// A longer cell is cut at this length, not refused.
constexpr int kMaxCellChars = RosterSheetService::kMaxCellChars;

// Returned, not thrown, so that callers write the throw themselves. Both the filled-row limit and
// the row-span limit use it.
SheetReadError tooManyRows() {
  return SheetReadError(
      QStringLiteral("表格行数过多（超过 %1 行），不像一份班级名单，请只保留名单后再导入").arg(kMaxRows));
}

// The eight bytes every compound file starts with. readNow() chooses the .xls path by them
// whatever the suffix says, and workbookStream() checks them again because it can be called on its
// own.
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
  // Spaces go before the colons, so "姓 名 ：" ends in the colon and becomes "姓名". The header words
  // are then compared whole: a title such as "学生姓名表" is not taken for a header cell.
  QString key = withoutSpaces(cleanName(cell));
  while (key.endsWith(QChar(u':')) || key.endsWith(QChar(u'：'))) key.chop(1);
  return key;
}

bool isNameWord(const QString& key) {
  return key == QStringLiteral("姓名") || key == QStringLiteral("名字") || key == QStringLiteral("学生姓名");
}
// "学号" is also in isStudentNumberWord(): such a column is ruled out as the name column and read
// for the number as well. "序号" and "编号" only rule a column out. In the second search pass these
// words can also mark the header row.
bool isNumberWord(const QString& key) {
  return key == QStringLiteral("序号") || key == QStringLiteral("学号") || key == QStringLiteral("编号");
}
// Counted after white space has been removed.
constexpr int kMaxNumberChars = 64;

bool isStudentNumberWord(const QString& key) {
  return key == QStringLiteral("学号") || key == QStringLiteral("学生学号");
}
// Registry and ID-card words do not make a row the header. findNames() looks for them only in the
// row it has already chosen by a name, number or class word.
bool isRegistryWord(const QString& key) {
  static const QStringList words{QStringLiteral("学籍号"), QStringLiteral("学籍号码"), QStringLiteral("全国学籍号"),
                                 QStringLiteral("全国学籍号码"), QStringLiteral("学籍编号")};
  return words.contains(key);
}
bool isIdCardWord(const QString& key) {
  static const QStringList words{QStringLiteral("身份证号"), QStringLiteral("身份证号码"), QStringLiteral("身份证"),
                                 QStringLiteral("证件号"), QStringLiteral("证件号码"), QStringLiteral("公民身份号码"),
                                 QStringLiteral("身份证件号"), QStringLiteral("身份证件号码")};
  return words.contains(key);
}
bool isClassWord(const QString& key) { return key == QStringLiteral("班级") || key == QStringLiteral("班别"); }

bool isCjk(QChar c) {
  const char16_t u = c.unicode();
  // The main ideograph block, Extension A and the compatibility ideographs. A QChar is one UTF-16
  // unit, so an ideograph stored as a surrogate pair does not count here.
  return (u >= 0x4E00 && u <= 0x9FFF) || (u >= 0x3400 && u <= 0x4DBF) || (u >= 0xF900 && u <= 0xFAFF);
}

// 2-4 Chinese characters, or two parts joined by a middle dot (少数民族和外籍
// 学生的译名), or a Latin name of letters, spaces, hyphens, apostrophes and dots.
bool looksLikeName(const QString& cell) {
  // Checked on the raw cell, so a long paragraph is turned away before it is cleaned and run
  // through three patterns.
  if (cell.size() > 80) return false;
  const QString s = cleanName(cell).trimmed();
  if (s.isEmpty()) return false;
  static const QRegularExpression cjkName(
      QStringLiteral("^[\\x{3400}-\\x{4DBF}\\x{4E00}-\\x{9FFF}\\x{F900}-\\x{FAFF}]{2,4}$"));
  static const QRegularExpression dotted(QStringLiteral(
      "^[\\x{3400}-\\x{4DBF}\\x{4E00}-\\x{9FFF}]{1,8}[·•・．.][\\x{3400}-\\x{4DBF}\\x{4E00}-\\x{9FFF}]{1,8}$"));
  // Two to forty characters starting with a letter: "Li" passes, "A" does not. \p{L} stands for a
  // letter of any script, ideographs included, which is why cells with Chinese characters are
  // turned away before this pattern is tried.
  static const QRegularExpression latin(QStringLiteral("^\\p{L}[\\p{L}\\p{M} .'\\-]{1,39}$"));
  // Chinese names are matched without spaces, as "张 三" is often padded to line up with
  // three-character names. The Latin pattern gets the text with its spaces, which separate the
  // parts of such a name.
  const QString compact = withoutSpaces(s);
  if (cjkName.match(compact).hasMatch() || dotted.match(compact).hasMatch()) return true;
  // A cell that failed both Chinese patterns but holds ideographs is no name. Without this, five
  // ideographs in a row would fail the 2-4 pattern and then pass the Latin one as five letters.
  if (std::any_of(s.begin(), s.end(), isCjk)) return false;
  return latin.match(s).hasMatch();
}

// Cells that close or annotate a list rather than name a pupil.
bool startsAsNote(const QString& compact) {
  // Compared as prefixes, so "合计45人" counts as a note. The caller must have removed white space,
  // or "合 计" would slip through. "注" is listed only together with a colon, so a cell that merely
  // begins with that character is not a note.
  static const QStringList words = {
      QStringLiteral("合计"), QStringLiteral("总计"), QStringLiteral("小计"), QStringLiteral("共计"),
      QStringLiteral("人数"), QStringLiteral("备注"), QStringLiteral("说明"), QStringLiteral("注："),
      QStringLiteral("注:"),  QStringLiteral("班主任"), QStringLiteral("制表"), QStringLiteral("审核"),
  };
  return std::any_of(words.begin(), words.end(), [&](const QString& w) { return compact.startsWith(w); });
}

// Judging by the first filled cell keeps a pupil whose row has a remark further right, while a
// closing line such as "合计 | 45" is skipped as a whole.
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
  // Looser than looksLikeName(), because a header word has already said that this column holds
  // names: one character or more than four are accepted. The 200 limit is on the raw cell and
  // spares cleaning long text; the 20 below is on what remains.
  if (cell.size() > 200) return QString();
  const QString compact = withoutSpaces(cleanName(cell));
  if (compact.isEmpty() || compact.size() > 20 || startsAsNote(compact)) return QString();
  if (compact.contains(QChar(u':')) || compact.contains(QChar(u'：'))) return QString();
  // A digit rules the cell out, so serial numbers and texts such as "3班" below the header do not
  // become pupils.
  if (std::any_of(compact.begin(), compact.end(), [](QChar c) { return c.isDigit(); })) return QString();
  return compact;
}

// Rows differ in length and blank ones are empty lists, so a column past the end reads as an empty
// cell. The column must not be negative; callers test for a missing column (-1) first.
QString cellAt(const QStringList& row, int column) { return column < row.size() ? row[column] : QString(); }

// The class code a cell of the 班级 column names.
std::optional<QString> classCodeOfCell(const QString& cell) {
  // An empty cell gives no code, and findNames() then falls back to the heading and the sheet
  // name. Digits alone get "班" added so that they read as a class: "103" is passed on as "103班",
  // while "一年级3班" goes through unchanged.
  const QString compact = withoutSpaces(cell);
  if (compact.isEmpty()) return std::nullopt;
  const bool digitsOnly = std::all_of(compact.begin(), compact.end(), [](QChar c) { return c.isDigit(); });
  return RosterOcrService::extractClassCode({digitsOnly ? compact + QStringLiteral("班") : compact});
}

// --- .csv ---

QString noGbkReader() { return QStringLiteral("此系统不能读取 GBK 编码的表格，请把文件另存为 UTF-8 编码后再导入"); }

// Qt's own decoder comes first and is valid only where Qt was built with a converter that knows
// this encoding. The platform branches below are the fallback.
QString decodeGb18030(const QByteArray& bytes) {
  QStringDecoder decoder("GB18030");
  if (decoder.isValid()) return decoder.decode(bytes);
  // The Windows converter returns 0 for empty input, which the loop below counts as a failure, so
  // empty text has to leave here.
  if (bytes.isEmpty()) return QString();
#ifdef Q_OS_WIN
  // A Qt without ICU: the system's converter. Code page 54936 is GB18030; a
  // system without it (some trimmed or emulated ones) still has 936, GBK, which
  // holds every name a class list carries. Never a silent Latin-1 reading.
  for (const UINT page : {54936u, 936u}) {
    if (!IsValidCodePage(page)) continue;
    // The first call only measures the length in wide characters, the second fills the buffer. A
    // failure or a different count in either moves on to the next code page, and only when both
    // pages have failed is the file refused.
    const int n = MultiByteToWideChar(page, 0, bytes.constData(), int(bytes.size()), nullptr, 0);
    if (n <= 0) continue;
    std::wstring wide(size_t(n), L'\0');
    if (MultiByteToWideChar(page, 0, bytes.constData(), int(bytes.size()), wide.data(), n) != n) continue;
    return QString::fromStdWString(wide);
  }
  throw ReadFailure(noGbkReader());
#else
  // A Qt without ICU: the C library's converter.
  iconv_t cd = iconv_open("UTF-8", "GB18030");
  if (cd == iconv_t(-1)) throw ReadFailure(noGbkReader());
  // iconv() takes a pointer to writable input and moves it along, hence a copy instead of the
  // caller's bytes.
  QByteArray in = bytes;
  // One byte of ASCII gives one byte of UTF-8, a two-byte pair at most three and a four-byte
  // sequence at most four, so four times the input cannot run out. That is why a failure of
  // iconv() below can be put down to the input and not to a full buffer.
  QByteArray out(in.size() * 4 + 16, '\0');
  char* inPtr = in.data();
  size_t inLeft = size_t(in.size());
  char* outPtr = out.data();
  size_t outLeft = size_t(out.size());
  while (inLeft > 0) {
    // On failure iconv() has already moved both pointers past what it converted, so inPtr stands
    // at the offending byte. Dropping one byte each time shortens the input, which also ends the
    // loop on a sequence cut off at the end.
    if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == size_t(-1)) {
      // Skip a byte that is no character and go on.
      ++inPtr;
      --inLeft;
    }
  }
  iconv_close(cd);
  // outLeft is the unused tail of the buffer; without the cut the text would end in zero bytes.
  out.truncate(out.size() - qsizetype(outLeft));
  return QString::fromUtf8(out);
#endif
}

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates).
bool isUtf8(const char* p, qsizetype n) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  qsizetype i = 0;
  while (i < n) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int more = 0;
    unsigned int cp = 0;
    // Lead bytes C0 and C1 could only start overlong forms and F5 and above would exceed U+10FFFF,
    // so they fall through to the refusal, as does a continuation byte without a lead.
    if (c >= 0xC2 && c <= 0xDF) more = 1, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) more = 2, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) more = 3, cp = c & 0x07;
    else return false;
    // A sequence cut off by the end of the data is invalid: with three bytes needed at i = 0 and n
    // = 2, 0 + 2 >= 2 refuses it before the loop reads past the end.
    if (i + more >= n) return false;
    for (int k = 1; k <= more; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits. E4 B8 80 gives 0x04, then 0x138, then 0x4E00, which
      // is 一.
      cp = cp << 6 | (b[i + k] & 0x3F);
    }
    // Catches what the lead byte alone cannot: E0 80 80 is an overlong zero, ED A0 80 is the
    // surrogate D800, and F4 90 80 80 is 0x110000, beyond the last code point.
    if ((more == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += more + 1;
  }
  return true;
}

// Whether `bytes` is well-formed GB18030: ASCII, two-byte pairs (81–FE,
// 40–7E / 80–FE) and four-byte sequences (81–FE, 30–39, 81–FE, 30–39).
bool isGb18030(const char* p, qsizetype n) {
  // Only the byte layout is checked, not whether a code is assigned to a character. Much UTF-8
  // text fits this layout too, so decodeText() asks isUtf8() first.
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  qsizetype i = 0;
  while (i < n) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c == 0x80 || c == 0xFF || i + 1 >= n) return false;
    const unsigned char d = b[i + 1];
    // The second byte tells the length: a digit 30–39 cannot follow in a two-byte pair, so it
    // announces a four-byte sequence.
    if ((d >= 0x40 && d <= 0x7E) || (d >= 0x80 && d <= 0xFE)) {
      i += 2;
    } else if (d >= 0x30 && d <= 0x39) {
      if (i + 3 >= n || b[i + 2] < 0x81 || b[i + 2] > 0xFE || b[i + 3] < 0x30 || b[i + 3] > 0x39) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// ASCII reads the same in UTF-8 and GBK, so decodeText() does not let such lines count as evidence
// for either. An empty range is ASCII.
bool isAscii(const char* p, qsizetype n) {
  for (qsizetype i = 0; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  return true;
}

// UTF-16 without a BOM: a CSV always holds ASCII (separators, line breaks,
// digits), whose high byte is zero, while UTF-8 and GBK text never holds a
// zero byte. Little-endian puts the zeros at odd offsets, big-endian at even
// ones. 0: not UTF-16; 1: little-endian; 2: big-endian; -1: zero bytes
// without a pattern.
int utf16WithoutBomKind(const QByteArray& bytes) {
  // A sample of the first 64 KB is enough; the low bit is cleared so that the loop can read whole
  // pairs.
  const qsizetype n = std::min<qsizetype>(bytes.size(), 65536) & ~qsizetype(1);
  qsizetype evenZeros = 0;
  qsizetype oddZeros = 0;
  for (qsizetype i = 0; i < n; i += 2) {
    if (bytes[i] == '\0') ++evenZeros;
    if (bytes[i + 1] == '\0') ++oddZeros;
  }
  if (evenZeros == 0 && oddZeros == 0) return 0;
  // The 20:1 margin allows for characters whose low byte is zero. 一 is U+4E00, in little-endian 00
  // 4E, and so puts a zero at an even offset. With 40 zeros at odd offsets, two at even ones still
  // read as little-endian (40 <= 40), three do not.
  if (oddZeros > 0 && evenZeros * 20 <= oddZeros) return 1;
  if (evenZeros > 0 && oddZeros * 20 <= evenZeros) return 2;
  return -1;
}

// Splits `text` into records of fields; `separator` outside quotes ends a
// field, a line break outside quotes ends a record. Fields right of
// kMaxColumns are skipped, a field keeps at most kMaxCellChars characters.
// With `maxRecords` the split stops there; without it, more than kMaxRows
// records holding anything, or more than kMaxRowSpan records, are refused.
SheetCells splitCsv(const QString& text, QChar separator, int maxRecords = -1) {
  SheetCells rows;
  QStringList row;
  QString field;
  bool quoted = false;
  // Tells a quote that opens a field from one inside it. It stays true after the closing quote, so
  // in "ab"cd the rest is appended and the field is abcd.
  bool fieldStarted = false;
  int filled = 0;
  const qsizetype n = text.size();
  auto endField = [&] {
    if (row.size() < kMaxColumns) row.append(field);
    field.clear();
    fieldStarted = false;
  };
  auto endRecord = [&] {
    endField();
    const bool blank = std::all_of(row.begin(), row.end(), [](const QString& f) { return f.isEmpty(); });
    if (maxRecords < 0) {
      if (!blank && ++filled > kMaxRows) throw tooManyRows();
      // Tested before the append, so the list does not grow past kMaxRowSpan. Both limits apply
      // only to the full read; the trial splits of detectSeparator() stop at their record count
      // instead.
      if (rows.size() >= kMaxRowSpan) throw tooManyRows();
    }
    // A record of empty fields such as ",,," is stored as an empty list but keeps its place, so
    // index + 1 remains its record number in the notices.
    rows.append(blank ? QStringList() : row);
    row.clear();
  };
  auto add = [&](QChar c) {
    if (field.size() < kMaxCellChars) field.append(c);
  };
  for (qsizetype i = 0; i < n && (maxRecords < 0 || rows.size() < maxRecords); ++i) {
    const QChar c = text[i];
    if (quoted) {
      if (c == QLatin1Char('"')) {
        // Two quotes inside a quoted field stand for one: "a""b" is read as a"b. The extra step
        // skips the second, which would otherwise close the field.
        if (i + 1 < n && text[i + 1] == QLatin1Char('"')) {
          add(c);
          ++i;
        } else {
          quoted = false;
        }
      } else {
        add(c);
      }
      continue;
    }
    // A quote after other characters is ordinary text, as in 5"x; only one at the start of a field
    // opens quoting.
    if (c == QLatin1Char('"') && !fieldStarted) {
      quoted = true;
      fieldStarted = true;
    } else if (c == separator) {
      endField();
    } else if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
      // CR LF counts as one line break. Without the skip, each line of a Windows file would be
      // followed by a blank record and the row numbers would double.
      if (c == QLatin1Char('\r') && i + 1 < n && text[i + 1] == QLatin1Char('\n')) ++i;
      endRecord();
    } else {
      add(c);
      fieldStarted = true;
    }
  }
  // The last record may lack a line break. After a final line break, field and row are both empty
  // and nothing is added. A quote left open ends with the text and its content is kept.
  if ((maxRecords < 0 || rows.size() < maxRecords) && (!field.isEmpty() || !row.isEmpty() || quoted)) endRecord();
  while (!rows.isEmpty() && rows.last().isEmpty()) rows.removeLast();
  return rows;
}

// --- .xlsx ---

// The tokens of one XML part, read from a device as they are needed, with
// the part's bounds kept: size, depth, element count, no DTD.
class XmlTokens {
 public:
  // Keeps a reference to the device, which must be open and must outlive this object.
  XmlTokens(QIODevice& device, QString part) : device_(device), part_(std::move(part)) {}

  // Moves to the next token; false once the document has ended.
  bool next() {
    for (;;) {
      xml.readNext();
      switch (xml.tokenType()) {
        case QXmlStreamReader::Invalid:
          // The stream reader reports a premature end whenever it has used up the bytes it was
          // given. That is no error while the device has more: feed() adds a chunk and the same
          // token is tried again.
          if (xml.error() == QXmlStreamReader::PrematureEndOfDocumentError && feed()) continue;
          fail();
          return false;
        case QXmlStreamReader::EndDocument: return false;
        case QXmlStreamReader::DTD:
          // A document type definition can define entities that expand a few bytes into an
          // enormous text, so the part is refused as soon as one appears.
          throw ReadFailure(QStringLiteral("文件已损坏（%1 含有文档类型定义）").arg(part_));
        case QXmlStreamReader::StartElement:
          if (++depth > RosterSheetService::kMaxXmlDepth)
            throw ReadFailure(
                QStringLiteral("表格结构嵌套过深（超过 %1 层），文件可能已损坏").arg(RosterSheetService::kMaxXmlDepth));
          if (++elements_ > RosterSheetService::kMaxXmlElements)
            throw ReadFailure(QStringLiteral("表格内容过大（元素过多）"));
          return true;
        case QXmlStreamReader::EndElement: --depth; return true;
        default: return true;
      }
    }
  }

  QStringView name() const { return xml.name(); }
  bool isStart(QStringView n) const { return xml.tokenType() == QXmlStreamReader::StartElement && xml.name() == n; }
  bool isEnd(QStringView n) const { return xml.tokenType() == QXmlStreamReader::EndElement && xml.name() == n; }
  // Matches the local name without the namespace prefix, so "id" finds r:id. Values are cut to 256
  // characters. A missing attribute and an empty one both give an empty text.
  QString attribute(QStringView localName) const {
    for (const QXmlStreamAttribute& a : xml.attributes())
      if (a.name() == localName) return a.value().left(256).toString();
    return QString();
  }

  QXmlStreamReader xml;
  int depth = 0;

 private:
  bool feed() {
    const QByteArray chunk = device_.read(64 * 1024);
    // No bytes means the end of the part or a read error. Either way next() goes on to fail(),
    // since the document has not been completed.
    if (chunk.isEmpty()) return false;
    // Counts the bytes really unpacked, where zipEntry() can only compare the size that the
    // package declares for itself.
    bytes_ += chunk.size();
    if (bytes_ > RosterSheetService::kMaxPartBytes) throw ReadFailure(QStringLiteral("表格内容过大"));
    xml.addData(chunk);
    return true;
  }
  [[noreturn]] void fail() {
    if (xml.error() == QXmlStreamReader::PrematureEndOfDocumentError)
      throw ReadFailure(QStringLiteral("文件已损坏（%1 不完整）").arg(part_));
    throw ReadFailure(QStringLiteral("文件已损坏（%1 无法解析）").arg(part_));
  }

  QIODevice& device_;
  const QString part_;
  qint64 bytes_ = 0;
  qint64 elements_ = 0;
};

// Appends the characters of the current token to `text`, up to the cell
// limit.
void appendText(QString& text, const QXmlStreamReader& xml) {
  // One cell's text may arrive as several Characters tokens, for example when it spans two chunks,
  // so it is added to what is there and not assigned.
  const QStringView more = xml.text();
  const qsizetype room = kMaxCellChars - text.size();
  if (room > 0) text.append(more.left(room));
}

// A row or column number, 1-based, or 0 for an empty text; refuses a number
// beyond `largest` or anything but digits.
int checkedNumber(QStringView digits, int largest) {
  // Three outcomes to keep apart: 0 for an absent number, which callers may fill in by counting
  // on, -1 for a refused one, and otherwise the number.
  if (digits.isEmpty()) return 0;
  qint64 value = 0;
  for (QChar c : digits) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return -1;
    value = value * 10 + (c.unicode() - '0');
    // Testing after each digit keeps the value small before the next multiplication, so a text of
    // hundreds of digits cannot overflow.
    if (value > largest) return -1;
  }
  return int(value);
}

// Excel's own limits.
constexpr int kSheetRows = 1048576;
// The last column is XFD: 24 * 676 + 6 * 26 + 4 = 16384.
constexpr int kSheetColumns = 16384;

// "C12" -> column 2 (0-based), row 11; {-1, -1} when it is no reference.
std::pair<int, int> cellReference(QStringView ref) {
  qint64 column = 0;
  qsizetype i = 0;
  while (i < ref.size() && ((ref[i] >= QLatin1Char('A') && ref[i] <= QLatin1Char('Z')) ||
                            (ref[i] >= QLatin1Char('a') && ref[i] <= QLatin1Char('z')))) {
    // Letters are digits 1 to 26 in base 26: for "AB7", A gives 1, B gives 1 * 26 + 2 = 28, and
    // the returned column is 27. The row comes back as 6.
    column = column * 26 + (ref[i].toUpper().unicode() - 'A' + 1);
    if (column > kSheetColumns) return {-1, -1};
    ++i;
  }
  const int row = checkedNumber(ref.mid(i), kSheetRows);
  // Letters and a row of at least 1 are both needed, so "12", "C" and "C0" are refused, and so is
  // "$C$12".
  if (i == 0 || row < 1) return {-1, -1};
  return {int(column - 1), row - 1};
}

// A number as the sheet shows it in general format: 3 rather than 3.0.
QString numberText(const QString& raw) {
  // Fifteen digits hide the rounding of binary fractions: a stored 0.30000000000000004 is shown as
  // 0.3. Text that is no number is returned as it is, so an empty value stays empty and
  // readWorksheet() stores no cell for it.
  bool ok = false;
  const double value = raw.toDouble(&ok);
  if (!ok) return raw;
  return QString::number(value, 'g', 15);
}

#if BRISQUEL_SPREADSHEETS
// The workbook's zip package (minizip), closed with the object.
class ZipPackage {
 public:
  // Does not throw when the file cannot be opened as a zip; handle() is then null and the caller
  // has to test it.
  explicit ZipPackage(const QString& path) {
#ifdef Q_OS_WIN
    // The wide-character file functions: any file name opens.
    zlib_filefunc64_def functions;
    fill_win32_filefunc64W(&functions);
    const std::wstring wide = path.toStdWString();
    zip_ = unzOpen2_64(wide.c_str(), &functions);
#else
    zip_ = unzOpen64(QFile::encodeName(path).constData());
#endif
  }
  ~ZipPackage() {
    if (zip_) unzClose(zip_);
  }
  // The object owns the handle, and a copy would close it a second time.
  ZipPackage(const ZipPackage&) = delete;
  ZipPackage& operator=(const ZipPackage&) = delete;
  unzFile handle() const { return zip_; }

 private:
  unzFile zip_ = nullptr;
};

// The package's current entry as a stream, inflated as it is read; one entry
// of a package is open at a time. A damaged stream or a wrong checksum (which
// minizip reports when the entry is closed) makes it `broken`.
class ZipEntry : public QIODevice {
 public:
  // Borrows the package's handle, so the entry must be gone before the ZipPackage is. It reads
  // whatever entry is current, which zipEntry() has to select first.
  explicit ZipEntry(unzFile zip) : zip_(zip) {}
  ~ZipEntry() override { ZipEntry::close(); }

  bool openEntry() { return unzOpenCurrentFile(zip_) == UNZ_OK && QIODevice::open(QIODevice::ReadOnly); }
  void close() override {
    if (!isOpen()) return;
    // minizip compares the checksum once the entry has been read to its end and reports the result
    // from this call, so broken() has its final value only after close().
    if (unzCloseCurrentFile(zip_) != UNZ_OK) broken_ = true;
    QIODevice::close();
  }
  bool isSequential() const override { return true; }
  bool atEnd() const override { return !isOpen() || (bytesAvailable() == 0 && unzeof(zip_) == 1); }
  bool broken() const { return broken_; }

 protected:
  qint64 readData(char* data, qint64 maxSize) override {
    // At most 1 MB a call, so the count fits the int that minizip returns. Zero means the end of
    // the entry, a negative number a damaged stream.
    const int n = unzReadCurrentFile(zip_, data, unsigned(std::min<qint64>(maxSize, 1 << 20)));
    if (n < 0) {
      broken_ = true;
      setErrorString(QStringLiteral("解压失败"));
      return -1;
    }
    return n;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  unzFile zip_;
  bool broken_ = false;
};

// The entry `name` of the open workbook, opened for reading, or null when it
// is missing and not required.
std::unique_ptr<ZipEntry> zipEntry(const ZipPackage& zip, const QString& name, bool required) {
  // 2: names compared without regard to case.
  if (unzLocateFile(zip.handle(), name.toUtf8().constData(), 2) != UNZ_OK) {
    if (required) throw ReadFailure(QStringLiteral("文件已损坏（缺少 %1）").arg(name));
    return nullptr;
  }
  // Locating the entry has also made it the package's current one, and this call and openEntry()
  // both work on that.
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(zip.handle(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
    throw ReadFailure(QStringLiteral("文件已损坏（无法解压 %1）").arg(name));
  // Bit 0 of the flags marks an encrypted entry. Asking here gives the password message in place
  // of one about damage.
  if (info.flag & 1) throw ReadFailure(QStringLiteral("表格有密码保护"));
  if (info.uncompressed_size > quint64(RosterSheetService::kMaxPartBytes))
    throw ReadFailure(QStringLiteral("表格内容过大"));
  auto file = std::make_unique<ZipEntry>(zip.handle());
  if (!file->openEntry()) throw ReadFailure(QStringLiteral("文件已损坏（无法解压 %1）").arg(name));
  return file;
}

// To be called after reading. Besides bringing out a late checksum error, closing frees the
// package for its next entry.
void checkUnpacked(ZipEntry& file, const QString& name) {
  file.close();
  if (file.broken()) throw ReadFailure(QStringLiteral("文件已损坏（%1 无法解压）").arg(name));
}

// The first visible sheet's name and the path of its part in the package.
std::pair<QString, QString> firstVisibleSheet(QIODevice& workbook, QIODevice& rels) {
  QString name;
  QString id;
  {
    XmlTokens xml(workbook, QStringLiteral("workbook.xml"));
    while (xml.next()) {
      if (!xml.isStart(u"sheet")) continue;
      const QString state = xml.attribute(u"state");
      // Skips sheets the user cannot see in the program. The first one left is taken, and an empty
      // id after the loop means there was none.
      if (state == u"hidden" || state == u"veryHidden") continue;
      name = xml.attribute(u"name");
      id = xml.attribute(u"id");
      break;
    }
    if (id.isEmpty()) throw ReadFailure(QStringLiteral("工作簿中没有可见的工作表"));
  }
  XmlTokens xml(rels, QStringLiteral("workbook.xml.rels"));
  while (xml.next()) {
    // workbook.xml names a sheet's part only by a relationship id; this second file maps the id to
    // a path.
    if (!xml.isStart(u"Relationship") || xml.attribute(u"Id") != id) continue;
    QString target = xml.attribute(u"Target");
    // A leading slash means a path from the root of the package, otherwise it is relative to xl/:
    // "/xl/worksheets/sheet1.xml" and "worksheets/sheet1.xml" both become
    // "xl/worksheets/sheet1.xml", the form zip entries have.
    if (target.startsWith(QLatin1Char('/')))
      target = target.mid(1);
    else
      target = QStringLiteral("xl/") + target;
    return {name, target};
  }
  throw ReadFailure(QStringLiteral("文件已损坏（找不到工作表 %1）").arg(name));
}
#endif

std::pair<QString, SheetCells> readXlsx(const QString& path) {
#if !BRISQUEL_SPREADSHEETS
  Q_UNUSED(path);
  throw ReadFailure(QStringLiteral("此版本不能读取 xlsx 表格"));
#else
  const ZipPackage zip(path);
  if (!zip.handle()) throw ReadFailure(QStringLiteral("文件已损坏或不是 xlsx 表格"));
  const QString workbookName = QStringLiteral("xl/workbook.xml");
  const QString relsName = QStringLiteral("xl/_rels/workbook.xml.rels");
  // The two small parts are read whole (bounded), as the package opens one entry at a time.
  auto readSmall = [&](const QString& name) {
    auto file = zipEntry(zip, name, true);
    // Asks for one byte beyond the limit, so that a part which is too large can be told from one
    // that just fits.
    const QByteArray bytes = file->read(8 * 1024 * 1024 + 1);
    checkUnpacked(*file, name);
    if (bytes.size() > 8 * 1024 * 1024) throw ReadFailure(QStringLiteral("表格内容过大"));
    return bytes;
  };
  QByteArray workbookBytes = readSmall(workbookName);
  QByteArray relsBytes = readSmall(relsName);
  QBuffer workbook(&workbookBytes);
  QBuffer rels(&relsBytes);
  workbook.open(QIODevice::ReadOnly);
  rels.open(QIODevice::ReadOnly);
  const auto [name, part] = firstVisibleSheet(workbook, rels);

  QStringList strings;
  const QString stringsName = QStringLiteral("xl/sharedStrings.xml");
  // Optional, since a workbook with only numbers or inline texts need not have it. It has to be
  // read before the sheet, whose text cells hold only indexes into it, and closed before the next
  // entry is opened.
  if (auto file = zipEntry(zip, stringsName, false)) {
    strings = RosterSheetService::readSharedStrings(*file);
    checkUnpacked(*file, stringsName);
  }
  auto sheet = zipEntry(zip, part, true);
  SheetCells grid = RosterSheetService::readWorksheet(*sheet, strings);
  checkUnpacked(*sheet, part);
  return {name, grid};
#endif
}

// --- .xls: the compound file and its BIFF records ---

SheetReadError brokenXls(const QString& what) { return SheetReadError(QStringLiteral("文件已损坏（%1）").arg(what)); }

// Goes through unsigned bytes, as a plain char may be negative and would spread its sign over the
// upper bits. Reading byte by byte also works at any offset. The caller makes sure four bytes are
// there.
quint32 le32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2]) << 16 | quint32(b[3]) << 24;
}
quint16 le16(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return quint16(b[0] | b[1] << 8);
}

// The workbook stream of a compound file ("Workbook", or "Book" in older
// files), following its sector chains with every index and length checked.
QByteArray workbookStream(const QByteArray& file) {
  const SheetReadError notXls(QStringLiteral("文件已损坏或不是 xls 表格"));
  const qsizetype size = file.size();
  if (size < 512 || !file.startsWith(kCompoundFileMagic)) throw notXls;
  const char* d = file.constData();
  const quint16 sectorShift = le16(d + 0x1E);
  const quint16 miniShift = le16(d + 0x20);
  // A shift of 9 means 512-byte sectors, 12 means 4096. The mini sector shift is 6, which the
  // 64-byte steps further down rely on.
  if ((sectorShift != 9 && sectorShift != 12) || miniShift != 6) throw notXls;
  const qsizetype sectorSize = qsizetype(1) << sectorShift;
  // The header takes up the place of one sector, so sector 0 starts at sectorSize: a file of 1536
  // bytes with 512-byte sectors has 1536 / 512 - 1 = 2 of them.
  const qsizetype sectors = (size + sectorSize - 1) / sectorSize - 1;  // after the header
  const quint32 miniCutoff = le32(d + 0x38);
  auto sectorAt = [&](quint32 index) -> const char* {
    const qsizetype offset = (qsizetype(index) + 1) * sectorSize;
    // Null for an index outside the file or a sector that the file's end cuts off. Every reader of
    // a sector tests for it.
    if (qsizetype(index) >= sectors || offset + sectorSize > size) return nullptr;
    return d + offset;
  };

  // The FAT: its sectors are listed in the header and the DIFAT chain.
  std::vector<quint32> fatSectors;
  // The header has room for 109 entries: 0x4C + 4 * 109 = 512, exactly the size checked at the
  // top. Values from 0xFFFFFFFA up are marks such as "free" or "end of chain" and not sector
  // numbers.
  for (int i = 0; i < 109; ++i) {
    const quint32 s = le32(d + 0x4C + 4 * i);
    if (s < 0xFFFFFFFA) fatSectors.push_back(s);
  }
  quint32 difat = le32(d + 0x44);
  for (qsizetype guard = 0; difat < 0xFFFFFFFA; ++guard) {
    const char* p = sectorAt(difat);
    // A chain longer than the number of sectors must have come back to itself; the guard ends it.
    // The other chains are bounded the same way.
    if (!p || guard > sectors) throw notXls;
    // The last of a DIFAT sector's entries is the number of the next such sector: with 512 bytes,
    // 127 FAT sectors and one link.
    const qsizetype perSector = sectorSize / 4 - 1;
    for (qsizetype i = 0; i < perSector; ++i) {
      const quint32 s = le32(p + 4 * i);
      if (s < 0xFFFFFFFA) fatSectors.push_back(s);
    }
    difat = le32(p + 4 * perSector);
  }
  if (qsizetype(fatSectors.size()) > sectors) throw notXls;
  std::vector<quint32> fat;
  fat.reserve(fatSectors.size() * size_t(sectorSize / 4));
  for (quint32 s : fatSectors) {
    const char* p = sectorAt(s);
    if (!p) throw notXls;
    // Read in order, the FAT sectors form one table in which fat[s] is the sector that follows s.
    for (qsizetype i = 0; i < sectorSize / 4; ++i) fat.push_back(le32(p + 4 * i));
  }
  // The bytes of the chain from `start`; at most `limit` bytes are taken.
  auto chain = [&](quint32 start, qsizetype limit) {
    QByteArray out;
    quint32 s = start;
    // Whole sectors are appended, so the result can pass the limit: 600 bytes asked of 512-byte
    // sectors give 1024. The workbook stream is cut to its length at the end.
    for (qsizetype guard = 0; s < 0xFFFFFFFA && out.size() < limit; ++guard) {
      const char* p = sectorAt(s);
      if (!p || guard > sectors || s >= fat.size()) throw notXls;
      out.append(p, sectorSize);
      s = fat[s];
    }
    return out;
  };

  // The directory: 128-byte entries.
  const QByteArray directory = chain(le32(d + 0x30), size);
  // An end-of-chain mark, so that without a root entry chain() returns nothing and the
  // small-stream loop refuses the file if it needs any piece.
  quint32 rootStart = 0xFFFFFFFE;
  quint64 rootSize = 0;
  quint32 streamStart = 0;
  quint64 streamSize = 0;
  bool found = false;
  for (qsizetype at = 0; at + 128 <= directory.size(); at += 128) {
    const char* e = directory.constData() + at;
    const quint16 nameBytes = le16(e + 64);
    const quint8 type = quint8(e[66]);
    // The length is in bytes and includes the closing zero: "Workbook" has 18, and 18 / 2 - 1 = 8
    // characters are read. An entry with an odd length or one beyond its 64-byte field is passed
    // over.
    if (nameBytes > 64 || nameBytes % 2) continue;
    const QString name = QString::fromUtf16(reinterpret_cast<const char16_t*>(e), std::max(0, nameBytes / 2 - 1));
    // Only files with 4096-byte sectors have a 64-bit length; with 512-byte sectors the upper half
    // is left out.
    const quint64 length = quint64(le32(e + 120)) | (sectorShift == 12 ? quint64(le32(e + 124)) << 32 : 0);
    // Type 5 is the root, whose chain holds the mini stream; type 2 is an ordinary stream. The
    // first workbook stream found is kept.
    if (type == 5) {
      rootStart = le32(e + 116);
      rootSize = length;
    } else if (type == 2 && !found &&
               (name.compare(u"Workbook", Qt::CaseInsensitive) == 0 || name.compare(u"Book", Qt::CaseInsensitive) == 0)) {
      streamStart = le32(e + 116);
      streamSize = length;
      found = true;
    }
  }
  if (!found) throw notXls;
  // A stream cannot be longer than its file. The test also keeps the casts to qsizetype below in
  // range.
  if (streamSize > quint64(size)) throw brokenXls(QStringLiteral("工作簿数据流长度有误"));
  QByteArray stream;
  if (streamSize >= miniCutoff) {
    stream = chain(streamStart, qsizetype(streamSize));
  } else {
    // Small streams live in 64-byte pieces inside the root's mini stream.
    if (rootSize > quint64(size)) throw notXls;
    const QByteArray mini = chain(rootStart, qsizetype(rootSize));
    const QByteArray miniFatBytes = chain(le32(d + 0x3C), size);
    quint32 s = streamStart;
    for (qsizetype guard = 0; s < 0xFFFFFFFA && stream.size() < qsizetype(streamSize); ++guard) {
      // Three bounds for each piece: it lies inside the mini stream, its link lies inside the mini
      // FAT, and no more steps are taken than the mini stream has pieces, which ends a looping
      // chain.
      if (qsizetype(s) * 64 + 64 > mini.size() || qsizetype(s) * 4 + 4 > miniFatBytes.size() ||
          guard > mini.size() / 64)
        throw notXls;
      stream.append(mini.constData() + qsizetype(s) * 64, 64);
      s = le32(miniFatBytes.constData() + qsizetype(s) * 4);
    }
  }
  // The chain ended before the stated length was reached.
  if (stream.size() < qsizetype(streamSize)) throw brokenXls(QStringLiteral("工作簿数据流不完整"));
  stream.truncate(qsizetype(streamSize));
  return stream;
}

// Walks the strings of an SST record and its CONTINUE records: every
// string's characters, formatting runs and extension must lie inside them.
// Returns the number of unique strings.
quint32 checkSst(const std::vector<QByteArrayView>& parts) {
  const SheetReadError bad = brokenXls(QStringLiteral("共享字符串记录长度有误"));
  if (parts.empty() || parts[0].size() < 8) throw bad;
  // The record starts with two counts, all uses and then the unique strings. Only the second tells
  // how many strings follow.
  const quint32 unique = le32(parts[0].data() + 4);
  qsizetype total = 0;
  for (const QByteArrayView& p : parts) total += p.size();
  // Each string takes at least three bytes, two for its length and one for flags, so a larger
  // count cannot be true. It also bounds the loop below by the size of the data.
  if (qsizetype(unique) > total / 3) throw bad;
  size_t part = 0;
  qsizetype at = 8;
  // Raw bytes (header fields, runs, extensions), crossing records as needed.
  auto skip = [&](qsizetype count) {
    while (count > 0) {
      // The position may stand at the end of a record, and an empty CONTINUE record may follow, so
      // this is asked again until there is a byte to take.
      if (at == parts[part].size()) {
        if (++part == parts.size()) throw bad;
        at = 0;
        continue;
      }
      const qsizetype take = std::min(count, parts[part].size() - at);
      at += take;
      count -= take;
    }
  };
  auto readBytes = [&](int count) {
    QByteArray out;
    while (int(out.size()) < count) {
      if (at == parts[part].size()) {
        if (++part == parts.size()) throw bad;
        at = 0;
        continue;
      }
      out.append(parts[part][at++]);
    }
    return out;
  };
  for (quint32 k = 0; k < unique; ++k) {
    const QByteArray head = readBytes(3);
    const quint16 chars = le16(head.constData());
    const quint8 flags = quint8(head[2]);
    quint16 runs = 0;
    quint32 extension = 0;
    // Bit 0x08 announces formatting runs and bit 0x04 an extension. Their counts stand before the
    // characters, in this order, while the data itself comes after them and is skipped at the end
    // of the loop.
    if (flags & 0x08) runs = le16(readBytes(2).constData());
    if (flags & 0x04) extension = le32(readBytes(4).constData());
    int width = flags & 0x01 ? 2 : 1;
    qsizetype left = chars;
    while (left > 0) {
      if (at == parts[part].size()) {
        // Characters go on in the next CONTINUE record, after a new flags byte.
        if (++part == parts.size() || parts[part].isEmpty()) throw bad;
        // The width can change in mid-string: characters of two bytes may go on as single bytes in
        // the next record, so the old width must not be carried over.
        width = parts[part][0] & 0x01 ? 2 : 1;
        at = 1;
        continue;
      }
      const qsizetype take = std::min(left, (parts[part].size() - at) / width);
      // Happens when one byte is left but a character needs two. Characters are not split between
      // records, and without this test the loop would stay where it is.
      if (take == 0) throw bad;
      at += take * width;
      left -= take;
    }
    // A formatting run takes four bytes.
    skip(qsizetype(runs) * 4 + qsizetype(extension));
  }
  return unique;
}

// Walks the whole stream record by record and throws at the first length that does not fit.
// readNow() runs it before FreeXL opens the same file, so FreeXL is handed only files that passed.
void checkBiffRecords(const QByteArray& stream) {
  const qsizetype n = stream.size();
  const char* d = stream.constData();
  bool biff8 = true;
  std::optional<quint32> sstStrings;
  qsizetype at = 0;
  // Each record has a four-byte head, type and length; fewer than four bytes left over at the end
  // are ignored.
  while (at + 4 <= n) {
    const quint16 type = le16(d + at);
    const quint16 length = le16(d + at + 2);
    const char* r = d + at + 4;
    if (at + 4 + length > n) throw brokenXls(QStringLiteral("记录超出数据流"));
    const QString record = QStringLiteral("0x%1").arg(type, 4, 16, QLatin1Char('0'));
    auto need = [&](qsizetype bytes) {
      if (bytes > length) throw brokenXls(QStringLiteral("记录 %1 的长度有误").arg(record));
    };
    switch (type) {
      case 0x0809:  // BOF
        // The version in the record that opens each substream decides how names and labels are
        // laid out from here on; 0x0600 is BIFF8.
        if (length >= 2) biff8 = le16(r) == 0x0600;
        break;
      case 0x0085: {  // BOUNDSHEET
        if (biff8) {
          // The fixed part is checked first because the next line reads the name's length and
          // flags from it. A six-letter name in two-byte characters then needs 8 + 6 * 2 = 20
          // bytes.
          need(8);
          need(8 + qsizetype(quint8(r[6])) * (r[7] & 0x01 ? 2 : 1));
        } else {
          need(7);
          need(7 + qsizetype(quint8(r[6])));
        }
        break;
      }
      case 0x0204: {  // LABEL
        if (biff8) {
          need(9);
          const quint8 flags = quint8(r[8]);
          // After row, column, format, length and flags come the optional run count and extension
          // size, and only then the characters.
          const qsizetype head = 9 + (flags & 0x08 ? 2 : 0) + (flags & 0x04 ? 4 : 0);
          need(head + qsizetype(le16(r + 6)) * (flags & 0x01 ? 2 : 1));
        } else {
          need(8);
          need(8 + qsizetype(le16(r + 6)));
        }
        break;
      }
      case 0x00FD:  // LABELSST
        need(10);
        // The string table precedes the sheets' cells in the stream, so its size is normally known
        // by now. Without a table there is nothing to compare the index with.
        if (sstStrings && le32(r + 6) >= *sstStrings) throw brokenXls(QStringLiteral("记录 %1 指向不存在的字符串").arg(record));
        break;
      case 0x00FC: {  // SST and the CONTINUE records after it
        std::vector<QByteArrayView> parts{QByteArrayView(r, length)};
        // The string table may go on in CONTINUE records. They are collected here and checked as
        // one, then the outer loop resumes after the last, past the usual step at the bottom.
        qsizetype next = at + 4 + length;
        while (next + 4 <= n && le16(d + next) == 0x003C) {
          const quint16 more = le16(d + next + 2);
          if (next + 4 + more > n) throw brokenXls(QStringLiteral("记录超出数据流"));
          parts.emplace_back(d + next + 4, more);
          next += 4 + more;
        }
        sstStrings = checkSst(parts);
        at = next;
        continue;
      }
      default: break;
    }
    at += 4 + length;
  }
}

// --- .xls ---

std::pair<QString, SheetCells> readXls(const QString& path) {
#if !BRISQUEL_SPREADSHEETS
  Q_UNUSED(path);
  throw ReadFailure(QStringLiteral("此版本不能读取 xls 表格"));
#else
  const void* handle = nullptr;
  // Holds a reference to the handle, so it sees the value that freexl_open() sets later and closes
  // it on every way out, exceptions included.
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
  // Rows past the span are cut off here, while the other two readers refuse them. Too many filled
  // rows are refused in all three.
  rows = std::min<unsigned int>(rows, kMaxRowSpan);
  columns = std::min<unsigned short>(columns, kMaxColumns);
  SheetCells grid;
  int filled = 0;
  for (unsigned int r = 0; r < rows; ++r) {
    QStringList line;
    for (unsigned short c = 0; c < columns; ++c) {
      FreeXL_CellValue cell;
      QString value;
      // A cell that cannot be read counts as empty and does not stop the import.
      if (freexl_get_cell_value(handle, r, c, &cell) == FREEXL_OK) {
        switch (cell.type) {
          case FREEXL_CELL_INT: value = QString::number(cell.value.int_value); break;
          // The same fifteen digits as numberText(), so a number reads alike from .xls and .xlsx.
          case FREEXL_CELL_DOUBLE: value = QString::number(cell.value.double_value, 'g', 15); break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT:
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME:
            if (cell.value.text_value)
              value = QString::fromUtf8(cell.value.text_value, qsizetype(strnlen(cell.value.text_value, kMaxCellChars)));
            break;
          default: break;
        }
      }
      line.append(value);
    }
    while (!line.isEmpty() && line.last().isEmpty()) line.removeLast();
    if (!line.isEmpty() && ++filled > kMaxRows) throw tooManyRows();
    // Blank rows are added too, so that index + 1 stays the sheet's row number.
    grid.append(line);
  }
  while (!grid.isEmpty() && grid.last().isEmpty()) grid.removeLast();
  return {name, grid};
#endif
}

SheetRosterResult failed(const QString& message) {
  SheetRosterResult result;
  result.error = message;
  return result;
}

// Put before reasons that are only part of a sentence; errors marked as a whole message go without
// it.
const QString kFail = QStringLiteral("读取表格失败：");

// The deepest nesting of arrays and objects in a JSON text.
int jsonDepth(const QByteArray& text) {
  // A plain scan that needs no parser, so the depth is known before the text is parsed. It does
  // not check that brackets match; the parser does that.
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skips the escaped character, so the quote in \" does not end the string and brackets
      // inside texts are not counted.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

SheetReadError::SheetReadError(const QString& reason, bool wholeMessage)
    : std::runtime_error(reason.toStdString()), reason_(reason), whole_(wholeMessage) {}

// --- the service ---

RosterSheetService& RosterSheetService::instance() {
  // Created on first use and not deleted, so its destructor does not run at program exit.
  static RosterSheetService* service = new RosterSheetService;
  return *service;
}

// One thread means one file at a time; further reads wait in the queue.
RosterSheetService::RosterSheetService() { worker_.setMaxThreadCount(1); }

// Queued jobs use this object, so it must not go away before they are done.
RosterSheetService::~RosterSheetService() { worker_.waitForDone(); }

QString RosterSheetService::readerProgram() const {
  // A path set on the object takes precedence over the installed place.
  if (!program_.isEmpty()) return program_;
#ifdef Q_OS_WIN
  // data\ beside Vostrinel.exe, where app.dll lives.
  return QString::fromStdString(thisModuleFolder()) + QLatin1Char('/') + QLatin1String(kReaderName) +
         QStringLiteral(".exe");
#else
  const QString folder = QCoreApplication::instance()
                             ? QCoreApplication::applicationDirPath()
                             : QString::fromStdString(thisModuleFolder()) + QStringLiteral("/../bin");
  return folder + QLatin1Char('/') + QLatin1String(kReaderName);
#endif
}

// The path is taken by value because the coroutine goes on after the caller's expression has
// ended. The job gets its own copy, and the caller's thread stays free while it runs.
QCoro::Task<SheetRosterResult> RosterSheetService::read(QString path) {
  auto job = QtConcurrent::run(&worker_, [this, path] { return readLimited(path); });
  SheetRosterResult result = co_await job;
  co_return result;
}

SheetRosterResult RosterSheetService::readLimited(const QString& path) const {
  const QString program = readerProgram();
  // Asked beforehand so that a missing program gets its own message, apart from one that is there
  // but does not start.
  if (!QFileInfo(program).isExecutable())
    return failed(kFail + QStringLiteral("找不到表格读取程序（%1）").arg(QLatin1String(kReaderName)));
#ifdef Q_OS_WIN
  // The Windows seam takes UTF-8 and hands the system UTF-16.
  const auto native = [](const QString& p) { return p.toUtf8().toStdString(); };
#else
  const auto native = [](const QString& p) { return QFile::encodeName(p).toStdString(); };
#endif
  const LimitedRun run = runLimited(native(program), {native(path)}, limits_);
  if (run.end == LimitedRun::End::NotStarted)
    return failed(kFail + QStringLiteral("表格读取程序无法启动（%1）").arg(QString::fromStdString(run.detail)));
  const QString unreadable = kFail + QStringLiteral("文件无法解析");
  // The reader ends with 0 when it has names and 1 when it reports an error. Any other end, such
  // as a crash or a limit reached, is shown as a file that cannot be parsed.
  if (run.end != LimitedRun::End::Exited || (run.exitCode != 0 && run.exitCode != 1)) return failed(unreadable);
  const QByteArray output = QByteArray::fromStdString(run.output);
  // Only the first line counts; output without a line break is taken whole.
  const qsizetype end = output.indexOf('\n');
  std::optional<SheetRosterResult> result = fromReaderLine(end < 0 ? output : output.left(end));
  // The exit status and the line must tell the same story.
  if (!result || result->error.has_value() != (run.exitCode == 1)) return failed(unreadable);
  return *result;
}

// Returns nothing for any line that departs from the expected form, so the caller gets a complete
// result or none. The size and number of texts are bounded before they are copied.
std::optional<SheetRosterResult> RosterSheetService::fromReaderLine(const QByteArray& line) {
  // The deepest valid line has three levels: the object, its "pupils" array and one pupil in it.
  if (line.size() > 4 * 1024 * 1024 || jsonDepth(line) > 3) return std::nullopt;
  const nlohmann::json json = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  // Two layers of optional: the outer is empty when the member is missing or of the wrong kind,
  // which refuses the line; the inner is empty when a nullable member is null, which is a valid
  // answer.
  auto text = [&](const char* key, bool nullable) -> std::optional<std::optional<QString>> {
    const auto it = json.find(key);
    if (it == json.end()) return std::nullopt;
    if (it->is_null() && nullable) return std::optional<QString>();
    if (!it->is_string() || it->get_ref<const std::string&>().size() > 64 * 1024) return std::nullopt;
    return std::optional<QString>(QString::fromStdString(it->get<std::string>()));
  };
  SheetRosterResult result;
  const auto names = json.find("names");
  if (names == json.end() || !names->is_array() || names->size() > size_t(kMaxRows)) return std::nullopt;
  for (const auto& name : *names) {
    if (!name.is_string() || name.get_ref<const std::string&>().size() > 1024) return std::nullopt;
    result.names.append(QString::fromStdString(name.get<std::string>()));
  }
  // "pupils": the numbers with each name, [{"name", "studentNumber",
  // "registryNumber", "idCardNumber"}], the numbers only when known.
  if (const auto pupils = json.find("pupils"); pupils != json.end()) {
    // Optional, but when present it must have one entry for each name, since names and numbers are
    // matched by index.
    if (!pupils->is_array() || pupils->size() != names->size()) return std::nullopt;
    for (qsizetype i = 0; i < result.names.size(); ++i) {
      const auto& pupil = (*pupils)[size_t(i)];
      if (!pupil.is_object()) return std::nullopt;
      auto number = [&](const char* key) -> std::optional<QString> {
        const auto it = pupil.find(key);
        // A number that is not known is an empty text; one of the wrong type refuses the line.
        if (it == pupil.end() || it->is_null()) return QString();
        if (!it->is_string() || it->get_ref<const std::string&>().size() > 256) return std::nullopt;
        return QString::fromStdString(it->get<std::string>());
      };
      const auto student = number("studentNumber");
      const auto registry = number("registryNumber");
      const auto id = number("idCardNumber");
      const auto name = pupil.find("name");
      // The name here must equal the one in "names" at the same index, which shows that the two
      // lists did not shift. It is compared before the names are cleaned, as both come raw from
      // the line.
      if (!student || !registry || !id || name == pupil.end() || !name->is_string() ||
          QString::fromStdString(name->get<std::string>()) != result.names[i])
        return std::nullopt;
      result.numbers.append(PupilNumbers{cleanName(*student), cleanName(*registry), cleanName(*id)});
    }
  }
  const auto classCode = text("classCode", true);
  const auto sheet = text("sheet", false);
  const auto notice = text("notice", true);
  const auto error = text("error", true);
  const auto header = json.find("headerRow");
  if (!classCode || !sheet || !notice || !error || header == json.end() || !header->is_number_integer())
    return std::nullopt;
  const auto headerRow = header->get<long long>();
  // 1-based, with 0 for a table without a header row.
  if (headerRow < 0 || headerRow > kMaxRowSpan) return std::nullopt;
  result.classCode = *classCode;
  // "sheet" may not be null, so once the outer layer is known to be set the inner one is too.
  result.sheet = **sheet;
  result.notice = *notice;
  result.error = *error;
  result.headerRow = int(headerRow);
  // What comes from another process is cleaned here too.
  for (QString& name : result.names) name = cleanName(name);
  return result;
}

SheetRosterResult RosterSheetService::readNow(const QString& path) {
  try {
    const QFileInfo info(path);
    if (!info.exists()) return failed(kFail + QStringLiteral("找不到文件"));
    if (!info.isFile()) return failed(kFail + QStringLiteral("不是普通文件"));
    if (info.size() > kMaxFileBytes) return failed(QStringLiteral("表格文件超过 20 MB，不予读取"));
    const QString suffix = info.suffix().toLower();
    if (suffix != u"xlsx" && suffix != u"xls" && suffix != u"csv")
      return failed(kFail + QStringLiteral("只能读取 .xlsx、.xls 和 .csv 文件"));

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return failed(kFail + QStringLiteral("无法打开文件"));
    QString sheet;
    SheetCells grid;
    std::optional<QString> encodingWarning;
    if (suffix == u"csv") {
      // Reads one byte more than allowed, as the file may have grown since its size was asked.
      QByteArray bytes = file.read(kMaxFileBytes + 1);
      if (bytes.size() > kMaxFileBytes) return failed(QStringLiteral("表格文件超过 20 MB，不予读取"));
      sheet = info.fileName();
      QString text = decodeText(bytes, &encodingWarning);
      // Frees the raw bytes before the grid is built, so the two are not in memory together.
      bytes = QByteArray();
      grid = parseCsv(text);
    } else {
      // The content decides, not the suffix: an .xls saved under .xlsx (or
      // the other way round) is read all the same. A password-protected
      // .xlsx is no zip but a compound file holding an EncryptionInfo stream.
      const QByteArray head = file.read(8);
      if (head.startsWith(kCompoundFileMagic)) {
        file.seek(0);
        const QByteArray bytes = file.read(kMaxFileBytes);
        // The stream's name as the directory holds it, 14 characters in UTF-16. The length of 28
        // is given because the text contains zero bytes and would otherwise end after the first
        // letter.
        if (bytes.contains(QByteArray("E\0n\0c\0r\0y\0p\0t\0i\0o\0n\0I\0n\0f\0o\0", 28)))
          throw ReadFailure(QStringLiteral("表格有密码保护"));
        // Closed first, as the libraries open the file themselves by its path.
        file.close();
        checkXlsRecords(bytes);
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
    // The encoding warning comes first, since it may explain odd names the other notice mentions.
    // A failed import shows only its error.
    if (encodingWarning && !result.error)
      result.notice = result.notice ? *encodingWarning + QStringLiteral("；") + *result.notice : *encodingWarning;
    return result;
  } catch (const SheetReadError& e) {
    return failed(e.isWholeMessage() ? e.reason() : kFail + e.reason());
  } catch (const std::bad_alloc&) {
    // Stands before the std::exception handler, which would otherwise catch it and show the
    // library's own wording.
    return failed(kFail + QStringLiteral("文件无法解析"));
  } catch (const std::exception& e) {
    return failed(kFail + QString::fromUtf8(e.what()));
  } catch (...) {
    return failed(kFail + QStringLiteral("未知错误"));
  }
}

// The order of the tests matters: a BOM decides at once, then zero bytes point to UTF-16, then
// UTF-8 is tried, then GB18030, and last each line on its own. `warning` is written only in that
// last case and may be null.
QString RosterSheetService::decodeText(const QByteArray& bytes, std::optional<QString>* warning) {
  if (bytes.startsWith("\xEF\xBB\xBF")) return QString::fromUtf8(bytes.mid(3));
  if (bytes.startsWith("\xFF\xFE")) {
    QStringDecoder decoder(QStringDecoder::Utf16LE);
    return decoder.decode(bytes.mid(2));
  }
  if (bytes.startsWith("\xFE\xFF")) {
    QStringDecoder decoder(QStringDecoder::Utf16BE);
    return decoder.decode(bytes.mid(2));
  }
  switch (utf16WithoutBomKind(bytes)) {
    case 0: break;
    case 1:
    case 2: {
      QStringDecoder decoder(utf16WithoutBomKind(bytes) == 1 ? QStringDecoder::Utf16LE : QStringDecoder::Utf16BE);
      const QString text = decoder.decode(bytes);
      // A decoding error or an odd number of bytes means that the guess of UTF-16 was wrong;
      // control then falls into the refusal.
      if (!decoder.hasError() && bytes.size() % 2 == 0) return text;
      [[fallthrough]];
    }
    default:
      throw SheetReadError(QStringLiteral("表格文件的编码无法识别（像是没有 BOM 的 UTF-16），请另存为 UTF-8 编码的 CSV 后再导入"),
                           true);
  }
  // Asked before GB18030, because UTF-8 often fits that layout as well: 中文 is E4 B8 AD E6 96 87,
  // which also makes three valid pairs and would come out as other characters.
  if (isUtf8(bytes.constData(), bytes.size())) return QString::fromUtf8(bytes);
  if (isGb18030(bytes.constData(), bytes.size())) {
    // GBK throughout, unless some lines are UTF-8 of their own: a file put
    // together from two sources.
    int firstUtf8 = 0;
    int line = 1;
    for (qsizetype start = 0; start < bytes.size(); ++line) {
      qsizetype end = bytes.indexOf('\n', start);
      if (end < 0) end = bytes.size();
      const char* p = bytes.constData() + start;
      const qsizetype n = end - start;
      // One line with non-ASCII characters that is valid UTF-8 is enough to send the file to the
      // line-by-line reading.
      if (!isAscii(p, n) && isUtf8(p, n) && !firstUtf8) firstUtf8 = line;
      start = end + 1;
      if (firstUtf8) break;
    }
    if (!firstUtf8) return decodeGb18030(bytes);
  }
  // Each line in the encoding it is valid in; bytes valid in neither are dropped.
  QString text;
  text.reserve(bytes.size());
  int firstMixed = 0;
  int firstBad = 0;
  int line = 1;
  bool sawUtf8 = false;
  bool sawGbk = false;
  for (qsizetype start = 0; start < bytes.size(); ++line) {
    qsizetype end = bytes.indexOf('\n', start);
    // The line break stays with its line here, so the pieces joined together give back the whole
    // text.
    end = end < 0 ? bytes.size() : end + 1;
    // Refers to the bytes without copying them; it must not be used after `bytes` is gone.
    const QByteArray piece = QByteArray::fromRawData(bytes.constData() + start, end - start);
    if (isAscii(piece.constData(), piece.size())) {
      text += QString::fromLatin1(piece);
    } else if (isUtf8(piece.constData(), piece.size())) {
      text += QString::fromUtf8(piece);
      // The line at which the second encoding first appears, whichever of the two came first.
      if (sawGbk && !firstMixed) firstMixed = line;
      sawUtf8 = true;
    } else {
      if (isGb18030(piece.constData(), piece.size())) {
        text += decodeGb18030(piece);
      } else {
        if (!firstBad) firstBad = line;
        // Undecodable bytes either turn into the replacement character, which is removed here, or
        // have been skipped by the converter already.
        text += decodeGb18030(piece).remove(QChar(QChar::ReplacementCharacter));
      }
      if (sawUtf8 && !firstMixed) firstMixed = line;
      sawGbk = true;
    }
    start = end;
  }
  if (warning) {
    if (firstBad && (!firstMixed || firstBad <= firstMixed))
      *warning = QStringLiteral("表格文件第 %1 行有无法识别的字符（既不是 UTF-8 也不是 GBK），请核对姓名").arg(firstBad);
    else if (firstMixed)
      *warning = QStringLiteral("表格文件混用了 UTF-8 和 GBK 两种编码（从第 %1 行起），已逐行识别，请核对姓名").arg(firstMixed);
  }
  return text;
}

QChar RosterSheetService::detectSeparator(const QString& text) {
  const QChar candidates[] = {QLatin1Char('\t'), QLatin1Char(';'), QLatin1Char(',')};
  // Stays a comma when no candidate splits anything, as in a file with a single column of names.
  QChar best = QLatin1Char(',');
  qsizetype bestCount = 0;
  for (QChar separator : candidates) {
    // Fields the separator makes in the first records, beyond one a record.
    qsizetype count = 0;
    // Splitting with the real rules keeps separators inside quotes from counting. Twenty records
    // of three fields score 20 * 2 = 40; a blank record has no fields and adds 0, not -1.
    for (const QStringList& row : splitCsv(text, separator, 20)) count += std::max<qsizetype>(row.size() - 1, 0);
    // A tie stays with the earlier candidate: tab, then semicolon, then comma.
    if (count > bestCount) {
      best = separator;
      bestCount = count;
    }
  }
  return best;
}

SheetCells RosterSheetService::parseCsv(const QString& text) { return splitCsv(text, detectSeparator(text)); }

QStringList RosterSheetService::readSharedStrings(QIODevice& device) {
  XmlTokens xml(device, QStringLiteral("sharedStrings.xml"));
  QStringList strings;
  qint64 chars = 0;
  bool inItem = false;
  bool inText = false;
  int phonetic = 0;
  QString text;
  while (xml.next()) {
    switch (xml.xml.tokenType()) {
      case QXmlStreamReader::StartElement:
        if (!inItem) {
          if (xml.name() == u"si") {
            inItem = true;
            text.clear();
            phonetic = 0;
            inText = false;
          }
        } else if (xml.name() == u"rPh") {
          // Phonetic guides repeat the text in another script, so their characters are left out.
          // The count is kept so that text after the guide is read again.
          ++phonetic;
        } else if (xml.name() == u"t" && phonetic == 0) {
          inText = true;
        }
        break;
      case QXmlStreamReader::EndElement:
        if (!inItem) break;
        if (xml.name() == u"si") {
          inItem = false;
          chars += text.size();
          if (chars > kMaxSharedChars || strings.size() >= 1'000'000)
            throw ReadFailure(QStringLiteral("表格内容过大（共享字符串过多）"));
          // Added even when empty, because cells refer to a string by its position in this list. A
          // formatted text consists of several pieces, which have been joined by now.
          strings.append(text);
        } else if (xml.name() == u"rPh") {
          --phonetic;
        } else if (xml.name() == u"t") {
          inText = false;
        }
        break;
      case QXmlStreamReader::Characters:
        if (inItem && inText) appendText(text, xml.xml);
        break;
      default: break;
    }
  }
  return strings;
}

SheetCells RosterSheetService::readWorksheet(QIODevice& device, const QStringList& strings) {
  XmlTokens xml(device, QStringLiteral("工作表"));
  SheetCells grid;
  int filled = 0;
  int nextRow = 0;
  int currentRow = 0;
  int nextColumn = 0;
  // The cell being read.
  bool inCell = false;
  int row = 0;
  int column = 0;
  QString type;
  QString raw;
  QString inlineText;
  bool inValue = false;
  bool inInline = false;
  bool inText = false;
  int phonetic = 0;

  auto store = [&] {
    QString value;
    if (type == u"s") {
      bool ok = false;
      const int index = raw.trimmed().toInt(&ok);
      // An index that is no number or lies outside the list leaves the cell empty.
      if (ok && index >= 0 && index < strings.size()) value = strings[index];
    } else if (type == u"inlineStr") {
      value = inlineText;
    } else if (type == u"str" || type == u"e") {
      value = raw;
    } else if (type == u"b") {
      value = raw == u"1" ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
    } else {
      value = numberText(raw);
    }
    // Leaves before the grid is touched, so empty cells and those too far right do not make it
    // grow.
    if (value.isEmpty() || column >= kMaxColumns) return;
    // Must come before the resize: a valid reference can name row 1048576.
    if (row >= kMaxRowSpan) throw tooManyRows();
    if (row >= grid.size()) grid.resize(row + 1);
    QStringList& line = grid[row];
    // A row is empty until its first stored cell, so each is counted once however its cells are
    // ordered.
    if (line.isEmpty() && ++filled > kMaxRows) throw tooManyRows();
    if (column >= line.size()) line.resize(column + 1);
    line[column] = value;
  };

  while (xml.next()) {
    const QXmlStreamReader::TokenType token = xml.xml.tokenType();
    if (token == QXmlStreamReader::Characters) {
      if (inValue) appendText(raw, xml.xml);
      else if (inText) appendText(inlineText, xml.xml);
      continue;
    }
    if (token == QXmlStreamReader::EndElement) {
      if (xml.name() == u"c" && inCell) {
        store();
        inCell = inValue = inInline = inText = false;
      } else if (xml.name() == u"v") {
        inValue = false;
      } else if (xml.name() == u"is") {
        inInline = false;
      } else if (xml.name() == u"rPh") {
        --phonetic;
      } else if (xml.name() == u"t") {
        inText = false;
      } else if (xml.name() == u"sheetData") {
        break;  // merged cells and the rest say nothing about names
      }
      continue;
    }
    if (token != QXmlStreamReader::StartElement) continue;
    if (inCell) {
      if (xml.name() == u"v") inValue = true;
      else if (xml.name() == u"is") inInline = true;
      else if (xml.name() == u"rPh") ++phonetic;
      else if (xml.name() == u"t" && inInline && phonetic == 0) inText = true;
      continue;
    }
    if (xml.name() == u"row") {
      const QString r = xml.attribute(u"r");
      const int number = checkedNumber(r, kSheetRows);
      if (number < 0) throw ReadFailure(QStringLiteral("文件已损坏（行号 %1 无效）").arg(r.left(20)));
      // A row without a number follows the one before it. Numbers may leave gaps, which stay in
      // the grid as blank rows.
      currentRow = number > 0 ? number - 1 : nextRow;
      nextRow = currentRow + 1;
      nextColumn = 0;
    } else if (xml.name() == u"c") {
      const QString ref = xml.attribute(u"r");
      if (ref.isEmpty()) {
        column = nextColumn;
        row = currentRow;
      } else {
        // The cell's own reference settles its row as well as its column, whatever row element it
        // stands in.
        std::tie(column, row) = cellReference(ref);
        if (column < 0) throw ReadFailure(QStringLiteral("文件已损坏（单元格位置 %1 无效）").arg(ref.left(20)));
      }
      // Only reachable by counting on from the last cell, since cellReference() refuses such a
      // column itself.
      if (column >= kSheetColumns) throw ReadFailure(QStringLiteral("文件已损坏（单元格位置无效）"));
      nextColumn = column + 1;
      inCell = true;
      type = xml.attribute(u"t");
      raw.clear();
      inlineText.clear();
      inValue = inInline = inText = false;
      // State from the previous cell must not carry over: a count left above zero would suppress
      // this cell's inline text.
      phonetic = 0;
    }
  }
  while (!grid.isEmpty() && grid.last().isEmpty()) grid.removeLast();
  return grid;
}

void RosterSheetService::checkXlsRecords(const QByteArray& file) { checkBiffRecords(workbookStream(file)); }

bool RosterSheetService::isNameHeader(const QString& cell) { return isNameWord(headerKey(cell)); }

QList<int> RosterSheetService::nameLikeCells(const SheetCells& rows, int firstBody) {
  int columns = 0;
  // Rows differ in length, so the widest one sets the number of scores. A negative first row is
  // taken as 0.
  for (int r = std::max(0, firstBody); r < rows.size(); ++r) columns = std::max(columns, int(rows[r].size()));
  QList<int> scores(columns, 0);
  for (int r = std::max(0, firstBody); r < rows.size(); ++r)
    for (int c = 0; c < rows[r].size(); ++c)
      if (looksLikeName(rows[r][c])) ++scores[c];
  return scores;
}

SheetRosterResult RosterSheetService::findNames(const SheetCells& rows, const QString& sheetName) {
  SheetRosterResult result;
  const int searched = int(std::min<qsizetype>(rows.size(), kHeaderSearchRows));

  // The header row and its columns.
  int header = -1;
  int nameColumn = -1;
  int classColumn = -1;
  QSet<int> numberColumns;
  int studentColumn = -1;
  int registryColumn = -1;
  int idColumn = -1;
  // The first pass accepts only a name word, the second also a number or class word. So a "班级"
  // label in the title rows does not win over a real header with "姓名" a few rows further down.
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
      // The first column wins when a word occurs twice, as in lists printed in two halves side by
      // side.
      if (isNameWord(key) && nameColumn < 0) nameColumn = c;
      if (isClassWord(key) && classColumn < 0) classColumn = c;
      if (isNumberWord(key)) numberColumns.insert(c);
      if (isStudentNumberWord(key) && studentColumn < 0) studentColumn = c;
      if (isRegistryWord(key) && registryColumn < 0) registryColumn = c;
      if (isIdCardWord(key) && idColumn < 0) idColumn = c;
      if (isRegistryWord(key) || isIdCardWord(key)) numberColumns.insert(c);
    }
  }
  // Without a header this is -1 + 1 = 0, so every row is searched for names.
  const int firstBody = header + 1;

  // Without a name word: the column most of whose cells look like names.
  const bool strict = nameColumn < 0;
  if (strict) {
    int best = 0;
    const QList<int> scores = nameLikeCells(rows, firstBody);
    for (int c = 0; c < scores.size(); ++c) {
      // Columns the header has claimed for something else cannot be the name column, however
      // name-like their cells are.
      if (c == classColumn || numberColumns.contains(c)) continue;
      const int score = scores[c];
      // On a tie the leftmost column stays, and a column without any name-like cell is not chosen.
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
  QSet<QString> classSet;
  QList<int> cleanedRows;
  if (nameColumn >= 0) {
    for (int r = firstBody; r < rows.size(); ++r) {
      const QStringList& row = rows[r];
      if (classColumn >= 0) {
        const QString value = withoutSpaces(cellAt(row, classColumn));
        // Taken before any row is skipped and carried down, because a merged class cell has its
        // text only in its first row.
        if (!value.isEmpty() && !startsAsNote(value)) currentClass = value;
      }
      if (isNoteRow(row)) continue;
      const QString cell = cellAt(row, nameColumn);
      // When the column was guessed, each cell has to look like a name by itself, which keeps
      // titles and other text out of the list.
      if (strict && !looksLikeName(cell)) continue;
      const QString name = nameOf(cell);
      if (name.isEmpty()) continue;
      if (classColumn >= 0 && !currentClass.isEmpty()) {
        if (!classSet.contains(currentClass)) {
          classSet.insert(currentClass);
          classesSeen.append(currentClass);
        }
        if (firstClass.isEmpty()) firstClass = currentClass;
        // Pupils of further classes are left out, but their class has been noted above so that the
        // notice can say how many there are.
        if (currentClass != firstClass) continue;
      }
      if (cleanName(cell) != cell) cleanedRows.append(r + 1);
      result.names.append(name);
      // A number is short; a longer cell is kept cut for the review screen to refuse.
      auto number = [&](int column) {
        return column < 0 ? QString() : withoutSpaces(cleanName(cellAt(row, column))).left(kMaxNumberChars);
      };
      // Added together with the name, so both lists keep the same length and order.
      result.numbers.append(PupilNumbers{number(studentColumn), number(registryColumn), number(idColumn)});
    }
  }
  if (result.names.isEmpty()) {
    // A column found by guessing has at least one name-like cell, so the first message is kept for
    // a real "姓名" header with nothing usable below it.
    result.error = header >= 0 && !strict ? QStringLiteral("姓名列中没有姓名") : QStringLiteral("表格中没有找到姓名列");
    return result;
  }
  if (classesSeen.size() > 1)
    result.notice = QStringLiteral("表格中有 %1 个班级，只读取了第一个班级（%2）的 %3 人，其余班级请分开导入")
                        .arg(classesSeen.size())
                        .arg(firstClass)
                        .arg(result.names.size());
  if (!cleanedRows.isEmpty()) {
    const QString cleaned = QStringLiteral("已删除姓名中的不可见字符：表格") + rowList(cleanedRows);
    result.notice = result.notice ? *result.notice + QStringLiteral("；") + cleaned : cleaned;
  }

  // The class code: the class column, the heading, the sheet's name.
  if (!firstClass.isEmpty()) result.classCode = classCodeOfCell(firstClass);
  if (!result.classCode) {
    QStringList heading;
    // Text above the header is a title. Without a header the first rows are searched instead. The
    // sheet's name is added last; for a .csv readNow() passes the file name.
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
