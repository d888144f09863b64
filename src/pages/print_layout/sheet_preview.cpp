/*
 * Paints one of four views into a white rounded box. display() stores the mode, text and image and
 * asks for a repaint; paintEvent() later draws from those members alone. The timer advances the
 * spinner's angle and runs only in Busy mode, so a still view causes no repaints of its own.
 */
#include "pages/print_layout/sheet_preview.h"

#include "main/theme.h"

#include <QPainter>

#include <cmath>

namespace brisquel {

// --- SheetPreviewBox ---

SheetPreviewBox::SheetPreviewBox(QWidget* parent) : QWidget(parent) {
  // Each tick turns the arc by 6 degrees, so a full turn takes 60 ticks of 16 ms, roughly one
  // second.
  spin_.setInterval(16);
  connect(&spin_, &QTimer::timeout, this, [this] {
    angle_ = (angle_ + 6) % 360;
    update();
  });
  setMinimumHeight(160);
}

void SheetPreviewBox::display(Mode mode, const QString& text, const QImage& sheet) {
  mode_ = mode;
  text_ = text;
  sheet_ = sheet;
  if (mode == Mode::Busy)
    spin_.start();
  else
    spin_.stop();
  update();
}

void SheetPreviewBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(QColor(0xC4, 0xC6, 0xD0), 1));
  p.setBrush(Qt::white);
  p.drawRoundedRect(box, 10, 10);
  const QRectF inner = box.adjusted(12, 12, -12, -12);

  switch (mode_) {
    case Mode::Busy: {
      const QRectF ring(inner.center().x() - 16, inner.center().y() - 30, 32, 32);
      p.setPen(QPen(theme::kPrimary, 3.5, Qt::SolidLine, Qt::RoundCap));
      p.setBrush(Qt::NoBrush);
      // Qt counts arc angles in sixteenths of a degree, counter-clockwise; the negated start angle
      // makes the three-quarter ring turn clockwise.
      p.drawArc(ring, -angle_ * 16, 270 * 16);
      p.setPen(theme::kSecondaryText);
      p.setFont(theme::font(14));
      p.drawText(QRectF(inner.left(), ring.bottom() + 12, inner.width(), 24), Qt::AlignCenter, text_);
      break;
    }
    case Mode::Error:
      p.setPen(theme::kDanger);
      p.setFont(theme::font(14));
      p.drawText(inner, Qt::AlignCenter | Qt::TextWordWrap, text_);
      break;
    case Mode::Sheet: {
      if (sheet_.isNull()) break;
      // The tighter side decides the scale: a 1800 x 1200 sheet in a 376 x 276 area becomes about
      // 376 x 251, centred with space above and below.
      const QSizeF fitted = QSizeF(sheet_.size()).scaled(inner.size(), Qt::KeepAspectRatio);
      const QRectF target(inner.center().x() - fitted.width() / 2,
                          inner.center().y() - fitted.height() / 2, fitted.width(), fitted.height());
      p.drawImage(target, sheet_);
      p.setPen(QPen(QColor(0, 0, 0, 40), 1));
      p.setBrush(Qt::NoBrush);
      p.drawRect(target);
      break;
    }
    case Mode::Hint:
      p.setPen(theme::kSecondaryText);
      p.setFont(theme::font(14));
      p.drawText(inner, Qt::AlignCenter | Qt::TextWordWrap, text_);
      break;
  }
}

}  // namespace brisquel
