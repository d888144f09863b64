#pragma once
// 关于, for the operator: the station's version and build, which models are
// installed and whether each is the full model or a reduced one, where the
// photos and the roster are (a click opens the folder), and 检查更新, which
// runs the same check as the start-up offer. File names, digests and origins
// of the models wait behind 详细信息. Reached from the menu button of the
// capture screen's title bar.
#include "services/model_files.h"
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
  // The model lines as the operator reads them, one a line.
  QString modelsText() const;
  // What 详细信息 shows.
  QString detailsText() const;
  QPushButton* detailsButton() const { return detailsButton_; }
  QLabel* detailsLabel() const { return details_; }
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
  QLabel* details_;
  QPushButton* detailsButton_;
  QPushButton* photoFolder_;
  QPushButton* dataFolder_;
  QPushButton* check_;
  QLabel* status_;
  bool checking_ = false;
};

// One line per task of the station: "人脸检测：完整模型",
// "人像抠图：简化模型（效果一般）", "名单识别：未安装（…）".
QStringList operatorModelLines(const QList<ModelFile>& files);
// The models folder and, per file, its name, use, SHA-256 and origin.
QString developerDetails(const QString& modelsFolder, const QList<ModelFile>& files);

// Opens the About box over `screen` (not modal to the wait: returns at once).
AboutBox* showAboutBox(QWidget* screen, AboutBoxTools tools = {});

// The title-bar button of the capture screen: a menu with 检查更新 and 关于.
WindowButton* stationMenuButton(QWidget* screen);

}  // namespace brisquel
