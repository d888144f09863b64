#include "platform/sheet_picker.h"

#include "platform/image_picker.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QPointer>
#include <QStandardPaths>

#include <memory>

namespace brisquel {

QCoro::Task<std::optional<QString>> pickSheetFile(QWidget* parent) {
  QString start = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (start.isEmpty() || !QDir(start).exists()) start = QDir::homePath();
  auto* dialog = new QFileDialog(parent, QStringLiteral("选择名单表格"), start, QString::fromUtf8(kSheetFileFilter));
  dialog->setObjectName("sheetPicker");
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  auto chosen = std::make_shared<QString>();
  QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [chosen](const QString& file) { *chosen = file; });
  auto waiting = awaitDialog(dialog);
  const int result = co_await waiting;
  if (result != QDialog::Accepted || chosen->isEmpty()) co_return std::nullopt;
  co_return *chosen;
}

SheetPicker systemSheetPicker(QWidget* parent) {
  QPointer<QWidget> owner(parent);
  return [owner]() -> QCoro::Task<std::optional<QString>> {
    return pickSheetFile(owner ? owner.data() : QApplication::activeWindow());
  };
}

}  // namespace brisquel
