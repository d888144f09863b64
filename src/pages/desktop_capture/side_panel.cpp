/*
 * Formats the capture counters into display texts and paints the two widgets that carry them.
 * statsRows() is a pure function from Stats to label and value pairs in a fixed order, with no
 * link to a widget. A SideInfoRow keeps its icon and label for life and takes new value texts
 * through setValue(), which schedules the repaint. SectionTitle is painted from a text fixed at
 * construction.
 */
#include "pages/desktop_capture/side_panel.h"

#include "main/theme.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace brisquel {

QList<QPair<QString, QString>> statsRows(const Stats& s) {
  const QString times = QStringLiteral("×");
  // Width 0 alone marks the size as unknown; 1920 and 1080 give "1920×1080".
  auto size = [&](int w, int h) {
    return w == 0 ? QStringLiteral("-") : QString::number(w) + times + QString::number(h);
  };
  // The zero test comes before rounding: 29.97 reads "30 FPS" and 0 reads "-", but 0.3 ms reads "0
  // ms".
  auto rounded = [](double v, const char* unit) {
    return v == 0 ? QStringLiteral("-")
                  : QString::number(std::lround(v)) + QString::fromUtf8(unit);
  };
  // The lost camera is checked ahead of rounded(), which would turn a rate of 0 into "-". The two
  // photo counts print their zero, since none taken is a real count.
  return {
      {QStringLiteral("采集分辨率"), size(s.captureWidth, s.captureHeight)},
      {QStringLiteral("预览分辨率"), size(s.previewWidth, s.previewHeight)},
      {QStringLiteral("实时帧率"), s.cameraLost ? QStringLiteral("0 FPS") : rounded(s.fps, " FPS")},
      {QStringLiteral("审查耗时"), rounded(s.reviewMs, " ms")},
      {QStringLiteral("本次拍摄"), QString::number(s.shotCount) + QStringLiteral(" 张")},
      {QStringLiteral("文件夹累计"), QString::number(s.folderTotal) + QStringLiteral(" 张")},
  };
}

SectionTitle::SectionTitle(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
  setFixedHeight(30);
}

void SectionTitle::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(theme::kSeed);
  p.drawRoundedRect(QRectF(0, 8, 4, 16), 2, 2);
  p.setPen(Qt::white);
  p.setFont(theme::font(14, QFont::Bold));
  p.drawText(rect().adjusted(12, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, text_);
}

SideInfoRow::SideInfoRow(Icon icon, const QString& label, QWidget* parent)
    : QWidget(parent), icon_(icon), label_(label), value_(QStringLiteral("-")) {
  setFixedHeight(38);
}

void SideInfoRow::setValue(const QString& value) {
  // An unchanged text costs no repaint, so the same value may be set again and again.
  if (value == value_) return;
  value_ = value;
  update();
}

void SideInfoRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The inset leaves a 34 px box in the 38 px row, so rows stacked directly still show a 4 px gap.
  const QRectF box = QRectF(rect()).adjusted(0, 2, 0, -2);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 16));
  p.drawRoundedRect(box, 8, 8);

  // A small line icon in the accent colour.
  const QRectF icon(box.left() + 10, box.center().y() - 8, 16, 16);
  QPen pen(QColor(0x9C, 0xB8, 0xF0), 1.5);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  switch (icon_) {
    case Icon::Resolution: p.drawRect(icon.adjusted(1, 3, -1, -3)); break;
    case Icon::Preview: p.drawRoundedRect(icon.adjusted(1, 2, -1, -2), 3, 3); break;
    // Qt counts arc angles in sixteenths of a degree, so this is the upper half circle.
    case Icon::Speed: p.drawArc(icon.adjusted(1, 1, -1, -1), 0, 180 * 16);
      p.drawLine(icon.center(), icon.center() + QPointF(4, -4)); break;
    case Icon::Timer: p.drawEllipse(icon.adjusted(2, 2, -2, -2));
      p.drawLine(icon.center(), icon.center() + QPointF(0, -4)); break;
    case Icon::Camera: p.drawRoundedRect(icon.adjusted(0, 3, 0, -2), 2, 2);
      p.drawEllipse(icon.center() + QPointF(0, 0.5), 3, 3); break;
    case Icon::Folder: p.drawRect(icon.adjusted(0, 4, 0, -2));
      p.drawLine(icon.topLeft() + QPointF(0, 4), icon.topLeft() + QPointF(6, 4)); break;
  }

  p.setFont(theme::font(13));
  p.setPen(QColor(255, 255, 255, 170));
  const QRectF labelRect(icon.right() + 8, box.top(), 90, box.height());
  p.drawText(labelRect, Qt::AlignVCenter | Qt::AlignLeft, label_);
  p.setPen(Qt::white);
  p.setFont(theme::font(13, QFont::DemiBold));
  // The value gets what the label leaves: in a 240 px row the label spans 34 to 124 and the value
  // 128 to 230, 102 px.
  const QRectF valueRect(labelRect.right() + 4, box.top(), box.right() - 10 - labelRect.right() - 4,
                         box.height());
  // The metrics are those of the painter's current font, so the text must be measured after the
  // semi-bold font is set.
  p.drawText(valueRect, Qt::AlignVCenter | Qt::AlignRight,
             p.fontMetrics().elidedText(value_, Qt::ElideRight, int(valueRect.width())));
}

}  // namespace brisquel
