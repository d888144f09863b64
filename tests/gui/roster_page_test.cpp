// The roster screen driven as the operator drives it, against a real roster
// store in a temporary folder, a scripted recognizer and a scripted image
// picker; the image picker's desktop dialogs; and one whole import with the
// real file dialog and the real recognizer.
#include "components/app_title_bar.h"
#include "components/notice.h"
#include "main/navigator.h"
#include "main/vostrinel_app.h"
#include "pages/roster/roster_choice.h"
#include "pages/roster/roster_list_widgets.h"
#include "pages/roster/roster_page.h"
#include "pages/roster/roster_review_page.h"
#include "pages/roster/roster_widgets.h"
#include "platform/camera.h"
#include "platform/image_picker.h"
#include "platform/window_manager.h"
#include "services/roster_ocr_service.h"
#include "services/roster_service.h"

#include "class_list_image.h"
#include "roster_fixture.h"
#include "test_support.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <optional>

namespace brisquel {
namespace {

using namespace test;  // artifactPath, waitUntil and the roster screen helpers

// Runs a task to its end and puts the result into a holder shared with the caller. Both parameters
// are taken by value, so they live in the coroutine's own frame for as long as the task is
// pending. The holder stays empty until then, which lets a test start something that opens a
// dialog, work the dialog, and then wait for the holder to fill.
template <typename T>
QCoro::Task<> record(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> out) {
  *out = co_await task;
}

// Writes a picture of one flat colour and returns its full path. QImage::save picks the file
// format from the suffix of `name`, so "big.jpg" becomes a JPEG and "list.png" a PNG.
QString writePicture(const QString& folder, const QString& name, int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(QColor(0xEE, 0xEE, 0xE8));
  const QString path = folder + "/" + name;
  image.save(path);
  return path;
}

// The roster screen on the station's window.
class RosterScreenTest : public test::RosterScreenFixture {
 protected:
  // Shows a new roster screen and makes it the one that titles(), typeSearch() and notice() look
  // at. A test that opens a second screen must also take the new pointer into its own variable.
  RosterPage* open(RosterTools t) {
    page_ = new RosterPage(std::move(t));
    push(page_);
    // Rows need their final widths before swipe() can work out its positions from them.
    QTest::qWait(20);  // let the layouts settle
    return page_;
  }
  RosterPage* open() { return open(tools()); }

  // The pupil the screen closed with, or nothing if it is still open or was left without a choice.
  // closed() has to be tested first, because the result is only read once the screen has delivered
  // it.
  std::optional<RosterChoice> choice() const {
    if (!closed() || !(*result_)->canConvert<RosterChoice>()) return std::nullopt;
    return (*result_)->value<RosterChoice>();
  }

  // Numbers are given out per class code: three names under "71" become 1 to 3, and a first name
  // under "" starts at 1 again.
  void add(const QString& code, const QStringList& names) { run(store_->addNames(code, names)); }
  // Marks one pupil as photographed. The number alone does not identify a pupil, since two classes
  // can both have a 001, so the class code has to match too. Without a match nothing is marked.
  void photograph(int64_t seq, const QString& code = QStringLiteral("71")) {
    for (const auto& s : store_->students())
      if (s->seq == seq && s->classCode == code) store_->markPhotoed(*s, QStringLiteral("/photos/%1.jpg").arg(seq));
    // markPhotoed() is not waited for in the loop, so the flush is what completes the change
    // before the test goes on.
    run(store_->flush());
  }
  // Titles of the rows now listed, in screen order, in the form "001  张三" with two spaces. Pupils
  // hidden by the search or the filter are missing here, unlike in the counts.
  QStringList titles() const {
    QStringList t;
    for (RosterRow* row : page_->rows()) t.append(row->title());
    return t;
  }
  // The field is emptied first, so the text replaces the last search instead of being added to it.
  void typeSearch(const QString& text) {
    page_->searchField()->clear();
    typeInto(page_->searchField(), text);
  }
  QWidget* current() const { return navigator_->currentWidget(); }
  Notice* notice() const { return currentNotice(page_); }

  // Drags `row` from near its right end `distance` pixels to the left.
  void swipe(RosterRow* row, int distance, bool release = true) {
    // The press lands 30 pixels inside the right edge at half height, which leaves almost the
    // whole row width for the drag to the left.
    const int y = row->height() / 2;
    const QPoint start(row->width() - 30, y);
    QTest::mousePress(row, Qt::LeftButton, {}, start);
    // Eight moves make this a gradual drag instead of one jump, with a pixel of vertical jitter on
    // the odd steps. For a distance of 220 the offsets are 27, 55, 82 and so on up to 220, so the
    // last move is already at the release point.
    for (int step = 1; step <= 8; ++step)
      QTest::mouseMove(row, start - QPoint(distance * step / 8, step % 2));
    // With `release` false the button stays down, so the test can look at the row in mid-drag. It
    // then has to send the release itself.
    if (release) QTest::mouseRelease(row, Qt::LeftButton, {}, start - QPoint(distance, 0));
  }

