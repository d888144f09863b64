/*
 * Draws a window's title bar and turns mouse input on it into calls on WindowManager. The bar
 * lines up an optional back button, a stretching DragArea, the caller's own widgets and three
 * window buttons in one 56 px row. WindowManager is the source of the maximised state: its signals
 * and the bar's show event lead to followWindow(), which copies the state into maximized_ and the
 * button's icon. With a null WindowManager the bar still draws, but its window controls do
 * nothing.
 */
#include "components/app_title_bar.h"

#include "main/theme.h"
#include "platform/window_manager.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace brisquel {
namespace {

// The title, elided on one line; pressing and moving drags the window,
// double-clicking toggles maximised.
class DragArea : public QWidget {
 public:
  DragArea(QString title, WindowManager* windows, QWidget* parent)
      : QWidget(parent), title_(std::move(title)), windows_(windows) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Lets the row squeeze the title to nothing; paintEvent elides the text to whatever width is
    // left.
    setMinimumWidth(0);
    setFixedHeight(56);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setPen(theme::kOnPrimary);
    p.setFont(theme::font(16, QFont::DemiBold));
    const QRect text = rect().adjusted(14, 0, 0, 0);
    p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
               p.fontMetrics().elidedText(title_, Qt::ElideRight, text.width()));
  }
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton) pressPos_ = e->position().toPoint();
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    // A negative x means no left press is pending, either because none began here or because this
    // press already started a drag.
    if (!(e->buttons() & Qt::LeftButton) || pressPos_.x() < 0) return;
    if ((e->position().toPoint() - pressPos_).manhattanLength() < QApplication::startDragDistance())
      return;
    // Cleared before the drag starts, so later moves of the same press cannot start a second one.
    pressPos_ = QPoint(-1, -1);
    if (windows_) windows_->startDrag();
  }
  void mouseReleaseEvent(QMouseEvent*) override { pressPos_ = QPoint(-1, -1); }
  void mouseDoubleClickEvent(QMouseEvent* e) override {
    // Qt delivers the second press of a double-click here, not to mousePressEvent, so pressPos_
    // stays unset and moving the mouse during that press does not drag the window.
    if (e->button() != Qt::LeftButton || !windows_) return;
    if (windows_->isMaximized())
      windows_->restore();
    else
      windows_->maximize();
  }

 private:
  QString title_;
  WindowManager* windows_;
  QPoint pressPos_{-1, -1};
};

}  // namespace

WindowButton::WindowButton(Icon icon, QColor highlight, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), highlight_(highlight) {
  setFixedSize(46, 56);
  setCursor(Qt::ArrowCursor);
  // Clicking a title-bar button leaves keyboard focus on the control that had it.
  setFocusPolicy(Qt::NoFocus);
}

void WindowButton::setIcon(Icon icon) {
  icon_ = icon;
  update();
}

void WindowButton::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void WindowButton::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

void WindowButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (hovered_) {
    QColor fill = highlight_;
    fill.setAlphaF(0.2);
    p.fillRect(rect(), fill);
  }
  // Icons are drawn around this centre, (23, 28) at the fixed 46 by 56 size.
  const QPointF c = QRectF(rect()).center();
  QPen pen(theme::kOnPrimary, 1.6);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  switch (icon_) {
    case Icon::Back: {  // 20 px left arrow
      const double h = 8;
      p.drawLine(QPointF(c.x() - h, c.y()), QPointF(c.x() + h, c.y()));
      p.drawLine(QPointF(c.x() - h, c.y()), QPointF(c.x() - 1, c.y() - 7));
      p.drawLine(QPointF(c.x() - h, c.y()), QPointF(c.x() - 1, c.y() + 7));
      break;
    }
    case Icon::Minimize:  // 20 px bar
      p.drawLine(QPointF(c.x() - 7, c.y()), QPointF(c.x() + 7, c.y()));
      break;
    case Icon::Maximize:  // 17 px square outline
      p.drawRect(QRectF(c.x() - 6, c.y() - 6, 12, 12));
      break;
    case Icon::Restore:  // two overlapping squares
      p.drawRect(QRectF(c.x() - 6, c.y() - 3, 9, 9));
      // Traces just the part of the rear square that the front one leaves visible, ending on the
      // front square's right edge at c.x() + 3.
      p.drawPolyline(QPolygonF({QPointF(c.x() - 3, c.y() - 3), QPointF(c.x() - 3, c.y() - 6),
                                QPointF(c.x() + 6, c.y() - 6), QPointF(c.x() + 6, c.y() + 3),
                                QPointF(c.x() + 3, c.y() + 3)}));
      break;
    case Icon::Menu:  // three dots across
      // Filled without a pen, since a 1.6 px outline would enlarge dots of radius 1.8.
      p.setPen(Qt::NoPen);
      p.setBrush(theme::kOnPrimary);
      for (int dx : {-6, 0, 6}) p.drawEllipse(QPointF(c.x() + dx, c.y()), 1.8, 1.8);
      break;
    case Icon::Close:  // 20 px cross
      p.drawLine(QPointF(c.x() - 6, c.y() - 6), QPointF(c.x() + 6, c.y() + 6));
      p.drawLine(QPointF(c.x() + 6, c.y() - 6), QPointF(c.x() - 6, c.y() + 6));
      break;
  }
}

AppTitleBar::AppTitleBar(const QString& title, WindowManager* windows, bool showBack,
                         const QList<QWidget*>& actions, QWidget* parent)
    : QWidget(parent), title_(title), windows_(windows) {
  setFixedHeight(56);
  setAttribute(Qt::WA_StyledBackground, false);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  if (showBack) {
    auto* back = new WindowButton(WindowButton::Icon::Back, Qt::white, this);
    back->setObjectName("back");
    connect(back, &QAbstractButton::clicked, this, &AppTitleBar::backClicked);
    row->addWidget(back);
  }
  dragArea_ = new DragArea(title, windows, this);
  row->addWidget(dragArea_, 1);
  // Adding an action to the layout makes the bar its parent, so the bar deletes it.
  for (QWidget* action : actions) row->addWidget(action);

  auto* minButton = new WindowButton(WindowButton::Icon::Minimize, Qt::white, this);
  minButton->setObjectName("minimize");
  maxButton_ = new WindowButton(WindowButton::Icon::Maximize, Qt::white, this);
  maxButton_->setObjectName("maximize");
  auto* closeButton = new WindowButton(WindowButton::Icon::Close, theme::kDanger, this);
  closeButton->setObjectName("close");
  row->addWidget(minButton);
  row->addWidget(maxButton_);
  row->addWidget(closeButton);

  if (windows_) {
    connect(minButton, &QAbstractButton::clicked, windows_, &WindowManager::minimize);
    // Decided by maximized_, the same flag that picks the icon, so a click does what the button
    // shows.
    connect(maxButton_, &QAbstractButton::clicked, this, [this] {
      if (maximized_)
        windows_->restore();
      else
        windows_->maximize();
    });
    connect(closeButton, &QAbstractButton::clicked, windows_, &WindowManager::close);
    // Whatever an event says, the window's own state decides: a bar made
    // after the window was maximised never saw that happen.
    connect(windows_, &WindowManager::maximized, this, &AppTitleBar::followWindow);
    connect(windows_, &WindowManager::restored, this, &AppTitleBar::followWindow);
    followWindow();
  }
}

// Reads the window's state again each time the bar is shown, so the icon does not depend on
// signals alone.
void AppTitleBar::showEvent(QShowEvent* e) {
  followWindow();
  QWidget::showEvent(e);
}

void AppTitleBar::followWindow() {
  if (windows_) setMaximized(windows_->isMaximized());
}

void AppTitleBar::setMaximized(bool maximized) {
  maximized_ = maximized;
  maxButton_->setIcon(maximized ? WindowButton::Icon::Restore : WindowButton::Icon::Maximize);
}

void AppTitleBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), theme::kPrimary);
}

}  // namespace brisquel
