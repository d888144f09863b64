/*
 * Owns a native top-level window for each object and routes its messages to virtual handlers.
 * Create registers the shared window class on first use, creates the window and calls OnCreate;
 * the object pointer travels through WM_NCCREATE into the window's user data, where WndProc finds
 * it for later messages. Teardown goes through Destroy, started either by the object or by
 * WM_DESTROY, so OnDestroy can run more than once, even before a first window exists, and
 * overrides must tolerate that.
 */
#include "win32_window.h"

#include "resource.h"

#include <dwmapi.h>

namespace vostrinel {
namespace {

constexpr const wchar_t kWindowClassName[] = L"BRISQUEL_VOSTRINEL_WINDOW";
// Not in mingw-w64's dwmapi.h.
constexpr DWORD kDwmUseImmersiveDarkMode = 20;

constexpr const wchar_t kThemeKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr const wchar_t kLightThemeValue[] = L"AppsUseLightTheme";

// Live Win32Window objects; the last one to go unregisters the window class.
int g_activeWindows = 0;
bool g_classRegistered = false;

const wchar_t* WindowClass(WNDPROC proc) {
  if (!g_classRegistered) {
    WNDCLASSW windowClass{};
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = proc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hIcon = LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(IDI_APP_ICON));
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // With no brush, the default procedure leaves the client area unerased; covering it is left to
    // the child content.
    windowClass.hbrBackground = nullptr;
    windowClass.lpszMenuName = nullptr;
    windowClass.lpszClassName = kWindowClassName;
    RegisterClassW(&windowClass);
    g_classRegistered = true;
  }
  return kWindowClassName;
}

void UnregisterWindowClass() {
  UnregisterClassW(kWindowClassName, nullptr);
  g_classRegistered = false;
}

// Lets Windows scale the caption and frame with the monitor's DPI. The function is
// looked up at run time: older Windows versions lack it.
void EnableFrameDpiScaling(HWND hwnd) {
  HMODULE user32 = LoadLibraryA("User32.dll");
  if (!user32) return;
  using EnableNonClientDpiScalingFn = BOOL(WINAPI*)(HWND);
  auto enable = reinterpret_cast<EnableNonClientDpiScalingFn>(
      reinterpret_cast<void*>(GetProcAddress(user32, "EnableNonClientDpiScaling")));
  if (enable) enable(hwnd);
  FreeLibrary(user32);
}

// The frame follows the system's light or dark app mode; without the setting it keeps
// the default colours.
void ApplyTheme(HWND hwnd) {
  DWORD light = 0;
  DWORD size = sizeof(light);
  if (RegGetValueW(HKEY_CURRENT_USER, kThemeKey, kLightThemeValue, RRF_RT_REG_DWORD, nullptr, &light, &size) !=
      ERROR_SUCCESS) {
    return;
  }
  // A stored value of 0 means dark; any other value selects the light frame.
  BOOL dark = light == 0 ? TRUE : FALSE;
  DwmSetWindowAttribute(hwnd, kDwmUseImmersiveDarkMode, &dark, sizeof(dark));
}

}  // namespace

Win32Window::Win32Window(MonitorDpiFn monitorDpi) : monitor_dpi_(monitorDpi) { ++g_activeWindows; }

Win32Window::~Win32Window() {
  --g_activeWindows;
  // The window has to go before its class: Windows refuses to unregister a class that still has
  // windows. An OnDestroy override in a derived class is no longer reached from here.
  Destroy();
  if (g_activeWindows == 0 && g_classRegistered) UnregisterWindowClass();
}

bool Win32Window::Create(const std::wstring& title, const Point& origin, const Size& size) {
  Destroy();
  const wchar_t* windowClass = WindowClass(WndProc);

  HMONITOR monitor = MonitorFromPoint(POINT{origin.x, origin.y}, MONITOR_DEFAULTTONEAREST);
  // 96 DPI is a scale of 1. At 144 DPI the scale is 1.5, so a 1280 by 720 window becomes 1920 by
  // 1080 and an origin of 10 becomes 15.
  const double scale = static_cast<double>(monitor_dpi_(monitor)) / 96.0;
  auto scaled = [scale](int value) { return static_cast<int>(value * scale); };

  // Passing `this` lets WndProc store the object and set window_handle_ during WM_NCCREATE, before
  // this call returns, so OnCreate can already use the handle.
  HWND window = CreateWindowExW(0, windowClass, title.c_str(), WS_OVERLAPPEDWINDOW, scaled(origin.x),
                                scaled(origin.y), scaled(size.width), scaled(size.height), nullptr, nullptr,
                                GetModuleHandleW(nullptr), this);
  if (!window) return false;
  ApplyTheme(window);
  return OnCreate();
}

void Win32Window::Destroy() {
  OnDestroy();
  if (window_handle_) {
    // Cleared before DestroyWindow, because that call sends WM_DESTROY, whose handler calls
    // Destroy again; the null handle stops a second DestroyWindow.
    HWND window = window_handle_;
    window_handle_ = nullptr;
    DestroyWindow(window);
  }
}

void Win32Window::SetChildContent(HWND content) {
  child_content_ = content;
  SetParent(content, window_handle_);
  RECT frame = GetClientArea();
  MoveWindow(content, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top, TRUE);
  SetFocus(child_content_);
}

RECT Win32Window::GetClientArea() const {
  RECT frame{};
  GetClientRect(window_handle_, &frame);
  return frame;
}

bool Win32Window::OnCreate() { return true; }

void Win32Window::OnDestroy() {}

LRESULT Win32Window::MessageHandler(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
  switch (message) {
    case WM_DESTROY:
      // Windows is already destroying the window, so the handle is dropped first and Destroy then
      // does no more than run OnDestroy.
      window_handle_ = nullptr;
      Destroy();
      if (quit_on_close_) PostQuitMessage(0);
      return 0;
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      // Windows suggests a rectangle that suits the new DPI; a resize to it brings WM_SIZE, which
      // fits the child.
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE: {
      if (child_content_) {
        RECT frame = GetClientArea();
        MoveWindow(child_content_, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top, TRUE);
      }
      return 0;
    }
    case WM_ACTIVATE:
      if (child_content_) SetFocus(child_content_);
      return 0;
    case WM_DWMCOLORIZATIONCOLORCHANGED:
      ApplyTheme(hwnd);
      return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

Win32Window* Win32Window::FromHandle(HWND hwnd) noexcept {
  return reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

LRESULT CALLBACK Win32Window::WndProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* window = static_cast<Win32Window*>(create->lpCreateParams);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(window));
    EnableFrameDpiScaling(hwnd);
    window->window_handle_ = hwnd;
  } else if (Win32Window* window = FromHandle(hwnd)) {
    return window->MessageHandler(hwnd, message, wparam, lparam);
  }
  // WM_NCCREATE ends up here too, since a FALSE result would abort the creation, as do messages
  // that arrive before it, while the user data is still null.
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace vostrinel
