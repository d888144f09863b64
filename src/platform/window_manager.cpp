#include "platform/window_manager.h"

#include <QEvent>
#include <QWindow>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace brisquel {

WindowManager::WindowManager(QWidget* window, QObject* parent) : QObject(parent), window_(window) {
  window_->installEventFilter(this);
  wasMaximized_ = window_->isMaximized();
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
  if (watched == window_ && event->type() == QEvent::WindowStateChange) {
    const bool now = window_->isMaximized();
    if (now != wasMaximized_) {
      wasMaximized_ = now;
      if (now)
        emit maximized();
      else
        emit restored();
    }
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
