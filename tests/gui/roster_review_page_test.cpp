// The review screen driven as the operator drives it: start values, the class
// code rule and its input filter, adding, removing and dragging rows, saving
// into a real roster store in a temporary folder, and appending further pages
// read by a scripted recognizer.
#include "components/app_title_bar.h"
#include "components/notice.h"
#include "main/navigator.h"
#include "main/vostrinel_app.h"
#include "pages/roster/roster_review_page.h"
#include "pages/roster/roster_widgets.h"
#include "platform/image_picker.h"
#include "platform/window_manager.h"
#include "services/roster_ocr_service.h"
#include "services/roster_service.h"

#include "roster_fixture.h"
#include "test_support.h"

#include <QAction>
#include <QCheckBox>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <optional>

namespace brisquel {
namespace {

using namespace test;  // artifactPath, waitUntil and the roster screen helpers

// A label that cannot be found gives "<missing>" and not an empty text, so a check for "" still
// fails when the label itself is gone.
QString labelText(QWidget* owner, const char* name) {
  auto* label = owner->findChild<QLabel*>(QString::fromLatin1(name));
  return label ? label->text() : QStringLiteral("<missing>");
}

// A class list of sorts: a pale page with dark bars where the names would be.
QString writeListPicture(const QString& folder) {
  // The bars form two columns of six. For i = 11 the left edge is 200 + 1 * 450 = 650 and the top
  // is 300 + 5 * 150 = 1050, so the last bar still lies well inside the 1200 by 1600 page.
  QImage image(1200, 1600, QImage::Format_RGB32);
  image.fill(QColor(0xF2, 0xF0, 0xEA));
  QPainter p(&image);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x30, 0x30, 0x38));
  p.drawRect(300, 120, 600, 70);
  for (int i = 0; i < 12; ++i) p.drawRect(200 + (i % 2) * 450, 300 + (i / 2) * 150, 300, 50);
  // Painting is ended before the image is written out, so the painter no longer holds the image
  // when save() reads it.
  p.end();
  const QString path = folder + "/page.jpg";
  image.save(path);
  return path;
}

// Adds the review page to the shared screen fixture, from which the window, the store, the
// recognizer script and the result come. The helpers act on the page opened last, so a test calls
// open() before it uses any of them.
class RosterReviewTest : public test::RosterScreenFixture {
 protected:
  // The defaults describe a screen opened for typing: no names, no picture, no code, no raw text
  // and a count of 0. A test passes just the arguments that its case depends on.
  RosterReviewPage* open(QStringList names = {}, std::optional<QString> image = std::nullopt,
                         QString code = {}, QString raw = {}, int count = 0) {
    page_ = new RosterReviewPage(std::move(names), std::move(image), std::move(code), std::move(raw), count,
                                 tools());
    // The page is handed to push() to be shown, while page_ stays a plain pointer for the helpers.
    // A second open() in the same test points them at the new page.
    push(page_);
    return page_;
  }

  Notice* notice() const { return currentNotice(page_); }
  // Reads the number each row shows, not its position in the list, so a row that was not
  // renumbered after a removal or a move is noticed.
  QStringList numbers() const {
    QStringList n;
    for (const ReviewRow* row : page_->state().rows) n.append(row->number());
    return n;
  }
  // A QLineEdit shows an added action as a tool button of its own. The button is matched by its
  // default action, because a field may carry several, and the result is null when none matches.
  QToolButton* removeButton(int row) const {
    ReviewRow* r = page_->state().rows[row];
    for (QToolButton* b : r->editor()->findChildren<QToolButton*>())
      if (b->defaultAction() == r->removeAction()) return b;
    return nullptr;
  }
  void typeCode(const QString& text) {
    // Emptied first, so that digits left by an earlier step do not count towards the new code.
    page_->classField()->clear();
    typeInto(page_->classField(), text);
  }
  // Drags the handle of `row` to the vertical middle of the gap before `gap`.
  void dragRow(int row, int gap) {
    // Gaps are counted with the dragged row still in place, from 0 to the number of rows. With
    // four rows, gap 3 lies at the top of the row at index 3, and gap 4 lies below the last row.
    QWidget* handle = page_->state().rows[row]->handle();
    QWidget* box = page_->rowsBox();
    const auto& rows = page_->state().rows;
    const int y = gap < rows.size() ? rows[gap]->geometry().top() + 4 : rows.last()->geometry().bottom() + 4;
    const QPoint start = handle->rect().center();
    // The mouse events go to the handle, so the target is converted from the coordinates of the
    // rows box into those of the handle. mapFrom() needs the box to be an ancestor of the handle.
    const QPoint target = handle->mapFrom(box, QPoint(box->width() - 20, y));
    QTest::mousePress(handle, Qt::LeftButton, {}, start);
    // The pointer travels in six equal parts, so the handle sees movement between press and
    // release. At step 6 the sum is start + (target - start), so the last move ends exactly where
    // the button is released.
    for (int step = 1; step <= 6; ++step) QTest::mouseMove(handle, start + (target - start) * step / 6);
    QTest::mouseRelease(handle, Qt::LeftButton, {}, target);
  }

  // Null until open() is called; the fixture's helpers use it without a check.
  RosterReviewPage* page_ = nullptr;
};

