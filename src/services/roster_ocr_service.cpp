#include "services/roster_ocr_service.h"

#include "models/class_code.h"
#include "services/name_prior.h"
#include "services/ppocr_recognizer.h"
#include "services/roster_sheet_service.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QThread>
#include <QtConcurrent/QtConcurrent>
#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace brisquel {

namespace {

// All texts are handled per UTF-16 code unit.

// White space as ECMAScript's \s and String.prototype.trim know it.
bool isSpace(char16_t u) {
  return (u >= 0x09 && u <= 0x0D) || u == 0x20 || u == 0xA0 || u == 0x1680 ||
         (u >= 0x2000 && u <= 0x200A) || u == 0x2028 || u == 0x2029 || u == 0x202F ||
         u == 0x205F || u == 0x3000 || u == 0xFEFF;
}

// The character class of a name run: [一-鿿·•].
bool isRunChar(char16_t u) { return (u >= 0x4E00 && u <= 0x9FFF) || u == 0x00B7 || u == 0x2022; }

constexpr int kMinRun = 2;
constexpr int kMaxRun = 6;

// The numbering before a name: [0-9０-９一二三四五六七八九十百千零\s\.．、:：()（）].
bool isPrefixChar(char16_t u) {
  static const QString numerals = QStringLiteral("一二三四五六七八九十百千零.．、:：()（）");
  return (u >= u'0' && u <= u'9') || (u >= 0xFF10 && u <= 0xFF19) || isSpace(u) ||
         numerals.contains(QChar(u));
}

// The first match of the name run at or after `from`: its start and length,
// or a negative start.
std::pair<qsizetype, qsizetype> firstRun(const QString& text, qsizetype from) {
  const qsizetype n = text.size();
  qsizetype i = from;
  while (i < n) {
    if (!isRunChar(text[i].unicode())) {
      ++i;
      continue;
    }
    qsizetype j = i;
    while (j < n && isRunChar(text[j].unicode())) ++j;
    if (j - i >= kMinRun) return {i, std::min<qsizetype>(j - i, kMaxRun)};
    i = j;
  }
  return {-1, 0};
}

QString withoutSpaces(const QString& line) {
  QString s;
  s.reserve(line.size());
  for (const QChar c : line)
    if (!isSpace(c.unicode())) s += c;
  return s;
}

// --- Class codes in headings ---
//
// A line is read with the rules below, in this order, and the first rule that
// finds a class gives the code (written as classCodeOf writes it). `N` is a
// class number 1-99: ASCII digits without a leading zero, or Chinese numerals
// (三, 十, 十二, 二十, 二十三). Separators are （ ( ． . 、 - —.
//
// Rule A, grade words: a word of gradeWords() (七年级, 初二, 高一, 初中二年级,
//   高1, …; the leftmost one, the longest where several start at one place),
//   an optional 年级 or 级, an optional separator, N, an optional ） or ),
//   and 班, all directly after one another: 初二(1)班 -> 81, 高一(12)班 ->
//   1012, 七年级（4）班 -> 74, 八年级12班 -> 812, 六年级十二班 -> 612. A word
//   X年级 directly after another numeral (十一年级) names no grade, nor does
//   初1 … 高3 directly before another digit. When the class does not follow
//   its grade word, the next grade word in the line is tried.
// Rule B, numbers (lines holding 班), leftmost first:
//   - a whole run of ASCII digits, an optional ） or ), and 班: the run read
//     as a code (712班 -> 712, 112班 -> 112, which is 一年级12班);
//   - a grade of ASCII digits (10-12 when two digits fit, else 1-9), then
//     年 and 级 (each optional), an optional separator, N, an optional ）
//     or ), and 班; when neither 年, 级 nor a separator stands between grade
//     and class, the class must be in Chinese numerals (7.12班 -> 712,
//     2023级7班 -> 37: the grade may start inside a longer number);
//   - a Chinese numeral 一 … 九 (not directly after another numeral) followed
//     by 年 or 级, then as above (七年3班 -> 73).
//   A numeral or digit directly after 初 or 高 is never a grade here: those
//   belong to rule A.
// Rule C, dotted (lines holding 班 or 年级): a grade of ASCII digits (as in
//   rule B), one of . ． 、 - —, and a class of ASCII digits 1-99 (年级
//   7、4 -> 74, 7—3 年级 -> 73).

bool isAsciiDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }
int asciiValue(QChar c) { return c.unicode() - u'0'; }

// 一 … 九 -> 1 … 9, 0 for anything else.
int numeralValue(QChar c) {
  static const QString numerals = QStringLiteral("一二三四五六七八九");
  const qsizetype i = numerals.indexOf(c);
  return i < 0 ? 0 : int(i) + 1;
}

// Characters that make a longer Chinese number with a numeral next to them.
bool isNumeralChar(QChar c) { return numeralValue(c) || QStringLiteral("十百千零〇两").contains(c); }

bool isCodeSeparator(QChar c) { return QStringLiteral("（(．.、-—").contains(c); }
bool isClosing(QChar c) { return c == QChar(u'）') || c == QChar(u')'); }

