#pragma once
// The main window's initial options, worked out from the primary display.
#include <QSizeF>
#include <QString>

#include <functional>
#include <optional>

namespace brisquel {

struct DisplayInfo {
  std::optional<QSizeF> visibleSize;  // the work area, when the display reports one
  QSizeF fullSize;
};

struct WindowOptions {
  QSizeF size;
  bool center = true;
  QSizeF minimumSize{900, 620};
  QString title = QStringLiteral("Brisquel");
  bool hideTitleBar = true;
};

// The visible size of the display, else its full size; 1280 x 760 when the
// query fails in any way or a side is not greater than 0 (NaN included).
QSizeF initialWindowSize(const std::function<std::optional<DisplayInfo>()>& primaryDisplay);

// The primary display as Qt reports it; none without a screen.
std::optional<DisplayInfo> qtPrimaryDisplay();

WindowOptions windowOptionsFor(QSizeF size);

}  // namespace brisquel
