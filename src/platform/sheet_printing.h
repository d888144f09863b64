#pragma once
// Printing sheets through the system's printers (Qt PrintSupport: CUPS on
// Linux, the Windows printers on Windows): the sheet's paper as a page
// layout, painting the sheets at their physical size from the paper's
// corner (no scaling, no margins of ours), and what a printer whose
// printable area is smaller than the paper cuts off.
#include <QByteArray>
#include <QList>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QSizeF>
#include <QString>

class QPrinter;

namespace brisquel {

// Whether the system knows at least one printer. Without one the print
// dialog cannot be used and the shell print (printing.h) takes over.
bool hasConfiguredPrinter();

// The paper for a sheet of widthMm x heightMm among the sizes a printer
// offers: the one that matches within 1 mm in either orientation (4 × 6 in,
// 10 × 15 cm, 102 × 152 mm, A4: the printer's own name reaches its driver),
// else a custom size of exactly the sheet (on CUPS media=Custom.WxHmm).
// Always in portrait form; the orientation goes in the page layout.
QPageSize sheetPaperSize(const QList<QPageSize>& offered, double widthMm, double heightMm);

// The sheet's paper (above) as a page layout, landscape when the sheet is
// wider than tall (152 x 102), no margins.
QPageLayout sheetPageLayout(double widthMm, double heightMm, const QList<QPageSize>& offered = {});

// Presets `printer` for sheets of that paper: the page layout above, full
// page (coordinates from the paper's corner), one copy, a document name.
void presetSheetPrinter(QPrinter& printer, double widthMm, double heightMm);

// Puts the sheet's paper on the printer the print dialog left: choosing a
// printer there resets the paper to that printer's default (A4), which would
// put the sheet in one corner of a large page. Takes the printer's own
// matching size (QPrinterInfo::supportedPageSizes) or a custom size, the
// sheet's orientation, full page, no margins. The copies and the printer stay.
void fitSheetPaper(QPrinter& printer, double widthMm, double heightMm);

// What is lost, in millimetres per side, when a sheet of `sheetMm` is
// printed from the corner of a page laid out as `printer`: the printer's
// unprintable margins, and on the right and bottom also the part of the
// sheet beyond a smaller page.
QMarginsF sheetCutMm(const QPageLayout& printer, QSizeF sheetMm);

// The notice for a cut, e.g. "打印机无法印满整张相纸：左 3.2 mm、下 4.5 mm 将被裁掉";
// empty when nothing (less than 0.05 mm) is cut.
QString sheetCutNotice(const QMarginsF& cutMm);

// Paints each sheet (JPEG bytes at `dpi`) on its own page of `printer`, at
// its physical size from the paper's corner. Returns the cut of the first
// page (sheetCutMm). Throws std::runtime_error with a readable message.
QMarginsF paintSheets(QPrinter& printer, const QList<QByteArray>& sheets, int dpi);

}  // namespace brisquel
