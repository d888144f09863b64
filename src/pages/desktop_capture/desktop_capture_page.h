#pragma once
// The capture screen: the saved-photo strip, the live area (or the photo
// viewer) and the side panel under the title bar, all drawn from
// DesktopCapturePageState.
#include "pages/desktop_capture/desktop_capture_page_state.h"
#include "platform/camera.h"

#include <QMap>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <functional>

class QAbstractButton;
class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace brisquel {

class ModeCard;
class PanelButton;
class SideInfoRow;
class ThumbTile;
class WindowManager;

class DesktopCapturePage : public QWidget {
  Q_OBJECT
 public:
  DesktopCapturePage(std::shared_ptr<CameraProvider> cameras, WindowManager* windows,
                     CaptureServices services = CaptureServices::defaults(),
                     QWidget* parent = nullptr);
  ~DesktopCapturePage() override;

  DesktopCapturePageState* state() const { return state_; }
  QWidget* liveArea() const { return liveArea_; }
  QWidget* viewer() const { return viewer_; }
  QList<SideInfoRow*> statsRows() const { return statRows_; }
  QList<ThumbTile*> tiles() const;
  ModeCard* freeCard() const { return freeCard_; }
  ModeCard* rosterCard() const { return rosterCard_; }
  PanelButton* switchButton() const { return switchButton_; }
  PanelButton* printButton() const { return printButton_; }
  PanelButton* folderButton() const { return folderButton_; }
  QWidget* pupilCard() const { return pupilCard_; }
  QAbstractButton* skipButton() const { return skipButton_; }
  PanelButton* pauseButton() const { return pauseButton_; }
  PanelButton* hintsButton() const { return hintsButton_; }
  QList<QPushButton*> backgroundButtons() const { return backgroundButtons_; }
  QLabel* instructionsLabel() const { return instructions_; }
  PanelButton* batchButton() const { return batchButton_; }

  // 批量处理照片: a folder of photos made into ID photos in a folder the
  // operator confirms (证件照 beside it unless changed), with a progress
  // dialog that can cancel and a notice at the end.
  QCoro::Task<> batchProcess();
  // Where the folder comes from (the folder dialog unless a test says).
  void setBatchFolderPicker(std::function<QString()> pick) { pickBatchFolder_ = std::move(pick); }
  // How 更改… in the target question picks a folder (the folder dialog
  // unless a test says).
  void setBatchTargetChooser(std::function<QString(QWidget*, const QString&)> choose) {
    batchTargetChooser_ = std::move(choose);
  }

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void buildStrip(QWidget* strip);
  void buildSide(QWidget* side);
  void refreshStrip();
  void refreshTiles();
  void refreshSide();
  void refreshCentre();
  void refreshControls();
  QCoro::Task<bool> confirm(QString title, QString text, QString yes);
  QCoro::Task<> deleteViewed();
  QCoro::Task<> retakeViewed();
  QCoro::Task<> chooseBackground(cv::Vec3b colour);

  DesktopCapturePageState* state_;
  QWidget* liveArea_ = nullptr;
  QWidget* viewer_ = nullptr;
  QStackedWidget* centre_ = nullptr;
  QLabel* stripHeading_ = nullptr;
  QStackedWidget* stripStack_ = nullptr;
  QVBoxLayout* tileList_ = nullptr;
  QMap<QString, ThumbTile*> tileByPath_;
  QList<SideInfoRow*> statRows_;
  ModeCard* freeCard_ = nullptr;
  ModeCard* rosterCard_ = nullptr;
  QWidget* pupilCard_ = nullptr;
  QLabel* pupilSeq_ = nullptr;
  QLabel* pupilName_ = nullptr;
  QAbstractButton* skipButton_ = nullptr;
  PanelButton* pauseButton_ = nullptr;
  PanelButton* hintsButton_ = nullptr;
  QList<QPushButton*> backgroundButtons_;
  PanelButton* batchButton_ = nullptr;
  std::function<QString()> pickBatchFolder_;
  std::function<QString(QWidget*, const QString&)> batchTargetChooser_;
  PanelButton* printButton_ = nullptr;
  PanelButton* folderButton_ = nullptr;
  PanelButton* switchButton_ = nullptr;
  QLabel* instructions_ = nullptr;
};

}  // namespace brisquel
