/*
 * Turns the text typed or pasted into the review screen into checked values that a save can use.
 * The static functions work on plain strings: pasted text passes isNameList and then splitNames,
 * and a class code is trimmed before it is judged or read. The member functions walk `rows` in
 * order and read each row's editor afresh, so nothing is cached between calls. names(), pupils()
 * and skippedCount() compare names after squeeze(), and numbersProblem() reports what would hold
 * up a save.
 */
#include "pages/roster/roster_review_page_state.h"

#include "models/class_code.h"
#include "models/clean_name.h"
#include "pages/roster/review_row.h"

#include <QRegularExpression>

namespace brisquel {
namespace {

// White space as regular expressions see it (\s): the ASCII controls tab to
// carriage return, the space separators, the line and paragraph separators
// and the byte-order mark.
bool isBlank(QChar c) {
  // The range ends at 0x200A, so a zero width space (0x200B) counts as text and survives both
  // trimBlank and squeeze.
  const char16_t u = c.unicode();
  return (u >= 0x09 && u <= 0x0D) || u == 0x20 || u == 0xA0 || u == 0x1680 || (u >= 0x2000 && u <= 0x200A) ||
         u == 0x2028 || u == 0x2029 || u == 0x202F || u == 0x205F || u == 0x3000 || u == 0xFEFF;
}

}  // namespace

QString trimBlank(const QString& text) {
  // Both scans stop where they meet, so an all-blank text ends with start == end and gives an
  // empty string. For "  71 " start becomes 2 and end 4, which leaves the two characters "71".
  qsizetype start = 0;
  qsizetype end = text.size();
  while (start < end && isBlank(text[start])) ++start;
  while (end > start && isBlank(text[end - 1])) --end;
  return text.mid(start, end - start);
}

// --- RosterReviewPageState ---

std::optional<QString> RosterReviewPageState::validateCode(const std::optional<QString>& text) {
  const QString t = trimBlank(text.value_or(QString()));
  if (t.isEmpty()) return QStringLiteral("请填写年班级");
  switch (classCodeFault(t)) {
    case ClassCodeFault::None: return std::nullopt;
    case ClassCodeFault::Grade: return QStringLiteral("年级应为 1 到 12，高一至高三为 10 到 12");
    case ClassCodeFault::Class: return QStringLiteral("班号应为 1 到 99");
    // Empty was answered before the switch; it is listed here with Format so that both end in the
    // general format message.
    case ClassCodeFault::Empty:
    case ClassCodeFault::Format: break;
  }
  return QStringLiteral("格式为年级加班号，如 71、712、103");
}

QString RosterReviewPageState::codeReading(const QString& text) {
  const QString t = trimBlank(text);
  const auto c = readClassCode(t);
  if (!c) return {};
  QString reading = QStringLiteral("对应：") + className(*c);
  if (const auto other = otherReading(t))
    reading += QStringLiteral("（") + className(*other) + QStringLiteral("请填 ") + classCodeOf(*other) +
               QStringLiteral("）");
  return reading;
}

bool RosterReviewPageState::isNameList(const QString& text) {
  // These must be the same characters as in splitNames, or a paste would be taken for a list and
  // not split. A space is not among them, so "张 三" stays one name.
  static const QString separators = QStringLiteral("\n\r\t,，、");
  for (const QChar c : text)
    if (separators.contains(c)) return true;
  return false;
}

QStringList RosterReviewPageState::splitNames(const QString& text) {
  static const QRegularExpression separators(QStringLiteral("[\\n\\r\\t,，、]"));
  QStringList names;
  for (const QString& part : text.split(separators)) {
    const QString name = trimBlank(part);
    if (!name.isEmpty()) names.append(name);
  }
  return names;
}

QString RosterReviewPageState::startClassCode(const QString& classCode, const QString& lastClassCode) {
  return classCode.isEmpty() ? lastClassCode : classCode;
}

QStringList RosterReviewPageState::startNames(const QStringList& initialNames) {
  QStringList names;
  for (const QString& name : initialNames)
    if (!trimBlank(name).isEmpty()) names.append(name);
  // The one empty name gives the screen a row to type in.
  if (names.isEmpty()) names.append(QString());
  return names;
}

QString RosterReviewPageState::squeeze(const QString& text) {
  QString result;
  result.reserve(text.size());
  for (QChar c : text)
    if (!isBlank(c)) result.append(c);
  return result;
}

QStringList RosterReviewPageState::names() const {
  QStringList result;
  for (const ReviewRow* row : rows) {
    // Inner blanks go too, so "张 三" and "张三" count as the same name here and in namesInClass.
    const QString name = squeeze(row->editor()->text());
    if (!name.isEmpty() && !row->skipped()) result.append(name);
  }
  return result;
}

int RosterReviewPageState::skippedCount() const {
  int n = 0;
  for (const ReviewRow* row : rows)
    if (row->skipped() && !squeeze(row->editor()->text()).isEmpty()) ++n;
  return n;
}

QSet<QString> RosterReviewPageState::namesInClass(const QList<std::shared_ptr<const Student>>& roster,
                                                  const QString& code) {
  QSet<QString> names;
  const std::optional<QString> wanted = canonicalClassCode(trimBlank(code));
  if (!wanted) return names;
  for (const auto& pupil : roster)
    if (canonicalClassCode(pupil->classCode).value_or(pupil->classCode) == *wanted) names.insert(squeeze(pupil->name));
  return names;
}

QList<RosterService::NewPupil> RosterReviewPageState::pupils() const {
  QList<RosterService::NewPupil> result;
  for (const ReviewRow* row : rows) {
    const QString name = squeeze(row->editor()->text());
    // The same rows are left out as in names(), so both lists have equal length and order.
    if (name.isEmpty() || row->skipped()) continue;
    const PupilNumbers n = row->numbers();
    result.append(RosterService::NewPupil{name, n.studentNumber, n.registryNumber, n.idCardNumber});
  }
  return result;
}

std::optional<QString> RosterReviewPageState::numbersProblem() const {
  for (qsizetype i = 0; i < rows.size(); ++i) {
    // A row skipped as already in the class is not saved: its numbers hold nothing up.
    if (rows[i]->skipped()) continue;
    const PupilNumbers n = rows[i]->numbers();
    // The number counts every row on the screen, skipped and blank ones too: index 2 reads "第 3
    // 行：". The text is appended after arg(), so a percent sign in it is not taken for a
    // placeholder.
    auto problem = [i](const QString& text) { return QStringLiteral("第 %1 行：").arg(i + 1) + text; };
    if (squeeze(rows[i]->editor()->text()).isEmpty()) {
      if (!n.isEmpty()) return problem(QStringLiteral("填写了编号但没有姓名"));
      continue;
    }
    if (const auto p = pupilNumberProblem(n.studentNumber, QStringLiteral("学号"))) return problem(*p);
    if (const auto p = pupilNumberProblem(n.registryNumber, QStringLiteral("学籍号"))) return problem(*p);
    if (!n.idCardNumber.isEmpty())
      if (const auto p = idCardProblem(n.idCardNumber)) return problem(*p);
  }
  return std::nullopt;
}

}  // namespace brisquel
