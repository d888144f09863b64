/*
 * Opens the shared existing-file dialog with a filter for class lists, chosen at build time by
 * whether workbooks can be read.
 */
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
  return pickExistingFile(parent, QStringLiteral("选择名单表格"), QStandardPaths::DocumentsLocation,
#if BRISQUEL_SPREADSHEETS
                          QString::fromUtf8(kSheetFileFilter),
#else
                          QString::fromUtf8(kCsvFileFilter),
#endif
                          QStringLiteral("sheetPicker"));
}

SheetPicker systemSheetPicker(QWidget* parent) {
  // The picker may be called long after it was made; the QPointer turns null if the widget is
  // destroyed meanwhile, and the active window takes its place.
  QPointer<QWidget> owner(parent);
  return [owner]() -> QCoro::Task<std::optional<QString>> {
    return pickSheetFile(owner ? owner.data() : QApplication::activeWindow());
  };
}

}  // namespace brisquel
