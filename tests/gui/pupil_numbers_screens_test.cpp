// The screens around pupils' numbers and class batches, driven as the
// operator drives them: numbers proofread on the review screen, 连拍 asking
// which class, 导出名单 writing a report per class, and the export dialog's
// names by number.
#include "components/notice.h"
#include "pages/print_layout/photo_export_dialog.h"
#include "pages/roster/roster_page.h"
#include "pages/roster/roster_review_page.h"
#include "pages/roster/roster_widgets.h"
#include "services/class_report_service.h"
#include "services/roster_service.h"

#include "roster_fixture.h"
#include "test_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <optional>

namespace brisquel {
namespace {

using namespace test;

// The last character is a real check digit: weighting the first 17 digits by the ID-card standard
// gives 79, and 79 mod 11 = 2 stands for X. Changing a digit without recomputing it makes the
// review screen refuse the batch.
const QString kIdX = QStringLiteral("11010520100101103X");

class PupilNumbersScreens : public test::RosterScreenFixture {
 protected:
  // Empty until the page has closed with a result that converts to a RosterChoice, so tests wait
  // for closed() and assert on this before they dereference it.
  std::optional<RosterChoice> choice() const {
    // closed() has to come first: the short circuit keeps result_ from being read while the page
    // is still open.
    if (!closed() || !(*result_)->canConvert<RosterChoice>()) return std::nullopt;
    return (*result_)->value<RosterChoice>();
  }
  Notice* noticeOn(QWidget* page) const { return currentNotice(page); }
  // findChild searches the whole subtree by object name and gives null when nothing matches, so
  // the names used here must equal those the dialogs set.
  QPushButton* named(QWidget* dialog, const char* name) { return dialog->findChild<QPushButton*>(name); }
};

TEST_F(PupilNumbersScreens, TheReviewScreenShowsChecksAndSavesTheNumbers) {
  auto* page = new RosterReviewPage({"张三", "", "李四"}, std::nullopt, "83", {}, 0, tools());
  // As a class list with the number columns hands them over: one per name,
  // the blank one included.
  page->setStartNumbers({{"2023001", "G110105201001011232", kIdX}, {}, {"2023002", "", "110105201001011233"}});
  push(page);
  // The blank name gets no row, yet its empty numbers entry still counts by position: 李四 is the
  // third name but the second row, and must receive the third entry.
  ASSERT_EQ(page->state().rows.size(), 2);
  EXPECT_TRUE(page->numbersShown());
  ReviewRow* zhang = page->state().rows[0];
  ReviewRow* li = page->state().rows[1];
  EXPECT_TRUE(zhang->studentNumberField()->isVisible());
  EXPECT_EQ(str(zhang->studentNumberField()->text()), "2023001");
  // Never the whole ID-card number on screen while nobody edits it.
  EXPECT_EQ(str(zhang->idCardField()->text()), "1101**********103X");
  // Masking touches only the field's text; numbers() still gives the full value.
  EXPECT_EQ(str(zhang->numbers().idCardNumber), str(kIdX));
  // Gives the page time to paint before the screenshot; no check depends on it.
  QTest::qWait(30);
  window_->grab().save(artifactPath("roster_review_numbers.png"));

  // A wrong check digit keeps the batch from the roster, with the row named.
  QTest::mouseClick(page->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return noticeOn(page) != nullptr; }));
  // Rows are counted from 1 among those shown. For 110105201001011233 the weighted sum is 87, and
  // 87 mod 11 = 10 calls for a final 2, not 3.
  EXPECT_EQ(str(noticeOn(page)->text()), "第 2 行：身份证号校验位不符，请核对");
  // Saving is all or nothing: 张三's numbers pass, but he is not stored either.
  EXPECT_TRUE(store_->students().isEmpty());