// Covers the screen without recognized input, then the row count as rows are added and removed,
// and finally leaving without saving.
TEST_F(RosterReviewTest, TypingStartsWithOneEmptyRowAndNothingElse) {
  RosterReviewPage* page = open();
  EXPECT_EQ(str(page->titleBar()->title()), "校对名单");
  EXPECT_NE(page->titleBar()->findChild<QWidget*>("back"), nullptr);
  // Neither raw text nor an element count was passed, so there is nothing to diagnose. A count
  // alone is enough to bring the button back, as the next test shows.
  EXPECT_EQ(page->diagnosticsButton(), nullptr);
  EXPECT_EQ(page->imageStrip(), nullptr);
  EXPECT_EQ(page->rowTexts(), QStringList{QString()});
  // Hiding the × on a single row keeps the operator from emptying the list; it returns once there
  // are several rows.
  EXPECT_FALSE(page->state().rows[0]->removeAction()->isVisible()) << "no × on a single row";
  EXPECT_TRUE(page->classField()->text().isEmpty());
  EXPECT_FALSE(page->state().saving);
  // The button counts rows and not names, which is why one empty row already reads as 1.
  EXPECT_EQ(str(page->saveButton()->text()), "保存名单（1 行）");
  EXPECT_EQ(str(labelText(page, "classLabel")), "年班级（必填）");
  EXPECT_EQ(str(page->classField()->placeholderText()), "如 71、712、103");
  EXPECT_EQ(str(labelText(page, "classHelp")), "71=七年级1班，712=七年级12班，103=高一3班；本批共用，自动记忆");
  EXPECT_EQ(str(labelText(page, "classReading")), "");
  EXPECT_EQ(str(labelText(page, "orderHint")), "按顺序编号，同名靠序号区分；可多次拍照、改错字");
  EXPECT_EQ(str(page->cameraButton()->text()), "继续拍照");
  EXPECT_EQ(str(page->libraryButton()->text()), "相册");
  EXPECT_EQ(str(page->addRowButton()->text()), "手动添加");
  EXPECT_EQ(str(page->state().rows[0]->editor()->placeholderText()), "姓名（必填）");
  EXPECT_EQ(str(page->state().rows[0]->number()), "1");
  // The pause lets the window settle before it is photographed. The saved picture is for people to
  // look at; no expectation reads it.
  QTest::qWait(50);
  window_->grab().save(artifactPath("roster_review_typing.png"));

  // Rows come and go; the numbers and the button follow.
  QTest::mouseClick(page->addRowButton(), Qt::LeftButton);
  QTest::mouseClick(page->addRowButton(), Qt::LeftButton);
  EXPECT_EQ(page->rowTexts().size(), 3);
  EXPECT_EQ(numbers(), (QStringList{"1", "2", "3"}));
  EXPECT_EQ(str(page->saveButton()->text()), "保存名单（3 行）");
  EXPECT_TRUE(page->state().rows[0]->removeAction()->isVisible());
  // The middle row gets a name so that the removals below can be told apart: taking row 0 must
  // leave 李四 first and the blank row second.
  typeInto(page->state().rows[1]->editor(), "李四");
  ASSERT_NE(removeButton(0), nullptr);
  QTest::mouseClick(removeButton(0), Qt::LeftButton);
  EXPECT_EQ(page->rowTexts(), (QStringList{"李四", ""}));
  EXPECT_EQ(numbers(), (QStringList{"1", "2"}));
  // Index 1 is now the blank row that was third at the start, since the first removal moved
  // everything up by one.
  QTest::mouseClick(removeButton(1), Qt::LeftButton);
  EXPECT_EQ(page->rowTexts(), QStringList{"李四"});
  EXPECT_FALSE(page->state().rows[0]->removeAction()->isVisible());
  EXPECT_EQ(str(page->saveButton()->text()), "保存名单（1 行）");

  // Back with a name not saved asks first; once the names are given up it
  // stores nothing and returns nothing.
  QTest::mouseClick(page->titleBar()->findChild<QWidget*>("back"), Qt::LeftButton);
  RosterDialog* ask = nullptr;
  // The lambda stores what it finds in ask and then tests it, so the pointer is set as soon as the
  // wait succeeds. The assertion stops the test before a null dialog could be used.
  ASSERT_TRUE(waitUntil([&] { return (ask = visibleDialog<RosterDialog>(page, "discardNames")) != nullptr; }));
  QTest::mouseClick(buttonWithText(ask, "放弃"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
  // An invalid variant means the screen was left without saving; a save returns the number of
  // names as an int. The result is read only after closed() holds.
  EXPECT_FALSE((*result_)->isValid());
  EXPECT_TRUE(store_->students().isEmpty());
}

// Follows what recognition hands to the screen: names, picture, class code, raw text and element
// count, and then the fallback to the stored code.
TEST_F(RosterReviewTest, RecognizedNamesStartWithoutBlanksAndTheClassCodeIsRemembered) {
  // A real file is needed, because the image strip has to load it before its size can be checked.
  const QString picture = writeListPicture(dir_.path());
  RosterReviewPage* page =
      open({"张三", "  ", " 王五 ", "\u3000", "", "李四"}, picture, "71", "七年级（1）班\n张三 王五 李四", 4);
  EXPECT_EQ(page->rowTexts(), (QStringList{"张三", " 王五 ", "李四"})) << "blank names go, the rest stay as they are";
  EXPECT_EQ(str(page->classField()->text()), "71");
  EXPECT_EQ(str(labelText(page, "classReading")), "对应：七年级1班");
  ASSERT_NE(page->diagnosticsButton(), nullptr);
  EXPECT_EQ(str(page->diagnosticsButton()->toolTip()), "查看原始识别结果");
  ASSERT_NE(page->imageStrip(), nullptr);
  // The strip may still be loading when the page appears, so its size is checked only after
  // loaded() turns true.
  ASSERT_TRUE(waitUntil([&] { return page->imageStrip()->loaded(); }));
  EXPECT_EQ(page->imageStrip()->height(), 96);
  EXPECT_EQ(page->imageStrip()->width(), window_->width());
  QTest::qWait(50);
  window_->grab().save(artifactPath("roster_review_strip.png"));

  // The diagnostics button shows the raw text the screen was opened with.
  QTest::mouseClick(page->diagnosticsButton(), Qt::LeftButton);
  RosterDialog* dialog = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (dialog = visibleDialog<RosterDialog>(page, "ocrDebug")) != nullptr; }));
  EXPECT_EQ(str(dialog->title()), "识别诊断");
  EXPECT_EQ(dialog->findChild<QLabel*>("debugError"), nullptr);
  EXPECT_EQ(str(labelText(dialog, "debugCount")), "识别到文字元素数：4");
  EXPECT_EQ(str(labelText(dialog, "debugRawLabel")), "PP-OCRv4 原始识别文本：");
  // The text must arrive with its line break intact, as the operator compares it with the paper
  // list.
  EXPECT_EQ(str(dialog->findChild<QPlainTextEdit*>("debugRawText")->toPlainText()), "七年级（1）班\n张三 王五 李四");
  EXPECT_EQ(dialog->findChild<QPlainTextEdit*>("debugRawText")->height(), 200);
  QTest::mouseClick(buttonWithText(dialog, "确定"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !visibleDialog<RosterDialog>(page, "ocrDebug"); }));
  QTest::mouseClick(page->titleBar()->findChild<QWidget*>("back"), Qt::LeftButton);
  RosterDialog* ask = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (ask = visibleDialog<RosterDialog>(page, "discardNames")) != nullptr; }));
  QTest::mouseClick(buttonWithText(ask, "放弃"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return closed(); }));

  // Without a recognized code the last saved one is taken.
  run(store_->addNames("93", {"赵六"}));
  // The raw text is empty here and only the count is 1, which separates the two conditions for the
  // diagnostics button.
  page = open({"张三"}, std::nullopt, "", "", 1);
  EXPECT_EQ(str(page->classField()->text()), "93");
  EXPECT_NE(page->diagnosticsButton(), nullptr) << "an element count alone offers the diagnostics";
}

