// Class lists from spreadsheets on the roster screen: 从表格导入 with the
// chosen file handed in, through the review screen into the store; files
// that cannot be used end in a notice and leave the roster as it was; the
// desktop file dialog.
#include "components/app_title_bar.h"
#include "components/notice.h"
#include "main/navigator.h"
#include "pages/roster/roster_list_widgets.h"
#include "pages/roster/roster_page.h"
#include "pages/roster/roster_review_page.h"
#include "pages/roster/roster_widgets.h"
#include "platform/sheet_picker.h"
#include "services/roster_service.h"
#include "services/roster_sheet_service.h"

#include "roster_fixture.h"
#include "sheet_files.h"
#include "test_support.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QStandardPaths>
#include <QTest>
#include <gtest/gtest.h>

#include <optional>

namespace brisquel {
namespace {

using namespace test;

// Runs the spreadsheet import from the roster page's buttons through to the store, with the file
// picker replaced by a value the test sets. open() builds the page around that value and a reader,
// importFile() sets the value and clicks through the add sheet, and waitForReview() polls the
// navigator until the review page is on top. The reading itself is real: a child process parses
// files written to the temporary folder, hence the long timeouts. A test that needs its own reader
// sets reader_ before open(), and open() must come before importFile(). Results are judged by the
// review rows, the notice shown and the stored names.
class SheetImportTest : public RosterScreenFixture {
 protected:
  RosterPage* open() {
    RosterTools t = tools();
    // The lambda takes a copy of the shared pointer, not of the path, so a file set after the page
    // is built is still the one the next pick returns.
    auto chosen = chosen_;
    t.pickSheet = [chosen]() -> QCoro::Task<std::optional<QString>> { co_return *chosen; };
    // The reader is settled here and captured as a pointer; changing reader_ after open() has no
    // effect on the page.
    RosterSheetService* reader = reader_ ? reader_ : &RosterSheetService::instance();
    t.readSheet = [reader](QString path) { return reader->read(std::move(path)); };
    page_ = new RosterPage(std::move(t));
    push(page_);
    QTest::qWait(20);
    return page_;
  }
  // The choice is stored before the clicks because the picker reads it as soon as it is called;
  // nullopt plays a cancelled dialog. A failed ASSERT here returns from this helper only, so the
  // calling test runs on.
  void importFile(std::optional<QString> file) {
    *chosen_ = std::move(file);
    QTest::mouseClick(page_->addButton(), Qt::LeftButton);
    ASSERT_NE(page_->addSheet(), nullptr);
    QTest::mouseClick(page_->addSheet()->entry(AddSheet::FromSheet), Qt::LeftButton);
  }
  QWidget* current() const { return navigator_->currentWidget(); }
  // Each poll casts the current page again, so the result stays null as long as another page is on
  // top. A timeout is a non-fatal failure and returns null, which is why callers assert on the
  // result before using it.
  RosterReviewPage* waitForReview() {
    RosterReviewPage* review = nullptr;
    // The file is read by a child process, which takes a while to start on a busy machine.
    EXPECT_TRUE(waitUntil([&] { return (review = qobject_cast<RosterReviewPage*>(current())) != nullptr; }, 30000));
    return review;
  }

  std::shared_ptr<std::optional<QString>> chosen_ = std::make_shared<std::optional<QString>>();
  // The spreadsheet reader; the station's own when null.
  RosterSheetService* reader_ = nullptr;
  RosterPage* page_ = nullptr;
};

TEST_F(SheetImportTest, AWorkbookGoesThroughTheReviewScreenIntoTheRoster) {
  XlsxSheet sheet;
  sheet.name = QStringLiteral("名单");
  // The header sits in the third row, below a title and a blank row. The title supplies the class,
  // grade seven class 3, giving 73; "李 四" loses its inner space, and the closing total row must
  // not become a pupil.
  sheet.rows = {{"七年级（3）班 学生名单"}, {}, {"学号", "姓名", "性别"}, {"20230301", "张三", "男"},
                {"20230302", "李 四", "女"}, {"20230303", "王五", "男"}, {"合计", "3人"}};
  sheet.merged = {QStringLiteral("A1:C1")};
  const QString file = dir_.filePath("class.xlsx");
  ASSERT_TRUE(writeXlsx(file, {sheet}));

  RosterPage* page = open();
  QTest::mouseClick(page->addButton(), Qt::LeftButton);
  ASSERT_NE(page->addSheet(), nullptr);
  SheetEntry* entry = page->addSheet()->entry(AddSheet::FromSheet);
  EXPECT_EQ(str(entry->text()), "从表格导入");
  EXPECT_EQ(str(entry->secondLine()), "Excel 表格（.xlsx / .xls）或 CSV 文件，读出姓名和年班级");
  QTest::qWait(50);
  window_->grab().save(artifactPath("roster_add_sheet_with_spreadsheet.png"));
  // This add sheet was opened only to check its wording. It has to be gone before importFile()
  // clicks the add button and looks for a sheet of its own.
  QTest::keyClick(page->addSheet(), Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return page->addSheet() == nullptr; }));

