// Pupils' numbers (学号, 学籍号, 身份证号) from a class list into the roster
// and out again: roster.json, the spreadsheet reader and its program, export
// names and folders, and the class report read back by two readers.
#include "models/student.h"
#include "photo/photo_export.h"
#include "services/class_report_service.h"
#include "services/roster_service.h"
#include "services/roster_sheet_service.h"

#include "task_runner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace brisquel {
namespace {

using test::run;

// Gives UTF-8, so a result can be compared directly with a plain Chinese literal and is readable
// in a failure message.
std::string str(const QString& s) { return s.toStdString(); }

// Valid numbers: 17 digits and their check digit.
const QString kId1 = QStringLiteral("110105201001011232");
// The check digit weighs the 17 digits by 7 9 10 5 8 4 2 1 6 3 7 9 10 5 8 4 2. Here the sum is
// 174, which leaves 9 on division by 11, and 9 stands for check digit 3.
const QString kId2 = QStringLiteral("440304201103150023");
// Remainder 2 has no digit and is written X: these 17 digits sum to 79, and 79 mod 11 = 2.
const QString kIdX = QStringLiteral("11010520100101103X");

// A file that cannot be opened reads as empty, so the caller's comparison fails on the content
// instead of on the opening.
QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces the whole file, which lets one test write a shorter list over a longer one. The file is
// closed on return, so the bytes are on disk before a reader opens the path.
void writeAll(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  // ASSERT macros return from the enclosing function, which must therefore be void. They leave
  // this helper only; the calling test goes on after a failure here.
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(file.write(bytes), bytes.size());
}

// The cases also fix the order of the checks. 110105201002301234 has two problems: 30 February,
// and a last digit 4 where the sum 121 (remainder 0) asks for 1. The date is the one reported.
// Spaces go before the length is counted: the grouped number has 21 characters and still passes as
// 18.
TEST(IdCardNumber, CheckedWithAClearMessage) {
  const struct {
    QString number;
    const char* problem;  // nullptr: valid
  } cases[] = {
      {kId1, nullptr},
      {kId2, nullptr},
      {kIdX, nullptr},
      {QStringLiteral("11010520100101103x"), nullptr},  // a lower-case x is taken
      {QStringLiteral("110105 2010 0101 1232"), nullptr},
      {QStringLiteral("110105201001011233"), "身份证号校验位不符，请核对"},
      {QStringLiteral("11010520100101123"), "身份证号应为 18 位（现为 17 位）"},
      {QStringLiteral("1101052010010112320"), "身份证号应为 18 位（现为 19 位）"},
      {QStringLiteral("11010520100101A232"), "身份证号前 17 位应为数字"},
      {QStringLiteral("11010520100101123Y"), "身份证号最后一位应为数字或 X"},
      {QStringLiteral("110105201002301234"), "身份证号中的出生日期无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(str(c.number));
    const auto problem = idCardProblem(c.number);
    if (c.problem)
      EXPECT_EQ(str(problem.value_or(QStringLiteral("<none>"))), c.problem);
    else
      EXPECT_FALSE(problem) << str(*problem);
  }
  EXPECT_EQ(str(normalizedIdCard(QStringLiteral("11010520100101103x"))), str(kIdX));
  // Four characters stay at each end and the ten between become stars: 4 + 10 + 4 = 18.
  EXPECT_EQ(str(maskedIdCard(kIdX)), "1101**********103X");
  // With eight characters, four kept at each end would show the whole number, so each one is
  // starred.
  EXPECT_EQ(str(maskedIdCard(QStringLiteral("12345678"))), "********");
  EXPECT_EQ(str(maskedIdCard(QString())), "");
  // Other numbers are held to looser rules than an identity number: X is not the check digit of
  // these 17 digits (that is 2, from 87 mod 11 = 10), yet the number is accepted.
  EXPECT_FALSE(pupilNumberProblem(QStringLiteral("G11010520100101123X"), QStringLiteral("学籍号")));
  // The second argument is the field's label, which the message begins with. The hyphen is allowed
  // here; the slash is what is refused.
  EXPECT_EQ(str(*pupilNumberProblem(QStringLiteral("20-23/1"), QStringLiteral("学号"))),
            "学号只能包含字母、数字、- 和 _");
  // 41 characters, one over the limit.
  EXPECT_EQ(str(*pupilNumberProblem(QString(41, QLatin1Char('1')), QStringLiteral("学号"))),
            "学号过长（最多 40 个字符）");
}

// The new members come after the four existing ones, only when set: a
// roster without numbers is written byte for byte as before.
TEST(PupilNumbersJson, WrittenOnlyWhenSetAndReadBack) {
  // The initializer's order is seq, name, classCode, photoLabel, while the JSON puts classCode
  // before name. Swapping the two strings here would still compile.
  Student plain{1, QStringLiteral("张三"), QStringLiteral("71"), std::nullopt};
  // photoLabel is written as null when unset, unlike the newer members, which are left out.
  EXPECT_EQ(plain.toJson().dump(), R"({"seq":1,"classCode":"71","name":"张三","photoLabel":null})");

  Student full = plain;
  full.photoLabel = QStringLiteral("/p/71_001_张三.jpg");
  full.studentNumber = QStringLiteral("2023001");
  full.registryNumber = QStringLiteral("G") + kIdX;
  full.idCardNumber = kIdX;
  full.photoWarnings = {QStringLiteral("照片分辨率偏低")};
  const std::string text = full.toJson().dump();
  // Comparing the text, not parsed values, fixes the order of the members as well as their
  // content.
  EXPECT_EQ(text, R"({"seq":1,"classCode":"71","name":"张三","photoLabel":"/p/71_001_张三.jpg",)"
                  R"("studentNumber":"2023001","registryNumber":"G11010520100101103X",)"
                  R"("idCardNumber":"11010520100101103X","photoWarnings":["照片分辨率偏低"]})");
  const Student back = Student::fromJson(nlohmann::json::parse(text));
  EXPECT_EQ(str(back.studentNumber), "2023001");
  EXPECT_EQ(str(back.registryNumber), "G11010520100101103X");
  EXPECT_EQ(str(back.idCardNumber), str(kIdX));
  EXPECT_EQ(back.photoWarnings, QStringList{QStringLiteral("照片分辨率偏低")});

  // Members of another type make the entry unreadable, like the others.
  for (const char* bad : {R"({"seq":1,"studentNumber":7})", R"({"seq":1,"photoWarnings":"x"})",
                          R"({"seq":1,"photoWarnings":[1]})"}) {
    SCOPED_TRACE(bad);
    // The type matters: nlohmann's own exceptions derive from std::exception, not
    // std::runtime_error, so one that escaped from fromJson would fail this check.
    EXPECT_THROW(Student::fromJson(nlohmann::json::parse(bad)), std::runtime_error);
  }
}

TEST(PupilNumbersRoster, AddedWithTheNamesKeptOnDiskAndWarningsFollowThePhoto) {
  QTemporaryDir dir;
  const QString folder = dir.path();
  RosterService service([folder] { return folder; });
  run(service.load());
  // The numbers are normalized on the way in: " 2023 001 " is stored as 2023001 and the final x as
  // X. The result is the count of pupils added.
  EXPECT_EQ(run(service.addPupils(QStringLiteral("81"),
                                  {{QStringLiteral("张三"), QStringLiteral(" 2023 001 "), QString(),
                                    QStringLiteral("11010520100101103x")},
                                   {QStringLiteral("李四"), QString(), QString(), QString()}})),
            2);
  auto first = service.students().first();
  EXPECT_EQ(str(first->studentNumber), "2023001");
  EXPECT_EQ(str(first->idCardNumber), str(kIdX));

  run(service.markPhotoed(*first, QStringLiteral("/p/81_001_张三.jpg"), {QStringLiteral("照片分辨率偏低")}));
  // A second service on the same folder starts with nothing in memory, so what it shows has come
  // from roster.json.
  RosterService again([folder] { return folder; });
  run(again.load());
  // Stops the test before first() and [1] reach into a list that is too short.
  ASSERT_EQ(again.students().size(), 2);
  // This pointer is kept through the calls below, and their effects are read through it. The
  // service has to change the record in place; putting a new record in the list would leave this
  // one stale.
  const auto zhang = again.students().first();
  EXPECT_EQ(str(zhang->studentNumber), "2023001");
  EXPECT_EQ(str(zhang->idCardNumber), str(kIdX));
  EXPECT_EQ(zhang->photoWarnings, QStringList{QStringLiteral("照片分辨率偏低")});
  EXPECT_TRUE(again.students()[1]->studentNumber.isEmpty());
  // The second record carries none of the new members.
  EXPECT_TRUE(readAll(dir.filePath("roster.json"))
                  .contains(R"({"seq":2,"classCode":"81","name":"李四","photoLabel":null})"));

  // A photo taken again without findings clears them; a deleted one too.
  run(again.markPhotoed(*zhang, QStringLiteral("/p/81_001_张三.jpg")));
  EXPECT_TRUE(zhang->photoWarnings.isEmpty());
  // Sets the warning again, so that forgetPhoto has something to clear.
  run(again.markPhotoed(*zhang, QStringLiteral("/p/81_001_张三.jpg"), {QStringLiteral("照片分辨率偏低")}));
  EXPECT_EQ(run(again.forgetPhoto(QStringLiteral("/p/81_001_张三.jpg"))), 1);
  EXPECT_TRUE(zhang->photoWarnings.isEmpty());
}

// A class list with the number columns, as a school exports it.
QByteArray classListCsv() {
  // A title line stands above the header, two headings are longer variants of the usual names, and
  // the last pupil's identity cell holds a single space, which has to count as empty.
  return QStringLiteral("初二(3)班学生名单\n"
                        "序号,姓名,学号,全国学籍号,身份证号码,备注\n"
                        "1,张三,2023001,G110105201001011232,110105201001011232,\n"
                        "2,李四,2023002,,11010520100101103x,\n"
                        "3,王五,,, ,\n")
      .toUtf8();
}

TEST(PupilNumbersSheet, TheNumberColumnsComeWithEachName) {
  QTemporaryDir dir;
  const QString csv = dir.filePath("list.csv");
  writeAll(csv, classListCsv());
  const SheetRosterResult r = RosterSheetService::readNow(csv);
  ASSERT_FALSE(r.error) << str(*r.error);
  EXPECT_EQ(r.names, (QStringList{"张三", "李四", "王五"}));
  ASSERT_EQ(r.numbers.size(), 3);
  EXPECT_EQ(r.numbers[0], (PupilNumbers{"2023001", "G110105201001011232", "110105201001011232"}));
  // The reader hands the lower-case x on as typed; normalizing is left to the roster's addPupils.
  EXPECT_EQ(r.numbers[1], (PupilNumbers{"2023002", "", "11010520100101103x"}));
  EXPECT_TRUE(r.numbers[2].isEmpty());

  // A list without such columns gives no numbers.
  writeAll(csv, QStringLiteral("姓名\n张三\n李四\n").toUtf8());
  const SheetRosterResult plain = RosterSheetService::readNow(csv);
  // The numbers run parallel to the names, so a list without number columns still gives one empty
  // entry per name.
  ASSERT_EQ(plain.numbers.size(), 2);
  EXPECT_TRUE(plain.numbers[0].isEmpty() && plain.numbers[1].isEmpty());
}

// The reading program prints the numbers with each name, and the station
// takes them from its line.
TEST(PupilNumbersSheet, TheReadingProgramCarriesThem) {
  QTemporaryDir dir;
  const QString csv = dir.filePath("list.csv");
  writeAll(csv, classListCsv());
  QProcess p;
  p.start(QStringLiteral(BRISQUEL_BUILD_DIR "/bin/brisquel-roster-import"), {csv});
  ASSERT_TRUE(p.waitForFinished(30000));
  EXPECT_EQ(p.exitCode(), 0);
  const QByteArray line = p.readAllStandardOutput().trimmed();
  // ordered_json keeps the members as printed. Plain json sorts its keys, and the dumps compared
  // below would then begin with idCardNumber.
  const auto json = nlohmann::ordered_json::parse(line.toStdString());
  ASSERT_TRUE(json.contains("pupils"));
  EXPECT_EQ(json["pupils"][0].dump(), R"({"name":"张三","studentNumber":"2023001",)"
                                      R"("registryNumber":"G110105201001011232","idCardNumber":"110105201001011232"})");
  EXPECT_EQ(json["pupils"][2].dump(), R"({"name":"王五"})");

  // The program's real output goes straight into the station's parser, so a change of format on
  // one side alone fails here.
  const auto result = RosterSheetService::fromReaderLine(line);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->numbers.size(), 3);
  EXPECT_EQ(str(result->numbers[1].idCardNumber), "11010520100101103x");

  // Numbers that do not match their names, or of another type, spoil the line.
  for (const char* bad :
       {R"({"names":["张三"],"pupils":[{"name":"李四"}],"classCode":null,"sheet":"","headerRow":0,"notice":null,"error":null})",
        R"({"names":["张三"],"pupils":[],"classCode":null,"sheet":"","headerRow":0,"notice":null,"error":null})",
        R"({"names":["张三"],"pupils":[{"name":"张三","studentNumber":1}],"classCode":null,"sheet":"","headerRow":0,"notice":null,"error":null})"}) {
    SCOPED_TRACE(bad);
    // In turn: a pupil whose name differs from the one in names, fewer pupils than names, and a
    // number that is not a string.
    EXPECT_FALSE(RosterSheetService::fromReaderLine(bad));
  }
}

Student pupil(int64_t seq, const char* name, const char* code, const char* number, std::optional<QString> photo) {
  Student s{seq, QString::fromUtf8(name), QString::fromUtf8(code), photo};
  s.studentNumber = QString::fromUtf8(number);
  return s;
}

TEST(PupilNumbersExport, NamesByNumberAndAFolderPerClass) {
  const QString a = QStringLiteral("/p/83_001_张三.jpg");
  const QString b = QStringLiteral("/p/83_002_李四.jpg");
  const QString c = QStringLiteral("/p/103_001_王五.jpg");
  const QString free = QStringLiteral("/p/证件照_20240315_142530.jpg");
  const QString stray = QStringLiteral("/p/1012_004_赵六.jpg");  // not on the roster (any more)
  // Keyed by photo path. The last two sources have no entry, so the plan has just their file names
  // to go by.
  QHash<QString, Student> pupils{{a, pupil(1, "张三", "83", "2023001", a)},
                                 {b, pupil(2, "李四", "83", "", b)},
                                 {c, pupil(1, "王五", "103", "2023001", c)}};
  const QStringList sources{a, b, c, free, stray};

  const ExportPlan byNumber = planExport(sources, ExportNaming::StudentNumber, true, QStringLiteral("/out"), pupils);
  // Two of the five photos have a number. The other three get no job and are listed in
  // withoutNumber, by roster name where there is one, else by file name.
  ASSERT_EQ(byNumber.jobs.size(), 2);
  EXPECT_EQ(str(byNumber.jobs[0].target), "/out/初二(3)班/2023001.jpg");
  // The same number in another class's folder is no repeat.
  EXPECT_EQ(str(byNumber.jobs[1].target), "/out/高一(3)班/2023001.jpg");
  EXPECT_EQ(byNumber.withoutNumber, (QStringList{"李四", "证件照_20240315_142530.jpg", "1012_004_赵六.jpg"}));
  EXPECT_EQ(byNumber.folders, (QStringList{"/out/初二(3)班", "/out/高一(3)班"}));

  // Without folders the two 2023001 become distinct.
  const ExportPlan flat = planExport(sources, ExportNaming::StudentNumber, false, QStringLiteral("/out"), pupils);
  ASSERT_EQ(flat.jobs.size(), 2);
  // Both classes use 2023001; in one folder the later photo gets " (2)" before the extension.
  EXPECT_EQ(str(flat.jobs[1].target), "/out/2023001 (2).jpg");
  EXPECT_TRUE(flat.folders.isEmpty());

  // Today's patterns sort into class folders too: by the roster, else by
  // the file name's code; a photo of no class stays at the top.
  const ExportPlan named = planExport(sources, ExportNaming::Name, true, QStringLiteral("/out/"), pupils);
  // Naming by name needs no number, so each of the five sources gets a job. The trailing slash of
  // "/out/" must not be doubled in the targets.
  ASSERT_EQ(named.jobs.size(), 5);
  EXPECT_EQ(str(named.jobs[1].target), "/out/初二(3)班/李四.jpg");
  EXPECT_EQ(str(named.jobs[3].target), "/out/证件照_20240315_142530.jpg");
  // This photo is not on the roster: 1012 at the start of its file name gives grade 10, class 12,
  // and the last part gives the name.
  EXPECT_EQ(str(named.jobs[4].target), "/out/高一(12)班/赵六.jpg");
  EXPECT_TRUE(named.withoutNumber.isEmpty());
}

// What the report holds, read back by the project's reader and by a second,
// independent one (openpyxl).
TEST(ClassReport, OneWorkbookAndOneCsvPerClass) {
  if (!ClassReportService::xlsxAvailable()) GTEST_SKIP() << "built without libxlsxwriter";
  QTemporaryDir dir;
  ClassReportService::Pupils pupils;
  auto add = [&](Student s) { pupils.append(std::make_shared<const Student>(std::move(s))); };
  // The leading zeros are deliberate: a cell stored as a number would come back as 23001.
  Student zhang = pupil(1, "张三", "83", "0023001", QStringLiteral("/p/83_001_张三.jpg"));
  zhang.idCardNumber = kIdX;
  zhang.photoWarnings = {QStringLiteral("照片分辨率偏低")};
  add(zhang);
  add(pupil(2, "李四", "83", "0023002", std::nullopt));
  add(pupil(1, "王五", "103", "", QStringLiteral("/p/103_001_王五.jpg")));
  add(pupil(5, "赵六", "", "", std::nullopt));

  const QStringList written = ClassReportService::writeReports(dir.path(), pupils, true);
  QStringList names;
  for (const QString& path : written) names << QFileInfo(path).fileName();
  // Class 83 comes before 103, which a plain text sort of the codes would turn round; pupils
  // without a class come last, in files of their own.
  EXPECT_EQ(names, (QStringList{"初二(3)班_名单.csv", "初二(3)班_名单.xlsx", "高一(3)班_名单.csv",
                                "高一(3)班_名单.xlsx", "未分班_名单.csv", "未分班_名单.xlsx"}));

  const QByteArray csv = readAll(dir.filePath("初二(3)班_名单.csv"));
  // The file starts with a UTF-8 byte order mark, by which Excel recognizes the encoding, and its
  // lines end in CRLF. The identity number is masked, the sequence number is padded to three
  // digits, and the photo is given without its folder.
  EXPECT_EQ(csv.toStdString(),
            "\xEF\xBB\xBF序号,姓名,学号,学籍号,身份证号,拍摄,照片文件,照片提示\r\n"
            "001,张三,0023001,,1101**********103X,已拍,83_001_张三.jpg,照片分辨率偏低\r\n"
            "002,李四,0023002,,,未拍,,\r\n");

  // The project's own reader finds the names and the 学号 column, leading
  // zeros kept (the cells are text).
  const SheetRosterResult own = RosterSheetService::readNow(dir.filePath("初二(3)班_名单.xlsx"));
  ASSERT_FALSE(own.error) << str(*own.error);
  EXPECT_EQ(own.names, (QStringList{"张三", "李四"}));
  ASSERT_EQ(own.numbers.size(), 2);
  EXPECT_EQ(str(own.numbers[0].studentNumber), "0023001");
  EXPECT_EQ(str(own.sheet), "初二(3)班");

  // openpyxl, from Debian's python.
  QProcess py;
  py.start(QStringLiteral("/usr/bin/python3"),
           {QStringLiteral("-c"),
            QStringLiteral("import sys, openpyxl\n"
                           "wb = openpyxl.load_workbook(sys.argv[1])\n"
                           "ws = wb.active\n"
                           "print(ws.title)\n"
                           "for row in ws.iter_rows(values_only=True):\n"
                           "    print('|'.join('' if v is None else str(v) for v in row))\n"),
            dir.filePath("初二(3)班_名单.xlsx")});
  ASSERT_TRUE(py.waitForFinished(60000));
  // A missing openpyxl skips just this last comparison, since the checks above have already run.
  // Another failure of the script goes on to the assertion below.
  if (py.exitCode() != 0 && py.readAllStandardError().contains("No module named 'openpyxl'"))
    GTEST_SKIP() << "python3-openpyxl is not installed";
  ASSERT_EQ(py.exitCode(), 0) << py.readAllStandardError().toStdString();
  EXPECT_EQ(QString::fromUtf8(py.readAllStandardOutput()).toStdString(),
            "初二(3)班\n"
            "序号|姓名|学号|学籍号|身份证号|拍摄|照片文件|照片提示\n"
            "001|张三|0023001||1101**********103X|已拍|83_001_张三.jpg|照片分辨率偏低\n"
            "002|李四|0023002|||未拍||\n");
}

}  // namespace
}  // namespace brisquel
