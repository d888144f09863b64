// Class lists from spreadsheets: .csv in every encoding and separator, .xlsx
// packages zipped here, the .xls in tests/data, the layouts a school's list
// comes in, the files that cannot be read, and the command-line tool.
#include "services/roster_sheet_service.h"

#include "sheet_files.h"
#include "task_runner.h"

#include <QBuffer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brisquel {
namespace {

using test::TextEncoding;

std::string str(const QString& s) { return s.toStdString(); }
std::string str(const std::optional<QString>& s) { return s ? s->toStdString() : "<none>"; }

// Each test gets a fixture object of its own, so the temporary directory starts empty and is
// removed with its files when the test ends.
class RosterSheetTest : public ::testing::Test {
 protected:
  QString path(const QString& name) const { return dir_.filePath(name); }
  // The file is always list.csv, and each call overwrites the last one. The write is checked with
  // EXPECT_TRUE because gtest's ASSERT macros need a function returning void.
  SheetRosterResult readCsv(const QString& text, TextEncoding encoding) {
    const QString file = path(QStringLiteral("list.csv"));
    EXPECT_TRUE(test::writeBytes(file, test::encoded(text, encoding)));
    return RosterSheetService::readNow(file);
  }
  QTemporaryDir dir_;
};

// --- .csv ---

TEST_F(RosterSheetTest, CsvInEveryEncodingAndSeparator) {
  // Five encodings times three separators make fifteen reads that must all give the same names.
  const struct {
    const char* label;
    TextEncoding encoding;
  } encodings[] = {{"UTF-8", TextEncoding::Utf8},
                   {"UTF-8 BOM", TextEncoding::Utf8Bom},
                   {"UTF-16LE BOM", TextEncoding::Utf16LeBom},
                   {"UTF-16BE BOM", TextEncoding::Utf16BeBom},
                   {"GBK", TextEncoding::Gbk}};
  for (const auto& e : encodings) {
    for (const QString separator : {QStringLiteral(","), QStringLiteral(";"), QStringLiteral("\t")}) {
      // The lines are written with commas and then every comma is swapped for the separator under
      // test. That works only while no field holds a comma itself. The lines end in CRLF, so a
      // stray carriage return would show up in the last column.
      const QString text = QStringList{QStringLiteral("序号,姓名,性别"), QStringLiteral("1,张三,男"),
                                       QStringLiteral("2,欧阳 娜娜,女"), QStringLiteral("3,李四,男")}
                               .join(QStringLiteral("\r\n"))
                               .replace(QLatin1Char(','), separator);
      const SheetRosterResult r = readCsv(text, e.encoding);
      SCOPED_TRACE(std::string(e.label) + " separator " + str(separator));
      EXPECT_EQ(r.error, std::nullopt) << str(r.error);
      // The space inside 欧阳 娜娜 is dropped from the name. The header cell and the 序号 and 性别 columns
      // must leave nothing behind in the list.
      EXPECT_EQ(r.names, (QStringList{"张三", "欧阳娜娜", "李四"}));
      // Header rows count from 1; 0 is kept for a list without a header.
      EXPECT_EQ(r.headerRow, 1);
      // A .csv has no sheet name of its own, so the file name with its extension is reported
      // instead.
      EXPECT_EQ(str(r.sheet), "list.csv");
    }
  }
}

TEST_F(RosterSheetTest, QuotedCsvFieldsKeepSeparatorsQuotesAndLineBreaks) {
  // Five physical lines make four rows, because the break inside the quoted note belongs to the
  // field. A doubled quote stands for one quote, and the final newline must not add an empty fifth
  // row.
  const QString text = QStringLiteral(
      "\"序号\",\"姓名\",\"备注\"\n"
      "1,\"张 三\",\"会唱歌, 跳舞\n也会画画\"\n"
      "2,李四,\"他说\"\"好\"\"\"\n"
      "3,\"王五\",\n");
  EXPECT_EQ(RosterSheetService::detectSeparator(text), QLatin1Char(','));
  const SheetCells grid = RosterSheetService::parseCsv(text);
  ASSERT_EQ(grid.size(), 4);
  // parseCsv leaves the space in 张 三 and the line break in the note as they are. Removing spaces
  // from names is the work of findNames, as the last check on this grid shows.
  EXPECT_EQ(grid[1], (QStringList{"1", "张 三", "会唱歌, 跳舞\n也会画画"}));
  EXPECT_EQ(grid[2], (QStringList{"2", "李四", "他说\"好\""}));
  // The trailing comma after 王五 still opens a third field, so the row has an empty last cell
  // instead of being one cell shorter than the header.
  EXPECT_EQ(grid[3], (QStringList{"3", "王五", ""}));
  EXPECT_EQ(RosterSheetService::findNames(grid).names, (QStringList{"张三", "李四", "王五"}));

  // A semicolon list whose notes hold commas still splits at the semicolons.
  EXPECT_EQ(RosterSheetService::detectSeparator(QStringLiteral("姓名;备注\n张三;a,b\n李四;c\n")), QLatin1Char(';'));
}

// --- layouts ---

TEST(RosterSheetLayouts, NamesClassCodeAndHeaderOfEachLayout) {
  // These rows go straight to findNames, without any file, so a failure here points at the search
  // for names and class and not at decoding or unpacking.
  const struct {
    const char* label;
    SheetCells rows;
    QString sheetName;
    QStringList names;
    // The code is the grade followed by the class number: 七年级（3）班 gives 73 and 七年级12班 gives 712.
    // Senior grades go on counting from ten, so 高一（2）班 gives 102. A list that names no class has
    // no code.
    std::optional<QString> code;
    // The row is counted in the sheet as given, blank rows included: a title, an empty row and
    // then 序号/姓名 make 3. The lists without a header expect 0.
    int headerRow;
    // Only the presence of a notice is compared in the table. Its exact wording is checked once,
    // after the loop.
    bool notice;
  } cases[] = {
      {"header in row 1", {{"姓名", "性别"}, {"张三", "男"}, {"李四", "女"}}, "", {"张三", "李四"}, std::nullopt, 1, false},
      {"header in row 3 under a title",
       {{"七年级（3）班 学生名单"}, {}, {"序号", "姓名"}, {"1", "王 五"}, {"", ""}, {"2", "赵六"}, {"合计", "2人"}},
       "",
       {"王五", "赵六"},
       "73",
       3,
       false},
      {"学号, 姓名 and 性别 with a teacher's line",
       {{"学号", "姓名", "性别"}, {"20230101", "张三", "男"}, {"20230102", "李四", "女"}, {}, {"班主任：王老师"}},
       "",
       {"张三", "李四"},
       std::nullopt,
       1,
       false},
      {"names only",
       {{"七年级12班"}, {"张三"}, {"李四"}, {"Anna Müller"}, {"备注：转出一人"}},
       "",
       {"张三", "李四", "AnnaMüller"},
       "712",
       0,
       false},
      {"numbers and names without a header", {{"1", "张三"}, {"2", "李四"}, {"3", "王五"}}, "", {"张三", "李四", "王五"},
       std::nullopt, 0, false},
      {"学生姓名 with a colon and the class in the sheet's name",
       {{"学生姓名：", "家长电话"}, {"张三", "13800000000"}},
       "高一（2）班",
       {"张三"},
       "102",
       1,
       false},
      {"a 班级 column of bare codes", {{"姓名", "班级"}, {"张三", "712"}, {"李四", "712"}}, "", {"张三", "李四"}, "712", 1,
       false},
      {"two classes in one sheet",
       {{"班级", "姓名"}, {"八年级2班", "张三"}, {"", "李四"}, {"八年级3班", "王五"}, {"", "赵六"}},
       "",
       {"张三", "李四"},
       "82",
       1,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The sheet's name matters in the 高一（2）班 case alone, where no cell names a class. The other
    // cases pass an empty name, so their code can come only from the cells.
    const SheetRosterResult r = RosterSheetService::findNames(c.rows, c.sheetName);
    EXPECT_EQ(r.error, std::nullopt) << str(r.error);
    // Order is part of the comparison. Totals, remarks and the teacher's line must be left out,
    // and in the sheet with two classes an empty class cell carries on the class above it: 李四
    // belongs to 八年级2班, while 王五 starts the next class and is dropped.
    EXPECT_EQ(r.names, c.names);
    EXPECT_EQ(str(r.classCode), str(c.code));
    EXPECT_EQ(r.headerRow, c.headerRow);
    EXPECT_EQ(r.notice.has_value(), c.notice);
  }
  // With one pupil in each class the notice has to report 2 classes and 1 pupil read, so swapping
  // the two counts would be noticed.
  const SheetRosterResult two =
      RosterSheetService::findNames({{"班级", "姓名"}, {"八年级2班", "张三"}, {"八年级3班", "王五"}});
  EXPECT_EQ(str(two.notice), "表格中有 2 个班级，只读取了第一个班级（八年级2班）的 1 人，其余班级请分开导入");
}

TEST(RosterSheetLayouts, SheetsWithoutNamesSaySo) {
  // Two different messages are told apart: no name column at all, and a 姓名 column that holds no
  // name. In the last case the column has only an empty cell and 合计, which counts as a total and
  // not as a pupil.
  const struct {
    const char* label;
    SheetCells rows;
    const char* error;
  } cases[] = {
      {"empty sheet", {}, "表格中没有找到姓名列"},
      {"blank rows", {{"", ""}, {}}, "表格中没有找到姓名列"},
      {"no name column", {{"学号", "成绩"}, {"1", "98"}, {"2", "87"}}, "表格中没有找到姓名列"},
      {"a name column without names", {{"姓名", "性别"}, {"", "男"}, {"合计", ""}}, "姓名列中没有姓名"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const SheetRosterResult r = RosterSheetService::findNames(c.rows);
    EXPECT_EQ(str(r.error), c.error);
    EXPECT_TRUE(r.names.isEmpty());
  }
}

// --- workbooks ---

TEST_F(RosterSheetTest, XlsxFirstVisibleSheetWithSharedAndInlineStringsAndNumbers) {
  // The hidden sheet comes first and has a valid 姓名 column, so a reader that simply takes the
  // first sheet would return 不应读到.
  test::XlsxSheet hidden;
  hidden.name = QStringLiteral("说明");
  hidden.hidden = true;
  hidden.rows = {{"姓名"}, {"不应读到"}};
  test::XlsxSheet list;
  list.name = QStringLiteral("名单");
  list.rows = {{"初二（1）班 学生名单", "", ""}, {}, {"序号", "姓名", "性别"}, {"1", "张三", "男"},
               {"2", "李 四", "女"},         {"3", "张三", "男"}};
  // The title is merged across the three columns, as headings often are. It must still supply the
  // class code and must not be taken for the header.
  list.merged = {QStringLiteral("A1:C1")};
  test::XlsxSheet later;
  // A second visible sheet follows with a name of its own. 王五 in the result would mean that
  // reading went on past the first visible sheet.
  later.name = QStringLiteral("其他");
  later.rows = {{"姓名"}, {"王五"}};
  // A workbook can keep text in a shared table or inside the cell itself. Both forms must give the
  // same result from the same rows.
  for (bool inlineStrings : {false, true}) {
    SCOPED_TRACE(inlineStrings ? "inline strings" : "shared strings");
    list.inlineStrings = inlineStrings;
    const QString file = path(QStringLiteral("list%1.xlsx").arg(int(inlineStrings)));
    ASSERT_TRUE(test::writeXlsx(file, {hidden, list, later}));
    const SheetRosterResult r = RosterSheetService::readNow(file);
    EXPECT_EQ(r.error, std::nullopt) << str(r.error);
    // Both pupils called 张三 are kept. Duplicates are legitimate in a class, so the list must not
    // be reduced to distinct names.
    EXPECT_EQ(r.names, (QStringList{"张三", "李四", "张三"}));
    // 初二 is the second junior year and counts as grade 8, so class 1 gives 81.
    EXPECT_EQ(str(r.classCode), "81");
    EXPECT_EQ(str(r.sheet), "名单");
    EXPECT_EQ(r.headerRow, 3);
  }
}

// class_list.xls was saved once by LibreOffice Calc (soffice --headless
// --convert-to xls) from a CSV of a heading 八年级（2）班 学生名单, an empty row,
// 序号/姓名/性别, three pupils and a 合计 row.
TEST_F(RosterSheetTest, XlsFromTheTestData) {
  // The data directory is a string literal macro, joined to the file name by the preprocessor's
  // neighbouring-literal rule before QStringLiteral sees it.
  const SheetRosterResult r = RosterSheetService::readNow(QStringLiteral(BRISQUEL_TEST_DATA "/class_list.xls"));
  EXPECT_EQ(r.error, std::nullopt) << str(r.error);
  EXPECT_EQ(r.names, (QStringList{"张三", "李四", "欧阳娜娜"}));
  EXPECT_EQ(str(r.classCode), "82");
  EXPECT_EQ(r.headerRow, 3);
  // A workbook reports the sheet's own name, here without an extension, unlike a .csv.
  EXPECT_EQ(str(r.sheet), "class_list");
}

TEST_F(RosterSheetTest, FilesThatCannotBeReadAreRefusedWithTheReason) {
  const QByteArray compound("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  // The eight leading bytes are shared with the corrupt .xls below, yet the two files must get
  // different messages, so these bytes alone cannot decide the answer. The padding brings the
  // stream name to offset 512 (8 + 504).
  QByteArray encrypted = compound + QByteArray(504, '\0');
  const char16_t stream[] = u"EncryptionInfo";
  // The stream name is copied as UTF-16: 14 characters of two bytes are 28 bytes, leaving out the
  // literal's terminator. The zeros that follow end the name.
  encrypted += QByteArray(reinterpret_cast<const char*>(stream), 28) + QByteArray(1024, '\0');
  const QString noWorkbook = path(QStringLiteral("no_workbook.xlsx"));
  ASSERT_TRUE(test::writeZip(noWorkbook, {{QStringLiteral("hello.txt"), QByteArray("hi")}}));
  // The package opens and has the expected entry, but its XML stops in the middle of a tag. This
  // reaches the XML check that the archive without a workbook never gets to.
  const QString badXml = path(QStringLiteral("bad_xml.xlsx"));
  ASSERT_TRUE(test::writeZip(badXml, {{QStringLiteral("xl/workbook.xml"), QByteArray("<workbook><sheets><sheet")},
                                      {QStringLiteral("xl/_rels/workbook.xml.rels"), QByteArray("<Relationships/>")}}));
  const QString big = path(QStringLiteral("big.csv"));
  {
    // Resizing gives the file its length without building 20 MB in memory. One byte above the
    // limit is the smallest size that must be refused. The inner block closes the file before it
    // is read.
    QFile file(big);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(RosterSheetService::kMaxFileBytes + 1));
  }
  const QString noNames = path(QStringLiteral("no_names.csv"));
  ASSERT_TRUE(test::writeBytes(noNames, "学号,成绩\n1,98\n"));

  const struct {
    const char* label;
    // The extension picks the reader, not the content: the same valid list is refused both as
    // text.xls and as list.txt, each with its own message.
    QString file;
    QByteArray bytes;  // written to `file` when not empty
    const char* error;
  } cases[] = {
      {"corrupt xlsx", path("corrupt.xlsx"), "this is no workbook", "读取表格失败：文件已损坏或不是 xlsx 表格"},
      {"password-protected xlsx", path("secret.xlsx"), encrypted, "读取表格失败：表格有密码保护"},
      {"zip without a workbook", noWorkbook, {}, "读取表格失败：文件已损坏（缺少 xl/workbook.xml）"},
      {"broken workbook.xml", badXml, {}, "读取表格失败：文件已损坏（workbook.xml 不完整）"},
      {"corrupt xls", path("corrupt.xls"), compound + QByteArray(600, '\x7F'), "读取表格失败：文件已损坏或不是 xls 表格"},
      {"text saved as xls", path("text.xls"), "姓名\n张三\n", "读取表格失败：文件已损坏或不是 xls 表格"},
      {"larger than 20 MB", big, {}, "表格文件超过 20 MB，不予读取"},
      {"missing file", path("missing.csv"), {}, "读取表格失败：找不到文件"},
      {"another kind of file", path("list.txt"), "姓名\n张三\n", "读取表格失败：只能读取 .xlsx、.xls 和 .csv 文件"},
      {"no names", noNames, {}, "表格中没有找到姓名列"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Empty bytes mean that the file was prepared above or, for missing.csv, that it must not
    // exist.
    if (!c.bytes.isEmpty()) ASSERT_TRUE(test::writeBytes(c.file, c.bytes));
    const SheetRosterResult r = RosterSheetService::readNow(c.file);
    EXPECT_EQ(str(r.error), c.error);
    EXPECT_TRUE(r.names.isEmpty()) << "nothing half-read";
    EXPECT_EQ(r.classCode, std::nullopt);
  }
}

TEST_F(RosterSheetTest, ReadsOffTheCallingThread) {
  const QString file = path(QStringLiteral("list.csv"));
  ASSERT_TRUE(test::writeBytes(file, "班级,姓名\n712,张三\n"));
  // read hands back a task instead of a result, and test::run drives it to its end. The bare 712
  // in the 班级 column is taken over as the code unchanged.
  const SheetRosterResult r = test::run(RosterSheetService::instance().read(file));
  EXPECT_EQ(r.names, (QStringList{"张三"}));
  EXPECT_EQ(str(r.classCode), "712");
}

// --- the command-line tool ---

TEST_F(RosterSheetTest, CommandLineToolPrintsOneJsonLine) {
  // The tool is started from the build directory, so it has to be built before this test runs.
  const QString tool = QStringLiteral(BRISQUEL_BUILD_DIR "/bin/brisquel-roster-import");
  const QString good = path(QStringLiteral("good.csv"));
  ASSERT_TRUE(test::writeBytes(good, test::encoded(QStringLiteral("七年级（3）班\n序号;姓名\n1;张三\n2;李四\n"),
                                                   TextEncoding::Gbk)));
  const struct {
    QString file;
    int exit;
    // The output is compared as text, not as parsed JSON, so the order of the members and the
    // explicit nulls count. A failure prints the same members as a success, with empty values, the
    // error text and exit status 1.
    const char* json;
  } cases[] = {
      {good, 0,
       R"({"names":["张三","李四"],"pupils":[{"name":"张三"},{"name":"李四"}],"classCode":"73","sheet":"good.csv",)"
       R"("headerRow":2,"notice":null,"error":null})"},
      {path("missing.xlsx"), 1,
       R"({"names":[],"pupils":[],"classCode":null,"sheet":"","headerRow":0,"notice":null,"error":"读取表格失败：找不到文件"})"},
  };
  for (const auto& c : cases) {
    QProcess p;
    p.start(tool, {c.file});
    // This also fails when the program could not be started, so a tool that was not built stops
    // the test here.
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), c.exit);
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardOutput()).trimmed().toStdString(), c.json);
  }
}