  importFile(file);
  RosterReviewPage* review = waitForReview();
  ASSERT_NE(review, nullptr);
  EXPECT_EQ(review->rowTexts(), (QStringList{"张三", "李四", "王五"}));
  EXPECT_EQ(str(review->classField()->text()), "73");
  EXPECT_EQ(review->imageStrip(), nullptr);
  EXPECT_TRUE(store_->students().isEmpty()) << "nothing is stored before the review is saved";
  QTest::qWait(50);
  window_->grab().save(artifactPath("roster_review_from_spreadsheet.png"));

  QTest::mouseClick(review->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return current() == page; }));
  ASSERT_NE(currentNotice(page), nullptr);
  EXPECT_EQ(str(currentNotice(page)->text()), "已新增 3 人，序号自动顺延");
  EXPECT_EQ(storedNames(), (QStringList{"001 张三 73", "002 李四 73", "003 王五 73"}));
}

TEST_F(SheetImportTest, UnusableFilesEndInANoticeAndLeaveTheRosterAlone) {
  // One pupil stored beforehand gives each failed import something it could damage; the same
  // single line is expected after each case.
  run(store_->addNames(QStringLiteral("71"), {QStringLiteral("张三")}));
  const QString corrupt = dir_.filePath("corrupt.xlsx");
  ASSERT_TRUE(writeBytes(corrupt, "not a workbook"));
  const QString noNames = dir_.filePath("scores.csv");
  ASSERT_TRUE(writeBytes(noNames, "学号,成绩\n1,98\n"));
  const QString big = dir_.filePath("big.csv");
  {
    QFile f(big);
    // Resizing gives the file its length without writing the content: one byte over the limit is
    // the smallest size that must be refused.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.resize(RosterSheetService::kMaxFileBytes + 1));
  }
  const struct {
    QString file;
    const char* notice;
  } cases[] = {
      {corrupt, "读取表格失败：文件已损坏或不是 xlsx 表格"},
      {noNames, "表格中没有找到姓名列"},
      {big, "表格文件超过 20 MB，不予读取"},
  };
  RosterPage* page = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notice);
    importFile(c.file);
    // The cases share one page, and a notice from the case before may still be showing. Their
    // texts all differ, so waiting for the exact text cannot be satisfied by the old one.
    ASSERT_TRUE(waitUntil([&] { return currentNotice(page) && currentNotice(page)->text() == c.notice; }, 30000));
    EXPECT_EQ(current(), page) << "no review screen";
    EXPECT_EQ(visibleDialog<BusyDialog>(page, "SheetProgress"), nullptr);
    EXPECT_EQ(storedNames(), (QStringList{"001 张三 71"}));
  }

  // Cancelling the picker does nothing.
  importFile(std::nullopt);
  // Nothing happening is no event to wait for, so a short pause gives a wrongly opened review page
  // time to appear.
  QTest::qWait(50);
  EXPECT_EQ(current(), page);

  // Two classes: the first one's pupils reach the review screen, with a word.
  const QString two = dir_.filePath("two.csv");
  ASSERT_TRUE(writeBytes(two, "班级,姓名\n八年级2班,李四\n八年级3班,王五\n"));
  importFile(two);
  RosterReviewPage* review = waitForReview();
  ASSERT_NE(review, nullptr);
  EXPECT_EQ(review->rowTexts(), (QStringList{"李四"}));
  EXPECT_EQ(str(review->classField()->text()), "82");
  ASSERT_TRUE(waitUntil([&] { return currentNotice(review) != nullptr; }));
  EXPECT_EQ(str(currentNotice(review)->text()),
            "表格中有 2 个班级，只读取了第一个班级（八年级2班）的 1 人，其余班级请分开导入");
}

