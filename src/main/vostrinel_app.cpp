#include "main/vostrinel_app.h"

#include "components/update_dialogs.h"
#include "main/navigator.h"
#include "main/theme.h"
#include "main/window_options.h"
#include "pages/desktop_capture/desktop_capture_page.h"
#include "pages/print_layout/print_layout_page.h"
#include "pages/print_layout/print_layout_page_state.h"
#include "pages/roster/roster_choice.h"
#include "pages/roster/roster_page.h"
#include "pages/roster/roster_tools.h"
#include "photo/photo_road.h"
#include "platform/camera.h"
#include "platform/window_manager.h"
#include "services/roster_ocr_service.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPalette>
#include <QPointer>
#include <QScreen>
#include <QStyleFactory>
#include <QTimer>
#include <QVBoxLayout>

namespace brisquel {

VostrinelApp::VostrinelApp(QWidget* parent) : QWidget(parent) {
  setWindowFlag(Qt::FramelessWindowHint, true);
  setAttribute(Qt::WA_DeleteOnClose, true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  navigator_ = new Navigator(this);
  layout->addWidget(navigator_);
  windows_ = new WindowManager(this, this);
}

void VostrinelApp::applyOptions(const WindowOptions& options) {
  setWindowFlag(Qt::FramelessWindowHint, options.hideTitleBar);
  setWindowState(windowState() & ~(Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized));
  resize(options.size.toSize());
  if (options.center) {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect frame(QPoint(0, 0), options.size.toSize());
      frame.moveCenter(screen->availableGeometry().center());
      move(frame.topLeft());
    }
  }
  setMinimumSize(options.minimumSize.toSize());
  setWindowTitle(options.title);
  // Ready to show: show, focus, maximise.
  show();
  activateWindow();
  raise();
  showMaximized();
}

namespace {

// After the first preview, the station gives the camera and the first
// reviews this long before it readies the text recognizer; without any
// preview it starts this long after the capture screen came up.
constexpr int kWarmUpAfterPreviewMs = 3000;
constexpr int kWarmUpWithoutPreviewMs = 10000;

}  // namespace

void VostrinelApp::readyTextRecognizer(DesktopCapturePageState* state) {
  // The roster's text recognizer loads its models and reads a small page
  // once in the background while the station is idle, so the first class
  // list is read as fast as any other. Off the UI thread; each step waits
  // while a capture is being processed.
  auto start = [] { RosterOcrService::instance().warmUp([] { return captureInProgress(); }); };
  connect(
      state, &DesktopCapturePageState::previewImageChanged, this,
      [this, start] { QTimer::singleShot(kWarmUpAfterPreviewMs, this, start); },
      Qt::SingleShotConnection);
  QTimer::singleShot(kWarmUpWithoutPreviewMs, this, start);
}

void VostrinelApp::installHome() {
  auto* capture = new DesktopCapturePage(systemCameraProvider(), windows_,
                                         CaptureServices::defaults(), navigator_);
  navigator_->setHome(capture);
  DesktopCapturePageState* state = capture->state();
  QPointer<Navigator> navigator(navigator_);
  WindowManager* windows = windows_;
  // The print layout's choices live as long as the station: the screen
  // opens again as the operator left it.
  auto layoutChoices = std::make_shared<PrintLayoutChoices>();
  state->setPrintLayoutOpener([navigator, windows, layoutChoices]() -> QCoro::Task<> {
    if (!navigator) co_return;
    auto* page = new PrintLayoutPage(windows, nullptr, layoutChoices);
    co_await navigator->push(page);
  });
  QPointer<DesktopCapturePage> screen(capture);
  state->setUpdateOffer([screen]() -> QCoro::Task<> {
    if (screen) co_await startupUpdateOffer(screen);
  });
  readyTextRecognizer(state);
  auto* feed = new CaptureCameraFeed(state);
  state->setRosterPicker(DesktopCapturePageState::ScopedRosterPicker(
      [navigator, windows, feed]() -> QCoro::Task<std::optional<DesktopCapturePageState::RosterPick>> {
        if (!navigator) co_return std::nullopt;
        auto* page = new RosterPage(RosterTools::defaults(windows, feed));
        const QVariant result = co_await navigator->push(page);
        if (!result.canConvert<RosterChoice>()) co_return std::nullopt;
        const auto choice = result.value<RosterChoice>();
        co_return DesktopCapturePageState::RosterPick{choice.student, choice.batch, choice.scope};
      }));
}

void VostrinelApp::applyTheme() {
  QApplication::setApplicationDisplayName(QString());
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QPalette palette = QApplication::palette();
  palette.setColor(QPalette::Highlight, theme::kPrimary);
  palette.setColor(QPalette::HighlightedText, Qt::white);
  palette.setColor(QPalette::Link, theme::kPrimary);
  palette.setColor(QPalette::Window, QColor(0xFA, 0xF9, 0xFD));
  palette.setColor(QPalette::Base, Qt::white);
  palette.setColor(QPalette::Button, QColor(0xEE, 0xF0, 0xF8));
  QApplication::setPalette(palette);
  QFont font = QApplication::font();
  font.setFamilies({QStringLiteral("Noto Sans CJK SC"), QStringLiteral("WenQuanYi Zen Hei"),
                    QStringLiteral("Microsoft YaHei"), font.family()});
  QApplication::setFont(font);
}

}  // namespace brisquel
