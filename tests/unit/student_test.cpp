/*
 * Checks how a pupil's record is read from JSON, written back and turned into a key and a file
 * name. Most tests feed JSON text through read(), which parses it and hands it to
 * Student::fromJson, then compare the members or the derived strings with a table. The two free
 * functions behind the older grade and class texts, digit and legacyCode, are also tested
 * directly. Tests share no state, and each table row is traced by its JSON text or number, so a
 * failure names its row.
 */
#include "models/student.h"

#include <QSet>
#include <gtest/gtest.h>

#include <iterator>

#include <optional>
#include <string>

namespace brisquel {
namespace {

// Plain std::string values let a failed comparison print readable text.
std::string str(const QString& s) { return s.toStdString(); }

// The text must itself be valid JSON, since parse throws on its own before fromJson is reached.
Student read(const char* text) { return Student::fromJson(nlohmann::json::parse(text)); }

TEST(StudentTest, ReadsEntries) {
  struct Case {
    const char* json;
    int64_t seq;
    std::string classCode;
    std::string name;
    std::optional<std::string> photoLabel;
  };
  // Fractions are cut toward zero, so 2.7 reads as 2 and -2.7 as -2. An older entry's code joins
  // one digit from the grade and one from the class: "八年级" and "二班" give "82". If either has no
  // digit, the code is empty; "10班" yields 1 because zero does not count as a digit.
  const Case cases[] = {
      {R"({"seq":3,"classCode":"71","name":"张三","photoLabel":null})", 3, "71", "张三", std::nullopt},
      {R"({"extra":[1],"photoLabel":"/p/003_张三.jpg","name":"张三","classCode":"71","seq":3})", 3, "71",
       "张三", "/p/003_张三.jpg"},
      {R"({"seq":2.7,"name":"李四"})", 2, "", "李四", std::nullopt},
      {R"({"seq":-2.7,"name":"李四"})", -2, "", "李四", std::nullopt},
      {R"({"seq":null,"name":null,"classCode":null,"photoLabel":null})", 0, "", "", std::nullopt},
      {R"({})", 0, "", "", std::nullopt},
      // Older files: free-text grade and class.
      {R"({"seq":5,"name":"王五","grade":"八年级","className":"二班"})", 5, "82", "王五", std::nullopt},
      {R"({"seq":5,"grade":"七年级","className":"1班"})", 5, "71", "", std::nullopt},
      {R"({"seq":5,"grade":"高二","className":"10班"})", 5, "21", "", std::nullopt},
      {R"({"seq":5,"grade":"初二","className":"三班"})", 5, "23", "", std::nullopt},
      {R"({"seq":5,"grade":"七年级"})", 5, "", "", std::nullopt},
      {R"({"seq":5,"grade":"十年级","className":"1班"})", 5, "", "", std::nullopt},
      {R"({"seq":5,"classCode":null,"grade":"9","className":"3"})", 5, "93", "", std::nullopt},
      // A code that is present wins, even when empty.
      {R"({"seq":5,"classCode":"","grade":"七年级","className":"1班"})", 5, "", "", std::nullopt},
      {R"({"seq":5,"classCode":"71","grade":7,"className":[]})", 5, "71", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const Student s = read(c.json);
    EXPECT_EQ(s.seq, c.seq);
    EXPECT_EQ(str(s.classCode), c.classCode);
    EXPECT_EQ(str(s.name), c.name);
    EXPECT_EQ(s.photoLabel.has_value(), c.photoLabel.has_value());
    // The line above has already reported a mismatch; this guard keeps an absent label from being
    // dereferenced.
    if (s.photoLabel && c.photoLabel) {
      EXPECT_EQ(str(*s.photoLabel), *c.photoLabel);
    }
  }
}

// Numbers outside ±999,999,999 read as 0, just like a missing seq. The fraction is cut before the
// limit applies, so 999999999.9 still passes.
TEST(StudentTest, SeqBeyondTheLargestNumberReadsAsMissing) {
  struct Case {
    const char* json;
    int64_t seq;
  };
  // The large values reach the reader as different JSON number kinds: signed, unsigned and
  // floating point. 18446744073709551615 would become -1 in a plain cast to int64_t, and 1e300
  // does not fit one at all.
  const Case cases[] = {
      {R"({"seq":999999999})", 999'999'999},
      {R"({"seq":999999999.9})", 999'999'999},
      {R"({"seq":-999999999})", -999'999'999},
      {R"({"seq":1000000000})", 0},
      {R"({"seq":1e9})", 0},
      {R"({"seq":9223372036854775807})", 0},
      {R"({"seq":-9223372036854775808})", 0},
      {R"({"seq":18446744073709551615})", 0},
      {R"({"seq":36893488147419103232})", 0},
      {R"({"seq":1e300})", 0},
      {R"({"seq":-1e300})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read(c.json).seq, c.seq);
  }
  EXPECT_EQ(Student::kMaxSeq, 999'999'999);
}

// The exception has to be a std::runtime_error; nlohmann's own type errors do not derive from it
// and would fail here. A grade of the wrong type throws when classCode is missing or null, but is
// ignored when a code is present.
TEST(StudentTest, WrongMemberTypeThrows) {
  for (const char* json : {R"({"seq":"3","name":"张三"})", R"({"seq":3,"name":5})",
                           R"({"seq":3,"classCode":71})", R"({"seq":3,"photoLabel":true})",
                           R"({"seq":3,"grade":7,"className":"1班"})", R"({"seq":3,"grade":"七年级","className":1})",
                           R"({"seq":3,"classCode":null,"grade":7})", R"([1])"}) {
    SCOPED_TRACE(json);
    EXPECT_THROW(read(json), std::runtime_error);
  }
}

TEST(StudentTest, WritesFourMembersInOrder) {
  // The input order differs from the output order on purpose of the check: a container that sorts
  // its keys would write classCode first.
  const Student s = read(R"({"name":"张三","photoLabel":null,"classCode":"71","seq":3})");
  EXPECT_EQ(s.toJson().dump(), R"({"seq":3,"classCode":"71","name":"张三","photoLabel":null})");

  // The aggregate takes name before classCode, the reverse of the JSON order. A null QString as
  // class is written as "" and not as null.
  const Student photographed{12, QStringLiteral("李四"), QString(), QStringLiteral("/p/012_李四.jpg")};
  EXPECT_EQ(photographed.toJson().dump(),
            R"({"seq":12,"classCode":"","name":"李四","photoLabel":"/p/012_李四.jpg"})");
  const Student back = Student::fromJson(nlohmann::json::parse(photographed.toJson().dump()));
  EXPECT_EQ(back.key(), photographed.key());
  EXPECT_EQ(back.photoLabel, photographed.photoLabel);
}

// Numbers are padded to at least three digits in file names but not in keys. An empty class drops
// its underscore from the file name ("007_a"), while the key keeps its bar ("|7").
TEST(StudentTest, DerivedNames) {
  struct Case {
    int64_t seq;
    const char* classCode;
    const char* name;
    const char* padded;
    const char* key;
    const char* fileBaseName;
  };
  const Case cases[] = {
      {1, "93", "赵六", "001", "93|1", "93_001_赵六"},
      {7, "", "a", "007", "|7", "007_a"},
      {42, "71", "b", "042", "71|42", "71_042_b"},
      {1234, "71", "c", "1234", "71|1234", "71_1234_c"},
      {999'999'999, "71", "d", "999999999", "71|999999999", "71_999999999_d"},
      {1, "712", "张三", "001", "712|1", "712_001_张三"},
      {21, "71", "张三", "021", "71|21", "71_021_张三"},
      {1, "1212", "张三", "001", "1212|1", "1212_001_张三"},
      {12, "103", "张三", "012", "103|12", "103_012_张三"},
      {3, "1", "张三", "003", "1|3", "1_003_张三"},
      {1, "10", "张三", "001", "10|1", "10_001_张三"},
  };
  // A set swallows duplicates, so its size matches the table only if all entries differ. The
  // separators matter: without the bar, class 71 number 21 and class 712 number 1 would both be
  // "7121".
  QSet<QString> keys;
  QSet<QString> files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seq);
    const Student s{c.seq, QString::fromUtf8(c.name), QString::fromUtf8(c.classCode), std::nullopt};
    EXPECT_EQ(str(s.seqPadded()), c.padded);
    EXPECT_EQ(str(s.key()), c.key);
    EXPECT_EQ(str(s.fileBaseName()), c.fileBaseName);
    keys.insert(s.key());
    files.insert(s.fileBaseName());
  }
  // Pupil 001 张三 of classes 712, 1212 and 10, 张三 021 of 71 and 103 012:
  // no two share a key or a file.
  EXPECT_EQ(keys.size(), std::size(cases));
  EXPECT_EQ(files.size(), std::size(cases));
}

TEST(StudentTest, Digits) {
  EXPECT_EQ(digit(QLatin1Char('1')), 1);
  EXPECT_EQ(digit(QLatin1Char('9')), 9);
  EXPECT_EQ(digit(QChar(u'一')), 1);
  EXPECT_EQ(digit(QChar(u'九')), 9);
  // Zero, ten and the full-width one are no digits here, so callers must handle nullopt.
  for (const QChar c : {QChar(u'0'), QChar(u'十'), QChar(u'１'), QChar(u'〇'), QChar(u'a')}) {
    EXPECT_EQ(digit(c), std::nullopt) << int(c.unicode());
  }
  EXPECT_EQ(str(legacyCode(QStringLiteral("七年级"), QStringLiteral("三班"))), "73");
  // One usable half is not enough; the result is empty and not "9".
  EXPECT_EQ(str(legacyCode(QStringLiteral("9"), QString())), "");
}

}  // namespace
}  // namespace brisquel
