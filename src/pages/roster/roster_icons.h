#pragma once
// Line icons of the roster screens, drawn with QPainter so they look the same
// on every system.
#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

namespace brisquel {

enum class RosterIcon {
  Camera,
  Sparkle,
  Bin,
  DocumentScan,
  Person,
  Check,
  Search,
  Photo,
  NotePen,
  School,
  Plus,
  DragHandle,
  Cross,
  Diagnostics,
  Table,
};

// Draws `icon` into `box` (a square works best) in `colour`.
void drawRosterIcon(QPainter& p, RosterIcon icon, const QRectF& box, const QColor& colour);

// The icon as a QIcon of `size` pixels, for line edits and buttons.
QIcon rosterIcon(RosterIcon icon, const QColor& colour, int size = 20);

}  // namespace brisquel
