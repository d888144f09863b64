// A stand-in for the station library (data\app.dll) in the Windows program's tests: it
// implements the engine interface with plain Win32 and records in the test log what
// the program asks of it. Switches (environment):
//   BRISQUEL_STANDIN_REFUSE  api | engine | controller | view: that step fails
//   BRISQUEL_STANDIN_CLAIM   message numbers (hex, comma-separated) the view claims,
//                            answering them with kClaimResult
//   BRISQUEL_STANDIN_FRAME   hold: the first frame is drawn only on the command below
// The registered message "BrisquelStandinCommand" sent to the program's window runs a
// command (wparam): 1 draw the held frame, 2 send the window WM_DPICHANGED with
// kSuggestedRect, 3 take the keyboard focus away.
#include "engine/brisquel_engine.h"
#include "test_log.h"

#include <shellscalingapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Supplies the table of engine functions that a host gets from BrisquelEngineGetApi, and logs the
// calls through TestLog. The host creates an engine, then a controller that takes over the engine
// and makes a view window. A redraw posts kDrawFrame to the view, and DrawFrame then runs the
// callback stored in the engine. g_controller leads the window procedure back to the live
// controller, and g_commandMessage is registered when the table is fetched, before any controller
// can exist.
constexpr LRESULT kClaimResult = 0x5A17;
// Left, top, right, bottom: a window 1000 wide and 700 high at (120, 80).
constexpr RECT kSuggestedRect = {120, 80, 1120, 780};
constexpr UINT kDrawFrame = WM_APP + 1;
constexpr wchar_t kViewClass[] = L"BrisquelStandinView";

// The callback is one-shot: null means that no frame notice is pending.
struct Engine {
  BrisquelFrameCallback callback = nullptr;
  void* callbackData = nullptr;
};

// Owns the engine and both windows. With the "view" step refused, holder and view stay null, so
// code that uses them has to check.
struct Controller {
  Engine* engine = nullptr;
  HWND holder = nullptr;  // hidden parent of the view until the program re-parents it
  HWND view = nullptr;
};

struct Registrar {
  const char* name;
};

// The addresses of these entries serve as registrar handles; they last as long as the module and
// are not freed.
Registrar g_registrars[] = {{BRISQUEL_PLUGIN_FILE_SELECTOR}, {BRISQUEL_PLUGIN_TEXT_TO_SPEECH},
                            {BRISQUEL_PLUGIN_PERMISSIONS},   {BRISQUEL_PLUGIN_SCREEN},
                            {BRISQUEL_PLUGIN_SHARE},         {BRISQUEL_PLUGIN_URL_LAUNCHER},
                            {BRISQUEL_PLUGIN_WINDOW_MANAGER}};

Controller* g_controller = nullptr;
UINT g_commandMessage = 0;

// An unset variable reads as an empty string, so callers can compare without a null check.
std::string Env(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

// The whole value has to match, so one run can refuse one step at most.
bool Refuses(const char* step) { return Env("BRISQUEL_STANDIN_REFUSE") == step; }

// Parses the list anew on each call. With "10,112" and message 0x112, "10" gives 0x10, start moves
// to 3, and "112" gives 0x112, a match.
bool Claims(UINT message) {
  std::string list = Env("BRISQUEL_STANDIN_CLAIM");
  for (size_t start = 0; start < list.size();) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    if (strtoul(list.substr(start, end - start).c_str(), nullptr, 16) == message) return true;
    start = end + 1;
  }
  return false;
}

std::string Narrow(const wchar_t* text) {
  if (!text) return "(null)";
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // The measured size counts the terminator: "é" gives 3, so the string gets 2 characters. The
  // second call writes its zero over the string's own terminator.
  std::string utf8(size > 0 ? size - 1 : 0, '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), size, nullptr, nullptr);
  return utf8;
}

std::string Hex(const char* bytes) {
  std::string hex;
  char digits[3];
  // Hex keeps spaces and non-ASCII bytes unambiguous in the log: "A b" becomes 412062. Without the
  // unsigned cast a byte such as 0xC3 would be sign-extended and print wrongly.
  for (const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes); *b; ++b) {
    snprintf(digits, sizeof(digits), "%02x", *b);
    hex += digits;
  }
  return hex.empty() ? "-" : hex;
}