// Tests the rule in three layers: the static functions on their own, the filter on typed and
// pasted text, and the save button, which reports the same messages with the field's name in
// front.
TEST_F(RosterReviewTest, TheClassCodeRuleAndItsInputFilter) {
  const std::string format = "格式为年级加班号，如 71、712、103";
  const std::string grade = "年级应为 1 到 12，高一至高三为 10 到 12";
  const std::string klass = "班号应为 1 到 99";
  // The table fixes how digits split into grade and class. 712 is grade 7, class 12, but a second
  // digit of 0 belongs to the grade, so 103 is grade 10, class 3, and 205 fails as grade 20. Four
  // digits split in the middle: 1102 is grade 11, class 2. 112 is read as grade 1, class 12, and
  // its reading therefore names 1102 as the other possibility.
  const struct {
    // No value, an empty text and mere blanks are three separate inputs that must all give the
    // same message.
    std::optional<QString> text;
    // No message means that the code is valid.
    std::optional<std::string> message;
    const char* reading;
  } rules[] = {
      {std::nullopt, "请填写年班级", ""},
      {"", "请填写年班级", ""},
      {" \t\u3000", "请填写年班级", ""},
      {"7", format, ""},
      {"07", format, ""},
      {"0712", format, ""},
      {"12121", format, ""},
      {"７1", format, ""},
      {"70", klass, ""},
      {"100", klass, ""},
      {"1100", klass, ""},
      {"205", grade, ""},
      {"1301", grade, ""},
      {"71", std::nullopt, "对应：七年级1班"},
      {" 93 ", std::nullopt, "对应：九年级3班"},
      {"712", std::nullopt, "对应：七年级12班"},
      {"103", std::nullopt, "对应：高一3班"},
      {"1012", std::nullopt, "对应：高一12班"},
      {"1212", std::nullopt, "对应：高三12班"},
      {"112", std::nullopt, "对应：一年级12班（高二2班请填 1102）"},
      {"1102", std::nullopt, "对应：高二2班"},
      {"1003", std::nullopt, "对应：高一3班"},
  };
  for (const auto& r : rules) {
    const auto message = RosterReviewPageState::validateCode(r.text);
    // The QString is turned into a std::string so that a failed comparison prints readable text. A
    // missing message stays nullopt and is not confused with an empty one.
    EXPECT_EQ(message ? std::optional<std::string>(str(*message)) : std::nullopt, r.message)
        << str(r.text.value_or("<none>"));
    // A code that breaks the rule has an empty reading, so the label under the field stays blank
    // and never shows half a class.
    EXPECT_EQ(str(RosterReviewPageState::codeReading(r.text.value_or(QString()))), r.reading)
        << str(r.text.value_or("<none>"));
  }

  RosterReviewPage* page = open({"张三"});
  QLineEdit* field = page->classField();
  // Only 0 to 9, at most four; everything else is dropped as it comes in.
  const struct {
    const char* typed;
    const char* kept;
  } typing[] = {{"70", "70"}, {"a9x3", "93"}, {"12345", "1234"}, {"0", "0"},
                {"８１", ""},   {"5 5", "55"},  {"1012", "1012"}};
  for (const auto& t : typing) {
    typeCode(QString::fromUtf8(t.typed));
    EXPECT_EQ(str(field->text()), t.kept) << t.typed;
  }
  // The digits are picked out before the length limit applies. Cutting this text to four
  // characters first would leave 班级：8 and so only 8, while the expected result is 82.
  QApplication::clipboard()->setText(QStringLiteral("班级：8-2"));
  field->clear();
  field->paste();
  EXPECT_EQ(str(field->text()), "82");
  typeCode("112");
  EXPECT_EQ(str(labelText(page, "classReading")), "对应：一年级12班（高二2班请填 1102）");
  QTest::qWait(50);
  window_->grab().save(artifactPath("roster_review_class_code.png"));

  // Saving applies the rule; nothing is stored while it fails.
  for (const auto& [code, message] : {std::pair{"7", "年班级：格式为年级加班号，如 71、712、103"},
                                      std::pair{"", "年班级：请填写年班级"},
                                      std::pair{"1301", "年班级：年级应为 1 到 12，高一至高三为 10 到 12"},
                                      std::pair{"70", "年班级：班号应为 1 到 99"}}) {
    typeCode(QString::fromUtf8(code));
    QTest::mouseClick(page->saveButton(), Qt::LeftButton);
    // The message is expected right after the click without waiting, so the rule has to be checked
    // before any work for the store starts.
    ASSERT_NE(notice(), nullptr);
    EXPECT_EQ(str(notice()->text()), message);
    EXPECT_FALSE(page->state().saving);
  }
  // No usable name.
  typeCode("71");
  // The class code is valid now, so the names are what stops the save. Setting the text directly
  // puts a tab into the field along with the blanks.
  page->state().rows[0]->editor()->setText(QStringLiteral(" \t "));
  QTest::mouseClick(page->saveButton(), Qt::LeftButton);
  ASSERT_NE(notice(), nullptr);
  EXPECT_EQ(str(notice()->text()), "请至少填写一个姓名");
  // A save started by mistake would finish in the background; the pause gives it time to show up
  // in the two checks that follow.
  QTest::qWait(30);
  EXPECT_FALSE(closed());
  EXPECT_TRUE(store_->students().isEmpty());
}

