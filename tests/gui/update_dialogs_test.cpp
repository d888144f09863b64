// The update dialogs offscreen, driven as a user would, against a real HTTP
// server on 127.0.0.1; ends with the whole hand-over to an installer.
#include "components/notice.h"
#include "components/update_dialogs.h"
#include "platform/installer.h"
#include "services/update_service.h"
#include "loopback_http_server.h"
#include "temporary_folder.h"
#include "test_support.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QLabel>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <functional>
#include <utility>

namespace brisquel {
namespace {

using namespace std::chrono_literals;

using test::LoopbackServer;
using test::TemporaryFolder;

// The three values go into the JSON as they are, so a quote, backslash or line break in an
// argument would make the answer invalid. The multi-argument arg() fills the places in one pass,
// so a "%3" inside the notes stays text.
QByteArray checkAnswer(const QString& latest, const QString& notes, const QString& sha) {
  return QStringLiteral(R"({"ok": true, "has_update": true, "latest": "%1", "release_notes": "%2", "package_sha256": "%3"})")
      .arg(latest, notes, sha)
      .toUtf8();
}

// Everything the downloads left in the temporary folder, folders included.
QStringList leftIn(const TemporaryFolder& temp) {
  // A folder and the file in it count as two entries. The iterator gives no fixed order, so
  // callers compare with an empty list, count, or filter.
  QStringList out;
  QDirIterator it(temp.path(), QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) out << QDir(temp.path()).relativeFilePath(it.next());
  return out;
}

// The digest comes as 64 lower-case hex digits; the end-to-end test turns it to upper case on
// purpose.
QString sha256Of(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A stand-in for the capture screen: a window with some content under the
// dialogs, shown with the station's fonts.
class Screen : public QWidget {
 public:
  // appFont_ takes its copy before the body changes the application's font, so the destructor has
  // the earlier one to put back.
  Screen() : appFont_(QApplication::font()) {
    QFont font = appFont_;
    // Qt tries the families in order: the two CJK fonts supply the Chinese glyphs where installed,
    // and the former family stays as the last resort.
    font.setFamilies({QStringLiteral("Noto Sans CJK SC"), QStringLiteral("WenQuanYi Zen Hei"), font.family()});
    QApplication::setFont(font);
    resize(1000, 640);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor(0xF4, 0xF6, 0xFA));
    setPalette(palette);
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(QStringLiteral("拍照工作站"), this);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("font-size: 32px; color: #1F5BC6;"));
    layout->addWidget(label);
    show();
    // A constructor cannot hold a fatal ASSERT, which returns from its function. A window that is
    // not exposed in time is recorded as a failure and the test goes on.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(this));
  }
  // The font belongs to the whole application and outlives this widget, so leaving it set would
  // change how later tests in the same process look and measure.
  ~Screen() override { QApplication::setFont(appFont_); }

