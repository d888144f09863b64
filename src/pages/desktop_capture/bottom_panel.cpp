/*
 * Paints one message at the foot of the live picture, chosen from the page state. Each uiChanged
 * signal starts or stops the spinner's timer and asks for a repaint; paintEvent then reads the
 * state afresh and goes through the cases in order of priority, returning at the first that
 * applies. Only when none applies are the reasons drawn as chips.
 */
#include "pages/desktop_capture/bottom_panel.h"

#include "main/theme.h"
#include "pages/desktop_capture/desktop_capture_page_state.h"

#include <QLinearGradient>
#include <QPainter>
#include <QTimerEvent>

namespace brisquel {

BottomPanel::BottomPanel(const DesktopCapturePageState* state, QWidget* parent)
    : QWidget(parent), state_(state) {
  // Lets clicks pass through to whatever lies under the panel.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  connect(state_, &DesktopCapturePageState::uiChanged, this, [this] {
    const bool spin = state_->ui().processing;
    // spinTimer_ is 0 when no timer runs. Testing it keeps repeated signals during processing from
    // starting further timers.
    if (spin && !spinTimer_) spinTimer_ = startTimer(50);
    if (!spin && spinTimer_) {
      killTimer(spinTimer_);
      spinTimer_ = 0;
    }
    update();
  });
}

void BottomPanel::timerEvent(QTimerEvent* e) {
  if (e->timerId() != spinTimer_) return;
  // Twelve steps of 30 degrees at 50 ms each make a full turn in about 0.6 s.
  spinAngle_ = (spinAngle_ + 30) % 360;
  update();
}

void BottomPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The gradient runs from the bottom edge upwards: position 0 is the bottom at 60% black,
  // position 1 the top, fully transparent.
  QLinearGradient shade(0, height(), 0, 0);
  shade.setColorAt(0, QColor(0, 0, 0, 153));
  shade.setColorAt(1, QColor(0, 0, 0, 0));
  p.fillRect(rect(), shade);

  const UiState& ui = state_->ui();
  const QRectF area = QRectF(rect()).adjusted(16, 0, -16, -18);
  p.setFont(theme::font(17, QFont::DemiBold));
  // Draws with the font set on the painter at the time of the call, so setFont must come before
  // it. `fromBottom` lifts the 26 px line above the area's lower edge.
  const auto line = [&](const QString& text, const QColor& color, double fromBottom) {
    p.setPen(color);
    p.drawText(QRectF(area.left(), area.bottom() - fromBottom - 26, area.width(), 26),
               Qt::AlignCenter, text);
  };

  if (ui.processing || ui.starting) {
    const QString text = ui.status.isEmpty() ? QStringLiteral("准备中…") : ui.status;
    const double textW = p.fontMetrics().horizontalAdvance(text);
    // 16 px for the arc and 8 px of space; arc and text are centred together as one block.
    const double ring = ui.processing ? 24 : 0;
    const double left = area.center().x() - (textW + ring) / 2;
    if (ui.processing) {
      QPen pen(theme::kSuccess, 2.5);
      pen.setCapStyle(Qt::RoundCap);
      p.setPen(pen);
      // drawArc counts in sixteenths of a degree and counter-clockwise, so the negated angle turns
      // the ring clockwise. The 270 degree span leaves a quarter open.
      p.drawArc(QRectF(left, area.bottom() - 21, 16, 16), -spinAngle_ * 16, 270 * 16);
    }
    p.setPen(theme::kSuccess);
    p.drawText(QRectF(left + ring, area.bottom() - 26, textW + 2, 26), Qt::AlignVCenter, text);
    return;
  }
  if (!ui.status.isEmpty()) {
    line(ui.status, theme::kAmber, 0);
    return;
  }
  // The veil over the picture says the camera is lost; nothing to add here.
  if (ui.feed == Feed::Lost) return;
  // No picture ever came: the camera thread keeps looking for one.
  if (ui.feed == Feed::None) {
    line(QStringLiteral("未检测到摄像头，请检查连接"), theme::kAmber, 0);
    return;
  }
  if (ui.waitLeave) {
    p.setFont(theme::font(17, QFont::Bold));
    line(QStringLiteral("✓ 已保存：") + ui.savedName.value_or(QString()) +
             (ui.savedCheck.isEmpty() ? QString() : QStringLiteral("（需要检查：%1）").arg(ui.savedCheck)),
         theme::kSuccess, 28);
    p.setFont(theme::font(14));
    line(QStringLiteral("请下一位坐到镜头前，自动继续拍摄"), QColor(255, 255, 255, 220), 0);
    return;
  }
  if (ui.reasons.isEmpty()) {
    p.setFont(theme::font(17, QFont::Bold));
    line(QStringLiteral("✓ 符合标准，准备拍摄"), theme::kSuccess, 0);
    return;
  }

  // Reason chips, centred, wrapping; 14 px apart across, 8 px down. Large
  // enough to be read from the chair, a metre or two away.
  p.setFont(theme::font(22, QFont::Bold));
  const double chipH = 44, padX = 20, gapX = 14, gapY = 8;
  // Starts with one empty row so that rows.last() is valid from the first chip on.
  QList<QList<QPair<QString, double>>> rows{{}};
  double rowW = 0;
  for (const QString& reason : ui.reasons) {
    const double w = p.fontMetrics().horizontalAdvance(reason) + 2 * padX;
    // A chip wider than the area still gets a row, since an empty row never wraps. With 500 px and
    // three chips of 200, two take 414 and the third would need 628, so it starts a new row.
    if (!rows.last().isEmpty() && rowW + gapX + w > area.width()) {
      rows.append(QList<QPair<QString, double>>());
      rowW = 0;
    }
    rowW += (rows.last().isEmpty() ? 0 : gapX) + w;
    rows.last().append({reason, w});
  }
  // The rows are stacked so that the last one ends at the area's bottom: two rows start 2 * 44 + 8
  // = 96 px above it.
  double y = area.bottom() - rows.size() * chipH - (rows.size() - 1) * gapY;
  QColor red = theme::kDanger;
  red.setAlphaF(0.85);
  for (const auto& row : rows) {
    // Starting at -gapX cancels the one gap too many that the loop adds: two chips of 100 give -14
    // + 114 + 114 = 214.
    double total = -gapX;
    for (const auto& chip : row) total += chip.second + gapX;
    double x = area.center().x() - total / 2;
    for (const auto& chip : row) {
      const QRectF box(x, y, chip.second, chipH);
      p.setPen(Qt::NoPen);
      p.setBrush(red);
      p.drawRoundedRect(box, chipH / 2, chipH / 2);
      p.setPen(Qt::white);
      p.drawText(box, Qt::AlignCenter, chip.first);
      x += chip.second + gapX;
    }
    y += chipH + gapY;
  }
}

}  // namespace brisquel
