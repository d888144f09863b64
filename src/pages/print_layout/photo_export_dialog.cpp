/*
 * Builds the export form, keeps its controls consistent and reads them back as one
 * PhotoExportChoice. The controls themselves hold the state: the size chooser writes into the
 * width and height boxes, the folder picker writes into the folder field, and sync() derives from
 * both what is enabled. Picking a folder is a coroutine, so the dialog may be gone when it
 * resumes. choice() can be called at any time, but its folder stays empty until one has been
 * picked.
 */
#include "pages/print_layout/photo_export_dialog.h"

#include "main/theme.h"
#include "platform/image_picker.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardPaths>
#include <QVBoxLayout>


namespace brisquel {

namespace {
constexpr int kMaxLimitKb = 100000;
}

// Passes the picker's task on without awaiting it. The signature is that of FolderChooser, so the
// function can be given to the dialog as it is.
QCoro::Task<std::optional<QString>> chooseFolderWithDialog(QWidget* parent) {
  return pickExistingFile(parent, QStringLiteral("选择导出文件夹"), QStandardPaths::PicturesLocation, QString(),
                          QStringLiteral("exportFolderDialog"), true);
}

// --- PhotoExportDialog ---

PhotoExportDialog::PhotoExportDialog(int count, bool selection, FolderChooser chooseFolder, QWidget* parent)
    : RosterDialog(QStringLiteral("导出照片"), parent), chooseFolder_(std::move(chooseFolder)) {
  setObjectName("photoExportDialog");
  setMinimumWidth(460);
  auto* intro = smallText(selection ? QStringLiteral("导出已选的 %1 张照片").arg(count)
                                    : QStringLiteral("未选照片，导出全部 %1 张照片").arg(count),
                          this);
  intro->setObjectName("exportIntro");
  body()->addWidget(intro);

  auto* form = new QFormLayout;
  form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  form->setHorizontalSpacing(12);
  form->setVerticalSpacing(10);

  sizeChooser_ = new QComboBox(this);
  sizeChooser_->setObjectName("exportSize");
  // Entries follow the order of exportPresets(), so a chooser index is also a preset index and the
  // custom entry sits at exportPresets().size(). sync() and the index handler rely on this.
  for (const ExportPreset& preset : exportPresets()) sizeChooser_->addItem(preset.label);
  sizeChooser_->addItem(QStringLiteral("自定义"));
  form->addRow(QStringLiteral("像素尺寸"), sizeChooser_);

  auto* custom = new QWidget(this);
  auto* customRow = new QHBoxLayout(custom);
  customRow->setContentsMargins(0, 0, 0, 0);
  widthBox_ = new QSpinBox(custom);
  heightBox_ = new QSpinBox(custom);
  widthBox_->setObjectName("exportWidth");
  heightBox_->setObjectName("exportHeight");
  for (QSpinBox* box : {widthBox_, heightBox_}) {
    box->setRange(kExportMinSide, kExportMaxSide);
    box->setSuffix(QStringLiteral(" px"));
  }
  // Set by hand because adding the first entry already moved the chooser to index 0, before its
  // signal was connected. The preset list must not be empty.
  widthBox_->setValue(exportPresets()[0].width);
  heightBox_->setValue(exportPresets()[0].height);
  customRow->addWidget(widthBox_, 1);
  customRow->addWidget(new QLabel(QStringLiteral("×"), custom));
  customRow->addWidget(heightBox_, 1);
  form->addRow(QStringLiteral("宽 × 高"), custom);

  limitEdit_ = new QLineEdit(this);
  limitEdit_->setObjectName("exportLimit");
  // The validator lets unfinished input such as an empty field stand, so choice() parses and
  // checks the number again.
  limitEdit_->setValidator(new QIntValidator(1, kMaxLimitKb, limitEdit_));
  limitEdit_->setPlaceholderText(QStringLiteral("不限"));
  auto* limitRow = new QWidget(this);
  auto* limitLayout = new QHBoxLayout(limitRow);
  limitLayout->setContentsMargins(0, 0, 0, 0);
  limitLayout->addWidget(limitEdit_, 1);
  limitLayout->addWidget(new QLabel(QStringLiteral("KB"), limitRow));
  form->addRow(QStringLiteral("文件大小上限"), limitRow);

  namingChooser_ = new QComboBox(this);
  namingChooser_->setObjectName("exportNaming");
  namingChooser_->addItems(exportNamingLabels());
  form->addRow(QStringLiteral("文件命名"), namingChooser_);
  // The enum value serves as the row number, which works while exportNamingLabels() keeps
  // ExportNaming order. The rows must exist before data is set on them.
  namingChooser_->setItemData(int(ExportNaming::StudentNumber), QStringLiteral("没有学号的学生不导出"), Qt::ToolTipRole);
  namingChooser_->setItemData(int(ExportNaming::RegistryNumber), QStringLiteral("没有学籍号的学生不导出"), Qt::ToolTipRole);
  namingChooser_->setItemData(int(ExportNaming::IdCardNumber), QStringLiteral("没有身份证号的学生不导出"), Qt::ToolTipRole);
  byClassBox_ = new QCheckBox(QStringLiteral("按班级分文件夹"), this);
  byClassBox_->setObjectName("exportByClass");
  byClassBox_->setToolTip(QStringLiteral("每个班级一个文件夹，如 初二(3)班"));
  form->addRow(QString(), byClassBox_);

  auto* folderRow = new QWidget(this);
  auto* folderLayout = new QHBoxLayout(folderRow);
  folderLayout->setContentsMargins(0, 0, 0, 0);
  folderEdit_ = new QLineEdit(folderRow);
  folderEdit_->setObjectName("exportFolder");
  // Typing cannot change the folder, so pickFolder() is the place that has to call sync() after a
  // change.
  folderEdit_->setReadOnly(true);
  folderEdit_->setPlaceholderText(QStringLiteral("请选择文件夹"));
  folderButton_ = new QPushButton(QStringLiteral("选择…"), folderRow);
  folderButton_->setObjectName("exportFolderButton");
  folderLayout->addWidget(folderEdit_, 1);
  folderLayout->addWidget(folderButton_);
  form->addRow(QStringLiteral("导出到"), folderRow);
  body()->addLayout(form);

  addButton(QStringLiteral("取消"), false, QDialog::Rejected);
  exportButton_ = addButton(QStringLiteral("导出"), true, QDialog::Accepted);
  // Appended to the button's own style sheet; setting the disabled rule alone would drop its
  // normal look.
  exportButton_->setStyleSheet(exportButton_->styleSheet() +
                               QStringLiteral("QPushButton:disabled { background: #C4C6D0; color: #F4F5F8; }"));

  // A preset copies its size into the boxes. The custom entry leaves the last numbers there as a
  // starting point and just unlocks them through sync().
  connect(sizeChooser_, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (index >= 0 && index < exportPresets().size()) {
      widthBox_->setValue(exportPresets()[index].width);
      heightBox_->setValue(exportPresets()[index].height);
    }
    sync();
  });
  // The returned task is dropped: QCoro starts it at once and it runs on without being awaited.
  connect(folderButton_, &QPushButton::clicked, this, [this] { pickFolder(); });
  // Sets the first state: the size boxes locked to the first preset and export disabled for want
  // of a folder.
  sync();
}

