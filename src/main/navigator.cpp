/*
 * Stacks screens in a QStackedWidget; push suspends its caller until the page emits finished.
 */
#include "main/navigator.h"

#include <qcoro/qcorosignal.h>

namespace brisquel {

void Navigator::setHome(QWidget* home) {
  while (count() > 0) removeWidget(widget(0));
  addWidget(home);
  setCurrentWidget(home);
}

QCoro::Task<QVariant> Navigator::push(Page* page) {
  // Navigator or page may be destroyed during the await, hence the check before either is touched.
  QPointer<Navigator> self(this);
  QPointer<Page> guard(page);
  addWidget(page);
  setCurrentWidget(page);
  QVariant value = co_await qCoro(page, &Page::finished);
  if (self && guard) {
    removeWidget(guard);
    guard->deleteLater();
    if (count() > 0) setCurrentIndex(count() - 1);
  }
  co_return value;
}

}  // namespace brisquel
