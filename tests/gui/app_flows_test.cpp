// The station as wired at start-up: from the capture screen to the print
// layout and back, and from the roster card through a photographed class
// list to a batch on the capture screen.
#include "class_list_image.h"
#include "components/app_title_bar.h"
#include "main/app_main.h"
#include "main/navigator.h"
#include "main/vostrinel_app.h"
#include "pages/desktop_capture/capture_widgets.h"
#include "pages/desktop_capture/desktop_capture_page.h"
#include "pages/print_layout/print_layout_page.h"
#include "pages/print_layout/print_layout_page_state.h"
#include "pages/roster/roster_page.h"
#include "pages/roster/roster_review_page.h"
#include "platform/folders.h"
#include "services/roster_service.h"
#include "test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

namespace brisquel {
namespace {

// Runs the whole application from startApplication(), with a temporary folder as the user's
// profile and a still picture as the camera. Each test begins on the capture screen, clicks its
// way to other pages and polls current() until the navigator shows the expected one. The
// environment must be set before start-up, and TearDown puts it back. The roster service is shared
// by the whole process, so it is emptied after each test.
class AppFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes Qt point its writable standard locations at test folders, away from the real user's
    // data.
    QStandardPaths::setTestModeEnabled(true);
    // A null value means the variable was not set; TearDown then unsets it again instead of
    // leaving it empty.
    oldProfile_ = qgetenv("USERPROFILE");
    qputenv("USERPROFILE", home_.path().toUtf8());
    // An empty chair: the live picture runs, nobody is photographed.
    const QString clip = home_.filePath("chair.png");
    cv::imwrite(clip.toStdString(), cv::Mat(720, 1280, CV_8UC3, cv::Scalar(170, 165, 160)));
    qputenv("BRISQUEL_CAMERA", clip.toUtf8());
    app_ = QCoro::waitFor(startApplication());
    ASSERT_NE(app_, nullptr);
    capture_ = qobject_cast<DesktopCapturePage*>(app_->navigator()->currentWidget());
    ASSERT_NE(capture_, nullptr);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at a failed assertion, so app_ may still be null.
    if (app_) app_->close();
    QApplication::processEvents();
    // Without this, pupils saved by one test would still be there in the next, and the roster page
    // would not show its empty view.
    QCoro::waitFor(RosterService::instance().clear());
    qunsetenv("BRISQUEL_CAMERA");
    if (oldProfile_.isNull())
      qunsetenv("USERPROFILE");
    else
      qputenv("USERPROFILE", oldProfile_);
  }
  QWidget* current() const { return app_->navigator()->currentWidget(); }

  QTemporaryDir home_;
  QByteArray oldProfile_;
  // Turns null by itself if the window is deleted, which keeps the check in TearDown valid.
  QPointer<VostrinelApp> app_;
  DesktopCapturePage* capture_ = nullptr;
};

TEST_F(AppFlows, PrintLayoutFromTheCaptureScreenExportsASheet) {
  // The photos are in place before the print page opens, since it is expected to list them as
  // tiles.
  QDir().mkpath(photoFolder());
  for (int i = 0; i < 3; ++i) {
    // cv::Mat takes rows first, so this is 413 wide and 531 high. The blue channel runs 0, 60,
    // 120, which makes the three photos differ.
    cv::Mat photo(531, 413, CV_8UC3, cv::Scalar(60 * i, 120, 200));
    cv::imwrite(QString("%1/00%2_pupil.jpg").arg(photoFolder()).arg(i + 1).toStdString(), photo);
  }
  QTest::mouseClick(capture_->printButton(), Qt::LeftButton);
  PrintLayoutPage* print = nullptr;
  // The cast gives null while another page is showing, so the assignment doubles as the condition.
  ASSERT_TRUE(test::waitUntil([&] { return (print = qobject_cast<PrintLayoutPage*>(current())); }));
  EXPECT_TRUE(capture_->state()->reviewsPaused()) << "no review while the capture screen is covered";
  QString opened;
  // Replaced before exporting: no file manager starts, and the recorded folder tells the test that
  // the sheet has been written.
  print->state()->setFolderOpener([&](const QString& folder) { opened = folder; });
  ASSERT_TRUE(test::waitUntil([&] { return print->tiles().size() == 3; }));
  QTest::mouseClick(print->tiles()[0], Qt::LeftButton);
  QTest::mouseClick(print->tiles()[2], Qt::LeftButton);
  // A click on a disabled button is dropped, so the test waits for the export to become possible.
  ASSERT_TRUE(test::waitUntil([&] { return print->exportButton()->isEnabled(); }));
  QTest::mouseClick(print->exportButton(), Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return !opened.isEmpty(); }));
  EXPECT_EQ(opened, photoFolder("排版"));
  const QStringList sheets = QDir(opened).entryList({"*.jpg"}, QDir::Files);
  ASSERT_EQ(sheets.size(), 1);
  EXPECT_TRUE(QRegularExpression("^1寸_6寸_\\d{8}_\\d{6}\\.jpg$").match(sheets[0]).hasMatch())
      << sheets[0].toStdString();
  // cv::Size is width first: the sheet lies landscape.
  EXPECT_EQ(cv::imread((opened + "/" + sheets[0]).toStdString()).size(), cv::Size(1795, 1205));

  print->namesBox()->setChecked(true);
  // Kept by value, to compare with the selection after the page has been left and opened again.
  const QStringList selected = print->state()->selected();
  ASSERT_EQ(selected.size(), 2);

  emit print->titleBar()->backClicked();
  // Compares pointers: going back must show the same capture page, not a new one.
  ASSERT_TRUE(test::waitUntil([&] { return current() == capture_; }));
  EXPECT_FALSE(capture_->state()->reviewsPaused());

  // Opened again while the station runs: as it was left.
  QTest::mouseClick(capture_->printButton(), Qt::LeftButton);
  // print still holds the page of the first visit; each poll overwrites it, so the old pointer is
  // not used again.
  ASSERT_TRUE(test::waitUntil([&] { return (print = qobject_cast<PrintLayoutPage*>(current())); }));
  ASSERT_TRUE(test::waitUntil([&] { return print->tiles().size() == 3 && print->state()->canUsePreview(); }, 10000));
  EXPECT_EQ(print->state()->selected(), selected);
  EXPECT_TRUE(print->tiles()[0]->selectedTile());
  EXPECT_FALSE(print->tiles()[1]->selectedTile());
  EXPECT_TRUE(print->tiles()[2]->selectedTile());
  EXPECT_TRUE(print->namesBox()->isChecked());
  QApplication::processEvents();
  app_->grab().save(test::artifactPath("print_layout_opened_again.png"));
  emit print->titleBar()->backClicked();
  ASSERT_TRUE(test::waitUntil([&] { return current() == capture_; }));
}

