// The engine behind the Windows program Vostrinel.exe: app.dll serves the
// table of host/engine/brisquel_engine.h with Qt. The program owns the
// process, the top-level window and the message loop; the engine makes the
// toolkit (QApplication) in create_engine, and the station's main window
// becomes the native content window of the program's window.
//
// No Qt event loop runs: the toolkit's timers, posted events and windows are
// served by the program's GetMessage/DispatchMessage loop through the
// toolkit's own hidden window, so coroutines, timers and modal dialogs work
// as under QApplication::exec. What only a Qt loop does is done here at
// every call from the program: deferred deletes are flushed, and the
// program is ended by closing its window (QCoreApplication::quit would end
// no loop).
#include "brisquel_engine.h"

#include "main/app_main.h"
#include "main/single_station.h"
#include "main/vostrinel_app.h"
#include "main/window_options.h"
#include "platform/installer.h"
#include "platform/window_manager.h"

#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QTimer>
#include <QWindow>
#include <qcoro/qcorotask.h>

#include <shellscalingapi.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct BrisquelViewController_;

struct BrisquelEngine_ {
  BrisquelViewController_* controller = nullptr;  // the one view, once made
  std::vector<std::string> arguments;  // argv[0] is the program's path
  std::vector<char*> argv;
  int argc = 0;
  std::unique_ptr<QApplication> toolkit;
  std::unique_ptr<brisquel::SingleStation> station;
  BrisquelFrameCallback frameCallback = nullptr;
  void* frameUserData = nullptr;
};

struct BrisquelViewController_ {
  BrisquelEngine_* engine = nullptr;
  std::optional<QCoro::Task<brisquel::VostrinelApp*>> started;
  QPointer<brisquel::VostrinelApp> root;
  HWND view = nullptr;
  // A hidden window that holds the view until the program re-parents it.
  HWND holder = nullptr;
  // Title, size and state are handed to the program's window once it shows.
  bool frameDressed = false;
};

struct BrisquelPluginRegistrar_ {
  const char* name;
};