// --- encodings ---

TEST(RosterSheetEncodings, EachEncodingReadOrNamedAsTheProblem) {
  const QString list = QStringLiteral("姓名,学号\r\n张三,1\r\n李四,2\r\n");
  // QStringEncoder writes no byte order mark unless asked to, so the two UTF-16 files can be
  // recognised only by their bytes.
  QStringEncoder le(QStringEncoder::Utf16LE);
  QStringEncoder be(QStringEncoder::Utf16BE);
  QStringEncoder gbk("GB18030");
  const QByteArray utf8Line = QStringLiteral("王五,3\r\n").toUtf8();
  const QByteArray gbkHead = gbk.encode(QStringLiteral("姓名,学号\r\n张三,1\r\n"));
  const struct {
    const char* label;
    QByteArray bytes;
    QStringList names;
    const char* notice;  // or the error when there are no names
  } cases[] = {
      {"UTF-8", list.toUtf8(), {"张三", "李四"}, nullptr},
      {"GBK", QByteArray(gbk.encode(list)), {"张三", "李四"}, nullptr},
      {"UTF-16LE without BOM", QByteArray(le.encode(list)), {"张三", "李四"}, nullptr},
      {"UTF-16BE without BOM", QByteArray(be.encode(list)), {"张三", "李四"}, nullptr},
      {"GBK with a UTF-8 line", gbkHead + utf8Line, {"张三", "王五"},
       "表格文件混用了 UTF-8 和 GBK 两种编码（从第 3 行起），已逐行识别，请核对姓名"},
      {"UTF-8 with a GBK line", QStringLiteral("姓名\n张三\n").toUtf8() + QByteArray(gbk.encode(u"李四\n"_qs)),
       {"张三", "李四"}, "表格文件混用了 UTF-8 和 GBK 两种编码（从第 3 行起），已逐行识别，请核对姓名"},
      {"bytes that are neither", QStringLiteral("姓名\n张三\n").toUtf8() + QByteArray("\xFF\xFF\n") + utf8Line,
       {"张三", "王五"}, "表格文件第 3 行有无法识别的字符（既不是 UTF-8 也不是 GBK），请核对姓名"},
      {"zero bytes without a pattern", QByteArray("\0\0a\0\0b\0\0c\0\0", 12), {},
       "表格文件的编码无法识别（像是没有 BOM 的 UTF-16），请另存为 UTF-8 编码的 CSV 后再导入"},
  };
  QTemporaryDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const QString file = dir.filePath(QStringLiteral("list.csv"));
    ASSERT_TRUE(test::writeBytes(file, c.bytes));
    const SheetRosterResult r = RosterSheetService::readNow(file);
    EXPECT_EQ(r.names, c.names);
    // The expected text is an error when no names are expected and a notice otherwise. A null
    // pointer means that the file must be read without any notice.
    if (c.names.isEmpty())
      EXPECT_EQ(str(r.error), c.notice);
    else
      EXPECT_EQ(str(r.notice), c.notice ? c.notice : "<none>");
  }
}