// The class number 1-99 that starts at `j`, its end in `end`; 0 when none.
int classNumberAt(const QString& s, qsizetype j, qsizetype& end) {
  const qsizetype n = s.size();
  if (j >= n) return 0;
  if (isAsciiDigit(s[j])) {
    qsizetype k = j;
    while (k < n && isAsciiDigit(s[k])) ++k;
    end = k;
    if (s[j] == QLatin1Char('0') || k - j > 2) return 0;
    return s.mid(j, k - j).toInt();
  }
  // Chinese numerals: X, 十, 十X, X十, X十Y.
  qsizetype k = j;
  while (k < n && (numeralValue(s[k]) || s[k] == QChar(u'十'))) ++k;
  end = k;
  const QString r = s.mid(j, k - j);
  const QChar ten(u'十');
  switch (r.size()) {
    case 1: return r[0] == ten ? 10 : numeralValue(r[0]);
    case 2:
      if (r[0] == ten && numeralValue(r[1])) return 10 + numeralValue(r[1]);
      if (numeralValue(r[0]) && r[1] == ten) return 10 * numeralValue(r[0]);
      return 0;
    case 3:
      if (numeralValue(r[0]) && r[1] == ten && numeralValue(r[2])) return 10 * numeralValue(r[0]) + numeralValue(r[2]);
      return 0;
    default: return 0;
  }
}

// An optional ） or ), then 班, at `j`.
bool classEndsAt(const QString& s, qsizetype j) {
  if (j < s.size() && isClosing(s[j])) ++j;
  return j < s.size() && s[j] == QChar(u'班');
}

// After a grade ending before `j`: 年?级? separator? N [)）]? 班. `bare` is
// set when nothing stood between the grade and N.
std::optional<int> classAfterGrade(const QString& s, qsizetype j, bool& bare) {
  const qsizetype start = j;
  if (j < s.size() && s[j] == QChar(u'年')) ++j;
  if (j < s.size() && s[j] == QChar(u'级')) ++j;
  if (j < s.size() && isCodeSeparator(s[j])) ++j;
  bare = j == start;
  qsizetype end = j;
  const int number = classNumberAt(s, j, end);
  if (!number || !classEndsAt(s, end)) return std::nullopt;
  return number;
}

std::optional<QString> gradeWordRule(const QString& s) {
  for (qsizetype i = 0; i < s.size(); ++i) {
    const GradeWord* found = nullptr;
    for (const GradeWord& w : gradeWords()) {
      if (!QStringView(s).sliced(i).startsWith(w.word)) continue;
      if (found && found->word.size() >= w.word.size()) continue;
      // 十一年级 is no 一年级; 高12 is no 高1.
      if (numeralValue(w.word[0]) && i > 0 && isNumeralChar(s[i - 1])) continue;
      const qsizetype after = i + w.word.size();
      if (isAsciiDigit(w.word.back()) && after < s.size() && isAsciiDigit(s[after])) continue;
      found = &w;
    }
    if (!found) continue;
    qsizetype j = i + found->word.size();
    if (!found->word.endsWith(QStringLiteral("年级"))) {
      if (QStringView(s).sliced(j).startsWith(QStringLiteral("年级")))
        j += 2;
      else if (j < s.size() && s[j] == QChar(u'级'))
        ++j;
    }
    if (j < s.size() && isCodeSeparator(s[j])) ++j;
    qsizetype end = j;
    const int number = classNumberAt(s, j, end);
    if (number && classEndsAt(s, end)) return classCodeOf(found->grade, number);
  }
  return std::nullopt;
}

// The grades of ASCII digits that start at `i`: two digits 10-12 first, then
// one digit 1-9. Each comes with where it ends.
QList<std::pair<int, qsizetype>> digitGradesAt(const QString& s, qsizetype i) {
  QList<std::pair<int, qsizetype>> grades;
  if (i >= s.size() || !isAsciiDigit(s[i]) || s[i] == QLatin1Char('0')) return grades;
  if (i + 1 < s.size() && isAsciiDigit(s[i + 1])) {
    const int two = asciiValue(s[i]) * 10 + asciiValue(s[i + 1]);
    if (two >= 10 && two <= kMaxGrade) grades.append({two, i + 2});
  }
  grades.append({asciiValue(s[i]), i + 1});
  return grades;
}

bool afterGradeWordStart(const QString& s, qsizetype i) {
  return i > 0 && (s[i - 1] == QChar(u'初') || s[i - 1] == QChar(u'高'));
}

std::optional<QString> numberRule(const QString& s) {
  const qsizetype n = s.size();
  for (qsizetype i = 0; i < n; ++i) {
    if (afterGradeWordStart(s, i)) continue;
    if (isAsciiDigit(s[i])) {
      // The whole run as a code.
      if (i == 0 || !isAsciiDigit(s[i - 1])) {
        qsizetype k = i;
        while (k < n && isAsciiDigit(s[k])) ++k;
        if (classEndsAt(s, k))
          if (const auto code = canonicalClassCode(s.mid(i, k - i))) return code;
      }
      for (const auto& [grade, end] : digitGradesAt(s, i)) {
        bool bare = false;
        const auto number = classAfterGrade(s, end, bare);
        if (number && !(bare && isAsciiDigit(s[end]))) return classCodeOf(grade, *number);
      }
      continue;
    }
    const int grade = numeralValue(s[i]);
    if (!grade || (i > 0 && isNumeralChar(s[i - 1]))) continue;
    if (i + 1 >= n || (s[i + 1] != QChar(u'年') && s[i + 1] != QChar(u'级'))) continue;
    bool bare = false;
    if (const auto number = classAfterGrade(s, i + 1, bare)) return classCodeOf(grade, *number);
  }
  return std::nullopt;
}