void PhotoExportDialog::sync() {
  const bool custom = sizeChooser_->currentIndex() >= exportPresets().size();
  widthBox_->setEnabled(custom);
  heightBox_->setEnabled(custom);
  exportButton_->setEnabled(!folderEdit_->text().isEmpty());
}

QCoro::Task<> PhotoExportDialog::pickFolder() {
  if (!chooseFolder_) co_return;
  // The dialog can be deleted while the folder dialog is open. After the await, members are
  // reached through this guarded pointer, once it has been tested.
  QPointer<PhotoExportDialog> self(this);
  auto choosing = chooseFolder_(this);
  const std::optional<QString> folder = co_await choosing;
  // A cancelled choice keeps the folder picked earlier.
  if (!self || !folder) co_return;
  // Shown with the system's separators; choice() converts them back.
  self->folderEdit_->setText(QDir::toNativeSeparators(*folder));
  self->sync();
}

PhotoExportChoice PhotoExportDialog::choice() const {
  PhotoExportChoice c;
  // The boxes hold the size in both cases, since a preset is copied into them even while they are
  // disabled.
  c.width = widthBox_->value();
  c.height = heightBox_->value();
  bool ok = false;
  const int kb = limitEdit_->text().trimmed().toInt(&ok);
  // Empty text fails to parse and 0 is refused; both leave limitKb unset, which means no limit. "
  // 200 " gives 200.
  if (ok && kb >= 1) c.limitKb = kb;
  // An index of -1, no entry selected, becomes the first naming.
  c.naming = ExportNaming(std::clamp(namingChooser_->currentIndex(), 0, kExportNamingCount - 1));
  c.byClass = byClassBox_->isChecked();
  c.folder = QDir::fromNativeSeparators(folderEdit_->text());
  return c;
}

}  // namespace brisquel