  // The screen opened last; null until open() has run.
  RosterPage* page_ = nullptr;
};

// Compared with the label character for character, so the line breaks and the quotation marks
// count as well.
const QString kEmptyText = QStringLiteral(
    "名单用于批量拍摄：自动编号命名、语音叫号连拍\n直接拍摄纸质名单（印刷/手写均可），抬头年班级自动转换\n"
    "只想拍单张？返回首页点\"立即拍照\"，无需名单");

// A roster without pupils shows the explanation and two buttons for adding, while the controls
// that need pupils are hidden. Nothing is added to the store before open(), which is what brings
// this view up.
TEST_F(RosterScreenTest, EmptyRosterShowsItsViewAndTheWaysToAddPupils) {
  RosterPage* page = open();
  EXPECT_TRUE(page->showsEmptyView());
  EXPECT_EQ(str(page->titleBar()->title()), "Brisquel · 学生名单");
  EXPECT_NE(page->titleBar()->findChild<QWidget*>("back"), nullptr);
  // isHidden() tells whether the widget itself was hidden, whatever the state of its parents, so
  // the check does not depend on the window being on screen.
  EXPECT_TRUE(page->batchButton()->isHidden());
  EXPECT_TRUE(page->clearButton()->isHidden());
  EXPECT_EQ(str(page->addButton()->text()), "拍照获取名单");
  EXPECT_EQ(str(page->findChild<QLabel*>("emptyHeading")->text()), "还没有学生名单");
  EXPECT_EQ(str(page->findChild<QLabel*>("emptyText")->text()), str(kEmptyText));
  EXPECT_EQ(str(page->emptyAddButton()->text()), "拍照获取名单");
  // Gives the window time to paint before the screenshot.
  QTest::qWait(50);
  window_->grab().save(artifactPath("roster_empty.png"));

  // The button in the middle and the floating one open the same sheet.
  for (QAbstractButton* button : {page->emptyAddButton(), page->addButton()}) {
    QTest::mouseClick(button, Qt::LeftButton);
    // A null sheet has to stop the test here, as the lines below use the pointer.
    ASSERT_NE(page->addSheet(), nullptr);
    AddSheet* sheet = page->addSheet();
    EXPECT_EQ(str(sheet->entry(AddSheet::TakePhoto)->text()), "拍照识别名单");
    EXPECT_EQ(str(sheet->entry(AddSheet::TakePhoto)->secondLine()), "拍摄纸质名单，印刷体/手写体均可，离线识别");
    EXPECT_EQ(str(sheet->entry(AddSheet::FromLibrary)->text()), "从相册选图识别");
    EXPECT_TRUE(sheet->entry(AddSheet::FromLibrary)->secondLine().isEmpty());
    EXPECT_EQ(str(sheet->entry(AddSheet::TypeIn)->text()), "手动录入");
    EXPECT_EQ(str(sheet->entry(AddSheet::TypeIn)->secondLine()), "不拍照，直接逐行填写姓名");
    // One screenshot is enough, as both passes check the same entries.
    if (button == page->addButton()) window_->grab().save(artifactPath("roster_add_sheet.png"));
    // A click beside the sheet, or Escape, closes it without a choice.
    if (button == page->addButton())
      QTest::keyClick(sheet, Qt::Key_Escape);
    else
      QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(10, 10));
    // The sheet has to be gone before the next pass, which would otherwise find the old one
    // instead of the one its own click opens.
    ASSERT_TRUE(waitUntil([&] { return page->addSheet() == nullptr; }));
  }
  // Opening and dismissing the sheet twice must not have started the image picker.
  EXPECT_TRUE(script_->asked.isEmpty());