 private:
  QFont appFont_;
};

// Searches nested children too and compares the whole label; null when no button carries that
// text.
QPushButton* buttonIn(UpdateDialog* dialog, const QString& text) {
  for (QPushButton* b : dialog->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// The ASSERT leaves only this helper, not the calling test. After a missing button the caller runs
// on, and usually fails again at its next wait.
void click(UpdateDialog* dialog, const QString& text) {
  QPushButton* button = buttonIn(dialog, text);
  ASSERT_NE(button, nullptr) << text.toStdString();
  QTest::mouseClick(button, Qt::LeftButton);
}

void saveShot(QWidget* window, const QString& name) {
  // Outstanding layout and paint events are handled first, so that the picture shows the dialog's
  // latest state.
  QCoreApplication::processEvents();
  EXPECT_TRUE(window->grab().save(test::artifactPath(name)));
}

// A dialog of another kind counts as not there yet, which matters while the confirmation gives way
// to the progress. The wait's result is not used: the dialog is looked up again, and a timeout
// shows as null, so callers must check the pointer.
UpdateDialog* waitForDialog(QWidget* screen, UpdateDialog::Kind kind) {
  test::waitUntil([&] {
    UpdateDialog* d = currentUpdateDialog(screen);
    return d && d->kind() == kind;
  });
  UpdateDialog* d = currentUpdateDialog(screen);
  return d && d->kind() == kind ? d : nullptr;
}

// Records process ends instead of exiting.
class ProcessEnds {
 public:
  // The handler returns to its caller where a real exit would not, so code after the process end
  // still runs in these tests. It captures this object, which must therefore stay in place while
  // the handler is set.
  ProcessEnds() {
    setProcessEnder([this](int code) { codes << code; });
  }
  // Takes the handler out before the list it writes to is destroyed.
  ~ProcessEnds() { setProcessEnder({}); }
  // Exit codes in the order they were asked for; empty means that no hand-over to an installer
  // took place.
  QList<int> codes;
};

// A failure notice reads "自动更新失败：", then the reason, then this tail, whose leading line break puts
// the advice on a line of its own.
const QString kFailureTail = QStringLiteral("\n请到 ") + QStringLiteral(BRISQUEL_WEBSITE_URL) + QStringLiteral(" 手动下载安装");

TEST(UpdateDialogs, OfferAndConfirmationTexts) {
  Screen screen;
  // The values are the update flag, the latest version, the notes and the package checksum.
  // Nothing is downloaded in this test, so "00" is enough for the last.
  const UpdateInfo withNotes{true, "1.38", "1. 抠图更快\n2. 修复打印偏移", "00"};
  const UpdateInfo withoutNotes{true, "1.38", "", "00"};
  const QString sentence = QStringLiteral("单击\"立即更新\"后将自动完成下载与安装，无需其他操作。");

  UpdateDialog* offer = UpdateDialog::showOffer(&screen, withNotes);
  EXPECT_EQ(offer->title(), "发现新版本 1.38");
  EXPECT_EQ(offer->contentText(), "当前版本：1.37\n更新内容：\n1. 抠图更快\n2. 修复打印偏移");
  ASSERT_NE(buttonIn(offer, "稍后"), nullptr);
  ASSERT_NE(buttonIn(offer, "一键更新"), nullptr);
  EXPECT_LT(buttonIn(offer, "稍后")->x(), buttonIn(offer, "一键更新")->x());
  saveShot(&screen, "update_offer_dialog.png");
  // Clicking beside the offer leaves it open.
  QTest::mouseClick(offer, Qt::LeftButton, {}, QPoint(8, 8));
  EXPECT_EQ(currentUpdateDialog(&screen), offer);
  click(offer, "稍后");
  EXPECT_EQ(currentUpdateDialog(&screen), nullptr);

  offer = UpdateDialog::showOffer(&screen, withoutNotes);
  // With empty notes the "更新内容：" heading goes as well, not just the text under it.
  EXPECT_EQ(offer->contentText(), "当前版本：1.37");
  offer->answer(false);

  UpdateDialog* confirmation = UpdateDialog::showConfirmation(&screen, withNotes);
  EXPECT_EQ(confirmation->title(), "发现新版本 1.38");
  // The confirmation writes the running version with a "v", where the offer above shows it
  // without.
  EXPECT_EQ(confirmation->contentText(), "当前版本：v1.37\n更新内容：\n1. 抠图更快\n2. 修复打印偏移\n" + sentence);
  ASSERT_NE(buttonIn(confirmation, "取消"), nullptr);
  ASSERT_NE(buttonIn(confirmation, "立即更新"), nullptr);
  saveShot(&screen, "update_confirmation_dialog.png");
  confirmation->answer(false);

  confirmation = UpdateDialog::showConfirmation(&screen, withoutNotes);
  EXPECT_EQ(confirmation->contentText(), "当前版本：v1.37\n" + sentence);
  confirmation->answer(false);
}

TEST(UpdateDialogs, ProgressLineAndRounding) {
  // Percentages round half up: 0.004 is 0.4 % and shows 0, 0.005 is 0.5 % and shows 1. 0.9999
  // rounds to 100 % but still says downloading; the final text starts at exactly 1.0. Values below
  // 0 show as 0 %, and no value at all means still connecting.
  const std::pair<std::optional<double>, QString> cases[] = {
      {std::nullopt, "正在连接服务器…"},  {0.0, "正在下载… 0%"},
      {0.004, "正在下载… 0%"},            {0.005, "正在下载… 1%"},
      {0.426, "正在下载… 43%"},           {0.9999, "正在下载… 100%"},
      {1.0, "校验完成，正在启动安装…"},  {1.7, "校验完成，正在启动安装…"},
      {-0.2, "正在下载… 0%"},
  };
  Screen screen;
  UpdateDialog* progress = UpdateDialog::showProgress(&screen, "1.38");
  EXPECT_EQ(progress->title(), "正在更新到 1.38");
  const QList<QPushButton*> buttons = progress->findChildren<QPushButton*>();
  ASSERT_EQ(buttons.size(), 1);
  EXPECT_EQ(buttons[0]->text(), "取消");
  EXPECT_TRUE(progress->isCancellable());
  // One dialog takes all the values in turn, including the step back from 1.7 to -0.2, so an
  // earlier value must leave no trace. The free function has to give the same text as the dialog.
  for (const auto& [value, text] : cases) {
    progress->setProgress(value);
    EXPECT_EQ(progress->statusText(), text);
    EXPECT_EQ(updateProgressText(value), text);
  }
  // A click beside it does not close it.
  QTest::mouseClick(progress, Qt::LeftButton, {}, QPoint(8, 8));
  EXPECT_EQ(currentUpdateDialog(&screen), progress);
  // The last case left the line at 0 %; this sets a mid-way value for the picture.
  progress->setProgress(0.426);
  saveShot(&screen, "update_progress_dialog.png");
  // Once the installer is starting, neither "取消" nor Escape does anything.
  int cancels = 0;
  QObject::connect(progress, &UpdateDialog::cancelRequested, [&cancels] { ++cancels; });
  progress->setCancellable(false);
  QTest::mouseClick(buttons[0], Qt::LeftButton);
  QTest::keyClick(progress, Qt::Key_Escape);
  EXPECT_EQ(currentUpdateDialog(&screen), progress);
  EXPECT_EQ(cancels, 0);
  progress->answer(false);
}

TEST(UpdateDialogs, FlowStopsWithoutDownloading) {
  LoopbackServer server;
  // The package is on offer so that a download started by mistake would succeed and leave its path
  // in server.paths.
  server.answer("/api/update/package/rendavix", 200, "application/octet-stream", "x");
  UpdateService service(server.base());
  Screen screen;

  // Clicking beside the confirmation answers it with "no": nothing starts.
  QCoro::Task<> flow = showAutoUpdateFlow(&screen, UpdateInfo{true, "1.38", "", "00"}, service);
  UpdateDialog* confirmation = waitForDialog(&screen, UpdateDialog::Kind::Confirmation);
  ASSERT_NE(confirmation, nullptr);
  const QRect card = confirmation->cardGeometry();
  // Half the card's left and top lies outside the card: for a card at (300, 200) the click lands
  // at (150, 100), in the dialog's own coordinates.
  QTest::mouseClick(confirmation, Qt::LeftButton, {}, QPoint(card.left() / 2, card.top() / 2));
  EXPECT_TRUE(test::waitUntil([&] { return flow.isReady(); }, 2000));
  EXPECT_EQ(currentUpdateDialog(&screen), nullptr);
  EXPECT_EQ(currentNotice(&screen), nullptr);

  // Up to date: said without asking the server.
  QCoro::Task<> upToDate = showAutoUpdateFlow(&screen, UpdateInfo{false, "1.37", "", ""}, service);
  EXPECT_TRUE(test::waitUntil([&] { return upToDate.isReady(); }, 2000));
  ASSERT_NE(currentNotice(&screen), nullptr);
  EXPECT_EQ(currentNotice(&screen)->text(), "当前已是最新版本 v1.37");
  // Covers both flows so far: neither the declined confirmation nor the up-to-date case sent a
  // request.
  EXPECT_TRUE(server.paths.isEmpty());

  // No answer from a server: the check failure is reported.
  QTcpServer closed;
  // Port 0 lets the system choose a free port. The number is read before close(), because a server
  // that no longer listens reports 0; afterwards a connection to it is refused at once instead of
  // timing out.
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
  const quint16 port = closed.serverPort();
  closed.close();
  UpdateService unreachable(QStringLiteral("http://127.0.0.1:%1").arg(port));
  // Without an UpdateInfo the flow has to ask the server itself, and that request is what fails
  // here.
  QCoro::Task<> failed = showAutoUpdateFlow(&screen, std::nullopt, unreachable);
  EXPECT_TRUE(test::waitUntil([&] { return failed.isReady(); }, 5000));
  ASSERT_NE(currentNotice(&screen), nullptr);
  EXPECT_EQ(currentNotice(&screen)->text(), "检查更新失败，请检查网络后重试");
}

TEST(UpdateDialogs, FailuresCloseTheProgressAndPointToTheWebsite) {
  TemporaryFolder temp;
  ProcessEnds ends;
  const QByteArray installer(1000, 'i');
  LoopbackServer server;
  server.answer("/api/update/package/rendavix", 200, "application/octet-stream", installer);
  UpdateService service(server.base());
  Screen screen;

  // A checksum that does not match.
  QCoro::Task<> flow = showAutoUpdateFlow(&screen, UpdateInfo{true, "1.38", "", QString(64, 'a')}, service);
  UpdateDialog* confirmation = waitForDialog(&screen, UpdateDialog::Kind::Confirmation);
  ASSERT_NE(confirmation, nullptr);
  // The package arrives whole, and the announced checksum has the right length but the wrong
  // digits, so only the comparison can fail.
  click(confirmation, "立即更新");
  ASSERT_TRUE(test::waitUntil([&] { return flow.isReady(); }, 5000));
  EXPECT_EQ(currentUpdateDialog(&screen), nullptr);
  ASSERT_NE(currentNotice(&screen), nullptr);
  EXPECT_EQ(currentNotice(&screen)->text(), "自动更新失败：安装包校验失败" + kFailureTail);
  EXPECT_EQ(leftIn(temp), QStringList());
  saveShot(&screen, "update_failure_notice.png");

  // A transfer cut off at 42.6 %: the progress shows, then the failure.
  // The package answer sends its head and part of the body, then waits.
  const QByteArray partial = QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n") + installer.left(426);
  QPointer<QTcpSocket> held;
  // Takes over the path answered in full above. The handler never closes the socket, so the
  // transfer stands at 426 of the 1000 announced bytes, 42.6 %, shown as 43 %.
  server.route("/api/update/package/rendavix", [&](QTcpSocket* s) {
    held = s;
    s->write(partial);
  });
  // This time the checksum is the right one, which leaves the broken connection as the only cause
  // of failure.
  flow = showAutoUpdateFlow(&screen, UpdateInfo{true, "1.38", "", sha256Of(installer)}, service);
  confirmation = waitForDialog(&screen, UpdateDialog::Kind::Confirmation);
  ASSERT_NE(confirmation, nullptr);
  click(confirmation, "立即更新");
  UpdateDialog* progress = waitForDialog(&screen, UpdateDialog::Kind::Progress);
  ASSERT_NE(progress, nullptr);
  EXPECT_TRUE(test::waitUntil([&] { return progress->statusText() == "正在下载… 43%"; }, 3000))
      << progress->statusText().toStdString();
  if (held) held->abort();  // cut the connection off
  ASSERT_TRUE(test::waitUntil([&] { return flow.isReady(); }, 5000));
  EXPECT_EQ(currentUpdateDialog(&screen), nullptr);
  ASSERT_NE(currentNotice(&screen), nullptr);
  const QString notice = currentNotice(&screen)->text();
  EXPECT_TRUE(notice.startsWith("自动更新失败：")) << notice.toStdString();
  EXPECT_TRUE(notice.endsWith(kFailureTail)) << notice.toStdString();
  // The reason comes from the network error and its wording is not fixed. The start and end would
  // also match with nothing between them, so the length proves that a reason is given.
  EXPECT_GT(notice.size(), QStringLiteral("自动更新失败：").size() + kFailureTail.size());
  EXPECT_EQ(leftIn(temp), QStringList());
  EXPECT_TRUE(ends.codes.isEmpty());
}

TEST(UpdateDialogs, CancelStopsTheDownloadQuietly) {
  ProcessEnds ends;
  const QByteArray installer(1000, 'i');
  // The package answer sends its head and 42.6 % of the body, then waits.
  const QByteArray partial = QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n") + installer.left(426);
  const std::pair<const char*, std::function<void(UpdateDialog*)>> ways[] = {
      {"the button", [](UpdateDialog* d) { click(d, "取消"); }},
      {"Escape", [](UpdateDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }},
  };
  // Folder, server, service and window are made afresh for each way of cancelling, so the second
  // pass cannot pass on leftovers of the first.
  for (const auto& [way, cancel] : ways) {
    TemporaryFolder temp;
    LoopbackServer server;
    QPointer<QTcpSocket> held;
    server.route("/api/update/package/rendavix", [&](QTcpSocket* s) {
      held = s;
      s->write(partial);
    });
    UpdateService service(server.base());
    Screen screen;

    QCoro::Task<> flow = showAutoUpdateFlow(&screen, UpdateInfo{true, "1.38", "", sha256Of(installer)}, service);
    UpdateDialog* confirmation = waitForDialog(&screen, UpdateDialog::Kind::Confirmation);
    ASSERT_NE(confirmation, nullptr) << way;
    click(confirmation, "立即更新");
    UpdateDialog* progress = waitForDialog(&screen, UpdateDialog::Kind::Progress);
    ASSERT_NE(progress, nullptr) << way;
    ASSERT_TRUE(test::waitUntil([&] { return progress->statusText() == "正在下载… 43%"; }, 3000)) << way;
    // The partial installer sits in the download's own folder.
    const QStringList partialFiles = leftIn(temp);
    // Two entries: the download's folder and the one file inside it.
    ASSERT_EQ(partialFiles.size(), 2) << way;
    // The leading slash shows that the file lies inside a folder; what follows ".part-" varies, so
    // it is left out of the match.
    EXPECT_TRUE(partialFiles.filter("/Brisquel-1.38-setup.exe.part-").size() == 1) << way;

    cancel(progress);
    ASSERT_TRUE(test::waitUntil([&] { return flow.isReady(); }, 5000)) << way;
    EXPECT_EQ(currentUpdateDialog(&screen), nullptr) << way;
    // A failure would leave a notice here; a cancelled download says nothing.
    EXPECT_EQ(currentNotice(&screen), nullptr) << way;
    EXPECT_EQ(leftIn(temp), QStringList()) << way;
    // The station hung up on the server.
    EXPECT_TRUE(test::waitUntil([&] { return !held || held->state() != QAbstractSocket::ConnectedState; }, 3000))
        << way;
    EXPECT_TRUE(ends.codes.isEmpty()) << way;
  }
}

TEST(UpdateDialogs, OfferToInstallerEndToEnd) {
  TemporaryFolder temp;
  ProcessEnds ends;
  // The "installer" writes the arguments it was given next to itself.
  const QByteArray installer = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n";
  LoopbackServer server;
  // The upper-case checksum is accepted only if the comparison ignores case.
  server.answer("/api/update/check", 200, "application/json; charset=utf-8",
                checkAnswer("1.38", "更快的抠图", sha256Of(installer).toUpper()));
  server.answer("/api/update/package/rendavix", 200, "application/octet-stream", installer);
  UpdateService service(server.base());
  Screen screen;

  QCoro::Task<> offering = startupUpdateOffer(&screen, service);
  UpdateDialog* offer = waitForDialog(&screen, UpdateDialog::Kind::Offer);
  ASSERT_NE(offer, nullptr);
  EXPECT_EQ(offer->title(), "发现新版本 1.38");
  click(offer, "一键更新");
  UpdateDialog* confirmation = waitForDialog(&screen, UpdateDialog::Kind::Confirmation);
  ASSERT_NE(confirmation, nullptr);
  click(confirmation, "立即更新");

  bool progressShown = false;
  QStringList statuses;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        // This looks at the dialog at each poll, so a quick download may skip percentages. Only
        // changes of text are kept, and only the last one is checked.
        if (UpdateDialog* d = currentUpdateDialog(&screen); d && d->kind() == UpdateDialog::Kind::Progress) {
          progressShown = true;
          if (statuses.isEmpty() || statuses.back() != d->statusText()) statuses << d->statusText();
        }
        // The wait ends with the request to end the process, which is the last step of the
        // hand-over.
        return !ends.codes.isEmpty();
      },
      5000));
  EXPECT_TRUE(progressShown);
  EXPECT_EQ(statuses.back(), "校验完成，正在启动安装…");
  EXPECT_EQ(ends.codes, QList<int>{0});

