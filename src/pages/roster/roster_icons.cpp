/*
 * Draws the roster icons as vector strokes, so one description serves any size and colour.
 * drawRosterIcon() maps a 24 x 24 grid onto the caller's box, strokes the chosen shape and puts
 * the painter back as it was. rosterIcon() runs the same drawing into two pixmaps, for normal and
 * double-density screens, and bundles them into a QIcon.
 */
#include "pages/roster/roster_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>
#include <tuple>

namespace brisquel {

// The case coordinates are grid units, not pixels. Each case has to leave the switch with break: a
// return would skip restore() and hand the caller a painter with the scaled coordinates and
// changed pen.
void drawRosterIcon(QPainter& p, RosterIcon icon, const QRectF& box, const QColor& colour) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // Every icon is laid out on a 24 x 24 grid centred in the box.
  const double s = std::min(box.width(), box.height()) / 24.0;
  // The shift is in the caller's units, so it comes before the scaling. A 48 x 24 box gives s = 1
  // and a grid starting 12 from the left; a 16 x 16 box gives s = 2/3.
  p.translate(box.center().x() - 12 * s, box.center().y() - 12 * s);
  p.scale(s, s);
  // The pen width scales with the grid: 1.9 units become about 1.3 in a 16-pixel icon.
  QPen pen(colour, 1.9);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  switch (icon) {
    case RosterIcon::Camera:
      p.drawRoundedRect(QRectF(2.5, 6.5, 19, 14), 2.5, 2.5);
      p.drawPolyline(QPolygonF({QPointF(8, 6.5), QPointF(9.5, 3.8), QPointF(14.5, 3.8), QPointF(16, 6.5)}));
      p.drawEllipse(QPointF(12, 13.5), 3.8, 3.8);
      break;
    case RosterIcon::Sparkle: {
      // A four-pointed star around c. Each side runs from tip to tip with the centre as control
      // point, which pulls it inwards; r is the distance from centre to tip.
      auto star = [&p](QPointF c, double r) {
        QPainterPath path;
        path.moveTo(c.x(), c.y() - r);
        path.quadTo(c, QPointF(c.x() + r, c.y()));
        path.quadTo(c, QPointF(c.x(), c.y() + r));
        path.quadTo(c, QPointF(c.x() - r, c.y()));
        path.quadTo(c, QPointF(c.x(), c.y() - r));
        p.drawPath(path);
      };
      // Filled as well as outlined, so half the pen width is added around the shape. The brush
      // needs no reset, as restore() drops it.
      p.setBrush(colour);
      star(QPointF(10, 13), 8);
      star(QPointF(18.5, 5.5), 3.6);
      break;
    }
    case RosterIcon::Bin:
      p.drawLine(QPointF(4, 6.5), QPointF(20, 6.5));
      p.drawPolyline(QPolygonF({QPointF(9, 6.5), QPointF(9.5, 3.5), QPointF(14.5, 3.5), QPointF(15, 6.5)}));
      p.drawPolyline(QPolygonF({QPointF(6, 6.5), QPointF(7, 20.5), QPointF(17, 20.5), QPointF(18, 6.5)}));
      p.drawLine(QPointF(10.2, 10), QPointF(10.5, 17));
      p.drawLine(QPointF(13.8, 10), QPointF(13.5, 17));
      break;
    case RosterIcon::DocumentScan:
      // Corner marks of a scanner around a page with text lines.
      for (const auto& [a, b, c] : {std::tuple{QPointF(2.5, 7), QPointF(2.5, 2.5), QPointF(7, 2.5)},
                                    std::tuple{QPointF(17, 2.5), QPointF(21.5, 2.5), QPointF(21.5, 7)},
                                    std::tuple{QPointF(21.5, 17), QPointF(21.5, 21.5), QPointF(17, 21.5)},
                                    std::tuple{QPointF(7, 21.5), QPointF(2.5, 21.5), QPointF(2.5, 17)}})
        p.drawPolyline(QPolygonF({a, b, c}));
      p.drawRoundedRect(QRectF(6.5, 5.5, 11, 13), 1.2, 1.2);
      p.drawLine(QPointF(9, 9), QPointF(15, 9));
      p.drawLine(QPointF(9, 12), QPointF(15, 12));
      p.drawLine(QPointF(9, 15), QPointF(13, 15));
      break;
    case RosterIcon::Person:
      p.drawEllipse(QPointF(12, 8), 3.8, 3.8);
      // The upper half of an ellipse centred at (12, 20.5): the shoulders rise from y = 20.5 at
      // both sides to 14 in the middle.
      p.drawArc(QRectF(4.5, 14, 15, 13), 0, 180 * 16);
      break;
    case RosterIcon::Check:
      // A heavier stroke for this icon alone, still in grid units.
      p.setPen(QPen(colour, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.drawPolyline(QPolygonF({QPointF(4.5, 12.5), QPointF(9.5, 17.5), QPointF(19.5, 6.5)}));
      break;
    case RosterIcon::Search:
      p.drawEllipse(QPointF(10.5, 10.5), 6, 6);
      // The handle starts at the lens rim: at 45 degrees a radius of 6 reaches about 14.7 from the
      // centre at 10.5.
      p.drawLine(QPointF(15, 15), QPointF(20.5, 20.5));
      break;
    case RosterIcon::Photo:
      p.drawRoundedRect(QRectF(3, 4, 18, 16), 2.5, 2.5);
      p.drawEllipse(QPointF(8.5, 9), 1.8, 1.8);
      p.drawPolyline(QPolygonF({QPointF(3.5, 18), QPointF(9, 13), QPointF(12.5, 16), QPointF(15.5, 12.5),
                                QPointF(20.5, 17.5)}));
      break;
    case RosterIcon::NotePen:
      // The page outline is left open at the lower right, where the pen lies across it.
      p.drawPolyline(QPolygonF({QPointF(13, 20.5), QPointF(4.5, 20.5), QPointF(4.5, 3.5), QPointF(16.5, 3.5),
                                QPointF(16.5, 8)}));
      p.drawLine(QPointF(7.5, 8), QPointF(13.5, 8));
      p.drawLine(QPointF(7.5, 11.5), QPointF(11.5, 11.5));
      p.drawPolygon(QPolygonF({QPointF(19.5, 10.5), QPointF(21.5, 12.5), QPointF(15, 19), QPointF(12.5, 19.5),
                               QPointF(13, 17)}));
      break;
    case RosterIcon::Table:
      p.drawRoundedRect(QRectF(3.5, 4.5, 17, 15), 2, 2);
      p.drawLine(QPointF(3.5, 9.5), QPointF(20.5, 9.5));
      p.drawLine(QPointF(3.5, 14.5), QPointF(20.5, 14.5));
      p.drawLine(QPointF(9.5, 4.5), QPointF(9.5, 19.5));
      break;
    case RosterIcon::School:
      p.drawPolygon(QPolygonF({QPointF(12, 3.5), QPointF(22, 8.5), QPointF(12, 13.5), QPointF(2, 8.5)}));
      // The roof's lower edge is at y = 10.5 for x = 6 and x = 18, so these walls begin just
      // beneath it at 10.8.
      p.drawPolyline(QPolygonF({QPointF(6, 10.8), QPointF(6, 16.5), QPointF(12, 20), QPointF(18, 16.5),
                                QPointF(18, 10.8)}));
      p.drawLine(QPointF(22, 8.5), QPointF(22, 14.5));
      break;
    case RosterIcon::Plus:
      p.drawLine(QPointF(12, 4.5), QPointF(12, 19.5));
      p.drawLine(QPointF(4.5, 12), QPointF(19.5, 12));
      break;
    case RosterIcon::DragHandle:
      for (double y : {8.0, 12.0, 16.0}) p.drawLine(QPointF(4.5, y), QPointF(19.5, y));
      break;
    case RosterIcon::Cross:
      p.drawLine(QPointF(6.5, 6.5), QPointF(17.5, 17.5));
      p.drawLine(QPointF(17.5, 6.5), QPointF(6.5, 17.5));
      break;
    case RosterIcon::Diagnostics:
      // A magnifier over a text page: "look at what was read".
      p.drawPolyline(QPolygonF({QPointF(11, 20.5), QPointF(4, 20.5), QPointF(4, 3.5), QPointF(17, 3.5),
                                QPointF(17, 9)}));
      p.drawLine(QPointF(7, 8), QPointF(14, 8));
      p.drawLine(QPointF(7, 11.5), QPointF(11, 11.5));
      // The page outline above stops short of this corner, so the lens does not cross it.
      p.drawEllipse(QPointF(15.5, 15.5), 3.5, 3.5);
      p.drawLine(QPointF(18.2, 18.2), QPointF(21, 21));
      break;
  }
  p.restore();
}

QIcon rosterIcon(RosterIcon icon, const QColor& colour, int size) {
  QIcon result;
  // For size 16 this makes pixmaps of 16 x 16 and 32 x 32 pixels, from which QIcon can pick by
  // screen density.
  for (int scale : {1, 2}) {
    QPixmap pixmap(size * scale, size * scale);
    // With the ratio set before painting starts, the painter works in logical units, so the same
    // box of size x size fills both pixmaps.
    pixmap.setDevicePixelRatio(scale);
    // A new pixmap's contents are undefined; without this the icon would have a random background.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    drawRosterIcon(p, icon, QRectF(0, 0, size, size), colour);
    // Painting has to be finished before the pixmap is handed to the icon.
    p.end();
    result.addPixmap(pixmap);
  }
  return result;
}

}  // namespace brisquel