  QTest::mouseClick(page->titleBar()->findChild<QWidget*>("back"), Qt::LeftButton);
  // closed() becomes true although no pupil was chosen. The invalid value checked next is what
  // tells leaving apart from choosing.
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
  EXPECT_FALSE((*result_)->isValid()) << "back returns nothing";
}

// Search and filter narrow the rows but not the totals. Of the two pupils numbered 001, only 张三 in
// class 71 is marked as photographed, which gives 4 in all, 1 done and 3 to do.
TEST_F(RosterScreenTest, RowsAndCountsCoverTheWholeRosterWhateverIsListed) {
  add("71", {"张三", "李四", "王五"});
  add("", {"赵六"});
  photograph(1);
  RosterPage* page = open();
  // Checked again after each change of search or filter, always against this same text. The gaps
  // between the three figures are ideographic spaces, not ordinary ones.
  const std::string counts = str(QStringLiteral("共 4 人\u3000已拍 1 人\u3000未拍 3 人"));
  EXPECT_FALSE(page->showsEmptyView());
  EXPECT_FALSE(page->batchButton()->isHidden());
  EXPECT_EQ(str(page->batchButton()->text()), "连拍");
  EXPECT_FALSE(page->clearButton()->isHidden());
  EXPECT_EQ(str(page->clearButton()->toolTip()), "清空名单");
  EXPECT_EQ(str(page->addButton()->text()), "继续添加");
  EXPECT_EQ(str(page->countsText()), counts);
  EXPECT_EQ(str(page->searchField()->placeholderText()), "搜索序号 / 姓名 / 年班级");
  EXPECT_EQ(str(page->filterChip()->text()), "仅未拍");

  // The rows are indexed up to 3 below, so a wrong count must end the test here.
  ASSERT_EQ(page->rows().size(), 4);
  const RosterRow* shot = page->rows()[0];
  EXPECT_EQ(str(shot->title()), "001  张三");
  EXPECT_EQ(str(shot->subtitle()), "初一(1)班  71") << "the class in words, the code beside";
  EXPECT_EQ(str(shot->trailing()), "已拍");
  EXPECT_TRUE(shot->photographed());
  EXPECT_EQ(str(page->rows()[1]->trailing()), "去拍照");
  EXPECT_EQ(str(page->rows()[3]->title()), "001  赵六") << "numbers count per class";
  EXPECT_TRUE(page->rows()[3]->subtitle().isEmpty()) << "no class line without a class code";
  // The key is the class code and the number joined by a bar, so pupils with the same number in
  // different classes stay distinct.
  EXPECT_EQ(str(page->rows()[1]->objectName()), "71|2") << "rows are known by the pupil's key";
  QTest::qWait(50);
  window_->grab().save(artifactPath("roster_filled.png"));

  typeSearch("张");
  EXPECT_EQ(titles(), QStringList{"001  张三"});
  EXPECT_EQ(str(page->countsText()), counts);
  // Search and filter apply together. The search leaves only 张三, who is photographed, so keeping
  // only the pending pupils leaves no row at all.
  QTest::mouseClick(page->filterChip(), Qt::LeftButton);
  EXPECT_TRUE(page->state().onlyPending);
  EXPECT_TRUE(page->rows().isEmpty()) << "nothing left: an empty list, not the empty-roster view";
  EXPECT_FALSE(page->showsEmptyView());
  EXPECT_EQ(str(page->countsText()), counts);
  // Emptying the field does not switch the chip off, so the three pupils without a photo are
  // listed.
  page->searchField()->clear();
  EXPECT_EQ(titles(), (QStringList{"002  李四", "003  王五", "001  赵六"}));
  EXPECT_EQ(str(page->countsText()), counts);
  QTest::mouseClick(page->filterChip(), Qt::LeftButton);
  EXPECT_FALSE(page->state().onlyPending);
  EXPECT_EQ(page->rows().size(), 4);
}

// One search text is matched against the number with its leading zeros, the name and the class
// code. The two classes share the numbers 001 to 003, so a match on a number can bring up rows
// from both.
TEST_F(RosterScreenTest, SearchFindsNumbersNamesAndClassCodes) {
  add("71", {"张三", "李四", "王五"});              // 001-003
  add("93", {"赵六", "张伟", "孙七", "周八", "吴九"});  // 001-005 again
  RosterPage* page = open();
  EXPECT_FALSE(page->state().query.has_value()) << "no query at start";
  // "1" finds all of class 71 through its code, but in class 93 only number 001. "0" finds
  // everyone, because the numbers are padded to three digits. "005" exists only in class 93, and
  // "张三丰" is longer than any name here, so it finds nobody.
  const struct {
    const char* typed;
    QStringList expected;
  } cases[] = {
      {"张", {"001  张三", "002  张伟"}},
      {"93", {"001  赵六", "002  张伟", "003  孙七", "004  周八", "005  吴九"}},
      {"1", {"001  张三", "002  李四", "003  王五", "001  赵六"}},
      {"  005 ", {"005  吴九"}},
      {"\t71\u3000", {"001  张三", "002  李四", "003  王五"}},
      {"0", {"001  张三", "002  李四", "003  王五", "001  赵六", "002  张伟", "003  孙七", "004  周八", "005  吴九"}},
      {"张三丰", {}},
  };
  for (const auto& c : cases) {
    typeSearch(QString::fromUtf8(c.typed));
    EXPECT_EQ(titles(), c.expected) << c.typed;
    // The query is kept without the blanks around it, and trimmed() removes tabs and ideographic
    // spaces too. The comparison also fails if no query is set at all.
    EXPECT_EQ(page->state().query, QString::fromUtf8(c.typed).trimmed()) << c.typed;
  }
  page->searchField()->clear();
  EXPECT_EQ(page->rows().size(), 8);
}

// The batch button takes the first pupil without a photo from the whole roster, whatever is
// listed, and sets the batch flag. A tap on a row takes exactly that pupil and leaves the flag
// off.
TEST_F(RosterScreenTest, ChoosingPupilsClosesWithThePupilAndTheBatchFlag) {
  add("71", {"张三", "李四"});
  photograph(1);
  photograph(2);
  RosterPage* page = open();
  // Everyone photographed: a message, and the screen stays.
  QTest::mouseClick(page->batchButton(), Qt::LeftButton);
  ASSERT_NE(notice(), nullptr);
  EXPECT_EQ(str(notice()->text()), "全部学生已拍摄完毕");
  // Handles events that are already waiting, so that a close queued by the click would show in the
  // next check.
  QApplication::processEvents();
  EXPECT_FALSE(closed());
  EXPECT_EQ(current(), page);
  QTest::mouseClick(page->titleBar()->findChild<QWidget*>("back"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return closed(); }));

