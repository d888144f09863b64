#pragma once
// The dialogs of 导出照片 on the print layout screen: the choices of an
// export (pixel size, file-size limit, names, folder) and the progress of a
// running one (components/progress_dialog).
#include "pages/roster/roster_widgets.h"
#include "photo/photo_export.h"

#include <QDialog>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace brisquel {

// Asks for the folder the copies go to; none when the user cancels.
using FolderChooser = std::function<QCoro::Task<std::optional<QString>>(QWidget* parent)>;

// The system's folder dialog, opened in the Pictures folder.
QCoro::Task<std::optional<QString>> chooseFolderWithDialog(QWidget* parent);

struct PhotoExportChoice {
  int width = 413;
  int height = 531;
  std::optional<int> limitKb;
  ExportNaming naming = ExportNaming::SeqName;
  // 按班级分文件夹: a sub-folder per class, named in words.
  bool byClass = false;
  QString folder;
};

class PhotoExportDialog : public RosterDialog {
  Q_OBJECT
 public:
  // `count` photos are to be exported, `selection` says whether they are the
  // selected ones or every photo listed.
  PhotoExportDialog(int count, bool selection, FolderChooser chooseFolder, QWidget* parent);

  PhotoExportChoice choice() const;
  QComboBox* sizeChooser() const { return sizeChooser_; }
  QSpinBox* widthBox() const { return widthBox_; }
  QSpinBox* heightBox() const { return heightBox_; }
  QLineEdit* limitEdit() const { return limitEdit_; }
  QComboBox* namingChooser() const { return namingChooser_; }
  QCheckBox* byClassBox() const { return byClassBox_; }
  QLineEdit* folderEdit() const { return folderEdit_; }
  QPushButton* folderButton() const { return folderButton_; }
  QPushButton* exportButton() const { return exportButton_; }

 private:
  QCoro::Task<> pickFolder();
  void sync();

  FolderChooser chooseFolder_;
  QComboBox* sizeChooser_;
  QSpinBox* widthBox_;
  QSpinBox* heightBox_;
  QLineEdit* limitEdit_;
  QComboBox* namingChooser_;
  QCheckBox* byClassBox_;
  QLineEdit* folderEdit_;
  QPushButton* folderButton_;
  QPushButton* exportButton_;
};

}  // namespace brisquel
