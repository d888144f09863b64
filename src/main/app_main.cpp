#include "main/app_main.h"

#include "main/vostrinel_app.h"
#include "main/window_options.h"
#include "services/roster_service.h"

#include <QCoreApplication>
#include <QPointer>

namespace brisquel {

QCoro::Task<VostrinelApp*> startApplication() {
  QCoreApplication::setOrganizationName(QStringLiteral("Brisquel"));
  QCoreApplication::setApplicationName(QStringLiteral("Brisquel"));
  VostrinelApp::applyTheme();

  QPointer<VostrinelApp> app = new VostrinelApp();
  app->applyOptions(windowOptionsFor(initialWindowSize(qtPrimaryDisplay)));

  // The roster and the last class code are in memory before any screen reads them.
  co_await RosterService::instance().load();

  if (app) app->installHome();
  co_return app.data();
}

}  // namespace brisquel
