/*
 * Draws the guide over the live picture and picks its colour. FramePainter reads the page state,
 * paints the result into a transparent image and copies that image at each paint until one of its
 * inputs changes. The free functions draw in logical pixels: guideTarget() turns the review's own
 * geometry into a head position, and paintGuide() lays the brackets, that target head and the
 * detected face over each other. Target and face both pass through the picture's cover fit, so
 * they line up with what is seen beneath.
 */
#include "pages/desktop_capture/frame_painter.h"

#include "main/theme.h"
#include "pages/desktop_capture/cover_painter.h"
#include "pages/desktop_capture/desktop_capture_page_state.h"
#include "photo/id_framing.h"
#include "photo/photo_road.h"

#include <QPainter>
#include <QPainterPath>

namespace brisquel {

// An empty reason list alone does not give green: while processing or waitLeave is set the guide
// stays red.
QColor guideColor(const UiState& ui) {
  if (ui.starting || ui.feed != Feed::Live) return Qt::white;
  if (!ui.processing && !ui.waitLeave && ui.reasons.isEmpty()) return theme::kSuccess;
  return theme::kDanger;
}

QString cameraLostText() { return QStringLiteral("摄像头已断开，正在重新连接"); }

// The painter is saved and restored, so the caller's font, pen and brush survive. The plate
// follows the measured text, with 24 px to spare at each side and 14 px above and below.
void paintCameraLost(QPainter& p, QSizeF size) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setFont(theme::font(20, QFont::DemiBold));
  const QString text = cameraLostText();
  const QFontMetricsF metrics(p.font());
  const double w = metrics.horizontalAdvance(text) + 48, h = metrics.height() + 28;
  const QRectF plate((size.width() - w) / 2, (size.height() - h) / 2, w, h);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 170));
  p.drawRoundedRect(plate, h / 2, h / 2);
  p.setPen(Qt::white);
  p.drawText(plate, Qt::AlignCenter, text);
  p.restore();
}

// With crownY 100 and chinY 300 the oval is 200 high and 150 wide, reaching 75 to each side of
// centreX.
QRectF GuideTarget::oval() const {
  // A head is about three quarters as wide as it is tall, hair included.
  const double h = chinY - crownY, w = 0.75 * h;
  return {centreX - w / 2, crownY, w, h};
}

// Works backwards from the crop the review aims for: the head which that crop would frame is found
// in preview pixels, then its crown and chin are mapped into the live area.
GuideTarget guideTarget(QSizeF size, QSizeF previewSize, double captureWidth) {
  // Both values are replaced together, because the preview size and the camera width describe one
  // and the same camera.
  if (previewSize.isEmpty()) {
    previewSize = QSizeF(640, 360);
    captureWidth = 1280;
  }
  const CaptureGeometry g = CaptureGeometry::of(
      cv::Size2d(previewSize.width(), previewSize.height()),
      guideCropFor(size.width(), size.height()), captureWidth);
  const HeadSpan head = headFramedBy(targetCrop(g));
  const CoverFit fit =
      CoverFit::of(size.width(), size.height(), previewSize.width(), previewSize.height());
  const QPointF crown = fit.map(head.centreX, head.crown);
  // The order is that of GuideTarget's fields: crownY, chinY, centreX.
  return {crown.y(), fit.map(head.centreX, head.chin).y(), crown.x()};
}