std::optional<QString> dottedRule(const QString& s) {
  static const QString separators = QStringLiteral(".．、-—");
  const qsizetype n = s.size();
  for (qsizetype i = 0; i < n; ++i) {
    for (const auto& [grade, end] : digitGradesAt(s, i)) {
      if (end >= n || !separators.contains(s[end])) continue;
      qsizetype classEnd = end + 1;
      if (end + 1 >= n || !isAsciiDigit(s[end + 1])) continue;
      const int number = classNumberAt(s, end + 1, classEnd);
      if (number) return classCodeOf(grade, number);
    }
  }
  return std::nullopt;
}

// cleanName, telling where in `text` the name starts.
std::optional<QString> cleanNameAt(const QString& text, qsizetype& offset);

// One recognized element with its position (centre, height and its left
// and right edge) and the recognizer's candidates for its characters.
struct Elem {
  QString text;
  double cx = 0;
  double cy = 0;
  double h = 0;
  double left = 0;
  double right = 0;
  const QList<CharCandidates>* characters = nullptr;
};

// The number an element prints before its name ("1.", "01", "（1）",
// "1、"), or the number it is altogether (a 序号 or 学号 cell): its digits,
// ASCII or full-width, with nothing but brackets, stops and blanks around.
struct Numbering {
  std::optional<qint64> value;  // none: no number
  QString text;                 // the digits as printed
  qsizetype end = 0;            // where the number and its marks end
};

Numbering leadingNumber(const QString& text) {
  static const QString marks = QStringLiteral("(（[【.．、:：)）]】");
  Numbering n;
  qsizetype i = 0;
  while (i < text.size() && (isSpace(text[i].unicode()) || marks.contains(text[i]))) ++i;
  qint64 value = 0;
  while (i < text.size() && n.text.size() < 15) {
    const char16_t u = text[i].unicode();
    int digit = -1;
    if (u >= u'0' && u <= u'9') digit = u - u'0';
    else if (u >= 0xFF10 && u <= 0xFF19) digit = u - 0xFF10;
    if (digit < 0) break;
    value = value * 10 + digit;
    n.text += QChar(u'0' + digit);
    ++i;
  }
  if (n.text.isEmpty()) return n;
  while (i < text.size() && (isSpace(text[i].unicode()) || marks.contains(text[i]))) ++i;
  n.value = value;
  n.end = i;
  return n;
}

// One name found on the page, where it stood and the number tied to it.
struct Entry {
  QString name;
  double cx = 0, cy = 0;
  int row = 0;  // the row it was read in
  Numbering number;
  QString studentNumber;  // the 学号 of its row, or empty
  int column = -1;        // a table's name column it stood in
};

// --- Tables ---
//
// A class list printed from a spreadsheet is a table: 序号 | 学号 | 姓名 |
// 性别 | 备注, often in two halves side by side. Its columns are the
// stretches across the page that the elements' widths cover (elements far
// wider than a cell, such as the heading, are left out). A row holding a
// name word (姓名, 名字, 学生姓名, as the spreadsheet reader knows them) is the
// header: names are read from the columns under a name word only, below
// the header, and 序号, 学号 and the rest never become pupils. A page
// without a header whose columns differ (a column of names beside one of
// notes) keeps the columns that look like names as the spreadsheet reader
// judges them (most of their cells do, or nearly as many as in the best
// column), and drops those of the others whose words repeat, as notes do.
// A page with one kind of column only (a list of names, numbered columns of
// names) is read as before.

// A column's 序号 and 学号 columns.
struct NameColumn {
  int seq = -1;
  int id = -1;
};

struct TableReading {
  bool header = false;           // names come from the columns under a name word
  std::vector<char> mayBeName;   // per element
  std::vector<int> column;       // per element; -1: in no column
  std::map<int, NameColumn> nameColumns;
  // Where the header's 性别 cells stand across the page (left, right).
  std::vector<std::pair<double, double>> genderHeads;
};

QString headerText(const QString& text) {
  QString key = withoutSpaces(text);
  while (key.endsWith(QChar(u':')) || key.endsWith(QChar(u'：'))) key.chop(1);
  return key;
}

// Columns wider than this many text heights are no cells.
constexpr double kMaxCellWidth = 8.0;
// Without a header, the columns whose cells look like names in at least this
// share of the best column's count are name columns.
constexpr double kNameColumnShare = 0.7;