// --- the reading program's line ---

TEST(RosterSheetReaderLine, OnlyAWellFormedResultIsTaken) {
  // This line has no pupils member, although the tool prints one, and it must still be accepted.
  const QByteArray good =
      R"({"names":["张三","李四"],"classCode":"73","sheet":"a.csv","headerRow":2,"notice":null,"error":null})";
  const struct {
    const char* label;
    QByteArray line;
    // A well-formed error report is taken as well, since it is a proper answer from the reader.
    // Refused are text that is not JSON, a wrong type, an absent headerRow and 2147483648, which
    // is one more than a 32-bit int can hold. The 100000 nested arrays must be turned down without
    // exhausting the stack.
    bool taken;
  } cases[] = {
      {"a result", good, true},
      {"an error", R"({"names":[],"classCode":null,"sheet":"","headerRow":0,"notice":null,"error":"读取表格失败：x"})",
       true},
      {"not JSON", "Segmentation fault", false},
      {"an array", "[1,2]", false},
      {"deep", QByteArray(100000, '[') + QByteArray(100000, ']'), false},
      {"a name that is no text", R"({"names":[1],"classCode":null,"sheet":"","headerRow":0,"notice":null,"error":null})",
       false},
      {"a member missing", R"({"names":[],"classCode":null,"sheet":"","notice":null,"error":null})", false},
      {"a row beyond any sheet",
       R"({"names":[],"classCode":null,"sheet":"","headerRow":2147483648,"notice":null,"error":null})", false},
      {"too long", "{\"names\":[\"" + QByteArray(5 * 1024 * 1024, 'a') + "\"]}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(RosterSheetService::fromReaderLine(c.line).has_value(), c.taken);
  }
  const auto r = RosterSheetService::fromReaderLine(good);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->names, (QStringList{"张三", "李四"}));
  EXPECT_EQ(str(r->classCode), "73");
  EXPECT_EQ(r->headerRow, 2);
}

