/*
 * Supplies the roster screens with their working services and runs the shared flow from picking a
 * picture to a recognized list. The flow suspends twice, and the screen may be closed or covered
 * each time, so it is checked again after each wait.
 */
#include "pages/roster/roster_tools.h"

#include "pages/roster/roster_page.h"
#include "pages/roster/roster_widgets.h"
#include "services/roster_service.h"

#include <QPointer>

namespace brisquel {

RosterTools RosterTools::defaults(WindowManager* windows, CameraFeed* cameraFeed) {
  // `push` stays empty here, which selects the screen's own Navigator.
  RosterTools tools;
  tools.roster = &RosterService::instance();
  tools.recognize = [](QString path) { return RosterOcrService::instance().recognize(std::move(path)); };
  tools.engineName = RosterOcrService::instance().engineName();
  tools.pickImage = systemImagePicker(cameraFeed);
  tools.pickSheet = systemSheetPicker();
  tools.readSheet = [](QString path) { return RosterSheetService::instance().read(std::move(path)); };
  tools.windows = windows;
  return tools;
}

QCoro::Task<std::optional<RecognizedRoster>> pickAndRecognize(QWidget* screen, RosterTools tools,
                                                              ImageSource source, QString busyName) {
  // `tools` is taken by value so that its functions outlive the suspensions.
  QPointer<QWidget> alive(screen);
  auto picking = tools.pickImage(source);
  const std::optional<QString> path = co_await picking;
  if (!path || !alive || !isStillShown(screen)) co_return std::nullopt;

  QPointer<BusyDialog> busy = new BusyDialog(QStringLiteral("正在识别名单…"), screen);
  busy->setObjectName(busyName);
  busy->open();

  std::optional<OcrRosterResult> result;
  try {
    auto recognizing = tools.recognize(*path);
    result = co_await recognizing;
  } catch (...) {
    if (busy) {
      busy->dismiss();
      busy->deleteLater();
    }
    throw;
  }
  // The busy dialog is a child of the screen and dies with it, so this check must come before
  // `busy` is used.
  if (!alive) co_return std::nullopt;
  busy->dismiss();
  busy->deleteLater();
  if (!isStillShown(screen)) co_return std::nullopt;
  co_return RecognizedRoster{*path, std::move(*result)};
}

}  // namespace brisquel
