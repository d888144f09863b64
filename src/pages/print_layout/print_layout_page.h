#pragma once
// The print layout screen: pick saved photos on the left, choose the photo
// size and the paper on the right, watch the sheet preview and print or
// export it. Pushed over the capture screen; the back button closes it.
#include "main/navigator.h"
#include "pages/print_layout/photo_export_dialog.h"
#include "pages/print_layout/photo_grid.h"
#include "pages/print_layout/sheet_preview.h"

#include <QAbstractButton>
#include <QHash>
#include <QImage>
#include <QList>
#include <QTimer>
#include <memory>
#include <qcoro/qcorotask.h>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QStackedWidget;

namespace brisquel {

class AppTitleBar;
class PrintLayoutPageState;
struct PrintLayoutChoices;
class WindowManager;

class PrintLayoutPage : public Page {
  Q_OBJECT
 public:
  // `memory`, when given, holds the choices of the last visit: the screen
  // opens with them and keeps them there as they change.
  explicit PrintLayoutPage(WindowManager* windows, QWidget* parent = nullptr,
                           std::shared_ptr<PrintLayoutChoices> memory = {});
  ~PrintLayoutPage() override;

  PrintLayoutPageState* state() const { return state_; }
  AppTitleBar* titleBar() const { return titleBar_; }
  const QList<PhotoTile*>& tiles() const;
  QComboBox* specChooser() const { return specChooser_; }
  QComboBox* paperChooser() const { return paperChooser_; }
  QLabel* figuresLabel() const { return figures_; }
  QCheckBox* namesBox() const { return namesBox_; }
  SheetPreviewBox* previewBox() const { return previewBox_; }
  // Under the preview when there are several sheets: "‹ 第 1/2 页 ›".
  QWidget* sheetBar() const { return sheetBar_; }
  QLabel* sheetLabel() const { return sheetLabel_; }
  QAbstractButton* previousSheetButton() const { return previousSheet_; }
  QAbstractButton* nextSheetButton() const { return nextSheet_; }
  QPushButton* exportButton() const { return exportButton_; }
  QPushButton* printButton() const { return printButton_; }
  QPushButton* exportPhotosButton() const { return exportPhotosButton_; }
  // Seam for tests: how the export asks for its folder.
  void setFolderChooser(FolderChooser choose) { chooseFolder_ = std::move(choose); }
  // Seam for tests: the roster's pupils by the path of their saved photo,
  // for names by number and folders per class (the roster's at start).
  void setExportPupils(QHash<QString, Student> pupils) { exportPupils_ = std::move(pupils); }
  // 导出照片: the selected photos, or every photo listed when none is
  // selected, copied at a chosen size into a chosen folder.
  QCoro::Task<> exportPhotos();
  bool exporting() const { return exporting_; }
  // True while the empty view ("还没有可排版的照片") is shown.
  bool showsEmptyView() const;

 private:
  QWidget* buildEmptyView();
  QWidget* buildSettingsPanel();
  void rebuildTiles();
  void loadThumbnails();
  void redraw();
  void leave();

  PrintLayoutPageState* state_;
  AppTitleBar* titleBar_;
  QStackedWidget* body_;
  QWidget* emptyView_;
  PhotoGrid* grid_;
  QComboBox* specChooser_;
  QComboBox* paperChooser_;
  QLabel* figures_;
  QCheckBox* namesBox_;
  SheetPreviewBox* previewBox_;
  QWidget* sheetBar_;
  QLabel* sheetLabel_;
  QAbstractButton* previousSheet_;
  QAbstractButton* nextSheet_;
  QPushButton* exportButton_;
  QPushButton* printButton_;
  QPushButton* exportPhotosButton_;
  FolderChooser chooseFolder_ = chooseFolderWithDialog;
  QHash<QString, Student> exportPupils_;
  bool exporting_ = false;
  quint64 thumbnailGeneration_ = 0;
};

}  // namespace brisquel