  // 001 photographed, 002 and 003 not; the list filtered down to 003.
  run(store_->clear());
  // Numbering starts at 1 again after the clear, so 王五 becomes 003.
  add("71", {"张三", "李四", "王五"});
  photograph(1);
  page = open();
  typeSearch("003");
  QTest::mouseClick(page->filterChip(), Qt::LeftButton);
  // Only 003 is listed at this point, yet the batch below must start with 002. That difference
  // shows that the batch button ignores the search.
  ASSERT_EQ(titles(), QStringList{"003  王五"});
  QTest::mouseClick(page->batchButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
  ASSERT_TRUE(choice().has_value());
  EXPECT_EQ(choice()->student.seq, 2);
  EXPECT_EQ(str(choice()->student.name), "李四");
  EXPECT_TRUE(choice()->batch);

  // A tap on a row chooses that pupil alone.
  page = open();
  ASSERT_EQ(page->rows().size(), 3);
  QTest::mouseClick(page->rows()[2], Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
  ASSERT_TRUE(choice().has_value());
  EXPECT_EQ(choice()->student.seq, 3);
  EXPECT_EQ(str(choice()->student.classCode), "71");
  EXPECT_FALSE(choice()->batch);
}

// How far the row is dragged decides between springing back and deleting. A quarter of the width
// must spring back and 55 percent must delete: on a row 400 wide, 100 pixels and 220 pixels.
TEST_F(RosterScreenTest, SwipingARowAwayDeletesThePupilAtOnce) {
  add("71", {"张三", "李四", "王五"});
  photograph(1);
  RosterPage* page = open();
  RosterRow* row = page->rows()[1];
  const int width = row->width();
  // The distances below are fractions of the width, so they mean something only once the row has
  // been laid out at a realistic size.
  ASSERT_GT(width, 300);

  // A short drag springs back.
  swipe(row, int(width * 0.25));
  ASSERT_TRUE(waitUntil([&] { return row->swipeOffset() == 0; }));
  EXPECT_EQ(page->rows().size(), 3);
  // The store is checked as well as the list, because a row could spring back on screen after its
  // pupil was already deleted.
  EXPECT_EQ(store_->students().size(), 3);

  // Past the threshold the red band with the bin shows under the row...
  swipe(row, int(width * 0.55), false);
  // The offset is negative to the left. On a row 400 wide the drag of 220 must have moved it
  // beyond -200.
  EXPECT_LT(row->swipeOffset(), -width * 0.5);
  const QImage band = row->grab().toImage();
  // This point is close to the top right corner, away from the icon, so it shows the plain colour
  // of the band.
  EXPECT_EQ(band.pixelColor(width - 8, 4), QColor(0xE5, 0x39, 0x35)) << "red band at the end side";
  // Counts pure white pixels in a square of 24 by 24 that ends 24 pixels from the right edge.
  // Blended edge pixels do not count, so the limit of 20 out of 576 is low and does not depend on
  // the exact drawing.
  int white = 0;
  for (int y = row->height() / 2 - 12; y < row->height() / 2 + 12; ++y)
    for (int x = width - 48; x < width - 24; ++x) white += band.pixelColor(x, y) == QColor(Qt::white);
  EXPECT_GT(white, 20) << "white bin icon on the band";
  QTest::qWait(50);
  window_->grab().save(artifactPath("roster_swipe.png"));
  // ...and letting go deletes the pupil without a question.
  QTest::mouseRelease(row, Qt::LeftButton, {}, QPoint(width - 30 - int(width * 0.55), row->height() / 2));
  ASSERT_TRUE(waitUntil([&] { return page->rows().size() == 2; }));
  // The remaining pupils keep their numbers: 王五 stays 003 and the gap at 002 is not closed.
  EXPECT_EQ(titles(), (QStringList{"001  张三", "003  王五"}));
  EXPECT_EQ(str(page->countsText()), str(QStringLiteral("共 2 人\u3000已拍 1 人\u3000未拍 1 人")));
  EXPECT_EQ(storedNames(), (QStringList{"001 张三 71", "003 王五 71"}));
  // Reads the file itself, so the deletion is proved on disk and not only in the store's memory.
  QFile file(dir_.filePath("roster.json"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_FALSE(QString::fromUtf8(file.readAll()).contains(QStringLiteral("李四")));
  EXPECT_FALSE(closed());
}

// Clearing needs a confirmation, and both ways of declining it must leave the pupils alone. The
// roster and the last class code are in separate files, so one can be emptied while the other
// stays.
TEST_F(RosterScreenTest, ClearingAsksFirstAndKeepsTheLastClassCode) {
  add("71", {"张三", "李四"});
  RosterPage* page = open();
  QTest::mouseClick(page->clearButton(), Qt::LeftButton);
  // The dialog is looked up straight after the click without waiting, so it must already be
  // visible when the click returns.
  auto* dialog = visibleDialog<RosterDialog>(page, "confirmClear");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(str(dialog->title()), "清空名单？");
  ASSERT_NE(dialog->findChild<QLabel*>(QString(), Qt::FindChildrenRecursively), nullptr);
  // The text may be in any label of the dialog, so all of them are searched for an exact match.
  bool explained = false;
  for (QLabel* l : dialog->findChildren<QLabel*>())
    explained |= l->text() == QStringLiteral("仅清空本机名单记录，不会删除已保存的照片。");
  EXPECT_TRUE(explained);
  ASSERT_NE(buttonWithText(dialog, "取消"), nullptr);
  ASSERT_NE(buttonWithText(dialog, "清空"), nullptr);
  QTest::qWait(50);
  dialog->grab().save(artifactPath("roster_clear_dialog.png"));

  // 取消, and dismissing with Escape, keep everything.
  QTest::mouseClick(buttonWithText(dialog, "取消"), Qt::LeftButton);
  // The next click opens a dialog with the same name, so this one must be gone before the next
  // lookup.
  ASSERT_TRUE(waitUntil([&] { return !visibleDialog<RosterDialog>(page, "confirmClear"); }));
  QTest::mouseClick(page->clearButton(), Qt::LeftButton);
  dialog = visibleDialog<RosterDialog>(page, "confirmClear");
  ASSERT_NE(dialog, nullptr);
  QTest::keyClick(dialog, Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return !visibleDialog<RosterDialog>(page, "confirmClear"); }));
  // Leaves time for a wrongly started clear to take effect before the pupils are counted.
  QTest::qWait(30);
  EXPECT_EQ(page->rows().size(), 2);
  EXPECT_EQ(store_->students().size(), 2);

  // 清空 empties the roster; the class code stays for the next batch.
  QTest::mouseClick(page->clearButton(), Qt::LeftButton);
  dialog = visibleDialog<RosterDialog>(page, "confirmClear");
  ASSERT_NE(dialog, nullptr);
  QTest::mouseClick(buttonWithText(dialog, "清空"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return page->showsEmptyView(); }));
  EXPECT_TRUE(store_->students().isEmpty());
  EXPECT_EQ(str(store_->lastClassCode()), "71");
  QFile roster(dir_.filePath("roster.json")), settings(dir_.filePath("settings.json"));
  ASSERT_TRUE(roster.open(QIODevice::ReadOnly));
  ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
  // An exact comparison: the emptied roster is written as an empty array with no line break after
  // it.
  EXPECT_EQ(roster.readAll().toStdString(), "[]");
  EXPECT_EQ(settings.readAll().toStdString(), R"({"lastClassCode":"71"})");
  EXPECT_TRUE(page->batchButton()->isHidden());
  EXPECT_EQ(str(page->addButton()->text()), "拍照获取名单");
}

// The store changes its memory even when writing fails, so the screen shows the new state and a
// message that starts with 操作失败.
TEST_F(RosterScreenTest, AFailedStoreWriteDuringDeleteOrClearIsReported) {
  add("71", {"张三", "李四", "王五"});
  RosterPage* page = open();
  // From now on the store's folder cannot be made: a file stands in the way.
  QFile blocker(dir_.filePath("blocker"));
  // Opening for writing creates the file. No folder can be made below a path that is a regular
  // file, so later writes to "blocker/roster" must fail.
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  *folder_ = dir_.filePath("blocker/roster");

  swipe(page->rows()[0], int(page->rows()[0]->width() * 0.6));
  ASSERT_TRUE(waitUntil([&] { return notice() != nullptr; }));
  EXPECT_TRUE(notice()->text().startsWith(QStringLiteral("操作失败："))) << str(notice()->text());
  // The prefix is five characters long, so a longer text means that a reason comes after it.
  EXPECT_GT(notice()->text().size(), 5) << "the store's own message follows";
  EXPECT_EQ(page->rows().size(), 2) << "the pupil is gone from the store's memory";

  QTest::mouseClick(page->clearButton(), Qt::LeftButton);
  auto* dialog = visibleDialog<RosterDialog>(page, "confirmClear");
  ASSERT_NE(dialog, nullptr);
  // The first message may still be showing. Its pointer is kept only for comparison, so that the
  // wait below ends on a new message and not on this one.
  Notice* before = notice();
  QTest::mouseClick(buttonWithText(dialog, "清空"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return page->showsEmptyView() && notice() && notice() != before; }));
  EXPECT_TRUE(notice()->text().startsWith(QStringLiteral("操作失败："))) << str(notice()->text());
}