  // Editing shows the number in full; leaving the field masks it again.
  li->idCardField()->setFocus();
  ASSERT_TRUE(waitUntil([&] { return li->idCardField()->hasFocus(); }));
  EXPECT_EQ(str(li->idCardField()->text()), "110105201001011233");
  // Without the selection the typed digits would be added to the old number instead of replacing
  // it.
  li->idCardField()->selectAll();
  typeInto(li->idCardField(), "440304201103150023");
  zhang->editor()->setFocus();
  ASSERT_TRUE(waitUntil([&] { return !li->idCardField()->hasFocus(); }));
  EXPECT_EQ(str(li->idCardField()->text()), "4403**********0023");

  QTest::mouseClick(page->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return closed(); }));
  const auto pupils = store_->students();
  ASSERT_EQ(pupils.size(), 2);
  EXPECT_EQ(str(pupils[0]->studentNumber), "2023001");
  EXPECT_EQ(str(pupils[0]->registryNumber), "G110105201001011232");
  EXPECT_EQ(str(pupils[0]->idCardNumber), str(kIdX));
  // The field showed the masked form when save was clicked, so this proves that the mask never
  // reaches the store.
  EXPECT_EQ(str(pupils[1]->idCardNumber), "440304201103150023");
}

TEST_F(PupilNumbersScreens, ABatchAsksForItsClassAndRetakesAreABatchOfTheirOwn) {
  run(store_->addNames("83", {"张三", "李四"}));
  run(store_->addNames("103", {"王五", "赵六"}));
  // 张三's photo was kept with a warning.
  run(store_->markPhotoed(*store_->students()[0], "/p/83_001_张三.jpg", {QStringLiteral("照片分辨率偏低")}));

  struct Case {
    const char* button;
    // The pupil the batch must start with. For batchAll that is 李四, because 张三 already has a
    // photo.
    const char* name;
    // No value means that the batch is not limited to one class.
    std::optional<QString> classCode;
    bool retake;
  } cases[] = {
      {"batchClass_103", "王五", QStringLiteral("103"), false},
      {"batchAll", "李四", std::nullopt, false},
      {"batchRetake", "张三", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    // Each choice closes the page, so every case needs a new one.
    auto* page = new RosterPage(tools());
    push(page);
    // The roster row tells what the photo needs.
    EXPECT_TRUE(page->rows()[0]->subtitle().contains(QStringLiteral("需检查：照片分辨率偏低")));
    QTest::mouseClick(page->batchButton(), Qt::LeftButton);
    RosterDialog* dialog = nullptr;
    // The polling lambda also sets dialog, which is therefore valid only once this wait has
    // succeeded.
    ASSERT_TRUE(waitUntil([&] { return (dialog = visibleDialog<RosterDialog>(page, "batchScope")) != nullptr; }));
    EXPECT_EQ(str(named(dialog, "batchClass_83")->text()), "初二(3)班（未拍 1 人）");
    EXPECT_EQ(str(named(dialog, "batchClass_103")->text()), "高一(3)班（未拍 2 人）");
    // 张三 counts here and not among the 未拍, which is why class 83 shows 1 of its 2 pupils above.
    EXPECT_EQ(str(named(dialog, "batchRetake")->text()), "需要重拍（1 人，照片需检查）");
    if (c.retake) dialog->grab().save(artifactPath("roster_batch_scope.png"));
    QTest::mouseClick(named(dialog, c.button), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return closed(); }));
    ASSERT_TRUE(choice());
    EXPECT_EQ(str(choice()->student.name), c.name);
    EXPECT_TRUE(choice()->batch);
    EXPECT_EQ(choice()->scope.classCode, c.classCode);
    EXPECT_EQ(choice()->scope.retake, c.retake);
  }

  // Cancelling leaves the screen open.
  auto* page = new RosterPage(tools());
  push(page);
  QTest::mouseClick(page->batchButton(), Qt::LeftButton);
  RosterDialog* dialog = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (dialog = visibleDialog<RosterDialog>(page, "batchScope")) != nullptr; }));
  QTest::mouseClick(named(dialog, "batchCancel"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !dialog->isVisible(); }));
  // Leaves time for a late close to arrive; checked at once, the next line could pass too early.
  QTest::qWait(20);
  EXPECT_FALSE(closed());
}