// --- the reading program as a child process ---

class ReaderChildTest : public RosterSheetTest {
 protected:
  // A stand-in reading program: a shell script running `body`.
  QString script(const QString& name, const QByteArray& body) {
    const QString file = path(name);
    EXPECT_TRUE(test::writeBytes(file, "#!/bin/sh\n" + body + "\n"));
    // A newly written file is not normally executable, so the owner's execute bit is added to the
    // permissions it already has. Without it the script could not be started as a program.
    QFile::setPermissions(file, QFile::permissions(file) | QFileDevice::ExeOwner);
    return file;
  }
};

TEST_F(ReaderChildTest, ACrashingHangingOrBabblingReaderGivesOneMessage) {
  // The list itself is valid, so each error below can come only from the program that reads it.
  const QString list = path(QStringLiteral("list.csv"));
  ASSERT_TRUE(test::writeBytes(list, "姓名\n张三\n"));
  const struct {
    const char* label;
    // exec replaces the shell, so sleep, yes or tail is the child process itself and no grandchild
    // outlives it. The script that closes stdout first shows that the end of the output is not
    // taken for the end of the process. tail keeps collecting a line that never ends, until it
    // meets the memory limit.
    QString program;
    // However the reader fails once it runs, the message is the same. Only a program that is not
    // there gets its own. In the case with the wrong status the JSON is complete and holds a name,
    // but exit status 1 contradicts it, so the name is not used.
    const char* error;
  } cases[] = {
      {"crash", script("crash.sh", "kill -SEGV $$"), "读取表格失败：文件无法解析"},
      {"abort", script("abort.sh", "kill -ABRT $$"), "读取表格失败：文件无法解析"},
      {"hang", script("hang.sh", "exec sleep 60"), "读取表格失败：文件无法解析"},
      {"hang after closing stdout", script("quiet.sh", "exec >&-; exec sleep 60"), "读取表格失败：文件无法解析"},
      {"garbage", script("garbage.sh", "echo '{\"names\":'; exit 0"), "读取表格失败：文件无法解析"},
      {"endless output", script("yes.sh", "exec yes"), "读取表格失败：文件无法解析"},
      {"a result with the wrong status",
       script("status.sh",
              "echo '{\"names\":[\"张三\"],\"classCode\":null,\"sheet\":\"\",\"headerRow\":0,\"notice\":null,\"error\":"
              "null}'; exit 1"),
       "读取表格失败：文件无法解析"},
      {"out of memory", script("memory.sh", "exec tail /dev/zero"), "读取表格失败：文件无法解析"},
      {"missing", path("no-such-reader"), "读取表格失败：找不到表格读取程序（brisquel-roster-import）"},
  };
  RosterSheetService service;
  ProcessLimits limits;
  limits.memoryBytes = 64ull * 1024 * 1024;
  // Two seconds end the 60 second sleepers early and keep the whole table quick.
  limits.wallSeconds = 2;
  service.setLimits(limits);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    service.setReaderProgram(c.program);
    const SheetRosterResult r = test::run(service.read(list));
    EXPECT_EQ(str(r.error), c.error);
    EXPECT_TRUE(r.names.isEmpty());
  }
}

