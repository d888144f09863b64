/*
 * Carries a sheet's size in millimetres through to the printer: the size picks a paper, paper and
 * orientation make a page layout, and the layout is set on the printer. Presetting does this
 * without asking for the printer's own paper sizes, while fitting looks them up for the printer
 * chosen. Painting measures the cut against the layout the printer holds at that moment, so the
 * paper has to be set before it.
 */
#include "platform/sheet_printing.h"

#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPrinter>
#include <QPrinterInfo>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

namespace brisquel {

bool hasConfiguredPrinter() { return !QPrinterInfo::availablePrinterNames().isEmpty(); }

QPageSize sheetPaperSize(const QList<QPageSize>& offered, double widthMm, double heightMm) {
  // Both sides are sorted, here and for each offered size, so a 152 x 102 sheet matches a 102 x
  // 152 paper.
  const double shortMm = std::min(widthMm, heightMm), longMm = std::max(widthMm, heightMm);
  // The closest of the printer's sizes within 1 mm on both sides.
  std::optional<QPageSize> best;
  double bestOff = 0;
  for (const QPageSize& size : offered) {
    if (!size.isValid()) continue;
    const QSizeF mm = size.size(QPageSize::Millimeter);
    const double s = std::min(mm.width(), mm.height()), l = std::max(mm.width(), mm.height());
    // The worse side counts: for a 102 x 152 sheet, 101.6 x 152.4 is off by 0.4 and fits, 100 x
    // 150 is off by 2 and does not. On a tie the size offered first stays.
    const double off = std::max(std::abs(s - shortMm), std::abs(l - longMm));
    if (off <= 1.0 && (!best || off < bestOff)) {
      best = size;
      bestOff = off;
    }
  }
  if (best) return *best;
  // A standard size (A4) by its id, any other exactly as given: a custom size.
  return QPageSize(QSizeF(shortMm, longMm), QPageSize::Millimeter, QString(), QPageSize::ExactMatch);
}

QPageLayout sheetPageLayout(double widthMm, double heightMm, const QList<QPageSize>& offered) {
  // A square sheet counts as portrait.
  const bool landscape = widthMm > heightMm;
  return QPageLayout(sheetPaperSize(offered, widthMm, heightMm),
                     landscape ? QPageLayout::Landscape : QPageLayout::Portrait, QMarginsF(0, 0, 0, 0),
                     QPageLayout::Millimeter);
}

void presetSheetPrinter(QPrinter& printer, double widthMm, double heightMm) {
  printer.setDocName(QStringLiteral("Brisquel 排版"));
  printer.setPageLayout(sheetPageLayout(widthMm, heightMm));
  printer.setFullPage(true);
  printer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter);
  printer.setCopyCount(1);
}

void fitSheetPaper(QPrinter& printer, double widthMm, double heightMm) {
  QList<QPageSize> offered;
  // Output to a file such as a PDF has no device to ask; the list stays empty and the paper comes
  // from the sheet's size alone.
  if (printer.outputFormat() == QPrinter::NativeFormat) {
    const QPrinterInfo info(printer);
    if (!info.isNull()) offered = info.supportedPageSizes();
  }
  const QPageLayout layout = sheetPageLayout(widthMm, heightMm, offered);
  // A printer that cannot print to the edges refuses a layout without
  // margins as a whole; it still takes the paper and the orientation.
  if (!printer.setPageLayout(layout)) {
    printer.setPageSize(layout.pageSize());
    printer.setPageOrientation(layout.orientation());
  }
  // Full page puts the painter's origin at the paper's corner, which paintSheets() relies on when
  // it draws from 0, 0.
  printer.setFullPage(true);
  printer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter);
}

QMarginsF sheetCutMm(const QPageLayout& printer, QSizeF sheetMm) {
  const QRectF page = printer.fullRect(QPageLayout::Millimeter);
  QPageLayout inMm = printer;
  // minimumMargins() answers in the layout's own units, so a copy is switched to millimetres
  // first.
  inMm.setUnits(QPageLayout::Millimeter);
  // The printer's unprintable edges, as the print device gives them for
  // the page's orientation.
  const QMarginsF m = inMm.minimumMargins();
  // A sheet 152 mm wide on a 148 mm page with a 3 mm right margin loses 152 - (148 - 3) = 7 mm. On
  // a page with room to spare the difference is negative and becomes 0.
  const double right = std::max(0.0, sheetMm.width() - (page.width() - m.right()));
  const double bottom = std::max(0.0, sheetMm.height() - (page.height() - m.bottom()));
  return {std::max(0.0, m.left()), std::max(0.0, m.top()), right, bottom};
}

QString sheetCutNotice(const QMarginsF& cutMm) {
  QStringList sides;
  const auto side = [&](const QString& name, double mm) {
    // Anything smaller would be rounded to 0.0 in the text.
    if (mm >= 0.05) sides << QStringLiteral("%1 %2 mm").arg(name, QString::number(mm, 'f', 1));
  };
  side(QStringLiteral("左"), cutMm.left());
  side(QStringLiteral("上"), cutMm.top());
  side(QStringLiteral("右"), cutMm.right());
  side(QStringLiteral("下"), cutMm.bottom());
  if (sides.isEmpty()) return {};
  return QStringLiteral("打印机无法印满整张相纸：%1 将被裁掉（未缩放）").arg(sides.join(QStringLiteral("、")));
}

QMarginsF paintSheets(QPrinter& printer, const QList<QByteArray>& sheets, int dpi) {
  if (sheets.isEmpty()) throw std::runtime_error("没有可打印的排版");
  QMarginsF cut;
  QPainter painter;
  for (int i = 0; i < sheets.size(); ++i) {
    const QImage sheet = QImage::fromData(sheets[i], "JPEG");
    if (sheet.isNull()) throw std::runtime_error("无法读取排版图片");
    // The dpi is that of the sheets, not the printer's: 1800 pixels at 300 dpi are 152.4 mm, which
    // a 600 dpi printer draws over 3600 device pixels.
    const QSizeF mm(sheet.width() * 25.4 / dpi, sheet.height() * 25.4 / dpi);
    // The painter begins only once the first sheet has been decoded, so an unreadable first sheet
    // throws before a print job is started.
    if (i == 0) {
      cut = sheetCutMm(printer.pageLayout(), mm);
      if (!painter.begin(&printer))
        throw std::runtime_error(QStringLiteral("无法开始打印（%1）").arg(printer.printerName()).toStdString());
    } else if (!printer.newPage()) {
      painter.end();
      throw std::runtime_error("无法开始新的一页");
    }
    // Device pixels from the paper's corner (full page): the sheet at its size, never scaled to fit.
    const double perMm = printer.resolution() / 25.4;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(0, 0, mm.width() * perMm, mm.height() * perMm), sheet);
  }
  if (!painter.end()) throw std::runtime_error("打印任务未能完成");
  return cut;
}

}  // namespace brisquel
