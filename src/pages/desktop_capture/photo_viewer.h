/*
 * Shows one photo at a time over a black ground. show() loads the file, decides whether 重拍 is
 * offered and lays out the buttons; paintEvent() then scales the loaded image to the current size.
 * Returning to the live picture goes through the page state: the back button and a click on the
 * viewer both clear the viewed photo there, and the widget does not hide itself.
 */
#pragma once
// The capture screen's photo viewer: a saved photo shown large, fitted on
// black, its file name below, 删除 and 重拍 at the top right and a button
// back to the live picture. Clicking anywhere returns too.
#include "components/image_loading.h"
#include "main/theme.h"
#include "pages/desktop_capture/desktop_capture_page_state.h"

#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <algorithm>

namespace brisquel {

class PhotoViewer : public QWidget {
 public:
  PhotoViewer(DesktopCapturePageState* state, QWidget* parent) : QWidget(parent), state_(state) {
    // The buttons take no focus, so clicking one does not move the keyboard focus into the viewer.
    const auto action = [this](const QString& text, const char* name, const char* colour) {
      auto* button = new QPushButton(text, this);
      button->setObjectName(name);
      button->setCursor(Qt::PointingHandCursor);
      button->setFocusPolicy(Qt::NoFocus);
      button->setStyleSheet(QStringLiteral(
          "QPushButton { background: %1; color: white; border: none; border-radius: 18px;"
          " padding: 8px 18px; font-size: 14px; font-weight: 600; }").arg(QLatin1String(colour)));
      return button;
    };
    deleteButton_ = action(QStringLiteral("删除"), "deletePhoto", "rgba(217,48,37,220)");
    retakeButton_ = action(QStringLiteral("重拍"), "retakePhoto", "rgba(15,157,88,230)");
    // paintEvent() fills the whole rectangle, so Qt need not erase it first; a paint that left
    // gaps would show stale pixels.
    setAttribute(Qt::WA_OpaquePaintEvent);
    auto* back = new QPushButton(QStringLiteral("返回实时画面"), this);
    back->setObjectName("backToLive");
    back->setCursor(Qt::PointingHandCursor);
    back->setStyleSheet(QStringLiteral(
        "QPushButton { background: #2D6CDF; color: white; border: none; border-radius: 18px;"
        " padding: 8px 18px; font-size: 14px; font-weight: 600; }"));
    back->move(16, 16);
    back->setFocusPolicy(Qt::NoFocus);
    connect(back, &QPushButton::clicked, this, [this] { state_->setViewing(std::nullopt); });
  }
  // Only the back button is connected in the constructor; these two are handed out for the caller
  // to connect.
  QPushButton* deleteButton() const { return deleteButton_; }
  QPushButton* retakeButton() const { return retakeButton_; }
  // Does not make the widget visible, and hides QWidget::show() for calls on a PhotoViewer. The
  // visibility of 重拍 must be settled before placeActions(), which skips hidden buttons.
  void show(const QString& path) {
    path_ = path;
    // 重拍 is for a roster pupil's photo: that pupil is selected again.
    retakeButton_->setVisible(state_->pupilOfPhoto(path).has_value());
    placeActions();
    // At most twice as wide as a large screen: the viewer fits it anyway.
    image_ = readImageAtMostWide(path, 3840);
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF area = QRectF(rect()).adjusted(0, 0, 0, -44);
    if (!image_.isNull()) {
      // The smaller ratio keeps the whole photo in view, and small photos are enlarged. A 1200 x
      // 1600 photo in an area of 800 x 600 gets 0.375 and is drawn 450 x 600.
      const double s = std::min(area.width() / image_.width(), area.height() / image_.height());
      const QSizeF drawn(image_.width() * s, image_.height() * s);
      p.drawImage(QRectF(area.center() - QPointF(drawn.width() / 2, drawn.height() / 2), drawn),
                  image_);
    } else {
      // Without an image a crossed box stands in its place, and the file name is still drawn
      // below.
      p.setPen(QPen(QColor(255, 255, 255, 120), 2));
      const QRectF icon(area.center().x() - 24, area.center().y() - 24, 48, 48);
      p.drawRect(icon);
      p.drawLine(icon.topLeft(), icon.bottomRight());
    }
    // Accepts both kinds of separator. With neither, cut is -1 and mid(0) gives the whole path.
    const qsizetype cut = std::max(path_.lastIndexOf(QLatin1Char('\\')), path_.lastIndexOf(QLatin1Char('/')));
    p.setPen(QColor(255, 255, 255, 220));
    p.setFont(theme::font(14));
    p.drawText(QRectF(0, height() - 40, width(), 30), Qt::AlignCenter, path_.mid(cut + 1));
  }
  void mousePressEvent(QMouseEvent*) override { state_->setViewing(std::nullopt); }
  void resizeEvent(QResizeEvent*) override { placeActions(); }

 private:
  // At the top right, 删除 outermost.
  void placeActions() {
    // Works leftwards from the right edge: in a viewer 1000 wide, a 删除 button 64 wide sits at x
    // 920 and the next one ends at 910.
    int right = width() - 16;
    for (QPushButton* b : {deleteButton_, retakeButton_}) {
      if (b->isHidden()) continue;
      b->adjustSize();
      right -= b->width();
      b->move(right, 16);
      right -= 10;
    }
  }

  DesktopCapturePageState* state_;
  QPushButton* deleteButton_ = nullptr;
  QPushButton* retakeButton_ = nullptr;
  QString path_;
  QImage image_;
};

}  // namespace brisquel
