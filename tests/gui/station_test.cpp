// The station started as a user starts it, on a video file as the camera.
#include "components/app_title_bar.h"
#include "main/app_main.h"
#include "main/navigator.h"
#include "main/vostrinel_app.h"
#include "pages/desktop_capture/desktop_capture_page.h"
#include "pages/desktop_capture/desktop_capture_page_state.h"
#include "pages/desktop_capture/side_panel.h"
#include "platform/window_manager.h"
#include "test_support.h"

#include <QApplication>
#include <QPointer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

namespace brisquel {
namespace {

// A two-second 1280 x 720 clip: a gradient with a moving bar, so frames differ.
QString writeClip(const QString& folder) {
  const QString path = folder + "/camera.avi";
  cv::VideoWriter writer(path.toStdString(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30,
                         cv::Size(1280, 720));
  for (int i = 0; i < 60; ++i) {
    cv::Mat frame(720, 1280, CV_8UC3);
    for (int y = 0; y < 720; ++y)
      frame.row(y).setTo(cv::Scalar(80 + y / 8, 60 + y / 6, 40 + y / 10));
    cv::rectangle(frame, cv::Rect(i * 20, 200, 80, 320), cv::Scalar(30, 200, 240), cv::FILLED);
    writer.write(frame);
  }
  return path;
}

TEST(Station, OpensOnAVideoCameraWithTheLivePictureAndFigures) {
  QStandardPaths::setTestModeEnabled(true);
  QTemporaryDir dir;
  qputenv("BRISQUEL_CAMERA", writeClip(dir.path()).toUtf8());

  VostrinelApp* app = QCoro::waitFor(startApplication());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->windowTitle(), QStringLiteral("Brisquel"));
  EXPECT_TRUE(app->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(app->isVisible());
  EXPECT_EQ(app->minimumSize(), QSize(900, 620));

  auto* page = qobject_cast<DesktopCapturePage*>(app->navigator()->currentWidget());
  ASSERT_NE(page, nullptr) << "the capture screen is the first and only screen";
  EXPECT_EQ(app->navigator()->count(), 1);
  auto* title = page->findChild<AppTitleBar*>();
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->title(), QStringLiteral("Brisquel"));
  EXPECT_EQ(title->findChild<QWidget*>("back"), nullptr);

  DesktopCapturePageState* state = page->state();
  ASSERT_TRUE(test::waitUntil([&] { return state->stats().fps > 0; }, 8000));
  EXPECT_FALSE(state->previewImage().isNull());
  EXPECT_FALSE(state->ui().starting);
  EXPECT_EQ(state->previewImage().size(), QSize(640, 360));
  EXPECT_NEAR(state->viewWidth(), page->liveArea()->width(), 0.5);

  const auto rows = page->statsRows();
  ASSERT_EQ(rows.size(), 6);
  EXPECT_EQ(rows[0]->value(), QStringLiteral("1280×720"));
  EXPECT_EQ(rows[1]->value(), QStringLiteral("640×360"));
  EXPECT_TRUE(rows[2]->value().endsWith(" FPS")) << rows[2]->value().toStdString();
  // The clip plays at 30 fps; the figure shows the live loop runs at the
  // clip's pace, not how fast a busy test machine is (bench/ measures that).
  const int fps = rows[2]->value().section(' ', 0, 0).toInt();
  EXPECT_GE(fps, 10);
  EXPECT_LE(fps, 40);

  app->grab().save(test::artifactPath("station_live.png"));
  app->close();
  QApplication::processEvents();
  qunsetenv("BRISQUEL_CAMERA");
}

// The maximise/restore icon matches the window after every start, however
// the window's maximising and the title bar's creation fall in time, and it
// follows changes the system makes on its own afterwards.
TEST(Station, TitleBarIconMatchesTheWindowAfterEveryStart) {
  QStandardPaths::setTestModeEnabled(true);
  QTemporaryDir dir;
  const QString still = dir.filePath("still.png");
  ASSERT_TRUE(cv::imwrite(still.toStdString(), cv::Mat(360, 640, CV_8UC3, cv::Scalar(90, 110, 130))));
  qputenv("BRISQUEL_CAMERA", still.toUtf8());
  const auto iconOf = [](bool maximized) {
    return maximized ? WindowButton::Icon::Restore : WindowButton::Icon::Maximize;
  };
  for (int start = 0; start < 5; ++start) {
    QPointer<VostrinelApp> app = QCoro::waitFor(startApplication());
    ASSERT_NE(app, nullptr);
    auto* title = app->navigator()->currentWidget()->findChild<AppTitleBar*>();
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(app->isMaximized()) << "start " << start;
    EXPECT_EQ(title->maximizeButton()->icon(), iconOf(app->isMaximized())) << "start " << start;
    QApplication::processEvents();
    EXPECT_EQ(title->maximizeButton()->icon(), iconOf(app->isMaximized())) << "start " << start;
    // The system restores and maximises the window by itself.
    app->setWindowState(Qt::WindowNoState);
    EXPECT_EQ(title->maximizeButton()->icon(), WindowButton::Icon::Maximize) << "start " << start;
    app->setWindowState(Qt::WindowMaximized);
    EXPECT_EQ(title->maximizeButton()->icon(), WindowButton::Icon::Restore) << "start " << start;
    app->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(app.isNull());
  }
  qunsetenv("BRISQUEL_CAMERA");
}

TEST(TitleBar, ButtonsDriveTheWindowAndFollowItsState) {
  QWidget window;
  window.setWindowFlag(Qt::FramelessWindowHint);
  WindowManager windows(&window);
  QWidget* extra = new QWidget;
  extra->setFixedWidth(60);
  AppTitleBar bar(QString(200, QChar(u'长')), &windows, true, {extra}, &window);
  bar.resize(700, 56);
  window.resize(700, 300);
  window.show();
  ASSERT_TRUE(test::waitUntil([&] { return window.isVisible(); }));

  auto* max = bar.maximizeButton();
  EXPECT_EQ(max->icon(), WindowButton::Icon::Maximize);
  max->click();
  ASSERT_TRUE(test::waitUntil([&] { return bar.maximized(); }));
  EXPECT_EQ(max->icon(), WindowButton::Icon::Restore);
  max->click();
  ASSERT_TRUE(test::waitUntil([&] { return !bar.maximized(); }));
  EXPECT_EQ(max->icon(), WindowButton::Icon::Maximize);

  // Maximising from elsewhere (a double-click on the title) updates the icon the same way.
  windows.maximize();
  ASSERT_TRUE(test::waitUntil([&] { return bar.maximized(); }));
  // A bar made after the window was maximised shows it so.
  AppTitleBar late(QStringLiteral("later"), &windows);
  EXPECT_EQ(late.maximizeButton()->icon(), WindowButton::Icon::Restore);

  // A long title is cut; the window buttons keep their size.
  for (const char* name : {"minimize", "maximize", "close", "back"}) {
    auto* b = bar.findChild<QWidget*>(name);
    ASSERT_NE(b, nullptr) << name;
    EXPECT_EQ(b->size(), QSize(46, 56)) << name;
  }
  EXPECT_EQ(extra->width(), 60);
  EXPECT_LT(bar.dragArea()->width(), 700 - 4 * 46 - 60 + 1);

  int backs = 0;
  QObject::connect(&bar, &AppTitleBar::backClicked, [&] { ++backs; });
  qobject_cast<QAbstractButton*>(bar.findChild<QWidget*>("back"))->click();
  EXPECT_EQ(backs, 1);
  bar.grab().save(test::artifactPath("title_bar_long_title.png"));

  qobject_cast<QAbstractButton*>(bar.findChild<QWidget*>("close"))->click();
  EXPECT_TRUE(test::waitUntil([&] { return !window.isVisible(); }));
}

}  // namespace
}  // namespace brisquel
