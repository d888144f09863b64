/*
 * Strips invisible characters from names and reports which names in a list would change. cleanName
 * first scans the UTF-16 units and hands a name straight back when nothing is suspect; otherwise
 * codePoints decodes it and each point is kept or dropped in turn. namesNeedingCleaning compares
 * cleanName's result with the original, so both follow the same rules, and rowList turns such
 * positions into text. The quick scan must flag every character the slow path can drop, or that
 * character would slip through.
 */
#include "models/clean_name.h"

#include <QChar>

namespace brisquel {
namespace {

// U+200D is not listed because whether it stays depends on its neighbours, which cleanName looks
// at.
bool isInvisible(char32_t u) {
  if (u <= 0x1F || (u >= 0x7F && u <= 0x9F)) return true;
  if (u == 0x200E || u == 0x200F || u == 0x061C) return true;
  if (u >= 0x202A && u <= 0x202E) return true;
  if (u >= 0x2066 && u <= 0x206F) return true;
  if (u == 0x200B || u == 0x200C || (u >= 0x2060 && u <= 0x2064)) return true;
  if (u == 0xFEFF || u == 0x00AD || u == 0x180E) return true;
  if (u >= 0xFFF9 && u <= 0xFFFB) return true;
  return false;
}

bool isHan(char32_t u) {
  return (u >= 0x3400 && u <= 0x4DBF) || (u >= 0x4E00 && u <= 0x9FFF) || (u >= 0xF900 && u <= 0xFAFF) ||
         (u >= 0x20000 && u <= 0x3FFFF) || (u >= 0x3040 && u <= 0x30FF) || (u >= 0xAC00 && u <= 0xD7AF);
}

// A letter of a script in which a joiner can change how letters join; Chinese
// characters, kana and hangul syllables never need one.
bool isLetter(char32_t u) {
  // This test comes first because Unicode files these characters under Letter_Other, which the
  // switch below accepts.
  if (isHan(u)) return false;
  switch (QChar::category(u)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other: return true;
    default: return false;
  }
}

bool isMark(char32_t u) {
  switch (QChar::category(u)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing: return true;
    default: return false;
  }
}

// The code points of `s`; an unpaired surrogate reads as 0xFFFFFFFF.
QList<char32_t> codePoints(const QString& s) {
  QList<char32_t> out;
  out.reserve(s.size());
  for (qsizetype i = 0; i < s.size(); ++i) {
    const QChar c = s[i];
    // D842 followed by DFB7 becomes U+20BB7, and the extra ++i steps over the low half. A high
    // half at the very end fails the bounds test and counts as unpaired.
    if (c.isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
      out.append(QChar::surrogateToUcs4(c, s[i + 1]));
      ++i;
    } else if (c.isSurrogate()) {
      out.append(char32_t(0xFFFFFFFF));
    } else {
      out.append(c.unicode());
    }
  }
  return out;
}

}  // namespace

QString cleanName(const QString& name) {
  // Nearly every name is clean: hand it back without rebuilding it.
  bool suspicious = false;
  for (QChar c : name) {
    const char16_t u = c.unicode();
    // Wider than isInvisible: U+200D, U+2065 and any surrogate, even in a valid pair, also lead to
    // the slow path, which makes the real decision.
    if (u <= 0x9F ? (u <= 0x1F || u >= 0x7F) : (u == 0x00AD || u == 0x061C || u == 0x180E || (u >= 0x200B && u <= 0x200F) ||
                                                (u >= 0x202A && u <= 0x202E) || (u >= 0x2060 && u <= 0x206F) ||
                                                u == 0xFEFF || (u >= 0xFFF9 && u <= 0xFFFB) || c.isSurrogate())) {
      suspicious = true;
      break;
    }
  }
  if (!suspicious) return name;

  const QList<char32_t> points = codePoints(name);
  QString out;
  out.reserve(name.size());
  char32_t previous = 0;  // the last code point kept
  for (qsizetype i = 0; i < points.size(); ++i) {
    const char32_t u = points[i];
    if (u == 0xFFFFFFFF || isInvisible(u)) continue;
    if (u == 0x200D) {
      const char32_t next = i + 1 < points.size() ? points[i + 1] : 0;
      // `previous` skips dropped characters while `next` is the raw neighbour. In letter, joiner,
      // joiner, letter the first joiner sees another joiner next and goes; the second has letters
      // on both sides and stays.
      if (!(previous && (isLetter(previous) || isMark(previous)) && next && next != 0xFFFFFFFF && isLetter(next)))
        continue;
    }
    if (u > 0xFFFF) {
      const char32_t pair[1] = {u};
      out.append(QString::fromUcs4(pair, 1));
    } else {
      out.append(QChar(char16_t(u)));
    }
    previous = u;
  }
  return out;
}

QList<int> namesNeedingCleaning(const QStringList& names) {
  QList<int> rows;
  for (qsizetype i = 0; i < names.size(); ++i)
    if (cleanName(names[i]) != names[i]) rows.append(int(i + 1));
  return rows;
}

QString rowList(const QList<int>& rows) {
  QStringList shown;
  for (qsizetype i = 0; i < rows.size() && i < 5; ++i) shown.append(QString::number(rows[i]));
  QString text = QStringLiteral("第 ") + shown.join(QStringLiteral("、"));
  // The number is the total, not the remainder: rows 1 to 7 give "第 1、2、3、4、5 等 7 行".
  if (rows.size() > 5) text += QStringLiteral(" 等 %1 行").arg(rows.size());
  else text += QStringLiteral(" 行");
  return text;
}

}  // namespace brisquel