TableReading readTable(const std::vector<Elem>& elems,
                       const std::vector<std::vector<const Elem*>>& rows, double typical) {
  TableReading t;
  t.mayBeName.assign(elems.size(), 1);
  t.column.assign(elems.size(), -1);

  // The columns: the stretches that cell-sized elements cover.
  std::vector<std::pair<double, double>> spans;
  for (const Elem& e : elems)
    if (std::isfinite(e.left) && std::isfinite(e.right) && e.right >= e.left &&
        e.right - e.left <= kMaxCellWidth * typical)
      spans.push_back({e.left, e.right});
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<double, double>> columns;
  for (const auto& span : spans) {
    if (!columns.empty() && span.first <= columns.back().second)
      columns.back().second = std::max(columns.back().second, span.second);
    else
      columns.push_back(span);
  }
  if (columns.size() < 2) return t;
  for (size_t i = 0; i < elems.size(); ++i) {
    const Elem& e = elems[i];
    if (!(e.right - e.left <= kMaxCellWidth * typical)) continue;
    for (size_t c = 0; c < columns.size(); ++c)
      if (e.cx >= columns[c].first && e.cx <= columns[c].second) t.column[i] = int(c);
  }
  auto index = [&](const Elem* e) { return size_t(e - elems.data()); };

  // The header: the first row with a name word.
  int headerRow = -1;
  std::set<int> seqColumns, idColumns;
  for (size_t r = 0; r < rows.size() && headerRow < 0; ++r)
    for (const Elem* e : rows[r])
      if (RosterSheetService::isNameHeader(e->text) && t.column[index(e)] >= 0) headerRow = int(r);
  if (headerRow >= 0) {
    t.header = true;
    for (const Elem* e : rows[size_t(headerRow)]) {
      if (headerText(e->text) == QStringLiteral("性别")) t.genderHeads.push_back({e->left, e->right});
      const int c = t.column[index(e)];
      if (c < 0) continue;
      const QString key = headerText(e->text);
      if (RosterSheetService::isNameHeader(e->text)) t.nameColumns[c];
      if (key == QStringLiteral("序号") || key == QStringLiteral("编号")) seqColumns.insert(c);
      if (key == QStringLiteral("学号")) idColumns.insert(c);
    }
    // Each name column's 序号 and 学号: the nearest such column on the same
    // side of the neighbouring name columns, left first.
    for (auto& [c, nc] : t.nameColumns) {
      auto nearest = [&, c = c](const std::set<int>& among) {
        int best = -1;
        for (const int k : among) {
          bool crosses = false;
          for (const auto& [other, unused] : t.nameColumns)
            if (other != c && ((other > k && other < c) || (other < k && other > c))) crosses = true;
          if (crosses) continue;
          if (best < 0 || std::abs(k - c) < std::abs(best - c) ||
              (std::abs(k - c) == std::abs(best - c) && k < c))
            best = k;
        }
        return best;
      };
      nc.seq = nearest(seqColumns);
      nc.id = nearest(idColumns);
    }
    for (size_t r = 0; r < rows.size(); ++r)
      for (const Elem* e : rows[r])
        t.mayBeName[index(e)] = int(r) > headerRow && t.nameColumns.contains(t.column[index(e)]);
    return t;
  }

  // No header: the columns whose cells look like names, when others do not.
  SheetCells grid;
  for (const std::vector<const Elem*>& row : rows) {
    QStringList cells(qsizetype(columns.size()));
    for (const Elem* e : row) {
      const int c = t.column[index(e)];
      if (c < 0) continue;
      const std::optional<QString> name = RosterOcrService::cleanName(e->text);
      cells[c] += name ? *name : e->text;
    }
    grid.append(cells);
  }
  const QList<int> scores = RosterSheetService::nameLikeCells(grid, 0);
  const int best = scores.isEmpty() ? 0 : *std::max_element(scores.begin(), scores.end());
  if (best < 3) return t;
  // A column is dropped when fewer of its cells look like names and the
  // words in it repeat, as notes do (a column of names only half filled, the
  // last of a page, keeps its names).
  std::set<int> drop;
  for (int c = 0; c < scores.size(); ++c) {
    if (scores[c] >= kNameColumnShare * best || scores[c] == 0) continue;
    QSet<QString> distinct;
    int filled = 0;
    for (const QStringList& row : grid)
      if (!row[c].isEmpty()) {
        distinct.insert(row[c]);
        ++filled;
      }
    if (distinct.size() < filled) drop.insert(c);
  }
  for (size_t i = 0; i < elems.size(); ++i)
    if (drop.contains(t.column[i])) t.mayBeName[i] = 0;
  return t;
}

// A 学号 as printed: digits (letters allowed), at least 5 of them.
QString studentNumberIn(const QString& text) {
  const QString s = withoutSpaces(text);
  int digits = 0;
  for (const QChar c : s) {
    if (c.isDigit()) ++digits;
    else if (!(c.unicode() < 128 && (c.isLetter() || c == QLatin1Char('-')))) return QString();
  }
  return digits >= 5 ? s : QString();
}

// The name read with what names look like: the candidates of its characters
// re-ranked by NamePrior. `name` stands at `offset` in the element's text.
QString decodedName(const Elem& e, const QString& name, qsizetype offset) {
  if (!e.characters || e.characters->isEmpty()) return name;
  // Where each character of the text starts.
  QList<CharCandidates> run;
  qsizetype at = 0;
  for (const CharCandidates& c : *e.characters) {
    if (c.candidates.isEmpty()) return name;
    const QString& text = c.candidates.front().first;
    if (QStringView(e.text).mid(at, text.size()) != text) return name;
    if (at >= offset && at + text.size() <= offset + name.size()) run.append(c);
    at += text.size();
  }
  if (at != e.text.size()) return name;
  const QString decoded = NamePrior::instance().decode(run);
  if (decoded.isEmpty() || decoded == name) return name;
  const std::optional<QString> clean = RosterOcrService::cleanName(decoded);
  return clean && *clean == decoded ? decoded : name;
}

