#pragma once
// 关于: the station's version and build, the model files in use with their
// origin, the photo and data folders (a click opens them), and 检查更新,
// which runs the same check as the start-up offer. Reached from the menu
// button of the capture screen's title bar.
#include "services/update_service.h"

#include <QDialog>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>

class QLabel;
class QPushButton;

namespace brisquel {

class WindowButton;

struct AboutBoxTools {
  UpdateService* updates = &UpdateService::instance();
  std::function<bool(const QString&)> openFolder;  // the file manager (platform/folders.h) unless replaced
  QString modelsFolder;                            // assets/models unless given
  QString photoFolder;                             // the photo folder unless given
  QString dataFolder;                              // the roster's app data folder unless given
};

class AboutBox : public QDialog {
  Q_OBJECT
 public:
  // `screen` is where an offered update opens.
  AboutBox(QWidget* screen, AboutBoxTools tools = {});

  QString versionText() const;
  // The model lines as shown, one a line.
  QString modelsText() const;
  QPushButton* photoFolderButton() const { return photoFolder_; }
  QPushButton* dataFolderButton() const { return dataFolder_; }
  QPushButton* checkButton() const { return check_; }
  QLabel* statusLabel() const { return status_; }
  bool checking() const { return checking_; }

  // 检查更新: up to date or a failed check says so here; a newer release
  // closes the box and opens the offer over the screen.
  QCoro::Task<> checkForUpdate();

 private:
  QWidget* screen_;
  AboutBoxTools tools_;
  QLabel* version_;
  QLabel* models_;
  QPushButton* photoFolder_;
  QPushButton* dataFolder_;
  QPushButton* check_;
  QLabel* status_;
  bool checking_ = false;
};

// Opens the About box over `screen` (not modal to the wait: returns at once).
AboutBox* showAboutBox(QWidget* screen, AboutBoxTools tools = {});

// The title-bar button of the capture screen: a menu with 检查更新 and 关于.
WindowButton* stationMenuButton(QWidget* screen);

}  // namespace brisquel
