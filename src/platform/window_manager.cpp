#include "platform/window_manager.h"

#include <QEvent>
#include <QWindow>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace brisquel {

namespace {

#ifdef Q_OS_WIN
// The top-level window of another program that holds `window` as its
// content, or none when `window` is a top-level window of its own.
HWND frameOf(const QWidget* window) {
  if (!window || !window->internalWinId()) return nullptr;
  const auto hwnd = reinterpret_cast<HWND>(window->internalWinId());
  if (!(GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_CHILD)) return nullptr;
  return GetAncestor(hwnd, GA_ROOT);
}
#endif

}  // namespace

WindowManager::WindowManager(QWidget* window, QObject* parent) : QObject(parent), window_(window) {
  window_->installEventFilter(this);
}

void WindowManager::minimize() {
#ifdef Q_OS_WIN
  if (HWND frame = frameOf(window_)) {
    ShowWindow(frame, SW_MINIMIZE);
    return;
  }
#endif
  if (window_) window_->showMinimized();
}

void WindowManager::maximize() {
#ifdef Q_OS_WIN
  if (HWND frame = frameOf(window_)) {
    ShowWindow(frame, SW_MAXIMIZE);
    return;
  }
#endif
  if (window_) window_->showMaximized();
}

void WindowManager::restore() {
#ifdef Q_OS_WIN
  if (HWND frame = frameOf(window_)) {
    ShowWindow(frame, SW_RESTORE);
    return;
  }
#endif
  if (window_) window_->showNormal();
}

void WindowManager::close() {
#ifdef Q_OS_WIN
  // The program owning the frame ends when its window closes; its message
  // loop is not the toolkit's, so quitting the toolkit would not end it.
  if (HWND frame = frameOf(window_)) {
    PostMessageW(frame, WM_CLOSE, 0, 0);
    return;
  }
#endif
  if (window_) window_->close();
}

void WindowManager::bringToFront() {
  if (!window_) return;
#ifdef Q_OS_WIN
  if (HWND frame = frameOf(window_)) {
    if (IsIconic(frame)) ShowWindow(frame, SW_RESTORE);
    ShowWindow(frame, SW_SHOW);
    BringWindowToTop(frame);
    SetForegroundWindow(frame);
    return;
  }
#endif
  if (window_->isMinimized())
    window_->setWindowState((window_->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void WindowManager::startDrag() {
  if (!window_) return;
#ifdef Q_OS_WIN
  if (HWND frame = frameOf(window_)) {
    // The system's move loop of the frame, as if its caption had been pressed.
    ReleaseCapture();
    SendMessageW(frame, WM_NCLBUTTONDOWN, HTCAPTION, 0);
    return;
  }
#endif
  if (QWindow* handle = window_->windowHandle()) handle->startSystemMove();
}

bool WindowManager::isMaximized() const {
#ifdef Q_OS_WIN
  if (HWND frame = frameOf(window_)) return IsZoomed(frame);
#endif
  return window_ && window_->isMaximized();
}

void WindowManager::frameStateChanged() {
  if (isMaximized())
    emit maximized();
  else
    emit restored();
}

bool WindowManager::eventFilter(QObject* watched, QEvent* event) {
  // Every change is told as the state it leaves, without comparing with an
  // earlier one. A window shown maximised at start changes state more than
  // once (the toolkit at once, the system once it has done it), in an order
  // and at times the station cannot know, and listeners come and go
  // meanwhile: each event is right on its own.
  if (watched == window_ && event->type() == QEvent::WindowStateChange) frameStateChanged();
  return QObject::eventFilter(watched, event);
}

void allowForegroundHandOver(qint64 pid) {
#ifdef Q_OS_WIN
  AllowSetForegroundWindow(DWORD(pid));
#else
  Q_UNUSED(pid);
#endif
}

}  // namespace brisquel
