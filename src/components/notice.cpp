/*
 * Shows one notice at a time as a child widget laid over the bottom of a screen. showNotice()
 * closes the current notice, builds and places the new one, and arms a timer when a duration is
 * given. Closing also schedules deletion, through WA_DeleteOnClose, so a closed notice lingers as
 * a hidden child until the event loop runs.
 */
#include "components/notice.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

namespace brisquel {

Notice::Notice(QWidget* screen) : QWidget(screen) {
  setObjectName("notice");
  setAttribute(Qt::WA_DeleteOnClose);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(18, 10, 10, 10);
  row->setSpacing(12);
  label_ = new QLabel(this);
  label_->setWordWrap(true);
  label_->setStyleSheet(QStringLiteral("color: white; font-size: 14px;"));
  row->addWidget(label_, 1);
  screen->installEventFilter(this);
}

QString Notice::text() const { return label_->text(); }

QString Notice::actionText() const { return action_ ? action_->text() : QString(); }

void Notice::triggerAction() {
  // Copied here and run after close(), so an action that shows another notice finds this one
  // already out of the way.
  auto action = onAction_;
  close();
  if (action) action();
}

void Notice::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x32, 0x33, 0x37, 240));
  p.drawRoundedRect(QRectF(rect()), 8, 8);
}

bool Notice::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  return QWidget::eventFilter(watched, event);
}

void Notice::place() {
  QWidget* screen = parentWidget();
  // A 400 px screen gives 352, an 800 px screen the cap of 560, and anything under 288 the floor
  // of 240.
  const int width = std::min(560, std::max(240, screen->width() - 48));
  label_->setMaximumWidth(width - 36 - (action_ ? action_->sizeHint().width() + 12 : 0));
  resize(width, heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height());
  move((screen->width() - width) / 2, screen->height() - height() - 24);
  raise();
}

Notice* showNotice(QWidget* screen, const QString& text, int durationMs, const QString& actionText,
                   std::function<void()> action) {
  if (Notice* old = currentNotice(screen)) old->close();
  auto* notice = new Notice(screen);
  notice->label_->setText(text);
  if (!actionText.isEmpty()) {
    notice->action_ = new QPushButton(actionText, notice);
    notice->action_->setFlat(true);
    notice->action_->setCursor(Qt::PointingHandCursor);
    notice->action_->setStyleSheet(QStringLiteral(
        "QPushButton { color: #9CC0FF; font-size: 14px; font-weight: 600; border: none;"
        " padding: 6px 10px; }"));
    notice->onAction_ = std::move(action);
    QObject::connect(notice->action_, &QPushButton::clicked, notice, &Notice::triggerAction);
    notice->layout()->addWidget(notice->action_);
  }
  notice->place();
  notice->show();
  if (durationMs > 0) {
    QPointer<Notice> guard(notice);
    // The notice is the timer's context, so one destroyed early takes its pending timeout with it.
    QTimer::singleShot(durationMs, notice, [guard] {
      if (guard) guard->close();
    });
  }
  QObject::connect(notice, &QObject::destroyed, notice, [] {});
  return notice;
}

Notice* currentNotice(QWidget* screen) {
  // Skips notices already closed but not yet deleted, which are still children of the screen.
  for (Notice* n : screen->findChildren<Notice*>(QString(), Qt::FindDirectChildrenOnly))
    if (n->isVisible() && !n->testAttribute(Qt::WA_WState_Hidden)) return n;
  return nullptr;
}

}  // namespace brisquel
