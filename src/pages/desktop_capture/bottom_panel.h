#pragma once
// The bottom panel of the live area: progress, status, saved name, the
// passing message or the reason chips, over a dark gradient.
#include <QWidget>

namespace brisquel {

class DesktopCapturePageState;

class BottomPanel : public QWidget {
  Q_OBJECT
 public:
  explicit BottomPanel(const DesktopCapturePageState* state, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
  void timerEvent(QTimerEvent*) override;

 private:
  const DesktopCapturePageState* state_;
  int spinTimer_ = 0;
  int spinAngle_ = 0;
};

}  // namespace brisquel
