/*
 * Checks a class roster that is kept as roster.json and settings.json in one folder, both as the
 * list in memory and as exact bytes on disk. Each test works in a temporary folder of its own. It
 * either writes a file by hand and loads it, or drives the service's coroutines through run(), and
 * then reads the files or opens a second service on the same folder to see what was really stored.
 * Changes show in memory before they reach the disk, so a test that does not wait for a call
 * itself must flush before it looks at the files.
 */
#include "services/roster_service.h"

#include "task_runner.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <csignal>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace brisquel {
namespace {

// Gives UTF-8, so Chinese names compare directly with plain string literals and print readably
// when a check fails.
std::string str(const QString& s) { return s.toStdString(); }

using test::run;

// The test framework builds a new fixture for each test, so no roster or settings file carries
// over from one test to the next. Loops inside a test do share the folder and have to clear it
// themselves.
class RosterServiceTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so no test works on a folder that
  // could not be created.
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

  // The service has read nothing yet when this returns. The callback holds its own copy of the
  // path and so does not depend on the fixture.
  std::unique_ptr<RosterService> makeService() {
    const QString folder = dir_.path();
    return std::make_unique<RosterService>([folder] { return folder; });
  }
  // A service that has loaded the folder.
  std::unique_ptr<RosterService> loaded() {
    auto service = makeService();
    run(service->load());
    return service;
  }