// How many neighbours in `order` have ascending numbers (entries without a
// number are passed over).
int ascendingSteps(const std::vector<const Entry*>& order) {
  int steps = 0;
  std::optional<qint64> last;
  for (const Entry* e : order) {
    if (!e->number.value) continue;
    if (last && *e->number.value > *last) ++steps;
    last = e->number.value;
  }
  return steps;
}

// Ascending order in which values that are not numbers come last, so that
// the order stays strict and weak.
bool ascending(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

OcrRosterResult failure(QString error) {
  OcrRosterResult result;
  result.error = std::move(error);
  return result;
}

OcrRosterResult rosterFrom(const RecognizedText& recognized) {
  OcrRosterResult result;

  // Lines, raw text and class code.
  QStringList lines;
  for (const TextBlock& block : recognized.blocks)
    for (const TextLine& line : block.lines) lines.append(line.text);
  result.rawText = lines.join(QLatin1Char('\n'));
  result.classCode = RosterOcrService::extractClassCode(lines);

  // Elements with their positions.
  std::vector<Elem> elems;
  for (const TextBlock& block : recognized.blocks)
    for (const TextLine& line : block.lines)
      for (const TextElement& element : line.elements) {
        const TextBox& b = element.box;
        elems.push_back({element.text, b.left + (b.right - b.left) / 2,
                         b.top + (b.bottom - b.top) / 2, std::abs(b.bottom - b.top),
                         std::min(b.left, b.right), std::max(b.left, b.right), &element.characters});
      }

  // Typical height and row tolerance.
  double typical = 24;
  if (!elems.empty()) {
    std::vector<double> heights;
    for (const Elem& e : elems) heights.push_back(e.h);
    std::sort(heights.begin(), heights.end(), ascending);
    typical = std::clamp(heights[heights.size() / 2], 12.0, 200.0);
  }
  const double tolerance = std::clamp(0.6 * typical, 16.0, 120.0);

  // Rows: each element joins the first row whose opening element lies
  // within the tolerance; the opening element never changes.
  std::vector<const Elem*> byY;
  for (const Elem& e : elems) byY.push_back(&e);
  std::stable_sort(byY.begin(), byY.end(),
                   [](const Elem* a, const Elem* b) { return ascending(a->cy, b->cy); });
  std::vector<std::vector<const Elem*>> rows;
  for (const Elem* e : byY) {
    auto row = std::find_if(rows.begin(), rows.end(), [&](const std::vector<const Elem*>& r) {
      return std::abs(r.front()->cy - e->cy) <= tolerance;
    });
    if (row != rows.end())
      row->push_back(e);
    else
      rows.push_back({e});
  }

  for (std::vector<const Elem*>& row : rows)
    std::stable_sort(row.begin(), row.end(),
                     [](const Elem* a, const Elem* b) { return ascending(a->cx, b->cx); });
  const TableReading table = readTable(elems, rows, typical);
  auto index = [&](const Elem* e) { return size_t(e - elems.data()); };

  // Names, row by row, left to right; a number is tied to the name on its
  // right in the same row, or printed in front of the name itself. Under a
  // header, a name's numbers are the cells of its 序号 and 学号 columns.
  std::vector<Entry> entries;
  for (size_t r = 0; r < rows.size(); ++r) {
    const std::vector<const Elem*>& row = rows[r];
    // The row's cells by column; two columns whose cells nearly touch may
    // have run into one (序号 and a long 学号), so a column may hold several.
    std::multimap<int, const Elem*> cells;
    for (const Elem* e : row)
      if (table.column[index(e)] >= 0) cells.emplace(table.column[index(e)], e);
    auto seqIn = [&](int column) {
      const auto [from, to] = cells.equal_range(column);
      for (auto cell = from; column >= 0 && cell != to; ++cell) {
        const Numbering n = leadingNumber(cell->second->text);
        if (n.value && n.end == cell->second->text.size() && n.text.size() < 5) return n;
      }
      return Numbering();
    };
    auto idIn = [&](int column) {
      const auto [from, to] = cells.equal_range(column);
      for (auto cell = from; column >= 0 && cell != to; ++cell)
        if (const QString id = studentNumberIn(cell->second->text); !id.isEmpty()) return id;
      return QString();
    };
    // Numbers of five digits or more are 学号, shorter ones the list's own
    // numbering (序号).
    Numbering pending, pendingId;
    auto isId = [](const Numbering& n) { return n.text.size() >= 5; };
    for (const Elem* e : row) {
      const Numbering own = leadingNumber(e->text);
      qsizetype offset = 0;
      std::optional<QString> name =
          table.mayBeName[index(e)] ? cleanNameAt(e->text, offset) : std::nullopt;
      // A 男 or 女 read onto the end of a name from the cell beside it (the
      // recognizer took the two cells for one line): its place lies under
      // the header's 性别.
      if (name && name->size() >= 3 && (name->endsWith(QChar(u'男')) || name->endsWith(QChar(u'女'))) &&
          offset + name->size() == e->text.size() && !e->text.isEmpty()) {
        const double width = (e->right - e->left) / double(e->text.size());
        const double last = e->right - width / 2;
        for (const auto& [left, right] : table.genderHeads)
          if (last >= left - width / 2 && last <= right + width / 2) {
            name->chop(1);
            break;
          }
      }
      if (!name) {
        // A cell that is nothing but a number waits for the name after it.
        if (own.value && own.end == e->text.size()) (isId(own) ? pendingId : pending) = own;
        continue;
      }
      // The list's order follows its own numbering, else its 学号.
      const Numbering& id = own.value && isId(own) ? own : pendingId;
      const Numbering& seq = own.value && !isId(own) ? own : pending;
      Entry entry{decodedName(*e, *name, offset), e->cx, e->cy, int(r), seq.value ? seq : id};
      if (table.header) {
        const NameColumn& nc = table.nameColumns.at(table.column[index(e)]);
        entry.number = seqIn(nc.seq);
        entry.studentNumber = idIn(nc.id);
        entry.column = table.column[index(e)];
      } else {
        entry.studentNumber = id.text;
      }
      entries.push_back(entry);
      pending = Numbering();
      pendingId = Numbering();
    }
  }

  // The list's own numbering when every name has one and no number is read
  // twice; otherwise reading order: down the columns when the page is laid
  // out in columns whose numbers run down them, else row by row.
  std::vector<const Entry*> order;
  for (const Entry& e : entries) order.push_back(&e);
  bool numbered = !entries.empty();
  QSet<qint64> numbers;
  for (const Entry& e : entries) {
    if (!e.number.value || numbers.contains(*e.number.value)) {
      numbered = false;
      break;
    }
    numbers.insert(*e.number.value);
  }
  if (numbered) {
    std::stable_sort(order.begin(), order.end(),
                     [](const Entry* a, const Entry* b) { return *a->number.value < *b->number.value; });
  } else if (table.header) {
    // A table's order: down each name column, the columns left to right.
    std::stable_sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) {
      if (a->column != b->column) return a->column < b->column;
      return ascending(a->cy, b->cy);
    });
  } else if (entries.size() > 1) {
    // Columns: names whose centres lie close across, split where a wide gap
    // opens between them.
    std::vector<const Entry*> byX = order;
    std::stable_sort(byX.begin(), byX.end(), [](const Entry* a, const Entry* b) { return ascending(a->cx, b->cx); });
    std::vector<int> column(entries.size(), 0);
    int columns = 1;
    for (size_t i = 1; i < byX.size(); ++i) {
      if (byX[i]->cx - byX[i - 1]->cx > 2.5 * typical) ++columns;
      column[size_t(byX[i] - entries.data())] = columns - 1;
    }
    if (columns > 1) {
      std::vector<const Entry*> down = order;
      std::stable_sort(down.begin(), down.end(), [&](const Entry* a, const Entry* b) {
        const int ca = column[size_t(a - entries.data())], cb = column[size_t(b - entries.data())];
        if (ca != cb) return ca < cb;
        return ascending(a->cy, b->cy);
      });
      if (ascendingSteps(down) > ascendingSteps(order)) order = std::move(down);
    }
  }
  for (const Entry* e : order) {
    result.names.append(e->name);
    result.numbers.append(numbered ? e->number.text : QString());
    result.studentNumbers.append(e->studentNumber);
  }
  QSet<QString> seen;
  auto take = [&](const QString& text) {
    const std::optional<QString> name = RosterOcrService::cleanName(text);
    if (name && !seen.contains(*name)) {
      seen.insert(*name);
      result.names.append(*name);
      result.numbers.append(QString());
      result.studentNumbers.append(QString());
    }
  };

  // Fallback over the line texts when the elements gave nothing (for
  // example a line recognized as single characters).
  if (result.names.isEmpty())
    for (const QString& line : lines)
      for (const QString& run : RosterOcrService::cjkRuns(line)) take(run);

  result.elementCount = int(elems.size());
  return result;
}

}  // namespace