// Row numbers on the screen and numbers in the store may differ: the blank row in the middle takes
// number 2 on the screen but gets none in the store.
TEST_F(RosterReviewTest, SavingNumbersTheNamesInRowOrder) {
  RosterReviewPage* page = open();
  typeInto(page->state().rows[0]->editor(), "张 三");
  QTest::mouseClick(page->addRowButton(), Qt::LeftButton);
  QTest::mouseClick(page->addRowButton(), Qt::LeftButton);
  typeInto(page->state().rows[2]->editor(), "李四");
  EXPECT_EQ(page->rowTexts(), (QStringList{"张 三", "", "李四"}));
  EXPECT_EQ(str(page->saveButton()->text()), "保存名单（3 行）");
  typeCode("71");
  QTest::mouseClick(page->saveButton(), Qt::LeftButton);
  // While the store writes, the button spins and does nothing more.
  EXPECT_TRUE(page->state().saving);
  EXPECT_TRUE(static_cast<RosterButton*>(page->saveButton())->busy());
  page->saveButton()->grab().save(artifactPath("roster_review_saving.png"));
  // If this click started a second save, 张三 and 李四 would be stored twice and the list below would
  // not match.
  QTest::mouseClick(page->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
  EXPECT_EQ((*result_)->typeId(), QMetaType::Int);
  // Two names were saved although the button announced three rows, because the result counts names
  // and not rows.
  EXPECT_EQ((*result_)->toInt(), 2);
  // The space inside 张 三 is gone in the store, while the row on the screen still showed it as
  // typed.
  EXPECT_EQ(storedNames(), (QStringList{"001 张三 71", "002 李四 71"}));
  EXPECT_EQ(str(store_->lastClassCode()), "71");
}

// Checks the splitting on its own first, then pasting by keyboard and by context menu, and last
// what the store makes of the rows.
TEST_F(RosterReviewTest, APastedListBecomesOneRowPerName) {
  const struct {
    const char* pasted;
    QStringList names;
    // Tells whether the text holds a separator, not whether it holds names: a text of nothing but
    // separators is a list with no names. A space is no separator, so " 张 三 " is one name and
    // keeps its inner space.
    bool list;
  } splits[] = {
      {"张三\n李四\n王五", {"张三", "李四", "王五"}, true},
      {"张三\r\n李四\r\n", {"张三", "李四"}, true},
      {"张三\t李四\t王五", {"张三", "李四", "王五"}, true},
      {"张三,李四，王五、赵六", {"张三", "李四", "王五", "赵六"}, true},
      {" 张三 \n\n  \n李 四\t\u3000王五\u3000", {"张三", "李 四", "王五"}, true},
      {"、，,\n\t ", {}, true},
      {"张三", {"张三"}, false},
      {" 张 三 ", {"张 三"}, false},
  };
  for (const auto& c : splits) {
    const QString text = QString::fromUtf8(c.pasted);
    EXPECT_EQ(RosterReviewPageState::splitNames(text), c.names) << c.pasted;
    EXPECT_EQ(RosterReviewPageState::isNameList(text), c.list) << c.pasted;
  }

  // Class 71 has three pupils; the pasted class 712 counts from 1 again.
  run(store_->addNames("71", {"甲", "乙", "丙"}));
  RosterReviewPage* page = open();
  typeCode("712");
  // Goes through the clipboard and Ctrl+V, so the field's own handling of the paste key is what
  // gets tested.
  auto paste = [](QLineEdit* field, const QString& text) {
    QApplication::clipboard()->setText(text);
    QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
  };
  // A column from a spreadsheet: the first name into the field, the rest below.
  paste(page->state().rows[0]->editor(), QStringLiteral("张三\n李四\t王五，赵六、 孙七 \n\n"));
  // The empty pieces left by the space and the line breaks at the end make no rows, so five names
  // give exactly five.
  EXPECT_EQ(page->rowTexts(), (QStringList{"张三", "李四", "王五", "赵六", "孙七"}));
  EXPECT_EQ(numbers(), (QStringList{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(str(page->saveButton()->text()), "保存名单（5 行）");
  EXPECT_EQ(window_->focusWidget(), page->state().rows[4]->editor()) << "the last pasted row has the focus";

  // Into a row in the middle, over its selected text: the rows below move down.
  QLineEdit* second = page->state().rows[1]->editor();
  second->selectAll();
  // The first name replaces the selected 李四 and the second gets a new row below it, so five rows
  // become six.
  paste(second, QStringLiteral("周八,吴九"));
  EXPECT_EQ(page->rowTexts(), (QStringList{"张三", "周八", "吴九", "王五", "赵六", "孙七"}));
  // Text without a separator pastes as usual, at the cursor.
  QLineEdit* fourth = page->state().rows[3]->editor();
  fourth->setCursorPosition(1);
  // Without a separator the text is not treated as a list and is not trimmed either: with the
  // cursor after 王, both spaces end up in the name.
  paste(fourth, QStringLiteral(" 小 "));
  EXPECT_EQ(str(fourth->text()), "王 小 五");
  fourth->setText(QStringLiteral("王五"));
  // Nothing but separators pastes nothing.
  paste(fourth, QStringLiteral("\n、\n"));
  EXPECT_EQ(page->rowTexts().size(), 6);
  EXPECT_EQ(str(fourth->text()), "王五");

  // The context menu's paste splits too.
  QLineEdit* last = page->state().rows[5]->editor();
  QApplication::clipboard()->setText(QStringLiteral("郑十\n冯十一"));
  // With the cursor at the end and nothing selected, the first pasted name joins the text already
  // there, which gives 孙七郑十. Only the second name opens a row.
  last->end(false);
  QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(10, 10), last->mapToGlobal(QPoint(10, 10)));
  QApplication::sendEvent(last, &menuEvent);
  QMenu* menu = nullptr;
  // The menu is a window of its own, so it is looked up as the active popup and not as a child of
  // the page.
  ASSERT_TRUE(waitUntil([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr; }));
  // Qt gives the paste action in a line edit's menu this object name, so the lookup does not
  // depend on the language of the menu.
  QAction* pasteAction = menu->findChild<QAction*>(QStringLiteral("edit-paste"));
  ASSERT_NE(pasteAction, nullptr);
  pasteAction->trigger();
  // Triggering the action from code does not close the menu the way a click on it would, so it is
  // closed before the test goes on.
  menu->close();
  EXPECT_EQ(page->rowTexts(), (QStringList{"张三", "周八", "吴九", "王五", "赵六", "孙七郑十", "冯十一"}));
  QTest::qWait(50);
  window_->grab().save(artifactPath("roster_review_pasted.png"));

  QTest::mouseClick(page->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
  EXPECT_EQ((*result_)->toInt(), 7);
  // Class 712 runs from 001 to 007 next to the 001 to 003 of class 71, so a number identifies a
  // pupil only together with the class.
  EXPECT_EQ(storedNames(), (QStringList{"001 甲 71", "002 乙 71", "003 丙 71", "001 张三 712", "002 周八 712",
                                        "003 吴九 712", "004 王五 712", "005 赵六 712", "006 孙七郑十 712",
                                        "007 冯十一 712"}));
  QStringList files;
  for (const auto& s : store_->students()) files.append(s->fileBaseName());
  // The class code leads the file name, which keeps the two pupils numbered 001 apart on disk.
  EXPECT_EQ(files[0], QStringLiteral("71_001_甲"));
  EXPECT_EQ(files[3], QStringLiteral("712_001_张三"));
}

TEST_F(RosterReviewTest, EnterInTheLastNameFieldAddsARow) {
  RosterReviewPage* page = open({"张三", "李四"});
  QLineEdit* first = page->state().rows[0]->editor();
  // Enter in an earlier row goes on to the next one.
  QTest::keyClick(first, Qt::Key_Return);
  EXPECT_EQ(page->rowTexts().size(), 2);
  EXPECT_EQ(window_->focusWidget(), page->state().rows[1]->editor());
  // In the last row it opens a new empty row and moves there.
  QTest::keyClick(page->state().rows[1]->editor(), Qt::Key_Return);
  // An assertion, because the steps below use the row at index 2 and would reach past the end of
  // the list without it.
  ASSERT_EQ(page->rowTexts(), (QStringList{"张三", "李四", ""}));
  EXPECT_EQ(numbers(), (QStringList{"1", "2", "3"}));
  EXPECT_EQ(str(page->saveButton()->text()), "保存名单（3 行）");
  EXPECT_EQ(window_->focusWidget(), page->state().rows[2]->editor());
  typeInto(page->state().rows[2]->editor(), "王五");
  QTest::keyClick(page->state().rows[2]->editor(), Qt::Key_Enter);
  EXPECT_EQ(page->rowTexts(), (QStringList{"张三", "李四", "王五", ""}));
  EXPECT_EQ(window_->focusWidget(), page->state().rows[3]->editor());
  QTest::qWait(50);
  window_->grab().save(artifactPath("roster_review_enter.png"));
}

// Checks the index arithmetic by itself before real mouse events run through it.
TEST_F(RosterReviewTest, DraggingARowByItsHandleMovesItAndItsEditor) {
  // from is a row and to is a gap, both counted before the move. Taking the row out shifts every
  // later gap down by one, so row 0 dropped at gap 3 lands at index 2. The gaps on either side of
  // a row, 1 and 2 for row 1, leave it where it is.
  const struct {
    int from, to, target;
  } moves[] = {{0, 3, 2}, {3, 0, 0}, {1, 1, 1}, {1, 2, 1}, {0, 4, 3}};
  for (const auto& m : moves)
    EXPECT_EQ(RosterReviewPageState::moveTarget(m.from, m.to), m.target) << m.from << "→" << m.to;

  RosterReviewPage* page = open({"甲", "乙", "丙", "丁"});
  // The texts are changed after opening, so a move that rebuilt the rows from the names first
  // passed in would lose 同学 and be noticed.
  for (ReviewRow* row : page->state().rows) row->editor()->setText(row->editor()->text() + "同学");
  QLineEdit* first = page->state().rows[0]->editor();
  first->setFocus();
  // Row 1 below row 3 (the gap before position 3): 2, 3, 1, 4.
  dragRow(0, 3);
  EXPECT_EQ(page->rowTexts(), (QStringList{"乙同学", "丙同学", "甲同学", "丁同学"}));
  // The same widget must turn up at index 2. A new editor with equal text would satisfy the check
  // of the texts but not this one.
  EXPECT_EQ(page->state().rows[2]->editor(), first) << "the row keeps its editor";
  EXPECT_EQ(numbers(), (QStringList{"1", "2", "3", "4"}));
  QTest::qWait(50);
  window_->grab().save(artifactPath("roster_review_moved.png"));

  // The page was opened without a code and nothing has been saved in this test, so the code has to
  // be typed before saving.
  typeCode("82");
  QTest::mouseClick(page->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
  EXPECT_EQ((*result_)->toInt(), 4);
  EXPECT_EQ(storedNames(), (QStringList{"001 乙同学 82", "002 丙同学 82", "003 甲同学 82", "004 丁同学 82"}));
}

// Three further pages in a row: one with a new name, one whose names are all known, and one with
// text but no names.
TEST_F(RosterReviewTest, AFurtherPageAddsOnlyNewNames) {
  const QString picture = writeListPicture(dir_.path());
  RosterReviewPage* page = open({"张三", "李四"}, picture, "71", "张三 李四", 2);
  script_->picks = {picture};
  script_->results = {ocr({"李四", "王五"}, QStringLiteral("93"), QStringLiteral("李四 王五"), 2)};
  // Holds the recognizer back, so that the busy dialog stays up long enough to be examined.
  script_->hold = true;
  QTest::mouseClick(page->cameraButton(), Qt::LeftButton);
  EXPECT_EQ(script_->asked, QList<ImageSource>{ImageSource::Camera});
  BusyDialog* busy = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (busy = visibleDialog<BusyDialog>(page, "OcrBusy")) != nullptr; }));
  EXPECT_EQ(str(busy->text()), "正在识别名单…");
  // A dialog normally closes on Escape. This one must stay, because the recognition it stands for
  // is still running.
  QTest::keyClick(busy, Qt::Key_Escape);
  QTest::qWait(30);
  EXPECT_TRUE(busy->isVisible());
  script_->hold = false;
  ASSERT_TRUE(waitUntil([&] { return page->rowTexts().size() == 3; }));
  // 李四 is already in a row and is left out; only 王五 is added, at the end.
  EXPECT_EQ(page->rowTexts(), (QStringList{"张三", "李四", "王五"}));
  EXPECT_EQ(str(page->saveButton()->text()), "保存名单（3 行）");
  EXPECT_EQ(str(page->classField()->text()), "71") << "a further page's class code is not used";
  ASSERT_NE(notice(), nullptr);
  EXPECT_EQ(str(notice()->text()), "已追加 1 个姓名");
  // The button for the raw result is not offered when names were found, even if every one of them
  // is already known.
  EXPECT_TRUE(notice()->actionText().isEmpty());
  EXPECT_EQ(visibleDialog<BusyDialog>(page, "OcrBusy"), nullptr);

  // Names that are all there already.
  script_->picks = {picture};
  script_->results = {ocr({"张三", "王五"}, std::nullopt, QStringLiteral("张三 王五"), 2)};
  QTest::mouseClick(page->libraryButton(), Qt::LeftButton);
  // The message about the first page may still be showing, so the wait looks for a different text
  // and not just for any notice.
  ASSERT_TRUE(waitUntil([&] { return notice() && notice()->text() != QStringLiteral("已追加 1 个姓名"); }));
  EXPECT_EQ(script_->asked.last(), ImageSource::Library);
  EXPECT_EQ(str(notice()->text()), "没有识别到新姓名，可手动添加");
  EXPECT_TRUE(notice()->actionText().isEmpty());

  // Text but no names: the message offers the raw result and stays.
  script_->picks = {picture};
  script_->results = {ocr({}, std::nullopt, QStringLiteral("七年级（3）班\n班主任：王老师"), 5)};
  // This page brings the same wording as the one before, so the text cannot show that a new
  // message has arrived. The earlier pointer is kept for comparison instead.
  Notice* before = notice();
  QTest::mouseClick(page->libraryButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return notice() && notice() != before; }));
  EXPECT_EQ(str(notice()->text()), "没有识别到新姓名，可手动添加");
  EXPECT_EQ(str(notice()->actionText()), "查看原始结果");
  EXPECT_EQ(page->rowTexts().size(), 3);
  QTest::qWait(50);
  window_->grab().save(artifactPath("roster_review_no_names.png"));
  notice()->triggerAction();
  RosterDialog* dialog = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (dialog = visibleDialog<RosterDialog>(page, "ocrDebug")) != nullptr; }));
  // The count of 5 and the text belong to the page read last; the screen itself was opened with 2
  // elements and another text.
  EXPECT_EQ(str(labelText(dialog, "debugCount")), "识别到文字元素数：5");
  EXPECT_EQ(str(dialog->findChild<QPlainTextEdit*>("debugRawText")->toPlainText()), "七年级（3）班\n班主任：王老师");
  QTest::qWait(50);
  dialog->grab().save(artifactPath("roster_debug_dialog.png"));
  QTest::mouseClick(buttonWithText(dialog, "确定"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !visibleDialog<RosterDialog>(page, "ocrDebug"); }));
}

