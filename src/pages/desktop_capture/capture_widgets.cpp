/*
 * Draws the custom buttons of the capture screen by hand with QPainter and loads the photo behind
 * a thumbnail. Setters and animation ticks only store state and ask for an update; the paint
 * methods read that state and leave it unchanged. A thumbnail's pixels come from a pool thread and
 * are taken over on the UI thread, so the tile is painted before its picture is there. The panel
 * button and the mode card share one icon routine, which leaves its own pen and brush on the
 * painter.
 */
#include "pages/desktop_capture/capture_widgets.h"

#include "components/image_loading.h"
#include "main/theme.h"
#include "services/storage_service.h"

#include <QFutureWatcher>
#include <QPainter>
#include <QPainterPath>
#include <QtConcurrent>

namespace brisquel {

ThumbTile::ThumbTile(const QString& path, qint64 stamp, QWidget* parent)
    : QAbstractButton(parent), path_(path) {
  setToolTip(QStringLiteral("单击查看大图，再点返回拍摄"));
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(141);
  reload(stamp);
}

// The stamp changes at once, while the old picture stays on the tile until the new one is read.
// Raising the generation makes every reading still under way stale: if readings 1 and 2 overlap
// and 1 ends last, it finds the counter at 2 and is dropped.
void ThumbTile::reload(qint64 stamp) {
  stamp_ = stamp;
  const quint64 generation = ++generation_;
  // Being a child of the tile, the watcher dies with it, so a reading that outlives the tile calls
  // nothing back.
  auto* watcher = new QFutureWatcher<QImage>(this);
  connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, generation] {
    watcher->deleteLater();
    // A reading overtaken by a newer one (the file was written again) is dropped.
    if (generation != generation_) return;
    image_ = watcher->result();
    // Set even when the result is a null image: this is what tells a failed reading from one still
    // pending.
    loaded_ = true;
    update();
  });
  // Started after the connection, so a quick finish is not missed. The pool thread works on its
  // own copy of the path and does not touch the tile.
  watcher->setFuture(QtConcurrent::run(readImageAtMostWide, path_, 240));
}

void ThumbTile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath clip;
  clip.addRoundedRect(box, 8, 8);
  p.setClipPath(clip);
  p.fillRect(box, QColor(0x2A, 0x2B, 0x30));
  if (!image_.isNull()) {
    // The larger ratio makes the picture cover the box; the clip cuts the overflow. In a 105 x 140
    // box a 240 x 180 picture gets max(0.44, 0.78) = 0.78 and is drawn about 187 wide, losing some
    // 41 on each side.
    const double s = std::max(box.width() / image_.width(), box.height() / image_.height());
    const QSizeF drawn(image_.width() * s, image_.height() * s);
    p.drawImage(QRectF(box.center() - QPointF(drawn.width() / 2, drawn.height() / 2), drawn),
                image_);
  } else if (loaded_) {
    // Broken image.
    p.setPen(QPen(QColor(255, 255, 255, 120), 1.5));
    const QRectF icon(box.center().x() - 12, box.center().y() - 12, 24, 24);
    p.drawRect(icon);
    p.drawLine(icon.topLeft(), icon.bottomRight());
  }
  // Who is on it: the pupil's name, or the time a free photo was taken.
  const QString caption = StorageService::captionOf(path_);
  if (!caption.isEmpty()) {
    const QRectF band(box.left(), box.bottom() - 24, box.width(), 24);
    QLinearGradient shade(band.topLeft(), band.bottomLeft());
    shade.setColorAt(0, QColor(0, 0, 0, 0));
    shade.setColorAt(1, QColor(0, 0, 0, 190));
    p.fillRect(band, shade);
    p.setPen(Qt::white);
    p.setFont(theme::font(12, QFont::DemiBold));
    p.drawText(band.adjusted(4, 0, -4, -3), Qt::AlignHCenter | Qt::AlignBottom,
               p.fontMetrics().elidedText(caption, Qt::ElideRight, int(band.width() - 8)));
  }
  if (underMouse()) p.fillRect(box, QColor(255, 255, 255, 24));
}

// Most offsets are fixed pixels from the edges or centre of the box, so the strokes do not simply
// scale with it. Callers that draw text afterwards must set their pen again.
void drawPanelIcon(QPainter& p, PanelIcon icon, const QRectF& b, const QColor& colour) {
  QPen pen(colour, 1.8);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  const QPointF c = b.center();
  switch (icon) {
    case PanelIcon::Camera:
      p.drawRoundedRect(QRectF(b.left() + 1, b.top() + 5, b.width() - 2, b.height() - 7), 3, 3);
      p.drawEllipse(c + QPointF(0, 1.5), b.width() * 0.18, b.width() * 0.18);
      p.drawLine(QPointF(c.x() - 3, b.top() + 5), QPointF(c.x() - 1.5, b.top() + 2));
      p.drawLine(QPointF(c.x() - 1.5, b.top() + 2), QPointF(c.x() + 3, b.top() + 2));
      break;
    case PanelIcon::Group:
      p.drawEllipse(QPointF(c.x() - 4, b.top() + 7), 3.5, 3.5);
      p.drawEllipse(QPointF(c.x() + 5, b.top() + 8), 3, 3);
      // Qt counts arc angles in sixteenths of a degree: 180 * 16 is the upper half of the ellipse.
      p.drawArc(QRectF(c.x() - 11, b.top() + 12, 14, 12), 0, 180 * 16);
      p.drawArc(QRectF(c.x() + 0, b.top() + 13, 11, 10), 0, 180 * 16);
      break;
    case PanelIcon::Grid:
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
          p.drawRect(QRectF(b.left() + 2 + i * 9, b.top() + 2 + j * 9, 7, 7));
      break;
    case PanelIcon::Folder:
      p.drawPolyline(QPolygonF({QPointF(b.left() + 1, b.bottom() - 2), QPointF(b.left() + 1, b.top() + 4),
                                QPointF(b.left() + 7, b.top() + 4), QPointF(b.left() + 9, b.top() + 6),
                                QPointF(b.right() - 2, b.top() + 6), QPointF(b.right() - 2, b.top() + 9)}));
      p.drawPolyline(QPolygonF({QPointF(b.left() + 1, b.bottom() - 2), QPointF(b.left() + 4, b.top() + 9),
                                QPointF(b.right(), b.top() + 9), QPointF(b.right() - 3, b.bottom() - 2),
                                QPointF(b.left() + 1, b.bottom() - 2)}));
      break;
    case PanelIcon::Switch:
      p.drawRoundedRect(QRectF(b.left() + 1, b.top() + 5, b.width() - 2, b.height() - 7), 3, 3);
      p.drawArc(QRectF(c.x() - 4, c.y() - 2, 8, 8), 30 * 16, 240 * 16);
      p.drawLine(QPointF(c.x() + 4, c.y() + 1), QPointF(c.x() + 4, c.y() - 2));
      break;
    case PanelIcon::Check:
      p.drawPolyline(QPolygonF({QPointF(b.left() + 2, c.y()), QPointF(c.x() - 1, b.bottom() - 3),
                                QPointF(b.right() - 2, b.top() + 3)}));
      break;
  }
}

