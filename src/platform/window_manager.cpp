#include "platform/window_manager.h"

#include <QEvent>
#include <QWindow>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace brisquel {

WindowManager::WindowManager(QWidget* window, QObject* parent) : QObject(parent), window_(window) {
  window_->installEventFilter(this);
}

void WindowManager::minimize() {
  if (window_) window_->showMinimized();
}

void WindowManager::maximize() {
  if (window_) window_->showMaximized();
}

void WindowManager::restore() {
  if (window_) window_->showNormal();
}

void WindowManager::close() {
  if (window_) window_->close();
}

void WindowManager::bringToFront() {
  if (!window_) return;
  if (window_->isMinimized())
    window_->setWindowState((window_->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void WindowManager::startDrag() {
  if (!window_) return;
  if (QWindow* handle = window_->windowHandle()) handle->startSystemMove();
}

bool WindowManager::isMaximized() const { return window_ && window_->isMaximized(); }

bool WindowManager::eventFilter(QObject* watched, QEvent* event) {
  // Every change is told as the state it leaves, without comparing with an
  // earlier one. A window shown maximised at start changes state more than
  // once (the toolkit at once, the system once it has done it), in an order
  // and at times the station cannot know, and listeners come and go
  // meanwhile: each event is right on its own.
  if (watched == window_ && event->type() == QEvent::WindowStateChange) {
    if (window_->isMaximized())
      emit maximized();
    else
      emit restored();
  }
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
