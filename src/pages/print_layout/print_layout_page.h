#pragma once
// The print layout screen: pick saved photos on the left, choose the photo
// size and the paper on the right, watch the sheet preview and print or
// export it. Pushed over the capture screen; the back button closes it.
#include "main/navigator.h"
#include "pages/print_layout/photo_export_dialog.h"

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

// The copies of a selected photo: "−", the number, "+".
class CopiesStepper : public QWidget {
  Q_OBJECT
 public:
  explicit CopiesStepper(QWidget* parent = nullptr);
  void setCopies(int copies);
  int copies() const { return copies_; }
  QAbstractButton* minusButton() const { return minus_; }
  QAbstractButton* plusButton() const { return plus_; }

 signals:
  void stepped(int delta);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QAbstractButton* minus_;
  QAbstractButton* plus_;
  QLabel* count_;
  int copies_ = 1;
};

// One photo of the grid: the picture scaled to cover, below it who is on it
// (`caption`; the file name when empty, and always as the tooltip); a
// selected tile carries the copies stepper on its picture.
class PhotoTile : public QAbstractButton {
  Q_OBJECT
 public:
  PhotoTile(const QString& path, const QString& caption = QString(), QWidget* parent = nullptr);
  QString path() const { return path_; }
  QString fileName() const { return name_; }
  QString caption() const { return caption_; }
  void setSelectedTile(bool selected);
  bool selectedTile() const { return selected_; }
  void setCopies(int copies);
  CopiesStepper* stepper() const { return stepper_; }
  void setThumbnail(const QImage& image);
  bool hasThumbnail() const { return !thumbnail_.isNull(); }
  const QImage& thumbnail() const { return thumbnail_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  QString path_;
  QString name_;
  QString caption_;
  QImage thumbnail_;
  bool selected_ = false;
  CopiesStepper* stepper_;
};

// The tiles in rows: at most 170 px wide, 10 px apart, 12 px around, 0.72 : 1.
class PhotoGrid : public QWidget {
  Q_OBJECT
 public:
  explicit PhotoGrid(QWidget* parent = nullptr);
  void setTiles(const QList<PhotoTile*>& tiles);
  const QList<PhotoTile*>& tiles() const { return tiles_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override { return {400, heightForWidth(400)}; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  struct Geometry {
    int columns;
    double tileWidth, tileHeight;
  };
  Geometry geometryFor(int width) const;
  void place();
  QList<PhotoTile*> tiles_;
};

// The sheet preview: spinner while composing, the error in red, the sheet
// scaled to fit, or a hint.
class SheetPreviewBox : public QWidget {
  Q_OBJECT
 public:
  enum class Mode { Busy, Error, Sheet, Hint };
  explicit SheetPreviewBox(QWidget* parent = nullptr);
  void display(Mode mode, const QString& text, const QImage& sheet);
  Mode mode() const { return mode_; }
  QString text() const { return text_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Mode mode_ = Mode::Hint;
  QString text_;
  QImage sheet_;
  QTimer spin_;
  int angle_ = 0;
};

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
