// Class codes: how a grade and class are written as one number and how such a
// number is read back, older two-digit codes, the three-digit codes that two
// grades could write, and the words that name grades.
#include "models/class_code.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brisquel {
namespace {

// Table-driven checks that a grade and class survive the trip to a code and back, that bad codes
// are refused with the right fault, and that codes and grade words match the names people use. The
// writing test feeds each written code back to the reader; the later ones start from text,
// including forms the writer does not produce, such as "1003".
std::string str(const QString& s) { return s.toStdString(); }

// The class is padded to two digits for grades 11 and 12: 11 and 2 give "1102", because "112"
// already means grade 1, class 12. Grade 10 needs no padding: in "103" a one-digit grade would
// leave "03", which is not a class from 10 to 99.
TEST(ClassCodeTest, WritesGradeThenClass) {
  const struct {
    int grade, number;
    const char* code;
  } cases[] = {
      {7, 1, "71"},     {9, 3, "93"},     {7, 12, "712"},    {1, 12, "112"},   {9, 99, "999"},
      {10, 3, "103"},   {10, 12, "1012"}, {11, 2, "1102"},   {11, 12, "1112"}, {12, 9, "1209"},
      {12, 12, "1212"}, {12, 99, "1299"}, {0, 1, ""},        {13, 1, ""},      {7, 0, ""},
      {7, 100, ""},     {-1, 5, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(str(classCodeOf(c.grade, c.number)), c.code) << c.grade << "/" << c.number;
  }
  // Every class reads back from its code as itself.
  for (int grade = kMinGrade; grade <= kMaxGrade; ++grade)
    for (int number = kMinClass; number <= kMaxClass; ++number) {
      const QString code = classCodeOf(grade, number);
      // Reading every written code back to its own pair also proves that no two classes share a
      // code. ASSERT stops at the first mismatch instead of repeating it through the loop.
      ASSERT_EQ(readClassCode(code), (SchoolClass{grade, number})) << str(code);
      ASSERT_EQ(canonicalClassCode(code), code);
    }
}

TEST(ClassCodeTest, ReadsCodesWithTheGradeFirst) {
  const struct {
    const char* code;
    // Empty exactly when `fault` is not None, so each row holds both functions to one verdict.
    std::optional<SchoolClass> read;
    // Names the part that failed: "205" has a 0 in the middle, so its grade is 20 and out of
    // range, while "100" is grade 10 with class 0. A leading zero is a fault of format, not of
    // grade.
    ClassCodeFault fault;
    const char* canonical;  // "" when it is no code
  } cases[] = {
      // Older two-digit codes read exactly as before.
      {"71", SchoolClass{7, 1}, ClassCodeFault::None, "71"},
      {"82", SchoolClass{8, 2}, ClassCodeFault::None, "82"},
      {"11", SchoolClass{1, 1}, ClassCodeFault::None, "11"},
      {"99", SchoolClass{9, 9}, ClassCodeFault::None, "99"},
      // Three digits: a one-digit grade wherever the rest is a class 10-99.
      {"712", SchoolClass{7, 12}, ClassCodeFault::None, "712"},
      {"112", SchoolClass{1, 12}, ClassCodeFault::None, "112"},
      {"123", SchoolClass{1, 23}, ClassCodeFault::None, "123"},
      {"110", SchoolClass{1, 10}, ClassCodeFault::None, "110"},
      {"999", SchoolClass{9, 99}, ClassCodeFault::None, "999"},
      // ... and grade 10 where the middle digit is 0.
      {"103", SchoolClass{10, 3}, ClassCodeFault::None, "103"},
      {"109", SchoolClass{10, 9}, ClassCodeFault::None, "109"},
      // Four digits: grade 10-12, class 01-99.
      {"1012", SchoolClass{10, 12}, ClassCodeFault::None, "1012"},
      {"1102", SchoolClass{11, 2}, ClassCodeFault::None, "1102"},
      {"1212", SchoolClass{12, 12}, ClassCodeFault::None, "1212"},
      {"1003", SchoolClass{10, 3}, ClassCodeFault::None, "103"},
      // Out of range.
      {"70", std::nullopt, ClassCodeFault::Class, ""},
      {"100", std::nullopt, ClassCodeFault::Class, ""},
      {"1000", std::nullopt, ClassCodeFault::Class, ""},
      {"1100", std::nullopt, ClassCodeFault::Class, ""},
      {"205", std::nullopt, ClassCodeFault::Grade, ""},
      {"1301", std::nullopt, ClassCodeFault::Grade, ""},
      {"7123", std::nullopt, ClassCodeFault::Grade, ""},
      {"9912", std::nullopt, ClassCodeFault::Grade, ""},
      // Not the shape of a code.
      {"", std::nullopt, ClassCodeFault::Empty, ""},
      {" \t", std::nullopt, ClassCodeFault::Empty, ""},
      {"7", std::nullopt, ClassCodeFault::Format, ""},
      {"07", std::nullopt, ClassCodeFault::Format, ""},
      {"0712", std::nullopt, ClassCodeFault::Format, ""},
      {"12121", std::nullopt, ClassCodeFault::Format, ""},
      {" 71", std::nullopt, ClassCodeFault::Format, ""},
      {"7a", std::nullopt, ClassCodeFault::Format, ""},
      {"７1", std::nullopt, ClassCodeFault::Format, ""},
      {"-71", std::nullopt, ClassCodeFault::Format, ""},
  };
  for (const auto& c : cases) {
    const QString code = QString::fromUtf8(c.code);
    EXPECT_EQ(readClassCode(code), c.read) << c.code;
    EXPECT_EQ(classCodeFault(code), c.fault) << c.code;
    EXPECT_EQ(str(canonicalClassCode(code).value_or(QString())), c.canonical) << c.code;
  }
}

// "112" has a second reading because 11 and 2 are a valid pair too. "110" has none, as it would
// leave class 0, and neither has "712", as 71 is no grade.
TEST(ClassCodeTest, NamesClassesAndTheOtherReadingOfAmbiguousCodes) {
  const struct {
    const char* code;
    const char* name;
    const char* other;  // "" when the code has no other reading
  } cases[] = {
      {"71", "七年级1班", ""},       {"712", "七年级12班", ""},      {"112", "一年级12班", "高二2班"},
      {"129", "一年级29班", "高三9班"}, {"110", "一年级10班", ""},     {"103", "高一3班", ""},
      {"1012", "高一12班", ""},      {"1102", "高二2班", ""},       {"1212", "高三12班", ""},
      {"61", "六年级1班", ""},       {"99", "九年级9班", ""},
  };
  for (const auto& c : cases) {
    const QString code = QString::fromUtf8(c.code);
    const auto read = readClassCode(code);
    ASSERT_TRUE(read) << c.code;
    EXPECT_EQ(str(className(*read)), c.name) << c.code;
    const auto other = otherReading(code);
    EXPECT_EQ(other ? str(className(*other)) : std::string(), c.other) << c.code;
  }
  // The table turns a missing reading into "", which an empty class name would match as well; this
  // asks for nullopt itself.
  EXPECT_EQ(otherReading(QStringLiteral("1102")), std::nullopt);
  EXPECT_TRUE(gradeName(0).isEmpty());
  // In words, as lists and folder names show a class.
  const struct {
    const char* code;
    // Grades 7 to 9 are 初一 to 初三 here, where className() writes 七年级 to 九年级. Text that is no valid
    // code gives "".
    const char* words;
  } words[] = {{"32", "三年级(2)班"}, {"83", "初二(3)班"},   {"712", "初一(12)班"}, {"99", "初三(9)班"},
               {"1012", "高一(12)班"}, {"1102", "高二(2)班"}, {"61", "六年级(1)班"}, {"205", ""},
               {"", ""},             {"ab", ""}};
  for (const auto& w : words) EXPECT_EQ(str(classInWords(QString::fromUtf8(w.code))), w.words) << w.code;
  EXPECT_TRUE(gradeName(13).isEmpty());
}

// Several words may name one grade: 七年级, 初一 and 初1 are all 7. A school stage in front shifts the
// count, so 初中二年级 is 8 and not 2. A number or 年级 alone names no grade.
TEST(ClassCodeTest, GradeWords) {
  const struct {
    const char* word;
    std::optional<int> grade;
  } cases[] = {
      {"一年级", 1},   {"二年级", 2},   {"三年级", 3},   {"四年级", 4},      {"五年级", 5},
      {"六年级", 6},   {"七年级", 7},   {"初一", 7},     {"八年级", 8},      {"初二", 8},
      {"九年级", 9},   {"初三", 9},     {"高一", 10},    {"高二", 11},       {"高三", 12},
      {"初中二年级", 8}, {"高中三年级", 12}, {"初1", 7},    {"高3", 12},        {"十年级", std::nullopt},
      {"初四", std::nullopt}, {"高四", std::nullopt}, {"年级", std::nullopt}, {"七", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gradeOfWord(QString::fromUtf8(c.word)), c.grade) << c.word;
}

}  // namespace
}  // namespace brisquel