// Goes through the ways a further page can come to nothing: a reported error, no text, a cancelled
// picker and an exception. The rows and the class code are compared once, after all four.
TEST_F(RosterReviewTest, AFurtherPageThatFailsChangesNoRow) {
  const QString picture = writeListPicture(dir_.path());
  RosterReviewPage* page = open({"张三"}, std::nullopt, "71");

  // The recognizer reports a failure: the diagnostics with the error.
  script_->picks = {picture};
  // The error reaches the dialog whole, including the second line, while the missing raw text is
  // shown as (空) and not as an empty box.
  script_->results = {ocr({}, std::nullopt, QString(), 0, QStringLiteral("无法读取该图片，请换一张\n@decode"))};
  QTest::mouseClick(page->libraryButton(), Qt::LeftButton);
  RosterDialog* dialog = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (dialog = visibleDialog<RosterDialog>(page, "ocrDebug")) != nullptr; }));
  EXPECT_EQ(str(labelText(dialog, "debugError")), "错误：无法读取该图片，请换一张\n@decode");
  EXPECT_EQ(str(labelText(dialog, "debugCount")), "识别到文字元素数：0");
  EXPECT_EQ(str(dialog->findChild<QPlainTextEdit*>("debugRawText")->toPlainText()), "(空)");
  QTest::mouseClick(buttonWithText(dialog, "确定"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !visibleDialog<RosterDialog>(page, "ocrDebug"); }));

  // No text at all: the picture and the advice.
  script_->picks = {picture};
  // The same empty result as above but without an error, which leads to the advice and not to the
  // diagnostics.
  script_->results = {ocr({}, std::nullopt, QString(), 0)};
  QTest::mouseClick(page->libraryButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return (dialog = visibleDialog<RosterDialog>(page, "noText")) != nullptr; }));
  EXPECT_EQ(str(dialog->title()), "没识别到任何文字");
  // The advice is searched for among all labels of the dialog, so the check does not depend on
  // where it stands.
  bool advised = false;
  for (QLabel* l : dialog->findChildren<QLabel*>())
    advised |= l->text() == QStringLiteral(
                                "PP-OCRv4 没识别到任何文字元素。建议：\n让文字占满画面，光线均匀，保持手机平稳对焦清晰后再拍。");
  EXPECT_TRUE(advised);
  QTest::mouseClick(buttonWithText(dialog, "确定"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !visibleDialog<RosterDialog>(page, "noText"); }));

  // Cancelled picker: nothing at all. Any other failure: 识别失败：.
  QTest::mouseClick(page->cameraButton(), Qt::LeftButton);
  QTest::qWait(30);
  EXPECT_EQ(notice(), nullptr);
  script_->picks = {picture};
  // Makes the recognizer throw instead of returning a result; the text of the exception has to
  // follow the prefix in the message.
  script_->throwText = QStringLiteral("线程池已停止");
  QTest::mouseClick(page->cameraButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return notice() != nullptr; }));
  EXPECT_EQ(str(notice()->text()), "识别失败：线程池已停止");
  // The busy dialog has to go on the failing path too, otherwise it would keep covering the page
  // after the error.
  ASSERT_TRUE(waitUntil([&] { return visibleDialog<BusyDialog>(page, "OcrBusy") == nullptr; }));
  EXPECT_EQ(page->rowTexts(), QStringList{"张三"});
  EXPECT_EQ(str(page->classField()->text()), "71");
}