namespace {

// The service whose warm-up the application's end must wait for.
RosterOcrService*& warmingService() {
  static RosterOcrService* service = nullptr;
  return service;
}

}  // namespace

RosterOcrService& RosterOcrService::instance() {
  // Lives as long as the process, like the engine's sessions.
  static RosterOcrService* service = new RosterOcrService(
      []() -> std::unique_ptr<TextRecognizer> { return std::make_unique<PpOcrRecognizer>(); },
      PpOcrRecognizer::kEngineName,
      [](const std::function<void()>& beforeStep) { PpOcrEngine::instance().warmUp(beforeStep); });
  return *service;
}

RosterOcrService::RosterOcrService(TextRecognizerFactory factory, QString engineName,
                                   Warmer warmer)
    : factory_(std::move(factory)), engineName_(std::move(engineName)), warmer_(std::move(warmer)) {
  worker_.setMaxThreadCount(1);
  // The worker's thread is kept between recognitions: it takes part in
  // every model run, and its per-thread scratch memory stays warm.
  worker_.setExpiryTimeout(-1);
}

QFuture<void> RosterOcrService::warmUp(std::function<bool()> busy) {
  if (!warmer_ || warming_.isValid() || *stopWarming_) return warming_;
  struct Stopped {};
  warming_ = QtConcurrent::run(&worker_, [warmer = warmer_, busy = std::move(busy),
                                          stop = stopWarming_] {
    const auto waitWhileBusy = [&busy, &stop] {
      while (!*stop && busy && busy()) QThread::msleep(100);
      if (*stop) throw Stopped{};
    };
    try {
      warmer(waitWhileBusy);
    } catch (...) {
      // Stopped, or failed: the next recognition meets a failure again and
      // reports it.
    }
  });
  // However the application ends, the warm-up is over before it does.
  static std::once_flag atExit;
  std::call_once(atExit, [] {
    qAddPostRoutine([] {
      if (RosterOcrService* service = warmingService()) service->stopWarmUp();
    });
  });
  warmingService() = this;
  return warming_;
}