void paintGuide(QPainter& p, QSizeF size, const UiState& ui,
                const std::optional<DetectedFace>& face, QSizeF previewSize,
                double captureWidth) {
  const double W = size.width(), H = size.height();
  const double L = kGuideLeft * W, T = kGuideTop * H, GW = kGuideWidth * W, GH = kGuideHeight * H;
  const QColor c = guideColor(ui);
  p.setRenderHint(QPainter::Antialiasing);

  QPen strong(c, 3.0);
  strong.setCapStyle(Qt::RoundCap);
  QColor faintColour = c;
  faintColour.setAlphaF(0.55);
  QPen faint(faintColour, 1.5);
  faint.setCapStyle(Qt::FlatCap);

  // Corner brackets, 28 px arms pointing into the rectangle.
  p.setPen(strong);
  const double a = 28;
  const double R = L + GW, B = T + GH;
  p.drawLine(QPointF(L, T), QPointF(L + a, T));
  p.drawLine(QPointF(L, T), QPointF(L, T + a));
  p.drawLine(QPointF(R, T), QPointF(R - a, T));
  p.drawLine(QPointF(R, T), QPointF(R, T + a));
  p.drawLine(QPointF(L, B), QPointF(L + a, B));
  p.drawLine(QPointF(L, B), QPointF(L, B - a));
  p.drawLine(QPointF(R, B), QPointF(R - a, B));
  p.drawLine(QPointF(R, B), QPointF(R, B - a));

  // Dashes where the top of the head belongs, the head oval and the
  // shoulder arc below it, all from the pose the review wants.
  const GuideTarget target = guideTarget(size, previewSize, captureWidth);
  p.setPen(faint);
  const double y = target.crownY;
  // Dashes of 10 px with gaps of 10 px, starting 6 px inside the left bracket.
  for (double x = L + 6; x < L + GW - 6; x += 20) p.drawLine(QPointF(x, y), QPointF(x + 10, y));

  p.setBrush(Qt::NoBrush);
  const QRectF oval = target.oval();
  p.drawEllipse(oval);
  const double cx = target.centreX, h = oval.height(), chin = target.chinY;
  // The control point pulls the curve only halfway down. For an oval 200 high the ends lie 95 px
  // to each side and 56 px below the chin, the control point 144 px below it, and the arc's lowest
  // point 100 px below it.
  QPainterPath shoulders(QPointF(cx - 0.475 * h, chin + 0.28 * h));
  shoulders.quadTo(QPointF(cx, chin + 0.72 * h), QPointF(cx + 0.475 * h, chin + 0.28 * h));
  p.drawPath(shoulders);

  // The guide above needs no face; from here on everything is placed by the detected one.
  if (!face || previewSize.isEmpty()) return;
  const CoverFit fit = CoverFit::of(W, H, previewSize.width(), previewSize.height());
  const QPointF topLeft = fit.map(face->left, face->top);
  // Lengths take only the scale; positions need fit.map(), which also applies the offset of the
  // cover fit.
  const double fw = face->width * fit.scale, fh = face->height * fit.scale;
  p.setPen(QPen(theme::kCyan, 2.0));
  p.drawRect(QRectF(topLeft, QSizeF(fw, fh)));
  p.drawLine(fit.map(face->landmarks[0].x, face->landmarks[0].y),
             fit.map(face->landmarks[1].x, face->landmarks[1].y));
  QColor shoulder = theme::kCyan;
  shoulder.setAlphaF(0.7);
  QPen shoulderPen(shoulder, 2.0);
  shoulderPen.setCapStyle(Qt::RoundCap);
  p.setPen(shoulderPen);
  const double sy = topLeft.y() + 1.6 * fh, mid = topLeft.x() + fw / 2;
  p.drawLine(QPointF(mid - 1.1 * fw, sy), QPointF(mid + 1.1 * fw, sy));
}

FramePainter::FramePainter(const DesktopCapturePageState* state, QWidget* parent)
    : QWidget(parent), state_(state) {
  // The overlay covers the whole live area, so clicks must pass through it to the widgets below.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  // What the overlay shows changed: drawn again at the next paint.
  for (auto signal : {&DesktopCapturePageState::faceChanged, &DesktopCapturePageState::uiChanged,
                      &DesktopCapturePageState::pausedChanged})
    connect(state_, signal, this, [this] {
      // update() only schedules a paint, so several changes in a row cost one redraw of the
      // overlay.
      stale_ = true;
      update();
    });
  // A new frame beneath: the same overlay again.
  connect(state_, &DesktopCapturePageState::previewImageChanged, this, qOverload<>(&QWidget::update));
}

void FramePainter::paintEvent(QPaintEvent*) {
  const qreal ratio = devicePixelRatioF();
  // The image is kept in device pixels to stay sharp: 800 x 600 at a ratio of 1.5 needs 1200 x
  // 900.
  const QSize pixels = (QSizeF(size()) * ratio).toSize();
  const QSize previewSize = state_->previewImage().size();
  const int captureWidth = state_->stats().captureWidth;
  // A new preview image does not set stale_, yet a different preview size or camera width moves
  // the target head, so both are compared here.
  if (stale_ || overlay_.size() != pixels || overlay_.devicePixelRatio() != ratio ||
      previewSize != drawnPreview_ || captureWidth != drawnCaptureWidth_) {
    // The buffer is reused when it fits and nobody shares it; painting on a shared one would first
    // copy pixels that are about to be cleared.
    if (overlay_.size() != pixels || !overlay_.isDetached())
      overlay_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    overlay_.setDevicePixelRatio(ratio);
    // A fresh QImage is uninitialised and a reused one still holds the last overlay.
    overlay_.fill(Qt::transparent);
    QPainter o(&overlay_);
    const UiState& ui = state_->ui();
    // While the camera is lost the last face is left out, since no live picture backs it.
    paintGuide(o, size(), ui, ui.feed == Feed::Lost ? std::nullopt : state_->face(), previewSize,
               captureWidth);
    if (ui.feed == Feed::Lost)
      paintCameraLost(o, size());
    else if (state_->autoPaused())
      paintPausedLabel(o, size());
    stale_ = false;
    drawnPreview_ = previewSize;
    drawnCaptureWidth_ = captureWidth;
  }
  QPainter p(this);
  p.drawImage(QPointF(0, 0), overlay_);
}

// Leaves its font, pen and brush set on the painter, unlike paintCameraLost(); paintEvent() draws
// nothing on the overlay after it.
void paintPausedLabel(QPainter& p, QSizeF size) {
  const QString text = QStringLiteral("自动拍摄已暂停 · 按空格键拍照");
  p.setFont(theme::font(16, QFont::Bold));
  const double w = p.fontMetrics().horizontalAdvance(text) + 36, h = 36;
  const QRectF pill(size.width() / 2 - w / 2, kGuideTop * size.height() + 12, w, h);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 170));
  p.drawRoundedRect(pill, h / 2, h / 2);
  p.setPen(QColor(0xFF, 0xC1, 0x07));
  p.drawText(pill, Qt::AlignCenter, text);
}

}  // namespace brisquel