  // On success the folder stays, because the installer runs from it. Its name has a varying
  // ending, so it is looked up by listing.
  const QStringList folders = QDir(temp.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  ASSERT_EQ(folders.size(), 1);
  EXPECT_TRUE(folders[0].startsWith("Brisquel-update-"));
  const QString path = temp.path() + "/" + folders[0] + "/Brisquel-1.38-setup.exe";
  // The installer is a process of its own and may still be running. The shell creates the .args
  // file before printf fills it, so the wait is for content, not for existence.
  ASSERT_TRUE(test::waitUntil([&] { return QFileInfo(path + ".args").size() > 0; }, 3000));
  QFile args(path + ".args");
  ASSERT_TRUE(args.open(QIODevice::ReadOnly));
  // The script prints one argument per line, so this checks the exact switches, their number and
  // their order.
  EXPECT_EQ(args.readAll(), "/SILENT\n/CLOSEAPPLICATIONS\n");
  // Exactly two requests in this order: going from the offer to the confirmation does not ask for
  // the check again.
  EXPECT_EQ(server.paths, (QList<QByteArray>{"/api/update/check?slug=rendavix&version=1.37",
                                              "/api/update/package/rendavix"}));
  EXPECT_TRUE(offering.isReady());
}

}  // namespace
}  // namespace brisquel