void RosterOcrService::stopWarmUp() {
  *stopWarming_ = true;
  warming_.waitForFinished();
}

RosterOcrService::~RosterOcrService() {
  if (warmingService() == this) warmingService() = nullptr;
  stopWarmUp();
  worker_.waitForDone();
}

QString RosterOcrService::engineName() const { return engineName_; }

QCoro::Task<OcrRosterResult> RosterOcrService::recognize(QString path) {
  try {
    auto job = QtConcurrent::run(&worker_, [this, path] { return recognizeNow(path); });
    OcrRosterResult result = co_await job;
    co_return result;
  } catch (const std::exception& e) {
    co_return failure(QString::fromUtf8(e.what()) +
                      QStringLiteral("\n    at RosterOcrService::recognize (worker)"));
  }
}

OcrRosterResult RosterOcrService::recognizeNow(const QString& path) {
  QString step = QStringLiteral("creating the recognizer");
  std::unique_ptr<TextRecognizer> recognizer;
  auto closeRecognizer = [&recognizer] {
    if (!recognizer) return;
    try {
      recognizer->close();
    } catch (...) {
    }
    recognizer.reset();
  };
  auto trace = [&] {
    return QStringLiteral("    at RosterOcrService::recognize (%1; engine %2; file %3)")
        .arg(step, engineName_, path);
  };
  try {
    if (factory_) recognizer = factory_();
    if (!recognizer) throw std::runtime_error("文字识别器不可用");

    step = QStringLiteral("checking the file");
    if (!QFileInfo(path).isFile()) {
      closeRecognizer();
      return failure(QStringLiteral("文件不存在: ") + path);
    }

    step = QStringLiteral("running the recognizer");
    const RecognizedText recognized = recognizer->processImage(path);
    closeRecognizer();

    step = QStringLiteral("reading names and class code");
    return rosterFrom(recognized);
  } catch (const std::exception& e) {
    closeRecognizer();
    return failure(QString::fromUtf8(e.what()) + QLatin1Char('\n') + trace());
  } catch (...) {
    closeRecognizer();
    return failure(QStringLiteral("未知错误\n") + trace());
  }
}

std::optional<QString> RosterOcrService::cleanName(const QString& text) {
  qsizetype offset = 0;
  return cleanNameAt(text, offset);
}

namespace {

std::optional<QString> cleanNameAt(const QString& text, qsizetype& offset) {
  // A date or a class ("2024年", "9月", "(1)班", "2023级") is heading.
  static const QRegularExpression dated(QStringLiteral("[0-9０-９]\\s*[)）]?\\s*[年月日班级]"));
  if (dated.match(text).hasMatch()) return std::nullopt;

  // Trim, then drop the leading numbering.
  qsizetype begin = 0, end = text.size();
  while (begin < end && isSpace(text[begin].unicode())) ++begin;
  while (end > begin && isSpace(text[end - 1].unicode())) --end;
  while (begin < end && isPrefixChar(text[begin].unicode())) ++begin;
  const QString rest = text.mid(begin, end - begin);

  const auto [start, length] = firstRun(rest, 0);
  if (start < 0) return std::nullopt;
  // The whole run for the heading test (a school's name may be long), its
  // first characters for the name.
  qsizetype runEnd = start;
  while (runEnd < rest.size() && isRunChar(rest[runEnd].unicode())) ++runEnd;
  const QString whole = rest.mid(start, runEnd - start);
  const QString run = rest.mid(start, length);

  // Heading words match whole tokens, or anywhere in a longer run, except
  // at the start of a name of three or four characters: 周一娜, 高一鸣 and
  // 班小雨 are pupils (one-character words only ever match whole tokens).
  static const QStringList nameStarts = {
      QStringLiteral("初一"), QStringLiteral("初二"), QStringLiteral("初三"), QStringLiteral("高一"),
      QStringLiteral("高二"), QStringLiteral("高三"), QStringLiteral("周一"), QStringLiteral("周二"),
      QStringLiteral("周三"), QStringLiteral("周四"), QStringLiteral("周五"), QStringLiteral("周六"),
      QStringLiteral("周日")};
  // The notes a list prints beside its pupils (its 备注 column).
  static const QSet<QString> notes = {
      QStringLiteral("走读"), QStringLiteral("住校"), QStringLiteral("住读"), QStringLiteral("通校"),
      QStringLiteral("寄宿"), QStringLiteral("转入"), QStringLiteral("转出"), QStringLiteral("借读"),
      QStringLiteral("插班"), QStringLiteral("复读"), QStringLiteral("复学"), QStringLiteral("休学"),
      QStringLiteral("退学"), QStringLiteral("留级"), QStringLiteral("请假"), QStringLiteral("病假"),
      QStringLiteral("事假"), QStringLiteral("随班"), QStringLiteral("免考"), QStringLiteral("缓考")};
  if (notes.contains(whole)) return std::nullopt;
  for (const QString& word : RosterOcrService::headerWords()) {
    if (whole == word) return std::nullopt;
    if (word.size() < 2) continue;
    for (qsizetype at = whole.indexOf(word); at >= 0; at = whole.indexOf(word, at + 1)) {
      const bool startsAName = at == 0 && whole.size() >= 3 && whole.size() <= 4 && nameStarts.contains(word);
      if (!startsAName) return std::nullopt;
    }
  }
  if (run.size() >= 3 && std::all_of(run.begin(), run.end(), [&](QChar c) { return c == run[0]; }))
    return std::nullopt;
  offset = begin + start;
  return run;
}

}  // namespace