// Records every window the process shows.
LRESULT CALLBACK WatchShows(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HC_ACTION) {
    const CWPSTRUCT* call = reinterpret_cast<const CWPSTRUCT*>(lparam);
    // A nonzero wParam means the window is being shown, zero that it is being hidden. The hook
    // runs before the window itself gets the message.
    if (call->message == WM_SHOWWINDOW && call->wParam) {
      wchar_t name[128] = L"";
      GetClassNameW(call->hwnd, name, 128);
      TestLog("shown hwnd=%p class=%s", static_cast<void*>(call->hwnd), Narrow(name).c_str());
    }
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

void DrawFrame(Controller* controller) {
  // The topmost window above the view: the holder at first, the program's window once the view has
  // been re-parented.
  HWND root = GetAncestor(controller->view, GA_ROOT);
  wchar_t name[128] = L"";
  GetClassNameW(root, name, 128);
  TestLog("root class=%s classstyle=0x%lx icon=%d", Narrow(name).c_str(),
          static_cast<unsigned long>(GetClassLongPtrW(root, GCL_STYLE)), GetClassLongPtrW(root, GCLP_HICON) ? 1 : 0);
  TestLog("frame visible=%d", IsWindowVisible(root) ? 1 : 0);
  Engine* engine = controller->engine;
  BrisquelFrameCallback callback = engine->callback;
  // Cleared before the call, so the callback runs once and may set a new one for the next frame
  // without losing it. The visibility logged on either side shows whether the callback revealed
  // the window.
  engine->callback = nullptr;
  if (callback) callback(engine->callbackData);
  TestLog("after-frame visible=%d", IsWindowVisible(root) ? 1 : 0);
}

LRESULT CALLBACK ViewProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kDrawFrame:
      // The holder uses this procedure too, so the handle is checked to draw for the current view
      // alone.
      if (g_controller && g_controller->view == hwnd) DrawFrame(g_controller);
      return 0;
    case WM_SETFOCUS:
      TestLog("view focus");
      return 0;
    case WM_SIZE:
      TestLog("view size=%dx%d", LOWORD(lparam), HIWORD(lparam));
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      // BeginPaint marks the area as painted; without it Windows would keep sending WM_PAINT.
      HDC dc = BeginPaint(hwnd, &paint);
      FillRect(dc, &paint.rcPaint, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
      EndPaint(hwnd, &paint);
      return 0;
    }
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// Returns false for an unknown command, and the message then goes on to the claim check like any
// other.
bool RunCommand(Controller* controller, HWND hwnd, WPARAM command) {
  TestLog("command %u", static_cast<unsigned>(command));
  switch (command) {
    case 1:
      DrawFrame(controller);
      return true;
    case 2: {
      RECT suggested = kSuggestedRect;
      // 144 DPI is 150% of 96. The message must be sent, not posted, because it carries a pointer
      // to a local rectangle.
      SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
      return true;
    }
    case 3:
      SetFocus(nullptr);
      return true;
  }
  return false;
}

// ---------------------------------------------------------------- the interface

BrisquelEngineRef CreateEngine(const BrisquelEngineProject* project) {
  TestLog("console window=%d", GetConsoleWindow() ? 1 : 0);
  TestLog("project size=%u assets=%s icu=%s app=%s entry=%s argc=%d", project->struct_size,
          Narrow(project->assets_path).c_str(), Narrow(project->icu_data_path).c_str(),
          Narrow(project->app_path).c_str(), project->entrypoint ? project->entrypoint : "(default)",
          project->entrypoint_argc);
  for (int i = 0; i < project->entrypoint_argc; ++i) {
    TestLog("arg %d %s", i, Hex(project->entrypoint_argv[i]).c_str());
  }
  // The project is logged before this check, so a refused start still leaves its record.
  if (Refuses("engine")) {
    fputs("Stand-in engine refused to start.\n", stderr);
    return nullptr;
  }
  TestLog("engine created");
  return reinterpret_cast<BrisquelEngineRef>(new Engine);
}

void DestroyEngine(BrisquelEngineRef engine) {
  TestLog("engine destroyed");
  delete reinterpret_cast<Engine*>(engine);
}

// Takes ownership of the engine in both outcomes: a refusal destroys it here, and otherwise
// DestroyViewController does. The caller must not destroy it again.
BrisquelViewControllerRef CreateViewController(int width, int height, BrisquelEngineRef engine) {
  TestLog("controller width=%d height=%d", width, height);
  if (Refuses("controller")) {
    DestroyEngine(engine);
    fputs("Failed to create view controller.\n", stderr);
    return nullptr;
  }
  auto* controller = new Controller;
  controller->engine = reinterpret_cast<Engine*>(engine);
  if (!Refuses("view")) {
    HINSTANCE module = GetModuleHandleW(L"app.dll");
    WNDCLASSW viewClass{};
    viewClass.lpfnWndProc = ViewProc;
    viewClass.hInstance = module;
    viewClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    viewClass.lpszClassName = kViewClass;
    // For a second controller the class already exists and this call fails; the result is ignored
    // because the windows can use the existing class.
    RegisterClassW(&viewClass);
    // A child window needs a parent, so a popup created without WS_VISIBLE holds the view. The
    // view itself is marked visible and appears as soon as it sits under a visible parent.
    controller->holder = CreateWindowExW(0, kViewClass, L"", WS_POPUP, 0, 0, width, height, nullptr, nullptr,
                                         module, nullptr);
    controller->view = CreateWindowExW(0, kViewClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, width,
                                       height, controller->holder, nullptr, module, nullptr);
  }
  g_controller = controller;
  return reinterpret_cast<BrisquelViewControllerRef>(controller);
}

void DestroyViewController(BrisquelViewControllerRef ref) {
  auto* controller = reinterpret_cast<Controller*>(ref);
  // Cleared first, so that a message arriving while the windows are destroyed finds no controller
  // to draw for.
  if (g_controller == controller) g_controller = nullptr;
  // A re-parented view is destroyed along with the program's window, so the handle may already be
  // dead here.
  if (controller->view && IsWindow(controller->view)) DestroyWindow(controller->view);
  if (controller->holder) DestroyWindow(controller->holder);
  TestLog("controller destroyed");
  DestroyEngine(reinterpret_cast<BrisquelEngineRef>(controller->engine));
  delete controller;
}

BrisquelEngineRef ViewControllerGetEngine(BrisquelViewControllerRef ref) {
  return reinterpret_cast<BrisquelEngineRef>(reinterpret_cast<Controller*>(ref)->engine);
}

HWND ViewControllerGetView(BrisquelViewControllerRef ref) { return reinterpret_cast<Controller*>(ref)->view; }

bool ViewControllerHandleMessage(BrisquelViewControllerRef ref, HWND hwnd, UINT message, WPARAM wparam,
                                 LPARAM lparam, LRESULT* result) {
  auto* controller = reinterpret_cast<Controller*>(ref);
  TestLog("offer msg=0x%04x", message);
  // Commands come before claims. When neither applies, the function returns false, leaves *result
  // untouched and the caller handles the message itself.
  if (message == g_commandMessage && RunCommand(controller, hwnd, wparam)) {
    *result = 0;
    return true;
  }
  if (Claims(message)) {
    TestLog("claimed msg=0x%04x", message);
    *result = kClaimResult;
    return true;
  }
  return false;
}

void ViewControllerForceRedraw(BrisquelViewControllerRef ref) {
  auto* controller = reinterpret_cast<Controller*>(ref);
  TestLog("redraw");
  // Drawn later from the message loop, as a real engine would; held frames wait for command 1.
  if (controller->view && Env("BRISQUEL_STANDIN_FRAME") != "hold") PostMessageW(controller->view, kDrawFrame, 0, 0);
}

// Replaces any pending callback; data is handed back to it unchanged by DrawFrame.
void EngineSetNextFrameCallback(BrisquelEngineRef ref, BrisquelFrameCallback callback, void* data) {
  TestLog("frame callback set");
  auto* engine = reinterpret_cast<Engine*>(ref);
  engine->callback = callback;
  engine->callbackData = data;
}

void EngineReloadSystemFonts(BrisquelEngineRef) { TestLog("fonts reloaded"); }

// Names are compared by content, and an unknown one gives null.
BrisquelPluginRegistrarRef EngineGetPluginRegistrar(BrisquelEngineRef, const char* name) {
  TestLog("registrar %s", name);
  for (Registrar& registrar : g_registrars) {
    if (strcmp(registrar.name, name) == 0) return reinterpret_cast<BrisquelPluginRegistrarRef>(&registrar);
  }
  return nullptr;
}

// A null registrar is logged rather than dereferenced, so a failed lookup shows in the log.
void RegisterPlugin(BrisquelPluginRegistrarRef ref) {
  TestLog("register %s", ref ? reinterpret_cast<Registrar*>(ref)->name : "(no registrar)");
}

// Known plugins share one function; the registrar passed to it tells which plugin is being
// registered.
BrisquelPluginRegister PluginRegisterFunction(const char* name) {
  for (const Registrar& registrar : g_registrars) {
    if (strcmp(registrar.name, name) == 0) return RegisterPlugin;
  }
  return nullptr;
}

UINT GetDpiForMonitorOf(HMONITOR monitor) {
  // 96 is the standard DPI and remains the answer if the query fails.
  UINT x = 96, y = 96;
  GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y);
  TestLog("dpi %u", x);
  return x;
}