TEST_F(SheetImportTest, AReaderThatCrashesOrHangsLeavesTheRosterAlone) {
  run(store_->addNames(QStringLiteral("71"), {QStringLiteral("张三")}));
  const QString list = dir_.filePath("list.csv");
  ASSERT_TRUE(writeBytes(list, "姓名\n李四\n"));
  RosterSheetService reader;
  ProcessLimits limits;
  // The limit must run out well within the 30 seconds waited below, while the hanging reader would
  // sleep for 60.
  limits.wallSeconds = 2;
  reader.setLimits(limits);
  reader_ = &reader;
  RosterPage* page = open();
  // In the first script $$ is the shell's own process id, so the reader itself dies of the signal.
  // In the second, exec puts sleep in the shell's place, so the process that hangs is the very
  // child that was started.
  for (const char* body : {"kill -SEGV $$", "exec sleep 60"}) {
    SCOPED_TRACE(body);
    const QString program = dir_.filePath("reader.sh");
    QFile::remove(program);
    ASSERT_TRUE(writeBytes(program, QByteArray("#!/bin/sh\n") + body + "\n"));
    QFile::setPermissions(program, QFile::permissions(program) | QFileDevice::ExeOwner);
    reader.setReaderProgram(program);
    importFile(list);
    // Crash and hang end in the same words, so the text alone does not tell the passes apart; the
    // progress dialog must be gone as well.
    ASSERT_TRUE(waitUntil(
        [&] {
          return !visibleDialog<BusyDialog>(page, "SheetProgress") && currentNotice(page) &&
                 currentNotice(page)->text() == u"读取表格失败：文件无法解析"_qs;
        },
        30000));
    EXPECT_EQ(current(), page) << "no review screen";
    EXPECT_EQ(storedNames(), (QStringList{"001 张三 71"}));
  }
}

TEST_F(SheetImportTest, InvisibleCharactersInNamesAreRemovedAndTheRowsNamed) {
  // From a spreadsheet: the reader cleans the names and says which sheet rows.
  const QString list = dir_.filePath("list.csv");
  // The characters sit around the name in one row and inside it in the next. With the header as
  // row 1, 张三 is row 2, so the notice must name rows 3 and 4.
  ASSERT_TRUE(writeBytes(list, QStringLiteral("姓名\n张三\n\u202E李四\u202C\n王\u200B五\n").toUtf8()));
  open();
  importFile(list);
  RosterReviewPage* review = waitForReview();
  ASSERT_NE(review, nullptr);
  EXPECT_EQ(review->rowTexts(), (QStringList{"张三", "李四", "王五"}));
  ASSERT_TRUE(waitUntil([&] { return currentNotice(review) != nullptr; }));
  EXPECT_EQ(str(currentNotice(review)->text()), "已删除姓名中的不可见字符：表格第 3、4 行");

  // Read off a picture: the review screen cleans them and names its rows.
  auto* fromPicture = new RosterReviewPage({u"张三"_qs, u"\u2066赵六\u2069"_qs, QString::fromUtf16(u"钱\0七", 3)},
                                           std::nullopt, u"71"_qs, u"raw"_qs, 3, tools());
  push(fromPicture);
  // The third name holds a null character and was built with an explicit length of 3, since a
  // conversion that looks for the terminator would stop after 钱.
  EXPECT_EQ(fromPicture->rowTexts(), (QStringList{"张三", "赵六", "钱七"}));
  // Rows count from 1 and there is no header here, so the second and third names are rows 2 and 3,
  // not 3 and 4 as for the sheet.
  EXPECT_EQ(fromPicture->cleanedRows(), (QList<int>{2, 3}));
  ASSERT_TRUE(waitUntil([&] { return currentNotice(fromPicture) != nullptr; }));
  EXPECT_EQ(str(currentNotice(fromPicture)->text()), "已删除姓名中的不可见字符：第 2、3 行");
}