// Follows one import from the add sheet through picker, recognizer and review into the store.
// Class 71 already has a 001, and the imported names belong to 72, so the test also shows that a
// new class does not continue the old numbering.
TEST_F(RosterScreenTest, APhotographedListGoesThroughTheReviewIntoTheRoster) {
  add("71", {"张三"});
  const QString image = writePicture(dir_.path(), "list.png", 1200, 1600);
  script_->picks = {image};
  script_->results = {ocr({"李四", "王五", "赵六", "孙七", "周八"}, QStringLiteral("72"),
                          QStringLiteral("七年级（2）班\n李四 王五\n赵六 孙七\n周八"), 12)};
  // Holds the recognizer's answer back until the flag is cleared further down. Without this the
  // busy dialog could be gone before it is checked.
  script_->hold = true;
  RosterPage* page = open();
  QTest::mouseClick(page->addButton(), Qt::LeftButton);
  ASSERT_NE(page->addSheet(), nullptr);
  QTest::mouseClick(page->addSheet()->entry(AddSheet::TakePhoto), Qt::LeftButton);
  EXPECT_EQ(script_->asked, QList<ImageSource>{ImageSource::Camera});

  // While the recognizer reads, a busy dialog that cannot be dismissed.
  BusyDialog* busy = nullptr;
  // The pointer is assigned on every poll, so when the wait succeeds it points to the dialog just
  // found.
  ASSERT_TRUE(waitUntil([&] { return (busy = visibleDialog<BusyDialog>(page, "OcrProgress")) != nullptr; }));
  EXPECT_EQ(str(busy->text()), "正在识别名单…");
  QTest::keyClick(busy, Qt::Key_Escape);
  busy->close();
  // A dismissal could take effect a little later, so the visibility is checked only after a pause.
  QTest::qWait(60);
  EXPECT_TRUE(busy->isVisible()) << "neither Escape nor closing dismisses it";
  EXPECT_EQ(current(), page);
  QTest::qWait(50);
  busy->grab().save(artifactPath("roster_busy_dialog.png"));
  // Lets the recognizer answer, after which the review screen replaces the busy dialog.
  script_->hold = false;

  RosterReviewPage* review = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (review = qobject_cast<RosterReviewPage*>(current())) != nullptr; }));
  EXPECT_EQ(script_->recognized, QStringList{image});
  EXPECT_EQ(visibleDialog<BusyDialog>(page, "OcrProgress"), nullptr);
  // The names reach the review in the order the recognizer gave them, and this order decides the
  // numbers on saving.
  EXPECT_EQ(review->rowTexts(), (QStringList{"李四", "王五", "赵六", "孙七", "周八"}));
  EXPECT_EQ(str(review->classField()->text()), "72");
  ASSERT_NE(review->imageStrip(), nullptr);
  EXPECT_NE(review->diagnosticsButton(), nullptr);

  QTest::mouseClick(review->saveButton(), Qt::LeftButton);
  // The review closes itself after saving, and the roster screen below it becomes current again.
  ASSERT_TRUE(waitUntil([&] { return current() == page; }));
  ASSERT_NE(notice(), nullptr);
  EXPECT_EQ(str(notice()->text()), "已新增 5 人，序号自动顺延");
  EXPECT_EQ(titles(), (QStringList{"001  张三", "001  李四", "002  王五", "003  赵六", "004  孙七", "005  周八"}))
      << "a new class counts from 1";
  EXPECT_EQ(str(page->rows()[1]->subtitle()), "初一(2)班  72");
  EXPECT_EQ(str(page->countsText()), str(QStringLiteral("共 6 人\u3000已拍 0 人\u3000未拍 6 人")));
  QTest::qWait(50);
  window_->grab().save(artifactPath("roster_after_import.png"));
  EXPECT_FALSE(closed());
}

