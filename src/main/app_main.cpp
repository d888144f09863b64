#include "main/app_main.h"

#include "main/vostrinel_app.h"
#include "main/window_options.h"
#include "services/roster_service.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>

namespace brisquel {

void installToolkitTranslations() {
  // The toolkit's own texts (file dialogs, standard buttons, context menus)
  // in Chinese, like every text of the station.
  auto* translator = new QTranslator(QCoreApplication::instance());
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  if (translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qt"), QStringLiteral("_"),
                       folder) ||
      translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                       folder))
    QCoreApplication::installTranslator(translator);
  else
    delete translator;
}

QCoro::Task<VostrinelApp*> startApplication() {
  QCoreApplication::setOrganizationName(QStringLiteral("Brisquel"));
  QCoreApplication::setApplicationName(QStringLiteral("Brisquel"));
  VostrinelApp::applyTheme();
  installToolkitTranslations();

  QPointer<VostrinelApp> app = new VostrinelApp();
  app->applyOptions(windowOptionsFor(initialWindowSize(qtPrimaryDisplay)));

  // The roster and the last class code are in memory before any screen reads them.
  co_await RosterService::instance().load();

  if (app) app->installHome();
  co_return app.data();
}

}  // namespace brisquel
