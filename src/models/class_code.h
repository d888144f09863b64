#pragma once
// Class codes: a school class written as one number, the grade followed by
// the class, as the roster, the review screen and the recognised headings use
// them.
//
// Grades run from 1 to 12: 一年级 … 六年级 are 1 … 6, 七年级 (初一), 八年级
// (初二) and 九年级 (初三) are 7, 8 and 9, 高一, 高二 and 高三 are 10, 11 and
// 12. Classes run from 1 to 99.
//
// Writing a code (classCodeOf):
//   grade 1-9    the grade digit, then the class without leading zero:
//                7/1 -> "71", 7/12 -> "712", 9/99 -> "999".
//   grade 10     "10", then the class without leading zero:
//                10/3 -> "103", 10/12 -> "1012".
//   grade 11-12  the two grade digits, then the class as two digits:
//                11/2 -> "1102", 11/12 -> "1112", 12/12 -> "1212".
//                ("112" would read back as 一年级12班, see below.)
//
// Reading a code (readClassCode): only ASCII digits, 2 to 4 of them, the
// first not 0. The grade comes first; a one-digit grade is preferred, and a
// two-digit grade is read only where a one-digit one cannot be:
//   2 digits "GC"    grade G 1-9, class C 1-9. These are the codes of older
//                    rosters and read exactly as before: "71" is 七年级1班.
//   3 digits "GCC"   when the middle digit is not 0: grade G, class CC
//                    (10-99). "712" is 七年级12班, "112" is 一年级12班 and
//                    "123" is 一年级23班, never 高二2班 or 高三3班.
//            "GGC"   when the middle digit is 0: grade GG, class C 1-9.
//                    Only grade 10 fits: "103" is 高一3班; "205" has no
//                    grade.
//   4 digits "GGCC"  grade GG 10-12, class CC 01-99: "1012" is 高一12班,
//                    "1102" is 高二2班, "1003" is 高一3班 (written "103").
// Anything else is not a code. A code that reads is stored the way
// classCodeOf writes its class (canonicalClassCode), so one class always has
// one code.
#include <QList>
#include <QString>

#include <optional>

namespace brisquel {

// One class of a school.
struct SchoolClass {
  int grade = 0;   // 1-12
  int number = 0;  // 1-99

  friend bool operator==(const SchoolClass&, const SchoolClass&) = default;
};

inline constexpr int kMinGrade = 1;
inline constexpr int kMaxGrade = 12;
inline constexpr int kMinClass = 1;
inline constexpr int kMaxClass = 99;

// Why a text is not a class code.
enum class ClassCodeFault {
  None,    // it is one
  Empty,   // nothing but white space
  Format,  // not 2-4 ASCII digits with a first digit other than 0
  Grade,   // the digits name a grade outside 1-12 ("205", "1301")
  Class,   // the digits name class 0 ("70", "100", "1100")
};

// The code of `grade` and `number`, or an empty text when either is out of
// range.
QString classCodeOf(int grade, int number);
inline QString classCodeOf(const SchoolClass& c) { return classCodeOf(c.grade, c.number); }

// The class `code` names (the text is taken as it is, not trimmed), or none.
std::optional<SchoolClass> readClassCode(const QString& code);

// What is wrong with `code` (taken as it is, not trimmed).
ClassCodeFault classCodeFault(const QString& code);

// `code` as classCodeOf writes its class ("1003" -> "103"), or none when it
// is not a code.
std::optional<QString> canonicalClassCode(const QString& code);

// For a three-digit code read with a one-digit grade whose digits would also
// make a senior grade ("112", "129"): that other class (高二2班, 高三9班).
// None for every other code.
std::optional<SchoolClass> otherReading(const QString& code);

// 一年级 … 九年级, 高一, 高二, 高三; empty outside 1-12.
QString gradeName(int grade);
// "七年级12班", "高一3班".
QString className(const SchoolClass& c);
// The class as a school speaks of it, for lists and folder names:
// "三年级(2)班", "初二(3)班", "高一(12)班"; empty outside the ranges.
QString classInWords(const SchoolClass& c);
// classInWords of the class `code` names, or an empty text when it is not a
// code.
QString classInWords(const QString& code);

// A word that names a grade in a heading.
struct GradeWord {
  QString word;
  int grade;
};
// 一年级 … 九年级, 初一 … 初三, 高一 … 高三, 初中一年级 … 初中三年级,
// 高中一年级 … 高中三年级, and 初1 … 初3, 高1 … 高3. Longer words first where
// one starts another.
const QList<GradeWord>& gradeWords();
// The grade `word` names exactly, or none.
std::optional<int> gradeOfWord(const QString& word);

}  // namespace brisquel