// An empty roster offers the spreadsheet beside the photographed list. The
// class then shows in words with its code, and the same list imported a
// second time finds every name already there: nothing is added twice.
TEST_F(SheetImportTest, EmptyRosterOffersTheSpreadsheetBesideTheCamera) {
  const QString list = dir_.filePath("list.csv");
  ASSERT_TRUE(writeBytes(list, "八年级（3）班 学生名单\n学号,姓名\n1,张三\n2,李四\n3,王五\n"));
  RosterPage* page = open();
  ASSERT_TRUE(page->showsEmptyView());
  QAbstractButton* camera = page->emptyAddButton();
  QAbstractButton* sheet = page->emptyImportButton();
  ASSERT_NE(sheet, nullptr);
  EXPECT_TRUE(camera->isVisible());
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(str(camera->text()), "拍照获取名单");
  EXPECT_EQ(str(sheet->text()), "从表格导入");
  // Both buttons are mapped into the page's coordinates, so the comparison holds whatever widgets
  // they are nested in.
  const QRect a(camera->mapTo(page, QPoint(0, 0)), camera->size());
  const QRect b(sheet->mapTo(page, QPoint(0, 0)), sheet->size());
  EXPECT_EQ(a.center().y(), b.center().y()) << "side by side";
  EXPECT_LT(a.right(), b.left());
  // The middle of the pair is compared with the middle of the page. On a page 1000 wide, a pair
  // from 300 to 702 has its middle at 501, 1 away from 500, and passes.
  EXPECT_LT(std::abs((a.left() + b.right()) / 2 - page->width() / 2), 4) << "centred together";
  QTest::qWait(50);
  window_->grab().save(artifactPath("roster_empty_two_ways.png"));

  *chosen_ = list;
  // This button leads to the picker without the add sheet, so importFile() does not fit and the
  // choice is set by hand first.
  QTest::mouseClick(sheet, Qt::LeftButton);
  RosterReviewPage* review = waitForReview();
  ASSERT_NE(review, nullptr);
  EXPECT_EQ(review->rowTexts(), (QStringList{"张三", "李四", "王五"}));
  EXPECT_EQ(str(review->classField()->text()), "83");
  QTest::mouseClick(review->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return current() == page; }));
  ASSERT_EQ(page->rows().size(), 3);
  // Code 83 is grade eight, class 3, shown in words as the second junior year; the number at the
  // end comes from the sheet's 学号 column.
  EXPECT_EQ(str(page->rows()[0]->subtitle()), "初二(3)班  83　学号 1");
  EXPECT_EQ(str(page->rows()[0]->classWords()), "初二(3)班");
  QTest::qWait(50);
  window_->grab().save(artifactPath("roster_class_in_words.png"));

  // The same list again: every name is there already.
  importFile(list);
  review = waitForReview();
  ASSERT_NE(review, nullptr);
  for (const ReviewRow* row : review->state().rows) EXPECT_TRUE(row->skipped()) << str(row->editor()->text());
  QTest::qWait(50);
  window_->grab().save(artifactPath("roster_import_again.png"));
  QTest::mouseClick(review->titleBar()->findChild<QWidget*>("back"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return current() == page; })) << "nothing to lose: no question";
  EXPECT_EQ(storedNames(), (QStringList{"001 张三 83", "002 李四 83", "003 王五 83"}));
}

TEST(SheetPicker, IsAFileDialogOfSpreadsheets) {
  QString start = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (start.isEmpty() || !QDir(start).exists()) start = QDir::homePath();
  // Two layers: the outer optional is filled once the coroutine has finished, the inner one only
  // if a file was chosen. A cancelled dialog can thus be told from one still open.
  auto picked = std::make_shared<std::optional<std::optional<QString>>>();
  // The pointer is passed as a parameter because parameters are copied into the coroutine's frame.
  // A capture would live in the temporary lambda, which is gone by the time the dialog closes and
  // the coroutine resumes.
  [](std::shared_ptr<std::optional<std::optional<QString>>> out) -> QCoro::Task<> {
    *out = co_await pickSheetFile(nullptr);
  }(picked);
  QFileDialog* dialog = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    // The picker is given no parent and hands out no pointer to its dialog, so the dialog is
    // searched for among the application's top-level windows.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
    return dialog != nullptr;
  }));
  EXPECT_EQ(dialog->nameFilters(), QStringList{"表格 (*.xlsx *.xls *.csv)"});
  EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
  // Canonical paths resolve symbolic links, so two spellings of one folder compare equal.
  EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(start).canonicalPath());
  dialog->reject();
  ASSERT_TRUE(waitUntil([&] { return picked->has_value(); }));
  EXPECT_FALSE(picked->value().has_value());
}

}  // namespace
}  // namespace brisquel