TEST_F(RosterScreenTest, RecognitionProblemsEndInDialogsOrMessages) {
  const QString image = writePicture(dir_.path(), "blank.png", 800, 600);
  RosterPage* page = open();
  // Starts a library import. The script for the picker and the recognizer has to be set before the
  // call.
  auto pick = [&] {
    QTest::mouseClick(page->addButton(), Qt::LeftButton);
    QTest::mouseClick(page->addSheet()->entry(AddSheet::FromLibrary), Qt::LeftButton);
  };

  // The recognizer reports a failure: 识别失败 with the text.
  script_->picks = {image};
  // The error text holds a line break, and the dialog must show it in full and unchanged.
  script_->results = {ocr({}, std::nullopt, QString(), 0, QStringLiteral("模型加载失败\n at step 2"))};
  pick();
  RosterDialog* dialog = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (dialog = visibleDialog<RosterDialog>(page, "ocrError")) != nullptr; }));
  EXPECT_EQ(str(dialog->title()), "识别失败");
  bool shown = false;
  for (QLabel* l : dialog->findChildren<QLabel*>()) shown |= l->text() == QStringLiteral("模型加载失败\n at step 2");
  EXPECT_TRUE(shown);
  EXPECT_EQ(script_->asked.last(), ImageSource::Library);
  QTest::mouseClick(buttonWithText(dialog, "确定"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !visibleDialog<RosterDialog>(page, "ocrError"); }));
  EXPECT_EQ(current(), page) << "no review screen";

  // Nothing recognized: the picture and the advice.
  script_->picks = {image};
  // No names and no error text either. This is not treated as a failure but gets a dialog of its
  // own with advice.
  script_->results = {ocr({}, std::nullopt, QString(), 0)};
  pick();
  ASSERT_TRUE(waitUntil([&] { return (dialog = visibleDialog<RosterDialog>(page, "noText")) != nullptr; }));
  EXPECT_EQ(str(dialog->title()), "没识别到任何文字");
  auto* picture = dialog->findChild<PictureView*>("pickedImage");
  ASSERT_NE(picture, nullptr);
  // The picture is not necessarily there when the dialog appears, so its image is read only after
  // loaded() is true.
  ASSERT_TRUE(waitUntil([&] { return picture->loaded(); }));
  EXPECT_FALSE(picture->image().isNull());
  // The view is 160 high although the picture itself is 600 high.
  EXPECT_EQ(picture->height(), 160);
  const QString advice = QStringLiteral(
      "PP-OCRv4 没识别到任何文字元素。可能原因：\n• 照片太模糊或光线太暗\n• 名单文字太小/太密\n• 拍摄角度太倾斜\n\n"
      "建议：让文字占满画面，光线均匀，保持手机平稳对焦清晰后再拍。");
  // Reset, because the flag is still true from the error dialog and would hide a missing advice
  // text.
  shown = false;
  for (QLabel* l : dialog->findChildren<QLabel*>()) shown |= l->text() == advice;
  EXPECT_TRUE(shown);
  QTest::qWait(50);
  dialog->grab().save(artifactPath("roster_no_text_dialog.png"));
  QTest::mouseClick(buttonWithText(dialog, "确定"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !visibleDialog<RosterDialog>(page, "noText"); }));
  EXPECT_EQ(current(), page);

  // The user cancels the picker: nothing happens.
  const qsizetype recognitions = script_->recognized.size();
  pick();
  // There is no event to wait for when nothing should happen, so a fixed pause stands in for it.
  QTest::qWait(30);
  EXPECT_EQ(script_->recognized.size(), recognitions);
  EXPECT_EQ(visibleDialog<BusyDialog>(page, "OcrProgress"), nullptr);
  EXPECT_EQ(notice(), nullptr);

  // Anything else that fails: the busy dialog goes and a message says why.
  script_->picks = {image};
  // The scripted recognizer now fails with an exception instead of returning a result. The message
  // is the usual prefix followed by this text.
  script_->throwText = QStringLiteral("读取中断");
  pick();
  ASSERT_TRUE(waitUntil([&] { return notice() != nullptr; }));
  EXPECT_EQ(str(notice()->text()), "操作失败：读取中断");
  // The message may appear before the busy dialog has gone, so this is a wait of its own.
  ASSERT_TRUE(waitUntil([&] { return visibleDialog<BusyDialog>(page, "OcrProgress") == nullptr; }));
  EXPECT_EQ(current(), page);
}

