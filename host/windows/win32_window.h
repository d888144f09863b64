// A top-level window of the Windows program with one child content window.
#pragma once

#include <windows.h>

#include <string>

namespace vostrinel {

class Win32Window {
 public:
  struct Point {
    int x;
    int y;
  };
  struct Size {
    int width;
    int height;
  };
  // The DPI of a monitor (the engine library answers this).
  using MonitorDpiFn = UINT (*)(HMONITOR monitor);

  explicit Win32Window(MonitorDpiFn monitorDpi);
  virtual ~Win32Window();
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // Creates the native window, hidden, at `origin` with `size` in logical pixels
  // (scaled for the DPI of the monitor nearest to `origin`), then runs OnCreate.
  // Any window this object held before is destroyed first.
  bool Create(const std::wstring& title, const Point& origin, const Size& size);
  void Destroy();

  // Makes `content` the child content filling the client area and gives it the focus.
  void SetChildContent(HWND content);
  HWND GetHandle() const { return window_handle_; }
  void SetQuitOnClose(bool quitOnClose) { quit_on_close_ = quitOnClose; }
  RECT GetClientArea() const;

 protected:
  virtual LRESULT MessageHandler(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) noexcept;
  // Runs right after the native window exists; false fails Create.
  virtual bool OnCreate();
  virtual void OnDestroy();

 private:
  static LRESULT CALLBACK WndProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) noexcept;
  static Win32Window* FromHandle(HWND hwnd) noexcept;

  MonitorDpiFn monitor_dpi_;
  HWND window_handle_ = nullptr;
  HWND child_content_ = nullptr;
  bool quit_on_close_ = false;
};

}  // namespace vostrinel
