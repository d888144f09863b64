#pragma once
// Sheets of identity photos at print resolution: the photo-size and paper
// catalogues, the grid that says how many photos fit on a sheet, and the
// composition of one sheet as a JPEG with light grey cut guides.
// Everything here is plain computation without widgets; it may run on any thread.
#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <opencv2/core.hpp>

namespace brisquel {

// One identity-photo size. The first word of the label (text before the first
// blank) is the short name used in file names.
struct Spec {
  QString label;
  double widthMm = 0;
  double heightMm = 0;
  QString shortName() const;
  bool operator==(const Spec&) const = default;
};

// One paper size, laid out as given: 6寸 landscape, A4 portrait.
struct Paper {
  QString label;
  double widthMm = 0;
  double heightMm = 0;
  QString shortName() const;
  bool operator==(const Paper&) const = default;
};

// The fixed catalogues in the order they are offered; the first entry is the default.
const QList<Spec>& specCatalogue();
const QList<Paper>& paperCatalogue();
// The catalogue entry whose short name (or full label) is `name`, if any.
const Spec* findSpec(const QString& name);
const Paper* findPaper(const QString& name);

inline constexpr int kSheetDpi = 300;
inline constexpr int kSheetGapPx = 24;     // 2 mm between neighbouring photos
inline constexpr int kSheetMarginPx = 35;  // 3 mm on each side of the sheet
inline constexpr int kCutGuideGrey = 205;
inline constexpr int kSheetJpegQuality = 95;

// Millimetres to whole pixels at 300 dpi, halves away from zero.
int mm2px(double mm);

// Where the photos of one size go on one paper.
struct SheetGrid {
  int paperWidth = 0, paperHeight = 0;  // W, H
  int photoWidth = 0, photoHeight = 0;  // w, h
  int cols = 0, rows = 0;
  int x0 = 0, y0 = 0;  // corner of the first slot
  int perPage() const { return cols * rows; }
  // Top-left corner of slot i: row by row, left to right.
  cv::Point slot(int i) const;
};

SheetGrid sheetGrid(const Spec& spec, const Paper& paper);

// Composes the sheet for the first perPage of `paths`, in the given order,
// and returns it as JPEG bytes (quality 95, 300 dpi in the JFIF header). A
// file that cannot be read throws std::runtime_error; a file that cannot be
// decoded (empty, corrupt, declaring more pixels than the station decodes,
// or thinner than 1 : 50) leaves its slot white, with its cut guide.
// `captions`, when given, holds one text per path, printed in small type
// in the gap below its photo (between the cut guides, never over a photo);
// captions need a QGuiApplication for their font. Blocking: call it off
// the UI thread.
QByteArray composePage(const QStringList& paths, const Spec& spec, const Paper& paper,
                       const QStringList& captions = {});

// Height in pixels of the caption band in the gap below a photo: the gap
// less the guide lines and one pixel of air on each side.
inline constexpr int kCaptionBandPx = kSheetGapPx - 4;

// `items` cut into sheets of `perPage` each, in order; none when empty or
// when nothing fits on a sheet.
QList<QStringList> splitIntoSheets(const QStringList& items, int perPage);

// The name printed under a photo: the pupil's name from the roster
// (`rosterNames`, saved photo path -> name), else the file name without
// its extension, its class and sequence prefix ("712_012_张三" -> 张三) and
// its time stamp ("证件照_20250305_090702" -> 证件照).
QString nameUnderPhoto(const QString& path, const QHash<QString, QString>& rosterNames = {});

// Scales `image` (8-bit BGR) to cover w x h and cuts out the middle; an odd
// leftover pixel is cut on the right or bottom. Returns a new w x h image.
// The middle is found in the picture first and only that block is scaled,
// so a thin strip costs no more than the slot.
cv::Mat coverCrop(const cv::Mat& image, int w, int h);

// Whether a picture of this size may fill a slot: not empty, and no thinner
// than 1 : 50 (a sliver would be a smear; its slot stays white).
bool coversSlot(cv::Size picture);

// File name of an exported sheet, e.g. 1寸_6寸_20250305_090702.jpg. Sheet
// `page` (from 1) of several gets "_<page>" before the extension:
// 1寸_6寸_20250305_090702_2.jpg.
QString outName(const Spec& spec, const Paper& paper,
                const QDateTime& now = QDateTime::currentDateTime(), int page = 0, int pages = 1);

// The photos the print layout offers from `folder`: files (links followed)
// ending in .jpg or .jpeg in any case, not recursive, newest first by the
// time taken (StorageService::sortNewestFirst). A missing folder gives an
// empty list.
QStringList listLayoutPhotos(const QString& folder);

}  // namespace brisquel
