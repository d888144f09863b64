#pragma once
// Spreadsheet picker seam: one class-list file (.xlsx, .xls or .csv) chosen
// by the operator, handed back as its path, or nothing when the user cancels.
//
// Desktop form (Windows and Linux alike): the system's file dialog filtered
// to those files, opened in the user's Documents folder.
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QWidget;

namespace brisquel {

using SheetPicker = std::function<QCoro::Task<std::optional<QString>>()>;

// The name filter of the dialog (a build without the workbook readers offers
// .csv files only: kCsvFileFilter).
inline const char* const kSheetFileFilter = "表格 (*.xlsx *.xls *.csv)";
inline const char* const kCsvFileFilter = "表格 (*.csv)";

// The picker of the desktop; its dialog opens over `parent`, or over the
// active window when there is none.
SheetPicker systemSheetPicker(QWidget* parent = nullptr);

// The file dialog alone.
QCoro::Task<std::optional<QString>> pickSheetFile(QWidget* parent);

}  // namespace brisquel