QStringList RosterOcrService::cjkRuns(const QString& text) {
  QStringList runs;
  qsizetype from = 0;
  for (;;) {
    const auto [start, length] = firstRun(text, from);
    if (start < 0) break;
    runs.append(text.mid(start, length));
    from = start + length;
  }
  return runs;
}

std::optional<QString> RosterOcrService::extractClassCode(const QStringList& lines) {
  for (const QString& line : lines) {
    const QString s = withoutSpaces(line);
    if (s.isEmpty()) continue;
    std::optional<QString> candidate = gradeWordRule(s);
    if (!candidate && s.contains(QChar(u'班'))) candidate = numberRule(s);
    if (!candidate && (s.contains(QChar(u'班')) || s.contains(QStringLiteral("年级"))))
      candidate = dottedRule(s);
    if (candidate && readClassCode(*candidate)) return candidate;
  }
  return std::nullopt;
}

const QStringList& RosterOcrService::headerWords() {
  static const QStringList words = {
      QStringLiteral("姓名"),   QStringLiteral("名字"),   QStringLiteral("学号"),
      QStringLiteral("序号"),   QStringLiteral("编号"),   QStringLiteral("顺序"),
      QStringLiteral("性别"),   QStringLiteral("年级"),   QStringLiteral("班级"),
      QStringLiteral("班别"),   QStringLiteral("备注"),   QStringLiteral("名单"),
      QStringLiteral("签名"),   QStringLiteral("家长"),   QStringLiteral("联系"),
      QStringLiteral("电话"),   QStringLiteral("民族"),   QStringLiteral("出生"),
      QStringLiteral("日期"),   QStringLiteral("地址"),   QStringLiteral("身份"),
      QStringLiteral("宿舍"),   QStringLiteral("学校"),   QStringLiteral("学院"),
      QStringLiteral("专业"),   QStringLiteral("成绩"),   QStringLiteral("科目"),
      QStringLiteral("老师"),   QStringLiteral("教师"),   QStringLiteral("班主任"),
      QStringLiteral("幼儿园"), QStringLiteral("小学"),   QStringLiteral("中学"),
      QStringLiteral("登记"),   QStringLiteral("记录"),   QStringLiteral("花名册"),
      QStringLiteral("计数"),   QStringLiteral("合计"),   QStringLiteral("小计"),
      QStringLiteral("人数"),   QStringLiteral("星期"),   QStringLiteral("周一"),
      QStringLiteral("周二"),   QStringLiteral("周三"),   QStringLiteral("周四"),
      QStringLiteral("周五"),   QStringLiteral("周六"),   QStringLiteral("周日"),
      QStringLiteral("星期一"), QStringLiteral("星期二"), QStringLiteral("星期三"),
      QStringLiteral("星期四"), QStringLiteral("星期五"), QStringLiteral("星期六"),
      QStringLiteral("星期日"), QStringLiteral("制表"),   QStringLiteral("审核"),
      QStringLiteral("批准"),   QStringLiteral("领导"),   QStringLiteral("校长"),
      QStringLiteral("主任"),   QStringLiteral("职务"),   QStringLiteral("室号"),
      QStringLiteral("房号"),   QStringLiteral("座号"),   QStringLiteral("排号"),
      QStringLiteral("行号"),   QStringLiteral("列号"),
      // Grades, terms and dates of a heading.
      QStringLiteral("初一"),   QStringLiteral("初二"),   QStringLiteral("初三"),
      QStringLiteral("高一"),   QStringLiteral("高二"),   QStringLiteral("高三"),
      QStringLiteral("七年级"), QStringLiteral("八年级"), QStringLiteral("九年级"),
      QStringLiteral("学期"),   QStringLiteral("学年"),   QStringLiteral("春季"),
      QStringLiteral("秋季"),   QStringLiteral("班"),     QStringLiteral("年"),
      QStringLiteral("月"),
  };
  return words;
}

}  // namespace brisquel