TEST_F(ReaderChildTest, TheRealReaderUnderItsLimitsReadsOrRefusesLargeFiles) {
  // Each case finishes within the reader's limits (512 MB, 20 s) with the
  // names or a refusal, never with a killed reader.
  QByteArray longCsv = "姓名,学号\n";
  while (longCsv.size() < 19 * 1024 * 1024) longCsv += "张三,1\n";
  // At 9 bytes a row this is about 2.2 million rows in a file still below the 20 MB limit, so it
  // is the limit of 10000 rows that must refuse it.
  const QString longFile = path("long.csv");
  ASSERT_TRUE(test::writeBytes(longFile, longCsv));
  // The header 姓名 stands in column 1,000,001, behind a million 学号 cells, with 张三 below it. The
  // expected answer is that no name column was found, although one exists that far to the right.
  QByteArray wideCsv;
  for (int i = 0; i < 1000000; ++i) wideCsv += "学号,";
  wideCsv += "姓名\n";
  for (int i = 0; i < 1000000; ++i) wideCsv += ",";
  wideCsv += "张三\n";
  const QString wideFile = path("wide.csv");
  ASSERT_TRUE(test::writeBytes(wideFile, wideCsv));
  // The cells carry no reference of their own, so their columns follow from counting. Three
  // million of them in one row, 45 MB of XML, run far beyond the 16384 columns an .xlsx sheet can
  // have.
  QByteArray cells;
  for (int i = 0; i < 3000000; ++i) cells += "<c><v>1</v></c>";
  const QString cellsFile = path("cells.xlsx");
  ASSERT_TRUE(test::writeZip(cellsFile, {{"xl/workbook.xml", R"(<workbook><sheets><sheet name="S" id="rId1"/></sheets></workbook>)"},
                                        {"xl/_rels/workbook.xml.rels", R"(<Relationships><Relationship Id="rId1" Target="worksheets/s.xml"/></Relationships>)"},
                                        {"xl/worksheets/s.xml", "<worksheet><sheetData><row>" + cells + "</row></sheetData></worksheet>"}}));
  // Only A1 has a header, so of the 100 filled cells in each row just the first is a name. Rows 2
  // to 5001 therefore give 5000 names out of half a million cells, all alike and all kept.
  QByteArray rows = "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>姓名</t></is></c></row>";
  for (int r = 2; r <= 5001; ++r) {
    rows += "<row r=\"" + QByteArray::number(r) + "\">";
    for (int c = 0; c < 100; ++c) rows += "<c t=\"inlineStr\"><is><t>张三</t></is></c>";
    rows += "</row>";
  }
  const QString fullFile = path("full.xlsx");
  ASSERT_TRUE(test::writeZip(fullFile, {{"xl/workbook.xml", R"(<workbook><sheets><sheet name="S" id="rId1"/></sheets></workbook>)"},
                                       {"xl/_rels/workbook.xml.rels", R"(<Relationships><Relationship Id="rId1" Target="worksheets/s.xml"/></Relationships>)"},
                                       {"xl/worksheets/s.xml", "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"}}));
  const struct {
    const char* label;
    QString file;
    int names;
    const char* error;
  } cases[] = {
      {"19 MB of rows", longFile, 0, "读取表格失败：表格行数过多（超过 10000 行），不像一份班级名单，请只保留名单后再导入"},
      {"a million columns", wideFile, 0, "表格中没有找到姓名列"},
      {"3 million cells in one row", cellsFile, 0, "读取表格失败：文件已损坏（单元格位置无效）"},
      {"5000 rows of 100 columns", fullFile, 5000, nullptr},
  };
  RosterSheetService service;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // readLimited returns the result directly, so no task runner is needed.
    const SheetRosterResult r = service.readLimited(c.file);
    EXPECT_EQ(r.names.size(), c.names);
    EXPECT_EQ(str(r.error), c.error ? c.error : "<none>");
  }
}

}  // namespace
}  // namespace brisquel