  QString path(const QString& name) const { return dir_.filePath(name); }
  // A file that cannot be opened reads as empty bytes, so a missing file fails a comparison with
  // real content but looks the same as an empty one.
  QByteArray readBytes(const QString& name) const {
    QFile file(path(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  // A failed assertion leaves only this helper: the test is marked as failed but carries on. The
  // file is closed on return, so the bytes are there for the load that follows.
  void writeBytes(const QString& name, const QByteArray& bytes) const {
    QFile file(path(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
  }
  // The pattern matches the copies set aside, not roster.json itself; with none in the folder the
  // list is empty.
  QStringList unreadableFiles() const {
    return QDir(dir_.path()).entryList({QStringLiteral("roster.json.unreadable-*")}, QDir::Files);
  }

  // "seq name classCode" of every record, in list order.
  static std::vector<std::string> summary(const RosterService& service) {
    std::vector<std::string> out;
    // A pupil without a class gives an entry that ends in a space, such as "4 d ".
    for (const auto& s : service.students())
      out.push_back(std::to_string(s->seq) + " " + str(s->name) + " " + str(s->classCode));
    return out;
  }

  // Deletes the folder and what is in it when the fixture goes, which is after the services local
  // to the test body are gone.
  QTemporaryDir dir_;
};

TEST_F(RosterServiceTest, WritesByteExactFiles) {
  auto service = loaded();
  EXPECT_EQ(run(service->addNames(QStringLiteral("71"), {QStringLiteral("张三")})), 1);
  // The order of the fields, the lack of white space and the explicit null for a pupil without a
  // photo are all part of the format checked here.
  EXPECT_EQ(readBytes("roster.json").toStdString(),
            R"([{"seq":1,"classCode":"71","name":"张三","photoLabel":null}])");
  // Adding names writes the settings too, because it changes the last class code.
  EXPECT_EQ(readBytes("settings.json").toStdString(), R"({"lastClassCode":"71"})");

  // A second service on the same folder knows only what reached the disk.
  auto again = loaded();
  EXPECT_EQ(summary(*again), (std::vector<std::string>{"1 张三 71"}));
  EXPECT_EQ(str(again->lastClassCode()), "71");

  // Clearing empties the list but must leave the last class code alone, both in memory and in
  // settings.json.
  run(service->clear());
  EXPECT_EQ(readBytes("roster.json").toStdString(), "[]");
  EXPECT_EQ(readBytes("settings.json").toStdString(), R"({"lastClassCode":"71"})");
  EXPECT_EQ(str(service->lastClassCode()), "71");
  EXPECT_TRUE(service->students().isEmpty());
}

// The background colour of the photos lives in settings.json beside the last
// class code; a file from before has no such field and means white.
TEST_F(RosterServiceTest, TheBackgroundColourIsRemembered) {
  writeBytes("settings.json", R"({"lastClassCode":"73"})");
  auto service = loaded();
  // With no field in the file the colour is an empty string, not a colour code for white.
  EXPECT_EQ(service->background(), QString());
  EXPECT_EQ(service->lastClassCode(), "73");
  run(service->setBackground("#438EDB"));
  EXPECT_EQ(readBytes("settings.json"), R"({"lastClassCode":"73","background":"#438EDB"})");
  EXPECT_EQ(loaded()->background(), "#438EDB");
  // An empty colour drops the field instead of storing an empty value, so the file is byte for
  // byte what it was before a colour was chosen.
  run(service->setBackground(QString()));
  EXPECT_EQ(readBytes("settings.json"), R"({"lastClassCode":"73"})") << "white writes the file as before";
}

// How the models run may be fixed in settings.json ("threads"); a file
// without it, or with members of another type, leaves the choice to the
// machine, and the station's own writes keep what the file said.
TEST_F(RosterServiceTest, ModelThreadsMayBeFixedInTheSettings) {
  // Each member is judged on its own. A count given as the text "4", a count of 0 and a switch
  // given as the number 1 are ignored, as is a "threads" that is no object, and none of them makes
  // the file unusable.
  const struct {
    const char* file;
    std::optional<int> intraOp;
    std::optional<bool> spinning;
  } cases[] = {
      {R"({"lastClassCode":"73"})", std::nullopt, std::nullopt},
      {R"({"lastClassCode":"73","threads":{"intraOp":3,"spinning":false}})", 3, false},
      {R"({"threads":{"intraOp":1}})", 1, std::nullopt},
      {R"({"threads":{"spinning":true}})", std::nullopt, true},
      {R"({"threads":{"intraOp":"4","spinning":1}})", std::nullopt, std::nullopt},
      {R"({"threads":{"intraOp":0}})", std::nullopt, std::nullopt},
      {R"({"threads":4})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    writeBytes("settings.json", c.file);
    const RosterService::ModelThreadsSetting setting = loaded()->modelThreads();
    EXPECT_EQ(setting.intraOp, c.intraOp);
    EXPECT_EQ(setting.spinning, c.spinning);
  }
  writeBytes("settings.json", R"({"lastClassCode":"73","threads":{"intraOp":3,"spinning":false}})");
  auto service = loaded();
  run(service->setBackground("#438EDB"));
  // The colour goes between the class code and the threads, whatever the order in which the values
  // were set.
  EXPECT_EQ(readBytes("settings.json"),
            R"({"lastClassCode":"73","background":"#438EDB","threads":{"intraOp":3,"spinning":false}})");
}

// One bad element spoils the whole roster: the text "b" between two good records, or a seq given
// as the text "2", leaves nothing loaded rather than the good part. A lone object, bytes that are
// not valid UTF-8 and a file cut short end the same way.
TEST_F(RosterServiceTest, UnusableRosterLoadsEmpty) {
  const char* const files[] = {
      nullptr,  // no file at all
      R"({"seq":1,"name":"a"})",
      R"([{"seq":1,"name":"a"},"b",{"seq":2,"name":"c"}])",
      R"([{"seq":1,"name":"a"},{"seq":"2","name":"c"}])",
      "[{\"seq\":1,\"name\":\"\xff\xfe\"}]",
      "[{\"seq\":1,",
  };
  for (const char* content : files) {
    SCOPED_TRACE(content ? content : "(missing)");
    // The same service adds a pupil and then loads, so a load that failed without clearing the old
    // list would still show 甲.
    auto service = makeService();
    // What the list held before must go too.
    run(service->addNames(QStringLiteral("71"), {QStringLiteral("甲")}));
    // Adding the pupil has just written this file; without the removal the missing-file case would
    // load a good roster.
    QFile::remove(path("roster.json"));
    if (content) writeBytes("roster.json", content);
    run(service->load());
    EXPECT_TRUE(service->students().isEmpty());
    // The old numbers are forgotten along with the pupils, so the class counts from 1 again.
    EXPECT_EQ(service->nextSeq(QStringLiteral("71")), 1);
    run(service->addNames(QStringLiteral("71"), {QStringLiteral("乙")}));
    EXPECT_EQ(summary(*service), (std::vector<std::string>{"1 乙 71"}));
  }
}

TEST_F(RosterServiceTest, LoadNumbersMissingSeqsAndSorts) {
  // A seq of 0 counts as missing. Record b has no classCode, only a grade (九年级, ninth grade) and a
  // class name (3班, class 3), from which the load makes 93.
  writeBytes("roster.json",
             R"([{"seq":0,"name":"a","classCode":"71"},{"seq":5,"name":"b","grade":"九年级","className":"3班"},)"
             R"({"name":"c","classCode":"71","photoLabel":"/p/c.jpg"},{"seq":3,"name":"d","classCode":"71"}])");
  auto service = loaded();
  // a takes its position 1; c's position 3 is d's, so c takes the next
  // number free in class 71.
  EXPECT_EQ(summary(*service), (std::vector<std::string>{"1 a 71", "3 d 71", "4 c 71", "5 b 93"}));
  EXPECT_EQ(str(service->students()[2]->photoLabel.value_or(QString())), "/p/c.jpg");
  // The next number is the largest in the class plus one: 4 gives 5 in class 71, and 5 gives 6 in
  // 93. Class 712 has no pupils and starts at 1, so codes are compared whole and not by their
  // beginning.
  EXPECT_EQ(service->nextSeq(QStringLiteral("71")), 5);
  EXPECT_EQ(service->nextSeq(QStringLiteral("93")), 6);
  EXPECT_EQ(service->nextSeq(QStringLiteral("712")), 1);
}

// A number held in another class is free: position 2 goes to y although
// class 93 has a 2, and position 4 to w although 93 has a 4.
TEST_F(RosterServiceTest, MissingSeqsAreRepairedWithinTheirClass) {
  writeBytes("roster.json", R"([{"seq":2,"name":"x","classCode":"93"},{"name":"y","classCode":"712"},)"
                            R"({"seq":1,"name":"z","classCode":"712"},{"name":"w","classCode":"712"},)"
                            R"({"seq":4,"name":"v","classCode":"93"},{"name":"u","classCode":"93"}])");
  // Class 712 is expected before 93, so the list is not sorted by the code read as a number.
  auto service = loaded();
  // u's position 6 is free in 93; w's position 4 is free in 712.
  EXPECT_EQ(summary(*service), (std::vector<std::string>{"1 z 712", "2 y 712", "4 w 712", "2 x 93", "4 v 93",
                                                         "6 u 93"}));
}

TEST_F(RosterServiceTest, RecordsWithoutANumberNeverShareAKey) {
  // A seq of null is treated like an absent one.
  writeBytes("roster.json", R"([{"name":"x","classCode":"71"},{"seq":null,"name":"y","classCode":"71"},)"
                            R"({"seq":1,"name":"z","classCode":"71"}])");
  auto service = loaded();
  // x stands at position 1, which z holds, so it gets 2, one more than the largest. That takes y's
  // position 2, and y moves on to 3. The repairs go through the file in order, and each one counts
  // for the next.
  EXPECT_EQ(summary(*service), (std::vector<std::string>{"1 z 71", "2 x 71", "3 y 71"}));
  std::set<std::string> keys;
  for (const auto& s : service->students()) keys.insert(str(s->key()));
  EXPECT_EQ(keys.size(), 3u);

  // Deleting one of them leaves the others, in memory and on disk.
  run(service->deleteStudent(*service->students()[1]));
  EXPECT_EQ(summary(*service), (std::vector<std::string>{"1 z 71", "3 y 71"}));
  EXPECT_EQ(summary(*loaded()), (std::vector<std::string>{"1 z 71", "3 y 71"}));
}

// Old files with numbers no roster can hold: they read as missing, every
// pupil keeps a number of its own, and counting on never overflows.
TEST_F(RosterServiceTest, HugeAndOddNumbersLoadWithDistinctKeys) {
  // The first number fits in 64 bits but is above the limit for a roster, while 1e300 and the
  // number of h do not fit at all. 4.9 is cut to 4, and 999999999 is kept as it stands.
  writeBytes("roster.json",
             R"([{"seq":9223372036854775807,"name":"a","classCode":"71"},)"
             R"({"seq":1e300,"name":"b","classCode":"71"},)"
             R"({"seq":-1e300,"name":"c","classCode":"71"},)"
             R"({"name":"d","classCode":"71"},)"
             R"({"seq":2,"name":"e","classCode":"71"},)"
             R"({"seq":4.9,"name":"f","classCode":"71"},)"
             R"({"seq":999999999,"name":"g","classCode":"71"},)"
             R"({"seq":18446744073709551615,"name":"h","classCode":"71"}])");
  auto service = loaded();
  // a and h take their positions (1, 8); b, c and d find theirs taken and,
  // with 999999999 the largest number, take the smallest free ones.
  const std::vector<std::string> expected{"1 a 71", "2 e 71", "3 b 71", "4 f 71",
                                          "5 c 71", "6 d 71", "8 h 71", "999999999 g 71"};
  // b at position 2 meets e and takes 3; c at 3 then meets b, and since 4 belongs to f it takes 5;
  // d at 4 meets f and takes 6.
  EXPECT_EQ(summary(*service), expected);
  EXPECT_EQ(service->nextSeq(QStringLiteral("71")), 7);

  // One more than the largest number would pass the limit, so the new pupils fill gaps: i takes 7,
  // and j skips the 8 of h and takes 9.
  EXPECT_EQ(run(service->addNames(QStringLiteral("71"), {QStringLiteral("i"), QStringLiteral("j")})), 2);
  std::set<std::string> keys;
  // The base names of the photo files must differ as well, or one pupil's photo could replace
  // another's.
  std::set<std::string> files;
  for (const auto& s : service->students()) {
    EXPECT_GE(s->seq, 1);
    EXPECT_LE(s->seq, Student::kMaxSeq);
    keys.insert(str(s->key()));
    files.insert(str(s->fileBaseName()));
  }
  // Eight pupils were loaded and two added, so ten different values mean that no two pupils share
  // one.
  EXPECT_EQ(keys.size(), 10u);
  EXPECT_EQ(files.size(), 10u);
  EXPECT_EQ(summary(*service)[6], "7 i 71");
  EXPECT_EQ(summary(*service)[8], "9 j 71");

  // What was written reads back the same, numbers and all.
  EXPECT_EQ(summary(*loaded()), summary(*service));
  run(service->deleteStudent(*service->students()[5]));  // d
  EXPECT_EQ(service->students().size(), 9);
  EXPECT_EQ(loaded()->students().size(), 9);
}

TEST_F(RosterServiceTest, NextSeqAfterTheLargestNumberFillsGaps) {
  writeBytes("roster.json", R"([{"seq":999999999,"name":"a","classCode":"71"},{"seq":1,"name":"b","classCode":"71"},)"
                            R"({"seq":3,"name":"c","classCode":"71"}])");
  auto service = loaded();
  // The class already holds the largest number allowed, so the answer is the smallest free one, 2,
  // between 1 and 3.
  EXPECT_EQ(service->nextSeq(QStringLiteral("71")), 2);
  // Each name looks for its gap after the one before it has been placed: d takes 2, e passes over
  // 3 to 4, and f takes 5.
  run(service->addNames(QStringLiteral("71"), {QStringLiteral("d"), QStringLiteral("e"), QStringLiteral("f")}));
  EXPECT_EQ(summary(*service), (std::vector<std::string>{"1 b 71", "2 d 71", "3 c 71", "4 e 71", "5 f 71",
                                                         "999999999 a 71"}));
}

TEST_F(RosterServiceTest, LastClassCodeFromSettings) {
  struct Case {
    const char* settings;  // nullptr: no file
    const char* expected;
  };
  // A readable object decides the value even when the code is null or absent, which gives an empty
  // code. A code of the wrong type, a file that is no object, a torn file and a missing one leave
  // the 71 the service already held.
  const Case cases[] = {
      {R"({"lastClassCode":"93"})", "93"}, {R"({"lastClassCode":null})", ""}, {R"({"other":1})", ""},
      {R"({"lastClassCode":93})", "71"},   {R"(["93"])", "71"},              {"{", "71"},
      {nullptr, "71"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings ? c.settings : "(missing)");
    auto service = makeService();
    // An empty list of names still sets the class code, which gives each case the same known value
    // before the load.
    run(service->addNames(QStringLiteral("71"), {}));
    ASSERT_EQ(str(service->lastClassCode()), "71");
    // The call above has written this file, so it must go before the case puts its own in place or
    // leaves it missing.
    QFile::remove(path("settings.json"));
    if (c.settings) writeBytes("settings.json", c.settings);
    run(service->load());
    EXPECT_EQ(str(service->lastClassCode()), c.expected);
  }
}

TEST_F(RosterServiceTest, AddNamesNumbersOnAndCleansNames) {
  auto service = loaded();
  // White space is removed inside names as well as around them, including the full-width space and
  // the no-break space. Names left empty are dropped, but a repeated name is kept, since two
  // pupils may share one.
  const QStringList names{QStringLiteral("张三"), QStringLiteral("  "), QStringLiteral("李 四"),
                          QStringLiteral("张三"), QStringLiteral("\t王\u3000五\u00a0\n"), QString()};
  // The result counts the pupils added, 4 of the 6 entries. The spaces around the class code are
  // removed too.
  EXPECT_EQ(run(service->addNames(QStringLiteral(" 71 "), names)), 4);
  EXPECT_EQ(summary(*service), (std::vector<std::string>{"1 张三 71", "2 李四 71", "3 张三 71", "4 王五 71"}));
  EXPECT_EQ(str(service->lastClassCode()), "71");

  EXPECT_EQ(run(service->addNames(QStringLiteral("71"), {QStringLiteral("赵六")})), 1);
  EXPECT_EQ(summary(*service).back(), "5 赵六 71");
  // Nothing added still remembers the class.
  EXPECT_EQ(run(service->addNames(QStringLiteral("\u300082"), {QStringLiteral(" ")})), 0);
  EXPECT_EQ(str(service->lastClassCode()), "82");
  // The settings are written although the roster gained nobody.
  EXPECT_EQ(readBytes("settings.json").toStdString(), R"({"lastClassCode":"82"})");
  EXPECT_EQ(summary(*loaded()), summary(*service));
}

// Each class counts from 1: a class imported for the first time starts at 1,
// more names for a class carry on from its largest number, and pupils with
// equal numbers in different classes keep distinct keys and photo files.
TEST_F(RosterServiceTest, NumbersCountPerClass) {
  auto service = loaded();
  EXPECT_EQ(run(service->addNames(QStringLiteral("71"), {QStringLiteral("张三"), QStringLiteral("李四"),
                                                         QStringLiteral("王五")})), 3);
  // Class 71 has three pupils by now, but 712 only begins with the same digits and so still starts
  // at 1.
  EXPECT_EQ(service->nextSeq(QStringLiteral("712")), 1);
  EXPECT_EQ(run(service->addNames(QStringLiteral("712"), {QStringLiteral("张三"), QStringLiteral("赵六")})), 2);
  // 孙七 gets 4, one more than the largest in 71; the pupils added to 712 in between do not count.
  EXPECT_EQ(run(service->addNames(QStringLiteral("71"), {QStringLiteral("孙七")})), 1);
  EXPECT_EQ(run(service->addNames(QStringLiteral("1003"), {QStringLiteral("周八")})), 1);  // stored as 103
  EXPECT_EQ(run(service->addNames(QStringLiteral("81"), {QStringLiteral("吴九")})), 1);
  EXPECT_EQ(str(service->lastClassCode()), "81");
  // The order is neither that of numbers nor that of text: 712 comes before 81, and 103 comes
  // last. It fits sorting by grade first and by class within the grade.
  const std::vector<std::string> expected{"1 张三 71",  "2 李四 71", "3 王五 71", "4 孙七 71",
                                          "1 张三 712", "2 赵六 712", "1 吴九 81", "1 周八 103"};
  EXPECT_EQ(summary(*service), expected);

  std::set<std::string> keys;
  std::set<std::string> files;
  for (const auto& s : service->students()) {
    keys.insert(str(s->key()));
    files.insert(str(s->fileBaseName()));
  }
  EXPECT_EQ(keys.size(), expected.size());
  EXPECT_EQ(files.size(), expected.size());
  // The base name is the class code, the number padded to at least three digits, and the name.
  // Both pupils here are called 张三 and have number 1, so the class code alone keeps their files
  // apart.
  EXPECT_EQ(str(service->students()[0]->fileBaseName()), "71_001_张三");
  EXPECT_EQ(str(service->students()[4]->fileBaseName()), "712_001_张三");

  // Marking and deleting find the pupil of the right class.
  run(service->markPhotoed(*service->students()[4], QStringLiteral("/p/712_001_张三.jpg")));
  EXPECT_FALSE(service->students()[0]->photoLabel.has_value());
  run(service->deleteStudent(*service->students()[0]));
  // With the first entry deleted the later ones move up by one, so the pupil of 712 is now at
  // index 3.
  EXPECT_EQ(summary(*service)[3], "1 张三 712");
  EXPECT_EQ(str(service->students()[3]->photoLabel.value_or(QString())), "/p/712_001_张三.jpg");

  // The file keeps numbers, classes and order.
  EXPECT_EQ(summary(*loaded()), summary(*service));
  EXPECT_EQ(str(loaded()->lastClassCode()), "81");
}

// Older rosters numbered on across classes; their pupils keep their numbers
// and a class carries on from its own largest one.
TEST_F(RosterServiceTest, OlderRostersKeepTheirNumbers) {
  // The numbers run on from class 93 into 71. Since they are present and valid, the load leaves
  // them alone, and c stays 3 although it is the only pupil in 71.
  writeBytes("roster.json", R"([{"seq":1,"classCode":"93","name":"a","photoLabel":null},)"
                            R"({"seq":2,"classCode":"93","name":"b","photoLabel":null},)"
                            R"({"seq":3,"classCode":"71","name":"c","photoLabel":null},)"
                            R"({"seq":4,"classCode":"","name":"d","photoLabel":null}])");
  writeBytes("settings.json", R"({"lastClassCode":"712"})");
  auto service = loaded();
  EXPECT_EQ(str(service->lastClassCode()), "712");
  // A pupil without a class is kept and sorted behind the ones that have one.
  EXPECT_EQ(summary(*service), (std::vector<std::string>{"3 c 71", "1 a 93", "2 b 93", "4 d "}));
  EXPECT_EQ(service->nextSeq(QStringLiteral("71")), 4);
  EXPECT_EQ(service->nextSeq(QStringLiteral("93")), 3);
  // The code passed in is trimmed before the search, as it is when names are added.
  EXPECT_EQ(service->nextSeq(QStringLiteral(" 712 ")), 1);
  run(service->addNames(QStringLiteral("71"), {QStringLiteral("e")}));
  EXPECT_EQ(summary(*service), (std::vector<std::string>{"3 c 71", "4 e 71", "1 a 93", "2 b 93", "4 d "}));
}

TEST_F(RosterServiceTest, DeleteLeavesGaps) {
  struct Case {
    int64_t deleted;
    std::vector<std::string> after;
  };
  // Deleting 3 makes 2 the largest, so d gets 3 again. Deleting 2 leaves 3 as the largest, so d
  // gets 4 and the gap stays open.
  const Case cases[] = {
      {3, {"1 a 71", "2 b 71", "3 d 71"}},
      {2, {"1 a 71", "3 c 71", "4 d 71"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deleted);
    // The cases share one folder, so the roster of the case before must go or its pupils would be
    // loaded here.
    QFile::remove(path("roster.json"));
    auto service = loaded();
    run(service->addNames(QStringLiteral("71"), {QStringLiteral("a"), QStringLiteral("b"),
                                                            QStringLiteral("c")}));
    // The record passed in is made up on the spot and has no name: class and number are enough to
    // find the pupil.
    run(service->deleteStudent(Student{c.deleted, {}, QStringLiteral("71"), std::nullopt}));
    run(service->addNames(QStringLiteral("71"), {QStringLiteral("d")}));
    EXPECT_EQ(summary(*service), c.after);
    EXPECT_EQ(summary(*loaded()), c.after);
  }
}

TEST_F(RosterServiceTest, DeleteRemovesEveryRecordWithTheKey) {
  // Numbers that are present in the file are not repaired even when two pupils of one class share
  // them, so a and b load with the same key.
  writeBytes("roster.json", R"([{"seq":2,"name":"a","classCode":"71"},{"seq":2,"name":"b","classCode":"71"},)"
                            R"({"seq":2,"name":"c","classCode":"93"}])");
  auto service = loaded();
  // Both records with that key go, whichever of the two was passed in. c has the same number but
  // another class, and stays.
  run(service->deleteStudent(*service->students()[1]));
  EXPECT_EQ(summary(*service), (std::vector<std::string>{"2 c 93"}));
  EXPECT_EQ(readBytes("roster.json").toStdString(), R"([{"seq":2,"classCode":"93","name":"c","photoLabel":null}])");
}

TEST_F(RosterServiceTest, SnapshotsShareRecordsButNotTheList) {
  auto service = loaded();
  run(service->addNames(QStringLiteral("71"), {QStringLiteral("a"), QStringLiteral("b")}));
  // This list keeps its two entries whatever the service adds or deletes later, but it points to
  // the same records, so a new photo label shows through it.
  const auto snapshot = service->students();
  run(service->addNames(QStringLiteral("71"), {QStringLiteral("c")}));
  run(service->deleteStudent(*snapshot[0]));
  // The result is not waited for here; the flush below makes sure the write is done before the
  // file is loaded again.
  service->markPhotoed(*snapshot[1], QStringLiteral("/p/002_b.jpg"));
  run(service->flush());

  ASSERT_EQ(snapshot.size(), 2);
  EXPECT_EQ(str(snapshot[1]->photoLabel.value_or(QString())), "/p/002_b.jpg");
  EXPECT_EQ(summary(*service), (std::vector<std::string>{"2 b 71", "3 c 71"}));
  EXPECT_EQ(str(loaded()->students()[0]->photoLabel.value_or(QString())), "/p/002_b.jpg");
}

TEST_F(RosterServiceTest, MarkPhotoedWithoutMatchWritesNothing) {
  auto service = loaded();
  run(service->addNames(QStringLiteral("71"), {QStringLiteral("a")}));
  const QByteArray before = readBytes("roster.json");
  struct stat st {};
  ASSERT_EQ(::stat(path("roster.json").toLocal8Bit().constData(), &st), 0);

  // The first record has the wrong class and the second the wrong number, while the name fits in
  // both, so a match by name alone would show up here.
  service->markPhotoed(Student{1, QStringLiteral("a"), QStringLiteral("93"), std::nullopt}, QStringLiteral("/p/x.jpg"));
  service->markPhotoed(Student{2, QStringLiteral("a"), QStringLiteral("71"), std::nullopt}, QStringLiteral("/p/x.jpg"));
  // Without this wait a write still under way could come after the checks and go unseen.
  run(service->flush());

  struct stat after {};
  ASSERT_EQ(::stat(path("roster.json").toLocal8Bit().constData(), &after), 0);
  EXPECT_EQ(after.st_ino, st.st_ino);  // every write replaces the file
  EXPECT_EQ(after.st_mtim.tv_sec, st.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
  EXPECT_EQ(readBytes("roster.json"), before);
  EXPECT_FALSE(service->students()[0]->photoLabel.has_value());
}

TEST_F(RosterServiceTest, MarkPhotoedCompletesOnceTheMarkIsOnDisk) {
  auto service = loaded();
  run(service->addNames(QStringLiteral("71"), {QStringLiteral("a"), QStringLiteral("b")}));
  const auto students = service->students();
  // There is no flush after this call: its own completion has to mean that the mark is in the
  // file.
  run(service->markPhotoed(*students[0], QStringLiteral("/p/001_a.jpg")));
  EXPECT_TRUE(readBytes("roster.json").contains(R"("photoLabel":"/p/001_a.jpg")"));
}

// The roster file cannot be replaced (a folder stands where roster.json
// goes): the mark is reported as not saved, stays in memory, and the next
// write that succeeds stores it.
TEST_F(RosterServiceTest, FailedMarkIsReportedAndTheNextWriteStoresIt) {
  auto service = loaded();
  run(service->addNames(QStringLiteral("71"), {QStringLiteral("a"), QStringLiteral("b")}));
  const auto students = service->students();
  ASSERT_TRUE(QFile::remove(path("roster.json")));
  ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("roster.json")));

  // Stays empty if nothing is thrown, and then the search for the file name below fails the test.
  std::string error;
  try {
    run(service->markPhotoed(*students[0], QStringLiteral("/p/001_a.jpg")));
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  EXPECT_NE(error.find("roster.json"), std::string::npos) << error;
  EXPECT_EQ(str(students[0]->photoLabel.value_or(QString())), "/p/001_a.jpg");

  // With the folder gone writing works again. A write stores the whole list and not only the pupil
  // just marked, so the second mark brings the first one to disk with it.
  ASSERT_TRUE(QDir(dir_.path()).rmdir(QStringLiteral("roster.json")));
  run(service->markPhotoed(*students[1], QStringLiteral("/p/002_b.jpg")));
  const auto again = loaded()->students();
  ASSERT_EQ(again.size(), 2);
  EXPECT_EQ(str(again[0]->photoLabel.value_or(QString())), "/p/001_a.jpg");
  EXPECT_EQ(str(again[1]->photoLabel.value_or(QString())), "/p/002_b.jpg");
}

TEST_F(RosterServiceTest, BackToBackWritesEndWithTheLastState) {
  auto service = loaded();
  QStringList names;
  for (int i = 0; i < 2000; ++i) names << QStringLiteral("学生%1").arg(i);
  run(service->addNames(QStringLiteral("71"), names));
  const auto students = service->students();
  // Starts 60 marks without waiting for any of them, so new states arrive while earlier writes may
  // still be going on.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 20; ++i)
      service->markPhotoed(*students[i], QStringLiteral("/p/%1-%2.jpg").arg(round).arg(i));
  }
  // Taken before the flush: the marks are in memory as soon as the calls return, and this last
  // state is what the file must end up holding.
  const QByteArray expected = RosterService::rosterBytes(service->students());
  run(service->flush());
  EXPECT_EQ(readBytes("roster.json"), expected);
  // Pupil 19 was marked once in each round, and the last round is number 2.
  EXPECT_EQ(str(loaded()->students()[19]->photoLabel.value_or(QString())), "/p/2-19.jpg");
}

TEST_F(RosterServiceTest, UnreadableRosterIsMovedAsideOnce) {
  const QByteArray broken = R"([{"seq":1,"name":"a"},"oops"])";
  writeBytes("roster.json", broken);
  auto service = loaded();
  EXPECT_TRUE(service->students().isEmpty());
  run(service->flush());
  EXPECT_TRUE(unreadableFiles().isEmpty());  // loading alone changes nothing
  EXPECT_EQ(readBytes("roster.json"), broken);

  // Only the first of these two writes may move the broken file aside. The second finds a roster
  // the service wrote itself and must not make another copy.
  run(service->addNames(QStringLiteral("71"), {QStringLiteral("b")}));
  run(service->addNames(QStringLiteral("71"), {QStringLiteral("c")}));
  const QStringList aside = unreadableFiles();
  ASSERT_EQ(aside.size(), 1);
  // The suffix is eight digits, a hyphen and six digits.
  EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^roster\.json\.unreadable-\d{8}-\d{6}$)")).match(aside[0]).hasMatch())
      << str(aside[0]);
  EXPECT_EQ(readBytes(aside[0]), broken);
  EXPECT_EQ(summary(*loaded()), (std::vector<std::string>{"1 b 71", "2 c 71"}));

  // A good load in between: the next write just replaces the file.
  writeBytes("roster.json", broken);
  // This load finds the broken file, and the good one after it must cancel the need to set
  // anything aside. If it did not, the write by clear() would add a second copy.
  run(service->load());
  writeBytes("roster.json", R"([{"seq":1,"name":"z","classCode":"71"}])");
  run(service->load());
  run(service->clear());
  EXPECT_EQ(unreadableFiles().size(), 1);
}

// A settings file the station cannot use is kept like an unreadable roster:
// the station starts on its defaults, says so once, and the next write sets
// the file aside before replacing it. A deep "threads" object (once a crash
// at every start) is one of them.
TEST_F(RosterServiceTest, UnusableSettingsAreSetAsideAndTheDefaultsSaidOnce) {
  // 200000 arrays inside one another: well-formed text, but deep enough to exhaust the stack of a
  // parser that recurses.
  const QByteArray deep = "{\"lastClassCode\":\"73\",\"threads\":" + QByteArray(200000, '[') +
                          QByteArray(200000, ']') + "}";
  // Two of these, "[]" and the quoted 73, are valid JSON but not objects, so they are as unusable
  // as broken text.
  const QByteArray files[] = {"not json", "[]", "\"73\"", "{\"lastClassCode\":", deep, "\xff\xfe{}"};
  for (const QByteArray& bytes : files) {
    SCOPED_TRACE(bytes.left(40).toStdString());
    // Empties the folder between the cases, so the copies counted below belong to this case alone.
    for (const QString& old : QDir(dir_.path()).entryList(QDir::Files)) QFile::remove(path(old));
    writeBytes("settings.json", bytes);
    auto service = loaded();
    EXPECT_EQ(service->lastClassCode(), QString());
    EXPECT_EQ(service->background(), QString());
    EXPECT_FALSE(service->modelThreads().intraOp);
    // The notice says that the settings file could not be read and the defaults are back. Taking
    // it also clears it, so the second call gets an empty string.
    EXPECT_EQ(service->takeStartNotice(), QStringLiteral("设置文件无法读取，已恢复默认设置"));
    EXPECT_EQ(service->takeStartNotice(), QString()) << "said once";
    run(service->flush());
    EXPECT_EQ(readBytes("settings.json"), bytes) << "loading alone changes nothing";

    run(service->setBackground("#438EDB"));
    // A second write shows that the copy is made once: it must replace the file without setting
    // aside the good one from the write before.
    run(service->setBackground("#D9001B"));
    const QStringList aside = QDir(dir_.path()).entryList({"settings.json.unreadable-*"}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    EXPECT_TRUE(QRegularExpression(R"(^settings\.json\.unreadable-\d{8}-\d{6}$)").match(aside[0]).hasMatch());
    EXPECT_EQ(readBytes(aside[0]), bytes);
    // The class code is written as an empty string because the 73 in some of these files was never
    // taken over.
    EXPECT_EQ(readBytes("settings.json"), R"({"lastClassCode":"","background":"#D9001B"})");
  }
  // A usable file says nothing and is just replaced.
  writeBytes("settings.json", R"({"lastClassCode":"73"})");
  auto service = loaded();
  EXPECT_EQ(service->takeStartNotice(), QString());
  run(service->setBackground("#438EDB"));
  // The one copy counted here is left from the last case of the loop; this write has added none.
  EXPECT_EQ(QDir(dir_.path()).entryList({"settings.json.unreadable-*"}, QDir::Files).size(), 1);
}

// The parse functions take any bytes: nesting beyond the bound is refused
// before the parser sees it (brackets inside strings do not count), and
// nothing of the "threads" object but its two members is kept.
TEST_F(RosterServiceTest, ParsingBoundsTheDepthAndKeepsOnlyWhatIsUnderstood) {
  // The outer object counts as one level, so depth - 1 arrays inside it reach exactly the depth
  // asked for.
  const auto nested = [](int depth) {
    return QByteArray("{\"threads\":") + QByteArray(depth - 1, '[') + QByteArray(depth - 1, ']') + "}";
  };
  // The first two cases lie on either side of the bound. In the third, an escaped quote does not
  // end the string, so the brackets in it and the brace after it are not counted. In the fourth,
  // the string does end after its escaped quote, and the braces behind it are real nesting. Empty
  // input is unusable, while an empty object is fine.
  const struct {
    QByteArray bytes;
    bool usable;
  } settings[] = {
      {nested(RosterService::kMaxJsonDepth), true},
      {nested(RosterService::kMaxJsonDepth + 1), false},
      {"{\"lastClassCode\":\"" + QByteArray(1000, '[') + "\\\"{\"}", true},
      {"{\"lastClassCode\":\"7\\\"\"," + QByteArray(100, '{'), false},
      {QByteArray(1 << 20, '{'), false},
      {"", false},
      {"{}", true},
  };
  for (const auto& c : settings) {
    SCOPED_TRACE(c.bytes.left(60).toStdString());
    const RosterService::SettingsParse parsed = RosterService::parseSettingsBytes(c.bytes);
    EXPECT_EQ(parsed.error.isEmpty(), c.usable) << parsed.error.toStdString();
  }
  EXPECT_FALSE(RosterService::parseRosterBytes("[" + QByteArray(100000, '[') + "]").error.isEmpty());
  EXPECT_EQ(RosterService::parseRosterBytes(R"([{"seq":1,"name":"[[[{{{","classCode":"71"}])").students.size(), 1);
  // The JSON is valid, but a roster has to be an array.
  EXPECT_FALSE(RosterService::parseRosterBytes("{}").error.isEmpty());

  writeBytes("settings.json",
             R"({"lastClassCode":"73","threads":{"intraOp":3,"extra":{"a":[[[1]]]},"spinning":false,"x":[]}})");
  auto service = loaded();
  EXPECT_EQ(service->modelThreads().intraOp, 3);
  run(service->setBackground("#438EDB"));
  // "extra" and "x" are gone after the write, while the two known members come back unchanged.
  EXPECT_EQ(readBytes("settings.json"),
            R"({"lastClassCode":"73","background":"#438EDB","threads":{"intraOp":3,"spinning":false}})");
}

TEST_F(RosterServiceTest, WriteFailureReachesTheCaller) {
  // A plain file stands where the path needs a folder, so the data folder cannot be created below
  // it.
  writeBytes("blocker", "not a folder");
  const QString folder = path("blocker/data");
  RosterService service([folder] { return folder; });
  // Loading from a folder that does not exist must not throw; only the writes report the problem.
  run(service.load());
  EXPECT_THROW(run(service.addNames(QStringLiteral("71"), {QStringLiteral("a")})), std::runtime_error);
  // The failed write does not undo the change: the pupil and the class code stay in memory.
  EXPECT_EQ(summary(service), (std::vector<std::string>{"1 a 71"}));
  EXPECT_EQ(str(service.lastClassCode()), "71");
  EXPECT_THROW(run(service.clear()), std::runtime_error);
}

TEST_F(RosterServiceTest, CreatesAMissingFolder) {
  // Neither "a" nor "b" exists, so the write has to create both levels. The service is not loaded
  // first either.
  const QString folder = path("a/b");
  RosterService service([folder] { return folder; });
  run(service.addNames(QStringLiteral("71"), {QStringLiteral("a")}));
  EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/roster.json")));
  EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/settings.json")));
}

// A process killed in the middle of saving must leave a complete roster:
// the old one or the new one, never a torn file.
TEST_F(RosterServiceTest, KilledWriterLeavesACompleteFile) {
  // A large roster makes each save take longer, which gives the kill a better chance of landing
  // inside one.
  constexpr int kCount = 20000;
  QList<std::shared_ptr<const Student>> students;
  for (int i = 0; i < kCount; ++i)
    students.append(std::make_shared<Student>(
        Student{i + 1, QStringLiteral("学生%1").arg(i), QStringLiteral("71"), QStringLiteral("gen-000000")}));
  const QByteArray bytes = RosterService::rosterBytes(students);
  const QString rosterPath = path("roster.json");
  // An empty result means success; otherwise the function returns the error text.
  ASSERT_TRUE(RosterService::writeFileAtomically(rosterPath, bytes).isEmpty());
  // Points to the six digits after "gen-" in the first pupil's label. Each stamp is six characters
  // long too, so replacing them leaves the length and the rest of the file unchanged.
  const qsizetype marker = bytes.indexOf("gen-000000") + 4;

  std::set<std::string> states;
  for (int round = 0; round < 6; ++round) {
    // The child never leaves its loop, so it cannot return into the test framework or delete the
    // shared temporary folder.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Rewrite the roster forever, a new state each time, until killed.
      QByteArray changing = bytes;
      for (int n = 1;; ++n) {
        // Round and count make each state different: save 7 is stamped 000007 in round 0 and
        // 200007 in round 2.
        const QByteArray stamp = QByteArray::number(round * 100000 + n).rightJustified(6, '0');
        changing.replace(marker, 6, stamp);
        RosterService::writeFileAtomically(rosterPath, changing);
      }
    }
    // Let the writer finish at least one save (however loaded the machine
    // is), then kill it at a moment that falls inside a later one.
    struct stat before {};
    ::stat(rosterPath.toLocal8Bit().constData(), &before);
    // A new inode means that a finished file has taken the old one's place. The wait looks every 5
    // ms and gives up after about 10 seconds.
    for (int waited = 0; waited < 10000; waited += 5) {
      struct stat now {};
      if (::stat(rosterPath.toLocal8Bit().constData(), &now) == 0 && now.st_ino != before.st_ino)
        break;
      QThread::msleep(5);
    }
    // From 0 to 35 ms, so that the rounds do not all kill at the same point of a save.
    QThread::msleep(7 * round);
    ::kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, so nothing changes the file during the load. The next
    // check makes sure the signal ended it and not an exit of its own.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto service = loaded();
    const auto loadedStudents = service->students();
    // A torn file would not parse and would load as an empty list, so the full count shows that
    // the file is whole.
    ASSERT_EQ(loadedStudents.size(), kCount) << "round " << round;
    EXPECT_EQ(str(loadedStudents.back()->fileBaseName()), "71_20000_学生19999");
    // The first pupil's label tells which save survived; different labels over the rounds show
    // that the writer really replaced the file.
    states.insert(str(loadedStudents.front()->photoLabel.value_or(QString())));
    EXPECT_TRUE(unreadableFiles().isEmpty());
  }
  // The writer got through at least some saves, so kills did land mid-work.
  EXPECT_GT(states.size(), 1u);
}

}  // namespace
}  // namespace brisquel
