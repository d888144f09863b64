/*
 * Derives the main window's starting size from a display query passed in as a function, so the
 * choice of size does not depend on Qt's screen objects.
 */
#include "main/window_options.h"

#include <QGuiApplication>
#include <QScreen>

namespace brisquel {

QSizeF initialWindowSize(const std::function<std::optional<DisplayInfo>()>& primaryDisplay) {
  const QSizeF fallback(1280, 760);
  std::optional<DisplayInfo> display;
  try {
    display = primaryDisplay();
  } catch (...) {
    return fallback;
  }
  if (!display) return fallback;
  // A work area that is present wins even at 0 x 0: fullSize is not tried then, and the check
  // below returns 1280 x 760.
  const QSizeF size = display->visibleSize ? *display->visibleSize : display->fullSize;
  // Written so that NaN fails the test too.
  if (!(size.width() > 0) || !(size.height() > 0)) return fallback;
  return size;
}

std::optional<DisplayInfo> qtPrimaryDisplay() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return std::nullopt;
  DisplayInfo info;
  info.fullSize = screen->size();
  const QSize available = screen->availableSize();
  if (available.isValid()) info.visibleSize = QSizeF(available);
  return info;
}

WindowOptions windowOptionsFor(QSizeF size) {
  WindowOptions options;
  options.size = size;
  return options;
}

}  // namespace brisquel