void ResyncOutputStreams() { TestLog("resync"); }

// Filled by position, so the entries must keep the order of the members in BrisquelEngineApi. The
// leading size tells the host how large the table is.
const BrisquelEngineApi kApi = {
    sizeof(BrisquelEngineApi),   CreateEngine,
    DestroyEngine,               CreateViewController,
    DestroyViewController,       ViewControllerGetEngine,
    ViewControllerGetView,       ViewControllerHandleMessage,
    ViewControllerForceRedraw,   EngineSetNextFrameCallback,
    EngineReloadSystemFonts,     EngineGetPluginRegistrar,
    PluginRegisterFunction,      GetDpiForMonitorOf,
    ResyncOutputStreams,
};

}  // namespace

extern "C" __declspec(dllexport) const BrisquelEngineApi* BrisquelEngineGetApi(uint32_t version) {
  TestLog("api version=%u", version);
  // On refusal or a version mismatch, neither the message nor the hook is set up.
  if (Refuses("api") || version != BRISQUEL_ENGINE_API_VERSION) return nullptr;
  // Windows gives the same number to every process that registers this string, so a sender in
  // another process reaches RunCommand.
  g_commandMessage = RegisterWindowMessageW(L"BrisquelStandinCommand");
  // The hook covers the calling thread alone, so the host must fetch the table on the thread that
  // creates its windows for their showing to be logged.
  SetWindowsHookExW(WH_CALLWNDPROC, WatchShows, nullptr, GetCurrentThreadId());
  return &kApi;
}
