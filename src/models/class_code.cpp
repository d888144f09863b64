/*
 * Converts between grade and class numbers, their digit codes and their Chinese names. Reading
 * starts in split, which cuts the digits by length and by a zero in the middle; readClassCode and
 * classCodeFault apply the ranges afterwards, so the latter can tell a bad shape from a bad
 * number. canonicalClassCode reads a code and writes it again, which gives different spellings of
 * one class the same code.
 */
#include "models/class_code.h"

namespace brisquel {

namespace {

// QChar::isDigit would also accept digits of other scripts, for which the subtraction in valueOf
// gives no value from 0 to 9.
bool isAsciiDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }
int valueOf(QChar c) { return c.unicode() - u'0'; }

bool gradeInRange(int grade) { return grade >= kMinGrade && grade <= kMaxGrade; }
bool classInRange(int number) { return number >= kMinClass && number <= kMaxClass; }

// The grade and class the digits of `code` stand for, before any range
// check; false when the text has not the shape of a code.
bool split(const QString& code, int& grade, int& number) {
  const qsizetype n = code.size();
  if (n < 2 || n > 4) return false;
  for (const QChar c : code)
    if (!isAsciiDigit(c)) return false;
  if (code[0] == QLatin1Char('0')) return false;
  const int d0 = valueOf(code[0]);
  const int d1 = valueOf(code[1]);
  switch (n) {
    case 2:
      grade = d0;
      number = d1;
      return true;
    case 3:
      if (d1 != 0) {
        // A one-digit grade and a class 10-99.
        grade = d0;
        number = d1 * 10 + valueOf(code[2]);
      } else {
        // "205" becomes grade 20, class 5 here and still counts as split; the callers' range check
        // rejects the grade.
        grade = d0 * 10;
        number = valueOf(code[2]);
      }
      return true;
    default:
      grade = d0 * 10 + d1;
      number = valueOf(code[2]) * 10 + valueOf(code[3]);
      return true;
  }
}

}  // namespace

QString classCodeOf(int grade, int number) {
  if (!gradeInRange(grade) || !classInRange(number)) return {};
  // Grade 10 needs no padding: 10/3 gives "103", whose middle zero makes split take a two-digit
  // grade.
  if (grade >= 11 && number < 10)
    return QString::number(grade) + QLatin1Char('0') + QString::number(number);
  return QString::number(grade) + QString::number(number);
}

ClassCodeFault classCodeFault(const QString& code) {
  // An empty text skips the loop and so counts as blank too.
  bool blank = true;
  for (const QChar c : code) blank = blank && c.isSpace();
  if (blank) return ClassCodeFault::Empty;
  int grade = 0;
  int number = 0;
  if (!split(code, grade, number)) return ClassCodeFault::Format;
  if (!gradeInRange(grade)) return ClassCodeFault::Grade;
  if (!classInRange(number)) return ClassCodeFault::Class;
  return ClassCodeFault::None;
}

std::optional<SchoolClass> readClassCode(const QString& code) {
  int grade = 0;
  int number = 0;
  if (!split(code, grade, number) || !gradeInRange(grade) || !classInRange(number)) return std::nullopt;
  return SchoolClass{grade, number};
}

std::optional<QString> canonicalClassCode(const QString& code) {
  const auto c = readClassCode(code);
  if (!c) return std::nullopt;
  return classCodeOf(*c);
}

std::optional<SchoolClass> otherReading(const QString& code) {
  if (code.size() != 3 || !readClassCode(code)) return std::nullopt;
  // The same digits are cut one place later: "129", read as grade 1, class 29, becomes grade 12,
  // class 9, while "131" gives grade 13 and so has no other reading.
  const int grade = valueOf(code[0]) * 10 + valueOf(code[1]);
  const int number = valueOf(code[2]);
  if (grade < 10 || !gradeInRange(grade) || !classInRange(number)) return std::nullopt;
  if (grade == 10) return std::nullopt;  // "10C" reads as grade 10 already
  return SchoolClass{grade, number};
}

QString gradeName(int grade) {
  static const QString names[] = {
      QStringLiteral("一年级"), QStringLiteral("二年级"), QStringLiteral("三年级"), QStringLiteral("四年级"),
      QStringLiteral("五年级"), QStringLiteral("六年级"), QStringLiteral("七年级"), QStringLiteral("八年级"),
      QStringLiteral("九年级"), QStringLiteral("高一"),   QStringLiteral("高二"),   QStringLiteral("高三"),
  };
  // The table starts at grade 1, so the range check has to come before the index.
  return gradeInRange(grade) ? names[grade - 1] : QString();
}

QString className(const SchoolClass& c) {
  if (!gradeInRange(c.grade) || !classInRange(c.number)) return {};
  return gradeName(c.grade) + QString::number(c.number) + QStringLiteral("班");
}

QString classInWords(const SchoolClass& c) {
  if (!gradeInRange(c.grade) || !classInRange(c.number)) return {};
  static const QString junior[] = {QStringLiteral("初一"), QStringLiteral("初二"), QStringLiteral("初三")};
  // Grades 7 to 9 take the junior form, so grade 8 picks junior[1], 初二; the others keep gradeName.
  const QString grade = c.grade >= 7 && c.grade <= 9 ? junior[c.grade - 7] : gradeName(c.grade);
  return grade + QLatin1Char('(') + QString::number(c.number) + QStringLiteral(")班");
}

QString classInWords(const QString& code) {
  const auto c = readClassCode(code);
  return c ? classInWords(*c) : QString();
}

const QList<GradeWord>& gradeWords() {
  static const QList<GradeWord> words = [] {
    QList<GradeWord> w;
    const QString numerals = QStringLiteral("一二三四五六七八九");
    const QString nianji = QStringLiteral("年级");
    // These words contain the plain 一年级 forms and so precede them: a search that takes the first
    // hit in list order finds 初中一年级 as 7, not 1.
    for (int i = 0; i < 3; ++i) {
      w.append({QStringLiteral("初中") + numerals[i] + nianji, 7 + i});
      w.append({QStringLiteral("高中") + numerals[i] + nianji, 10 + i});
    }
    for (int i = 0; i < 9; ++i) w.append({numerals[i] + nianji, i + 1});
    for (int i = 0; i < 3; ++i) {
      w.append({QStringLiteral("初") + numerals[i], 7 + i});
      w.append({QStringLiteral("高") + numerals[i], 10 + i});
      w.append({QStringLiteral("初") + QString::number(i + 1), 7 + i});
      w.append({QStringLiteral("高") + QString::number(i + 1), 10 + i});
    }
    return w;
  }();
  return words;
}

std::optional<int> gradeOfWord(const QString& word) {
  // Compares whole words without trimming, so the list order does not matter here.
  for (const GradeWord& w : gradeWords())
    if (w.word == word) return w.grade;
  return std::nullopt;
}

}  // namespace brisquel
