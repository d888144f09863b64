#include "main/app_main.h"

#include "main/single_station.h"
#include "main/vostrinel_app.h"
#include "main/window_options.h"
#include "platform/window_manager.h"
#include "services/onnx_runtime.h"
#include "services/roster_service.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QStandardPaths>
#include <QTranslator>

#include <cstdio>

namespace brisquel {

namespace {

// The names behind the per-user data folder.
void nameApplication() {
  QCoreApplication::setOrganizationName(QStringLiteral("Brisquel"));
  QCoreApplication::setApplicationName(QStringLiteral("Brisquel"));
}

void tell(const QString& text) {
  std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
  std::fflush(stderr);
}

}  // namespace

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

StationClaim claimStation() {
  nameApplication();
  // The folder the roster store writes to (RosterService::instance).
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  StationClaim result;
  auto station = std::make_unique<SingleStation>(folder);
  const SingleStation::Claim claim = station->claim();
  result.exitCode = tellClaim(claim, station->problem(), systemStartNotices());
  if (claim == SingleStation::Claim::First) {
    QObject::connect(station.get(), &SingleStation::raiseRequested, [] {
      tell(QStringLiteral("Brisquel 又被启动了一次：已将窗口切到前面"));
    });
    result.station = std::move(station);
  }
  return result;
}

QCoro::Task<VostrinelApp*> startApplication(SingleStation* station,
                                            std::function<void(VostrinelApp*)> place) {
  nameApplication();
  VostrinelApp::applyTheme();
  installToolkitTranslations();

  QPointer<VostrinelApp> app = new VostrinelApp();
  if (station) {
    QObject::connect(station, &SingleStation::raiseRequested, app,
                     [window = app.data()] { window->windows()->bringToFront(); });
  }
  if (place) place(app);
  app->applyOptions(windowOptionsFor(initialWindowSize(qtPrimaryDisplay)));

  // The roster and the last class code are in memory before any screen reads them.
  co_await RosterService::instance().load();
  // How the models run: settings.json may fix threads and spinning; what it
  // leaves open follows the machine's cores.
  const RosterService::ModelThreadsSetting threads = RosterService::instance().modelThreads();
  overrideModelThreads(threads.intraOp, threads.spinning);

  if (app) app->installHome();
  co_return app.data();
}

}  // namespace brisquel
