#include "pages/desktop_capture/cover_painter.h"

#include "pages/desktop_capture/desktop_capture_page_state.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace brisquel {

CoverFit CoverFit::of(double areaW, double areaH, double imageW, double imageH) {
  CoverFit fit;
  if (imageW <= 0 || imageH <= 0) return fit;
  fit.scale = std::max(areaW / imageW, areaH / imageH);
  fit.offsetX = (areaW - imageW * fit.scale) / 2;
  fit.offsetY = (areaH - imageH * fit.scale) / 2;
  return fit;
}

CoverPainter::CoverPainter(const DesktopCapturePageState* state, QWidget* parent)
    : QWidget(parent), state_(state) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  connect(state_, &DesktopCapturePageState::previewImageChanged, this,
          qOverload<>(&QWidget::update));
  connect(state_, &DesktopCapturePageState::uiChanged, this, [this] {
    const bool lost = state_->ui().feed == Feed::Lost;
    if (lost != greyed_) update();
  });
}

void CoverPainter::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QImage& image = state_->previewImage();
  if (image.isNull()) {
    p.fillRect(rect(), Qt::black);
    return;
  }
  const CoverFit fit = CoverFit::of(width(), height(), image.width(), image.height());
  greyed_ = state_->ui().feed == Feed::Lost;
  // The picture covers the whole area: nothing to clear beneath it.
  const QImage& shown = state_->shownImage();
  const qreal ratio = devicePixelRatioF();
  const QSizeF cover(image.width() * fit.scale * ratio, image.height() * fit.scale * ratio);
  // (Within a pixel: the area's device size was rounded on its way there.)
  if (!greyed_ && !shown.isNull() && shown.devicePixelRatio() == ratio &&
      std::abs(shown.width() - cover.width()) <= 1 && std::abs(shown.height() - cover.height()) <= 1) {
    // Scaled on the camera thread to this very size: a plain copy, no
    // scaling here.
    const QPointF at(std::round(fit.offsetX * ratio) / ratio, std::round(fit.offsetY * ratio) / ratio);
    p.drawImage(at, shown);
    return;
  }
  p.fillRect(rect(), Qt::black);
  p.setRenderHint(QPainter::SmoothPixmapTransform, true);
  const QRectF target(fit.offsetX, fit.offsetY, image.width() * fit.scale,
                      image.height() * fit.scale);
  if (!greyed_) {
    p.drawImage(target, image);
    return;
  }
  // The camera is lost: the last picture stays, without colour and under a
  // grey veil, so that nobody takes it for the live one.
  p.drawImage(target, image.convertToFormat(QImage::Format_Grayscale8));
  p.fillRect(rect(), QColor(48, 48, 48, 150));
}

}  // namespace brisquel