// Typing names in goes straight to the review screen without picker or recognizer. Unlike a
// photographed list, saving it shows no count of new pupils.
TEST_F(RosterScreenTest, TypedNamesComeBackWithoutAMessage) {
  RosterPage* page = open();
  QTest::mouseClick(page->addButton(), Qt::LeftButton);
  QTest::mouseClick(page->addSheet()->entry(AddSheet::TypeIn), Qt::LeftButton);
  RosterReviewPage* review = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (review = qobject_cast<RosterReviewPage*>(current())) != nullptr; }));
  // A list with one empty string, not an empty list: the review starts with a single blank row to
  // type into.
  EXPECT_EQ(review->rowTexts(), QStringList{QString()});
  EXPECT_EQ(review->imageStrip(), nullptr);
  EXPECT_TRUE(script_->asked.isEmpty());

  // Back from the review screen: nothing stored, no message.
  QTest::mouseClick(review->titleBar()->findChild<QWidget*>("back"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return current() == page; }));
  EXPECT_EQ(notice(), nullptr);
  EXPECT_TRUE(page->showsEmptyView());

  // Saved: the list shows the new pupils, still without a message.
  QTest::mouseClick(page->addButton(), Qt::LeftButton);
  QTest::mouseClick(page->addSheet()->entry(AddSheet::TypeIn), Qt::LeftButton);
  // `review` still holds the address of the first review screen. Each poll overwrites it, with
  // null while another screen is current, so the old pointer is not used again.
  ASSERT_TRUE(waitUntil([&] { return (review = qobject_cast<RosterReviewPage*>(current())) != nullptr; }));
  typeInto(review->classField(), "81");
  typeInto(review->state().rows[0]->editor(), "王小明");
  QTest::mouseClick(review->saveButton(), Qt::LeftButton);
  // Coming back and showing the new pupils can happen one after the other, so both are waited for.
  ASSERT_TRUE(waitUntil([&] { return current() == page && !page->showsEmptyView(); }));
  EXPECT_EQ(titles(), QStringList{"001  王小明"});
  EXPECT_EQ(notice(), nullptr);
}

// --- the image picker's desktop forms ---

class StillFeed : public CameraFeed {
 public:
  // A camera that delivers one fixed picture, so that the dialog can be tested without a device.
  explicit StillFeed(cv::Mat frame) : frame_(std::move(frame)) {}
  // The preview is 640 by 360 whatever the full frame is. A saved picture of 2560 by 1440 can
  // therefore not have come from the preview.
  QImage latestPreview() const override {
    QImage preview(640, 360, QImage::Format_RGB32);
    preview.fill(QColor(0x55, 0x70, 0x90));
    return preview;
  }
  // The future is already finished when it is returned. The clone gives the receiver its own
  // pixels, and cloning an empty frame gives an empty frame.
  QFuture<cv::Mat> grabFullFrame() override { return QtFuture::makeReadyFuture(frame_.clone()); }
  // Public so that a test can swap the frame between two captures.
  cv::Mat frame_;
};

// Waits for a visible capture dialog and returns it, or null if none appears in time, so callers
// must check the pointer. It searches the top-level widgets because the tests open the dialog
// without a parent.
CameraCaptureDialog* openCaptureDialog() {
  CameraCaptureDialog* found = nullptr;
  waitUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<CameraCaptureDialog*>(w); d && d->isVisible()) found = d;
    return found != nullptr;
  });
  return found;
}

TEST(ImagePicker, CameraDialogTakesAJpegOfTheWholeFrameFromTheLentCamera) {
  // cv::Mat takes rows before columns, so this frame is 2560 wide and 1440 high, and the saved
  // size below is given in the order width, height.
  StillFeed feed(cv::Mat(1440, 2560, CV_8UC3, cv::Scalar(40, 120, 200)));
  // Two optionals with different meanings: the outer one is set when the dialog has finished, the
  // inner one holds the path and is empty after a cancel.
  auto taken = std::make_shared<std::optional<std::optional<QString>>>();
  record(captureImageFromCamera(&feed, nullptr), taken);
  CameraCaptureDialog* dialog = openCaptureDialog();
  ASSERT_NE(dialog, nullptr);
  QTest::qWait(50);
  dialog->grab().save(artifactPath("roster_camera_dialog.png"));
  QTest::mouseClick(dialog->shutterButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return taken->has_value(); }));
  ASSERT_TRUE(taken->value().has_value());
  const QString path = *taken->value();
  EXPECT_TRUE(path.startsWith(QDir::tempPath())) << str(path);
  EXPECT_TRUE(path.endsWith(".jpg"));
  EXPECT_EQ(QImageReader(path).size(), QSize(2560, 1440));  // as the camera took it
  EXPECT_EQ(QImageReader(path).format(), "jpeg");
  // The capture leaves its file in the temporary folder, so the test removes it.
  QFile::remove(path);

  // Cancel gives nothing; an empty frame keeps the dialog open with a word why.
  feed.frame_ = cv::Mat();
  // A fresh holder is needed, as the old one already has a value and the wait for it would end at
  // once.
  taken = std::make_shared<std::optional<std::optional<QString>>>();
  record(captureImageFromCamera(&feed, nullptr), taken);
  dialog = openCaptureDialog();
  ASSERT_NE(dialog, nullptr);
  QTest::mouseClick(dialog->shutterButton(), Qt::LeftButton);
  // An empty frame is not saved and does not end the capture: the dialog explains and stays open
  // for another try.
  ASSERT_TRUE(waitUntil([&] { return dialog->status() == QStringLiteral("没有读到摄像头画面，请重试"); }));
  EXPECT_TRUE(dialog->isVisible());
  QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return taken->has_value(); }));
  EXPECT_FALSE(taken->value().has_value());
}

