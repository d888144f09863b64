#pragma once
// The capture screen's live area: the cover-fitted preview, the guide overlay
// and the bottom panel over each other. Its size is the view size handed to
// the photo's road.
#include "pages/desktop_capture/bottom_panel.h"
#include "pages/desktop_capture/cover_painter.h"
#include "pages/desktop_capture/desktop_capture_page_state.h"
#include "pages/desktop_capture/frame_painter.h"

#include <QResizeEvent>
#include <QWidget>

#include <algorithm>

namespace brisquel {

class LiveArea : public QWidget {
 public:
  LiveArea(DesktopCapturePageState* state, QWidget* parent) : QWidget(parent), state_(state) {
    cover_ = new CoverPainter(state, this);
    frame_ = new FramePainter(state, this);
    bottom_ = new BottomPanel(state, this);
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    cover_->setGeometry(rect());
    frame_->setGeometry(rect());
    const int panelH = std::min(height(), 170);
    bottom_->setGeometry(0, height() - panelH, width(), panelH);
    state_->setViewSize(e->size().width(), e->size().height());
    const qreal ratio = devicePixelRatioF();
    state_->setShownArea({(QSizeF(e->size()) * ratio).toSize(), ratio});
  }

 private:
  DesktopCapturePageState* state_;
  CoverPainter* cover_;
  FramePainter* frame_;
  BottomPanel* bottom_;
};

}  // namespace brisquel