namespace {

using brisquel::VostrinelApp;

// Objects whose deleteLater() ran under the program's loop: without a Qt
// loop nothing else deletes them.
void flushDeferredDeletes() {
  if (QCoreApplication::instance()) QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QString fromWide(const wchar_t* text) { return text ? QString::fromWCharArray(text) : QString(); }

std::string programPath() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
  path.resize(n);
  return QString::fromStdWString(path).toStdString();
}

HWND frameOf(const BrisquelViewController_* controller) {
  return controller->view ? GetAncestor(controller->view, GA_ROOT) : nullptr;
}

bool embedded(const BrisquelViewController_* controller) {
  const HWND frame = frameOf(controller);
  return frame && frame != controller->holder;
}

// The application's own title and size, and its maximised state, applied to
// the program's window: the options the application gives its main window
// (whose native window is now only the content of the program's).
void dressFrame(BrisquelViewController_* controller) {
  if (controller->frameDressed || !controller->root || !embedded(controller)) return;
  controller->frameDressed = true;
  const HWND frame = frameOf(controller);
  const brisquel::WindowOptions options =
      brisquel::windowOptionsFor(brisquel::initialWindowSize(brisquel::qtPrimaryDisplay));
  SetWindowTextW(frame, reinterpret_cast<const wchar_t*>(options.title.utf16()));
  const QSize size = (options.size * controller->root->devicePixelRatioF()).toSize();
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  int x = work.left, y = work.top;
  if (options.center) {
    x += std::max(0, int(work.right - work.left - size.width()) / 2);
    y += std::max(0, int(work.bottom - work.top - size.height()) / 2);
  }
  // SWP_FRAMECHANGED: the frame is measured again, without its caption (WM_NCCALCSIZE).
  SetWindowPos(frame, nullptr, x, y, size.width(), size.height(), SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  // Shown, focused and maximised, as the application shows its own window.
  ShowWindow(frame, SW_MAXIMIZE);
  SetForegroundWindow(frame);
}

HWND makeHolder(int width, int height) {
  return CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", L"", WS_POPUP, 0, 0, std::max(width, 1),
                         std::max(height, 1), nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

// ---------------------------------------------------------------- the table

BrisquelEngineRef createEngine(const BrisquelEngineProject* project) {
  if (!project || project->struct_size < sizeof(BrisquelEngineProject)) {
    std::fprintf(stderr, "Engine project missing or too old.\n");
    return nullptr;
  }
  auto engine = std::make_unique<BrisquelEngine_>();
  engine->arguments.push_back(programPath());
  for (int i = 0; i < project->entrypoint_argc; ++i)
    engine->arguments.emplace_back(project->entrypoint_argv[i] ? project->entrypoint_argv[i] : "");
  for (auto& a : engine->arguments) engine->argv.push_back(a.data());
  engine->argv.push_back(nullptr);
  engine->argc = int(engine->arguments.size());

  // The data folder holds the toolkit's plug-ins and the assets (models).
  const QString data = QFileInfo(fromWide(project->app_path)).absolutePath();
  if (!data.isEmpty()) QCoreApplication::addLibraryPath(QDir(data).filePath(QStringLiteral("plugins")));
  const QString assets = fromWide(project->assets_path);
  if (!assets.isEmpty() && qEnvironmentVariableIsEmpty("BRISQUEL_ASSETS"))
    qputenv("BRISQUEL_ASSETS", QDir::fromNativeSeparators(assets).toUtf8());

  // Regular expressions without PCRE's JIT: its per-thread JIT stacks are
  // freed when a worker thread ends, and a pool thread ending while the
  // process ends crashed there (pcre2_jit_stack_free) and left the closed
  // station's process behind the crash dialog. The station's patterns are
  // small; interpreted matching costs nothing noticeable.
  if (qEnvironmentVariableIsEmpty("QT_ENABLE_REGEXP_JIT")) qputenv("QT_ENABLE_REGEXP_JIT", "0");

  QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  engine->toolkit = std::make_unique<QApplication>(engine->argc, engine->argv.data());
  // Closing the last window must not try to end a loop that is not Qt's.
  QApplication::setQuitOnLastWindowClosed(false);

  brisquel::StationClaim claim = brisquel::claimStation();
  if (claim.exitCode) {
    // Another station of this user's profile runs (and was brought to the
    // front, or does not answer): this process ends at once.
    std::fflush(nullptr);
    ExitProcess(UINT(*claim.exitCode));
  }
  engine->station = std::move(claim.station);
  return engine.release();
}

void destroyEngine(BrisquelEngineRef engine) {
  if (!engine) return;
  flushDeferredDeletes();
  // The toolkit stays: its worker threads (camera, models, speech) end with
  // the process, which the program ends right after this; waiting for them
  // here could keep a closed station running.
  (void)engine->toolkit.release();
  delete engine;
}

BrisquelViewControllerRef createViewController(int width, int height, BrisquelEngineRef engine) {
  if (!engine) {
    std::fprintf(stderr, "Failed to create view controller.\n");
    return nullptr;
  }
  auto controller = std::make_unique<BrisquelViewController_>();
  controller->engine = engine;
  controller->holder = makeHolder(width, height);
  BrisquelViewController_* c = controller.get();
  // Made frameless (the station's own constructor does so) before it gets
  // its native window: a later change of that flag would make a new one.
  controller->started.emplace(brisquel::startApplication(engine->station.get(), [c](VostrinelApp* app) {
    app->setWindowFlag(Qt::FramelessWindowHint, true);
    app->setAttribute(Qt::WA_NativeWindow);
    app->winId();
    c->root = app;
    c->view = reinterpret_cast<HWND>(app->winId());
    if (c->holder && app->windowHandle())
      app->windowHandle()->setParent(QWindow::fromWinId(WId(c->holder)));
  }));
  if (!controller->root || !controller->view) {
    std::fprintf(stderr, "Failed to create view controller.\n");
    if (controller->holder) DestroyWindow(controller->holder);
    delete engine;
    return nullptr;
  }
  engine->controller = c;
  // Ending the station (after starting an update's installer) closes the
  // program's window: its loop, not Qt's, has to end.
  brisquel::setProcessEnder([c](int) {
    if (HWND frame = frameOf(c)) PostMessageW(frame, WM_CLOSE, 0, 0);
  });
  return controller.release();
}

void destroyViewController(BrisquelViewControllerRef controller) {
  if (!controller) return;
  brisquel::setProcessEnder({});
  flushDeferredDeletes();
  if (controller->root) {
    controller->root->close();  // deletes itself (WA_DeleteOnClose)
    flushDeferredDeletes();
    delete controller->root.data();
  }
  controller->started.reset();
  if (controller->holder) DestroyWindow(controller->holder);
  BrisquelEngine_* engine = controller->engine;
  engine->controller = nullptr;
  delete controller;
  destroyEngine(engine);
}

BrisquelEngineRef viewControllerGetEngine(BrisquelViewControllerRef controller) {
  return controller ? controller->engine : nullptr;
}

HWND viewControllerGetView(BrisquelViewControllerRef controller) {
  return controller ? controller->view : nullptr;
}

bool viewControllerHandleMessage(BrisquelViewControllerRef controller, HWND hwnd, UINT message, WPARAM wparam,
                                 LPARAM lparam, LRESULT* result) {
  flushDeferredDeletes();
  if (!controller || !controller->root) return false;
  switch (message) {
    case WM_SHOWWINDOW:
      if (wparam) QTimer::singleShot(0, controller->root, [controller] { dressFrame(controller); });
      return false;
    case WM_SIZE:
      // The program sizes the view; the title bar hears of the new state.
      if (wparam != SIZE_MINIMIZED)
        QTimer::singleShot(0, controller->root, [root = controller->root] {
          if (root) root->windows()->frameStateChanged();
        });
      return false;
    case WM_NCCALCSIZE:
      // The station is frameless and draws its own title bar: once dressed,
      // the whole window is client area. Maximised, the system puts the
      // resize frame outside the screen; the client area stops at the edge.
      if (!wparam || !controller->frameDressed) return false;
      if (IsZoomed(hwnd)) {
        const UINT dpi = GetDpiForWindow(hwnd);
        const int padding = GetSystemMetricsForDpi(SM_CXPADDEDBORDER, dpi);
        const int fx = GetSystemMetricsForDpi(SM_CXFRAME, dpi) + padding;
        const int fy = GetSystemMetricsForDpi(SM_CYFRAME, dpi) + padding;
        RECT& client = reinterpret_cast<NCCALCSIZE_PARAMS*>(lparam)->rgrc[0];
        client.left += fx;
        client.right -= fx;
        client.top += fy;
        client.bottom -= fy;
      }
      *result = 0;
      return true;
    case WM_GETMINMAXINFO: {
      // The station's minimum size holds for the whole window.
      const QSize minimum = controller->root->minimumSize() * controller->root->devicePixelRatioF();
      RECT frame{0, 0, minimum.width(), minimum.height()};
      if (!controller->frameDressed)
        AdjustWindowRectEx(&frame, DWORD(GetWindowLongPtrW(hwnd, GWL_STYLE)), FALSE,
                         DWORD(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)));
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      info->ptMinTrackSize.x = frame.right - frame.left;
      info->ptMinTrackSize.y = frame.bottom - frame.top;
      *result = 0;
      return true;
    }
    default:
      return false;
  }
}

// The first frame is drawn off-screen: the program's window is hidden until
// then, and a hidden window gets no WM_PAINT to draw in.
void fireFrameCallback(BrisquelEngine_* engine, QPointer<VostrinelApp> root) {
  if (root) root->grab();
  const BrisquelFrameCallback callback = engine->frameCallback;
  void* userData = engine->frameUserData;
  engine->frameCallback = nullptr;
  engine->frameUserData = nullptr;
  if (callback) callback(userData);
}

// Draws a frame soon, and hands it to the waiting callback if there is one.
void scheduleFrame(BrisquelViewController_* controller) {
  if (!controller->root) return;
  controller->root->update();
  if (!controller->engine->frameCallback) return;
  QPointer<VostrinelApp> root = controller->root;
  BrisquelEngine_* engine = controller->engine;
  QTimer::singleShot(0, root, [engine, root] { fireFrameCallback(engine, root); });
}

void viewControllerForceRedraw(BrisquelViewControllerRef controller) {
  flushDeferredDeletes();
  if (controller) scheduleFrame(controller);
}

void engineSetNextFrameCallback(BrisquelEngineRef engine, BrisquelFrameCallback callback, void* userData) {
  flushDeferredDeletes();
  if (!engine) return;
  engine->frameCallback = callback;
  engine->frameUserData = userData;
  if (engine->controller) scheduleFrame(engine->controller);
}

void engineReloadSystemFonts(BrisquelEngineRef engine) {
  flushDeferredDeletes();
  if (!engine) return;
  // The toolkit re-reads the system's fonts when one of its windows hears of
  // the change; top-level windows are the only ones Windows tells.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->internalWinId()) SendMessageW(reinterpret_cast<HWND>(w->internalWinId()), WM_FONTCHANGE, 0, 0);
}

// The platform facilities are the toolkit's own (dialogs, speech, screens,
// window management): registering them only has to succeed for the names
// the program knows.
BrisquelPluginRegistrar_ kRegistrars[] = {
    {BRISQUEL_PLUGIN_FILE_SELECTOR}, {BRISQUEL_PLUGIN_TEXT_TO_SPEECH}, {BRISQUEL_PLUGIN_PERMISSIONS},
    {BRISQUEL_PLUGIN_SCREEN},        {BRISQUEL_PLUGIN_SHARE},          {BRISQUEL_PLUGIN_URL_LAUNCHER},
    {BRISQUEL_PLUGIN_WINDOW_MANAGER},
};

BrisquelPluginRegistrar_* registrarNamed(const char* name) {
  if (!name) return nullptr;
  for (auto& r : kRegistrars)
    if (std::string_view(r.name) == name) return &r;
  return nullptr;
}

BrisquelPluginRegistrarRef engineGetPluginRegistrar(BrisquelEngineRef engine, const char* name) {
  flushDeferredDeletes();
  return engine ? registrarNamed(name) : nullptr;
}

void registerFacility(BrisquelPluginRegistrarRef) {}

BrisquelPluginRegister pluginRegisterFunction(const char* name) {
  return registrarNamed(name) ? &registerFacility : nullptr;
}

UINT dpiForMonitor(HMONITOR monitor) {
  UINT x = 96, y = 96;
  if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y))) return 96;
  return x;
}

void resyncOutputStreams() {
  std::ios::sync_with_stdio(true);
  std::cout.clear();
  std::cerr.clear();
}

const BrisquelEngineApi kApi = {
    sizeof(BrisquelEngineApi),
    createEngine,
    destroyEngine,
    createViewController,
    destroyViewController,
    viewControllerGetEngine,
    viewControllerGetView,
    viewControllerHandleMessage,
    viewControllerForceRedraw,
    engineSetNextFrameCallback,
    engineReloadSystemFonts,
    engineGetPluginRegistrar,
    pluginRegisterFunction,
    dpiForMonitor,
    resyncOutputStreams,
};

}  // namespace

extern "C" __declspec(dllexport) const BrisquelEngineApi* BrisquelEngineGetApi(uint32_t version) {
  return version == BRISQUEL_ENGINE_API_VERSION ? &kApi : nullptr;
}
