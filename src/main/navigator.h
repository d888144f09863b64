#pragma once
// The screen stack: the capture screen at the bottom, other screens pushed on
// top of it. A pushed screen closes with a result that its opener awaits.
#include <QPointer>
#include <QStackedWidget>
#include <QVariant>
#include <qcoro/qcorotask.h>

namespace brisquel {

class Page : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;
  // Closes this screen, handing `result` to whoever pushed it.
  void finish(const QVariant& result = {}) { emit finished(result); }

 signals:
  void finished(const QVariant& result);
};

class Navigator : public QStackedWidget {
  Q_OBJECT
 public:
  using QStackedWidget::QStackedWidget;
  void setHome(QWidget* home);
  // Shows `page` on top and completes with its result once it has closed;
  // the page is deleted afterwards.
  QCoro::Task<QVariant> push(Page* page);
  // True while `page` is on the stack (the "still shown" check).
  bool isShown(const QWidget* page) const { return page && indexOf(const_cast<QWidget*>(page)) >= 0; }
};

}  // namespace brisquel