TEST_F(PupilNumbersScreens, ExportReportsWritesOneReportPerClass) {
  run(store_->addPupils("83", {{"张三", "2023001", "", kIdX}, {"李四", "2023002", "", ""}}));
  run(store_->addNames("103", {"王五"}));
  run(store_->markPhotoed(*store_->students()[0], "/p/83_001_张三.jpg", {QStringLiteral("照片分辨率偏低")}));
  QTemporaryDir out;
  auto* page = new RosterPage(tools());
  const QString folder = out.path();
  // Stands in for the folder picker. The captured folder lives in the lambda, not in the coroutine
  // frame, so a co_await put before the co_return would require the lambda to outlive it.
  page->setReportFolderChooser([folder](QWidget*) -> QCoro::Task<std::optional<QString>> { co_return folder; });
  push(page);
  EXPECT_FALSE(page->reportButton()->isHidden());
  QTest::mouseClick(page->reportButton(), Qt::LeftButton);
  RosterDialog* dialog = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (dialog = visibleDialog<RosterDialog>(page, "exportReportsDialog")) != nullptr; }));
  // The .xlsx is offered only where the build writes it.
  EXPECT_EQ(dialog->findChild<QCheckBox*>("reportXlsx") != nullptr, ClassReportService::xlsxAvailable());
  dialog->grab().save(artifactPath("roster_export_reports.png"));
  QTest::mouseClick(named(dialog, "reportChooseFolder"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return noticeOn(page) != nullptr; }, 20000));
  EXPECT_EQ(str(noticeOn(page)->text()), str(QStringLiteral("已导出 2 个班级的名单到 ") + QDir::toNativeSeparators(folder)));
  QStringList expected{"初二(3)班_名单.csv", "高一(3)班_名单.csv"};
  if (ClassReportService::xlsxAvailable()) expected << "初二(3)班_名单.xlsx" << "高一(3)班_名单.xlsx";
  QStringList files = QDir(folder).entryList(QDir::Files);
  files.sort();
  // Both lists are sorted alike, so the comparison ignores directory order but still fails on a
  // missing or an extra file.
  expected.sort();
  EXPECT_EQ(files, expected);
  QFile csv(folder + "/初二(3)班_名单.csv");
  ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(csv.readAll());
  // The empty field is the 学籍号 he was added without, and the photo appears by file name only,
  // without its /p/ folder.
  EXPECT_TRUE(text.contains(QStringLiteral("001,张三,2023001,,1101**********103X,已拍,83_001_张三.jpg,照片分辨率偏低")))
      << str(text);
  EXPECT_FALSE(text.contains(kIdX)) << "the report shows the ID-card number masked";
}

TEST_F(PupilNumbersScreens, TheExportDialogOffersNamesByNumberAndFoldersPerClass) {
  PhotoExportDialog dialog(12, true, {}, window_.get());
  QStringList labels;
  for (int i = 0; i < dialog.namingChooser()->count(); ++i) labels << dialog.namingChooser()->itemText(i);
  EXPECT_EQ(labels, (QStringList{"序号_姓名", "姓名", "原文件名", "学号", "学籍号", "身份证号"}));
  // Index 3, counted from 0, is 学号 in the list checked above; reordering the entries would break
  // the ExportNaming::StudentNumber check below.
  dialog.namingChooser()->setCurrentIndex(3);
  dialog.byClassBox()->setChecked(true);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  dialog.grab().save(artifactPath("photo_export_by_number.png"));
  // The dialog is never accepted: choice() reads the controls as they stand.
  const PhotoExportChoice c = dialog.choice();
  EXPECT_EQ(c.naming, ExportNaming::StudentNumber);
  EXPECT_TRUE(c.byClass);
}

}  // namespace
}  // namespace brisquel