PanelButton::PanelButton(PanelIcon icon, const QString& text, QWidget* parent)
    : QAbstractButton(parent), icon_(icon) {
  setText(text);
  setFixedHeight(44);
  setCursor(Qt::PointingHandCursor);
}

void PanelButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(QColor(255, 255, 255, 40), 1));
  // Being pressed wins over being hovered.
  p.setBrush(QColor(255, 255, 255, isDown() ? 40 : hovered_ ? 28 : 16));
  p.drawRoundedRect(box, 10, 10);
  p.setFont(theme::font(14, QFont::DemiBold));
  const double textW = p.fontMetrics().horizontalAdvance(text());
  // Icon (20), gap (8) and text are centred as one block. In a 240 wide button with a 56 wide text
  // the block is 84, so the icon starts at 78 and the text at 106.
  const double total = 20 + 8 + textW;
  const double left = box.center().x() - total / 2;
  drawPanelIcon(p, icon_, QRectF(left, box.center().y() - 10, 20, 20), Qt::white);
  p.setPen(Qt::white);
  p.drawText(QRectF(left + 28, box.top(), textW + 2, box.height()), Qt::AlignVCenter, text());
}

ModeCard::ModeCard(PanelIcon icon, const QString& title, QColor accent, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), title_(title), accent_(accent) {
  setFixedHeight(74);
  setCursor(Qt::PointingHandCursor);
  animation_.setDuration(150);
  connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    selection_ = v.toDouble();
    update();
  });
}

// Asking for the state already set returns early, so a running animation is not restarted.
// Otherwise it starts from the value now shown: deselecting at 0.6 fades from 0.6 to 0 without a
// jump.
void ModeCard::setSelected(bool selected) {
  if (selected == selected_) return;
  selected_ = selected;
  animation_.stop();
  animation_.setStartValue(selection_);
  animation_.setEndValue(selected ? 1.0 : 0.0);
  animation_.start();
}

void ModeCard::setSubtitle(const QString& subtitle) {
  if (subtitle == subtitle_) return;
  subtitle_ = subtitle;
  update();
}

void ModeCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Inset by half the 1.5 outline, which would otherwise be cut at the widget's edge.
  const QRectF box = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
  const double t = selection_;
  QColor tint = accent_;
  tint.setAlphaF(0.30 * t);
  // The faint fill fades out as the tint fades in: at t = 0.5 its alpha is 8 of 16 and the tint's
  // is 0.15 of 0.30.
  QColor faint(255, 255, 255, int(16 * (1 - t)));
  p.setPen(Qt::NoPen);
  p.setBrush(faint);
  p.drawRoundedRect(box, 12, 12);
  p.setBrush(tint);
  if (t > 0) {
    QColor outline = accent_;
    outline.setAlphaF(t);
    p.setPen(QPen(outline, 1.5));
  }
  p.drawRoundedRect(box, 12, 12);

  const QRectF iconBox(box.left() + 14, box.center().y() - 12, 24, 24);
  drawPanelIcon(p, icon_, iconBox, t > 0.5 ? accent_.lighter(140) : Qt::white);
  const double textLeft = iconBox.right() + 12;
  // The badge begins 28 from the right edge, so 34 keeps the text 6 clear of it. The room is given
  // up as soon as t leaves 0, not gradually.
  const double textRight = box.right() - (t > 0 ? 34 : 12);
  p.setPen(Qt::white);
  p.setFont(theme::font(15, QFont::Bold));
  p.drawText(QRectF(textLeft, box.top() + 10, textRight - textLeft, 22), Qt::AlignLeft | Qt::AlignVCenter,
             title_);
  p.setPen(QColor(255, 255, 255, 170));
  p.setFont(theme::font(12));
  p.drawText(QRectF(textLeft, box.top() + 33, textRight - textLeft, 34),
             Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, subtitle_);
  if (t > 0) {
    QColor check = accent_;
    check.setAlphaF(t);
    p.setPen(Qt::NoPen);
    p.setBrush(check);
    const QRectF badge(box.right() - 28, box.top() + 10, 18, 18);
    p.drawEllipse(badge);
    drawPanelIcon(p, PanelIcon::Check, badge.adjusted(2, 2, -2, -2), Qt::white);
  }
}

}  // namespace brisquel