TEST_F(RosterReviewTest, AFailedSaveKeepsTheScreenAndCanBeRepeated) {
  RosterReviewPage* page = open({"张三", "李四"}, std::nullopt, "71");
  // A plain file stands where a folder is needed. No folder can be created below a file, so the
  // save fails without relying on access rights.
  QFile blocker(dir_.filePath("blocker"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  *folder_ = dir_.filePath("blocker/roster");
  QTest::mouseClick(page->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return notice() != nullptr; }));
  // Only the beginning is compared, since the rest is the reason for the failure and may vary with
  // the system.
  EXPECT_TRUE(notice()->text().startsWith(QStringLiteral("保存失败："))) << str(notice()->text());
  EXPECT_FALSE(page->state().saving);
  // The button has to leave its busy state after a failure, because the second attempt below uses
  // the same button.
  EXPECT_FALSE(static_cast<RosterButton*>(page->saveButton())->busy());
  EXPECT_FALSE(closed());
  EXPECT_EQ(page->rowTexts(), (QStringList{"张三", "李四"}));

  *folder_ = dir_.path();
  QTest::mouseClick(page->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
  EXPECT_EQ((*result_)->toInt(), 2);
  // The store kept the first attempt's records in memory (the store's rule), so they are there twice.
  EXPECT_EQ(store_->students().size(), 4);
}

// Leaving with names that were not saved asks first: 继续校对 keeps the
// screen and the rows, 放弃 leaves without storing anything. Rows without a
// name, or only names the class has already, leave at once.
TEST_F(RosterReviewTest, LeavingWithUnsavedNamesAsksFirst) {
  RosterReviewPage* page = open({"张三", "李四"}, std::nullopt, "83");
  auto* back = page->titleBar()->findChild<QWidget*>("back");
  QTest::mouseClick(back, Qt::LeftButton);
  RosterDialog* ask = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (ask = visibleDialog<RosterDialog>(page, "discardNames")) != nullptr; }));
  EXPECT_EQ(str(ask->title()), "放弃未保存的名单？");
  ASSERT_NE(ask->findChild<QLabel*>(), nullptr);
  bool said = false;
  // The number in the question is the number of names that would be lost, here both rows, as class
  // 83 has no pupils yet.
  for (QLabel* label : ask->findChildren<QLabel*>())
    said |= label->text() == QStringLiteral("还有 2 个姓名没有保存，返回后它们不会加入名单。");
  EXPECT_TRUE(said);
  QTest::qWait(50);
  ask->grab().save(artifactPath("roster_review_leave_asks.png"));
  QTest::mouseClick(buttonWithText(ask, "继续校对"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return visibleDialog<RosterDialog>(page, "discardNames") == nullptr; }));
  // A close that was already queued would run here, so the checks that follow do not pass merely
  // because they came too early.
  QApplication::processEvents();
  EXPECT_FALSE(closed());
  EXPECT_EQ(page->rowTexts(), (QStringList{"张三", "李四"}));
  EXPECT_EQ(navigator_->currentWidget(), page);

  // Back has to ask again: choosing to stay answers the question for that one time only.
  QTest::mouseClick(back, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return (ask = visibleDialog<RosterDialog>(page, "discardNames")) != nullptr; }));
  QTest::mouseClick(buttonWithText(ask, "放弃"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
  EXPECT_FALSE((*result_)->isValid());
  EXPECT_TRUE(store_->students().isEmpty());

  // Nothing typed: no question.
  page = open();
  QTest::mouseClick(page->titleBar()->findChild<QWidget*>("back"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
  // Only names the class already has: nothing would be lost.
  run(store_->addNames("83", {"张三"}));
  // The name is in a row but also in the store under the same class, so no unsaved names remain
  // and the screen closes without a dialog.
  page = open({"张三"}, std::nullopt, "83");
  QTest::mouseClick(page->titleBar()->findChild<QWidget*>("back"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
}

// Names the class already has are shown as such and skipped when saving,
// unless the operator adds them again; the same names in another class are
// new there. The mark follows the class field and the typed names.
TEST_F(RosterReviewTest, NamesAlreadyInTheClassAreSkippedUnlessAddedAgain) {
  run(store_->addNames("83", {"张三", "李四"}));
  run(store_->addNames("1012", {"王五"}));
  RosterReviewPage* page = open({"张三", "王五", "赵六", "李 四"}, std::nullopt, "83");
  // Reads the marks afresh on each call, so the same lambda serves after every change to the class
  // or a name.
  const auto existing = [&] {
    QList<bool> marks;
    for (const ReviewRow* row : page->state().rows) marks << row->existing();
    return marks;
  };
  EXPECT_EQ(existing(), (QList<bool>{true, false, false, true})) << "李 四 is 李四 once the space goes";
  // All four rows are counted and the skipped ones are named separately; the first number does not
  // shrink.
  EXPECT_EQ(str(page->saveButton()->text()), "保存名单（4 行，跳过 2 个已有姓名）");
  QTest::qWait(50);
  window_->grab().save(artifactPath("roster_review_already_there.png"));
  auto* existingLabel = page->state().rows[0]->findChild<QLabel*>("existing");
  ASSERT_NE(existingLabel, nullptr);
  EXPECT_TRUE(existingLabel->isVisible());
  EXPECT_EQ(str(existingLabel->text()), "已在名单中");
  EXPECT_TRUE(page->state().rows[0]->againBox()->isVisible());
  EXPECT_FALSE(page->state().rows[0]->againBox()->isChecked()) << "skipped by default";
  // 赵六 is not in the class, so there is no choice to offer and the box stays hidden.
  EXPECT_FALSE(page->state().rows[2]->againBox()->isVisible());

  // Another class: 王五 is already in 高一(12)班, 张三 and 李四 are not.
  page->classField()->clear();
  typeInto(page->classField(), "1012");
  EXPECT_EQ(existing(), (QList<bool>{false, true, false, false}));
  page->classField()->clear();
  typeInto(page->classField(), "83");
  EXPECT_EQ(existing(), (QList<bool>{true, false, false, true}));
  // A typed name is checked as it is typed.
  page->state().rows[2]->editor()->clear();
  typeInto(page->state().rows[2]->editor(), "李四");
  // Two rows now carry the name of one stored pupil, 李四 as typed and 李 四 with its space, and both
  // are marked.
  EXPECT_EQ(existing(), (QList<bool>{true, false, true, true}));
  page->state().rows[2]->editor()->clear();
  typeInto(page->state().rows[2]->editor(), "赵六");

  // A skipped row is not saved, so a wrong ID-card number on it holds nothing
  // up; once the row is added again, it does.
  page->state().rows[0]->setNumbers({.idCardNumber = "440304201103150024"});
  EXPECT_EQ(page->state().numbersProblem(), std::nullopt);
  page->state().rows[0]->againBox()->setChecked(true);
  // The message counts rows from 1, so the row at index 0 is reported as row 1.
  EXPECT_EQ(str(page->state().numbersProblem().value_or(QString())), "第 1 行：身份证号校验位不符，请核对");
  page->state().rows[0]->againBox()->setChecked(false);
  // The number is taken away again, since the row is about to be added for real and the wrong
  // digit would hold up the save.
  page->state().rows[0]->setNumbers({});

  // 张三 is another pupil of the same name: added again.
  QTest::mouseClick(page->state().rows[0]->againBox(), Qt::LeftButton);
  EXPECT_TRUE(page->state().rows[0]->againBox()->isChecked());
  // A row is skipped when its name exists and the box is not ticked. The mark itself stays, and
  // only the tick changes the outcome.
  EXPECT_FALSE(page->state().rows[0]->skipped());
  EXPECT_EQ(str(page->saveButton()->text()), "保存名单（4 行，跳过 1 个已有姓名）");
  QTest::qWait(50);
  window_->grab().save(artifactPath("roster_review_added_again.png"));
  QTest::mouseClick(page->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
  // Three of the four rows are saved: 张三 as a second pupil of that name, 王五 and 赵六. 李 四 is left
  // out.
  EXPECT_EQ((*result_)->toInt(), 3);
  // Numbering goes on at 003 after the two pupils already there. 王五 gets 004 in class 83 and keeps
  // 001 in class 1012, as the same name in two classes makes two records.
  EXPECT_EQ(storedNames(), (QStringList{"001 张三 83", "002 李四 83", "003 张三 83", "004 王五 83", "005 赵六 83",
                                        "001 王五 1012"}));

  // Everything already there: nothing to save, said so, the screen stays.
  page = open({"李四"}, std::nullopt, "83");
  // The only row is marked and not ticked, so nothing is left to save. The message appears within
  // the click, and the events are processed afterwards to show that no close follows.
  QTest::mouseClick(page->saveButton(), Qt::LeftButton);
  ASSERT_NE(notice(), nullptr);
  EXPECT_EQ(str(notice()->text()), "这些姓名都已在本班名单中；确是另一位同名学生时，请勾选“再次添加”");
  QApplication::processEvents();
  EXPECT_FALSE(closed());
}

}  // namespace
}  // namespace brisquel