TEST(ImagePicker, LibraryIsAFileDialogOfImagesInThePicturesFolder) {
  QTemporaryDir dir;
  const QString small = writePicture(dir.path(), "small.png", 800, 600);
  const QString big = writePicture(dir.path(), "big.jpg", 3000, 2000);
  // Works out the expected start folder: the Pictures folder of the system, or the home folder
  // where that one is unset or does not exist.
  QString start = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  if (start.isEmpty() || !QDir(start).exists()) start = QDir::homePath();

  // Two files are chosen in turn, and the empty string stands for a cancelled dialog.
  for (const QString& chosen : {small, big, QString()}) {
    auto picked = std::make_shared<std::optional<std::optional<QString>>>();
    record(pickImageFromLibrary(nullptr), picked);
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
      return dialog != nullptr;
    }));
    // Canonical paths are compared, so a symbolic link on the way to the folder makes no
    // difference.
    EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(start).canonicalPath());
    EXPECT_TRUE(dialog->nameFilters().join(' ').contains("*.jpg"));
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    if (chosen.isEmpty()) {
      dialog->reject();
    } else {
      dialog->selectFile(chosen);
      // accept() is a protected slot of QFileDialog, so it is called by name through the
      // meta-object system.
      QMetaObject::invokeMethod(dialog, "accept");
    }
    ASSERT_TRUE(waitUntil([&] { return picked->has_value(); }));
    if (chosen.isEmpty()) {
      EXPECT_FALSE(picked->value().has_value()) << "cancel gives nothing";
    } else {
      // Small or large, the picture is read as it was taken (only pictures
      // above 40 megapixels are copied smaller).
      EXPECT_EQ(picked->value(), chosen);
    }
  }
}

// --- the whole import with the real file dialog and the real recognizer ---

TEST_F(RosterScreenTest, AGeneratedClassListEndsAsNumberedPupilsWithItsClassCode) {
  // Draws a class list with known names and heading, so that the recognizer's result can be
  // compared exactly.
  test::ClassListOptions list;
  list.layout = test::ClassListLayout::Table;
  list.names = test::makeChineseNames(5, 11);
  list.heading = QStringLiteral("七年级（3）班 学生名单");
  list.columns = 1;
  list.width = 1200;
  const QString image = dir_.filePath("class_list.jpg");
  ASSERT_TRUE(test::writeClassListPhoto(list, image));

  // Only recognizer, engine name and image picker are exchanged for the real ones. The store in
  // the temporary folder stays.
  RosterTools t = tools();
  t.recognize = [](QString path) { return RosterOcrService::instance().recognize(std::move(path)); };
  t.engineName = RosterOcrService::instance().engineName();
  // The window is passed as the parent, which is why the file dialog can be found below among the
  // window's children. No camera feed is passed, as this test picks a file.
  t.pickImage = systemImagePicker(nullptr, window_.get());
  RosterPage* page = open(t);
  QTest::mouseClick(page->addButton(), Qt::LeftButton);
  QTest::mouseClick(page->addSheet()->entry(AddSheet::FromLibrary), Qt::LeftButton);
  QFileDialog* files = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (files = window_->findChild<QFileDialog*>()) && files->isVisible(); }));
  files->selectFile(image);
  QMetaObject::invokeMethod(files, "accept");

  RosterReviewPage* review = nullptr;
  // Real recognition takes much longer than the scripted one, so the wait may last up to 60
  // seconds.
  ASSERT_TRUE(waitUntil([&] { return (review = qobject_cast<RosterReviewPage*>(current())) != nullptr; }, 60000));
  EXPECT_EQ(review->rowTexts(), list.names);
  // The numbers the list printed stand before the rows, to check the order.
  QStringList printed;
  // The printed numbers are kept apart from the names, so the row texts compared above hold names
  // only.
  for (const ReviewRow* row : review->state().rows) printed << row->printedNumber();
  EXPECT_EQ(printed, (QStringList{"1", "2", "3", "4", "5"}));
  // The code is made from the heading: grade seven and class 3 in 七年级（3）班 give "73".
  EXPECT_EQ(str(review->classField()->text()), "73");
  ASSERT_NE(review->imageStrip(), nullptr);
  ASSERT_TRUE(waitUntil([&] { return review->imageStrip()->loaded(); }));
  QTest::qWait(50);
  window_->grab().save(artifactPath("roster_review_recognized.png"));

  QTest::mouseClick(review->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return current() == page; }));
  ASSERT_NE(notice(), nullptr);
  EXPECT_EQ(str(notice()->text()), "已新增 5 人，序号自动顺延");
  QStringList expected;
  // Builds the stored form with the number padded to three digits, so the first entry is "001",
  // the first name and "73".
  for (int i = 0; i < list.names.size(); ++i)
    expected.append(QStringLiteral("%1 %2 73").arg(i + 1, 3, 10, QLatin1Char('0')).arg(list.names[i]));
  EXPECT_EQ(storedNames(), expected);

  // 连拍 hands the first pupil to the capture screen.
  QTest::mouseClick(page->batchButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
  ASSERT_TRUE(choice().has_value());
  // Nobody has been photographed yet, so the batch starts with number 1.
  EXPECT_EQ(choice()->student.seq, 1);
  EXPECT_EQ(choice()->student.name, list.names[0]);
  EXPECT_TRUE(choice()->batch);
}

}  // namespace
}  // namespace brisquel
