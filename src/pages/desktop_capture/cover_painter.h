#pragma once
// The live picture: the preview scaled to cover the whole area, centred,
// with the overflow cut off equally on both sides. Black before the first
// image; greyed and veiled while the camera is lost.
#include <QImage>
#include <QRectF>
#include <QWidget>

namespace brisquel {

// Where an iw x ih image lands when it covers a W x H area.
struct CoverFit {
  double scale = 1, offsetX = 0, offsetY = 0;
  static CoverFit of(double areaW, double areaH, double imageW, double imageH);
  QPointF map(double x, double y) const { return {x * scale + offsetX, y * scale + offsetY}; }
};

class DesktopCapturePageState;

class CoverPainter : public QWidget {
  Q_OBJECT
 public:
  explicit CoverPainter(const DesktopCapturePageState* state, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const DesktopCapturePageState* state_;
  bool greyed_ = false;  // as last painted
};

}  // namespace brisquel