TEST_F(AppFlows, ClassListFromTheRosterCardEndsAsABatch) {
  test::ClassListOptions list;
  list.layout = test::ClassListLayout::Table;
  list.names = test::makeChineseNames(4, 23);
  // The class code is read from this heading: grade 八 and class 2 are expected to give "82" on the
  // review page.
  list.heading = QStringLiteral("八年级（2）班 学生名单");
  list.columns = 1;
  list.width = 1200;
  const QString image = home_.filePath("class_list.jpg");
  ASSERT_TRUE(test::writeClassListPhoto(list, image));

  QTest::mouseClick(capture_->rosterCard(), Qt::LeftButton);
  RosterPage* roster = nullptr;
  ASSERT_TRUE(test::waitUntil([&] { return (roster = qobject_cast<RosterPage*>(current())); }));
  EXPECT_TRUE(roster->showsEmptyView());
  QTest::mouseClick(roster->emptyAddButton(), Qt::LeftButton);
  ASSERT_NE(roster->addSheet(), nullptr);
  QTest::mouseClick(roster->addSheet()->entry(AddSheet::FromLibrary), Qt::LeftButton);
  QFileDialog* files = nullptr;
  // The dialog is looked up on each poll because it appears only after the click has been handled.
  ASSERT_TRUE(test::waitUntil([&] { return (files = app_->findChild<QFileDialog*>()) && files->isVisible(); }));
  files->selectFile(image);
  // accept() is protected in QFileDialog, so it is called by name through the meta-object.
  QMetaObject::invokeMethod(files, "accept");

  RosterReviewPage* review = nullptr;
  // The limit is a minute because the names are read from the photo before the review page
  // appears.
  ASSERT_TRUE(test::waitUntil([&] { return (review = qobject_cast<RosterReviewPage*>(current())); }, 60000));
  EXPECT_EQ(review->rowTexts(), list.names);
  EXPECT_EQ(review->classField()->text(), "82");
  QTest::mouseClick(review->saveButton(), Qt::LeftButton);
  // Saving returns to the roster page opened earlier, so roster is still valid for the checks that
  // follow.
  ASSERT_TRUE(test::waitUntil([&] { return current() == roster; }));
  EXPECT_EQ(roster->countsText(), QStringLiteral("共 4 人　已拍 0 人　未拍 4 人"));
  app_->grab().save(test::artifactPath("roster_from_capture_screen.png"));

  QTest::mouseClick(roster->batchButton(), Qt::LeftButton);
  ASSERT_TRUE(test::waitUntil([&] { return current() == capture_; }));
  DesktopCapturePageState* state = capture_->state();
  // The page can be showing before the pupil is set, hence a second wait. The chair in the camera
  // picture is empty, so nobody is photographed and the batch stays on its first pupil during the
  // checks.
  ASSERT_TRUE(test::waitUntil([&] { return state->student().has_value(); }));
  EXPECT_EQ(state->student()->seq, 1);
  EXPECT_EQ(state->student()->name, list.names[0]);
  EXPECT_EQ(state->student()->classCode, "82");
  EXPECT_TRUE(state->batchMode());
  EXPECT_TRUE(capture_->rosterCard()->selected());
}

}  // namespace
}  // namespace brisquel
