#include "photo/sheet_layout.h"

#include "photo/jpeg_density.h"
#include "platform/folders.h"
#include "services/picture_size.h"
#include "services/storage_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace brisquel {

namespace {

QString firstWord(const QString& label) {
  const qsizetype blank = label.indexOf(QLatin1Char(' '));
  return blank < 0 ? label : label.left(blank);
}

template <typename T>
const T* findIn(const QList<T>& catalogue, const QString& name) {
  for (const T& entry : catalogue)
    if (entry.label == name || entry.shortName() == name) return &entry;
  return nullptr;
}

// No photo is this large; a file that is gets a white slot instead of
// filling memory.
constexpr qint64 kMaxPhotoBytes = 200LL * 1024 * 1024;

QByteArray readWhole(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw std::runtime_error(
        QStringLiteral("无法读取照片 %1：%2").arg(path, file.errorString()).toStdString());
  QByteArray bytes = file.read(kMaxPhotoBytes + 1);
  if (bytes.size() > kMaxPhotoBytes) return {};
  if (file.error() != QFileDevice::NoError)
    throw std::runtime_error(
        QStringLiteral("无法读取照片 %1：%2").arg(path, file.errorString()).toStdString());
  return bytes;
}

// The photo for a slot, decoded; empty when the bytes are no picture the
// station decodes (empty, corrupt, or declaring too many pixels).
cv::Mat decodeForSlot(const QByteArray& bytes) {
  const std::span<const uchar> data(reinterpret_cast<const uchar*>(bytes.constData()), size_t(bytes.size()));
  if (data.empty()) return {};
  try {
    checkPictureSize(data);
    return cv::imdecode(cv::Mat(1, int(data.size()), CV_8UC1, const_cast<uchar*>(data.data())),
                        cv::IMREAD_COLOR);
  } catch (const std::exception&) {
    return {};
  }
}

// Draws each caption in the gap below its slot: a white band as wide as
// the photo, text elided to fit, rendered with Qt and copied into the sheet.
void drawCaptions(std::vector<uchar>& buffer, const SheetGrid& g, const QStringList& captions, int n) {
  QFont font(QStringList{QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Microsoft YaHei"),
                         QStringLiteral("WenQuanYi Zen Hei")});
  font.setPixelSize(kCaptionBandPx - 2);
  const QFontMetrics metrics(font);
  const int W = g.paperWidth, w = g.photoWidth, band = kCaptionBandPx;
  for (int i = 0; i < n && i < captions.size(); ++i) {
    const QString text = captions[i].trimmed();
    if (text.isEmpty()) continue;
    QImage strip(w, band, QImage::Format_RGB888);
    strip.fill(Qt::white);
    {
      QPainter p(&strip);
      p.setRenderHint(QPainter::TextAntialiasing);
      p.setFont(font);
      p.setPen(QColor(60, 60, 60));
      p.drawText(QRect(0, 0, w, band), Qt::AlignCenter, metrics.elidedText(text, Qt::ElideRight, w - 4));
    }
    strip = strip.convertToFormat(QImage::Format_BGR888);
    const cv::Point at = g.slot(i);
    const int top = at.y + g.photoHeight + 2;  // below the guide, one pixel of air
    if (top + band > g.paperHeight) continue;
    for (int j = 0; j < band; ++j)
      std::memcpy(buffer.data() + (size_t(top + j) * W + at.x) * 3, strip.constScanLine(j), size_t(w) * 3);
  }
}

}  // namespace

QString Spec::shortName() const { return firstWord(label); }
QString Paper::shortName() const { return firstWord(label); }

const QList<Spec>& specCatalogue() {
  static const QList<Spec> specs{
      {QStringLiteral("1寸 25×35mm"), 25, 35},
      {QStringLiteral("2寸 35×49mm"), 35, 49},
      {QStringLiteral("小2寸 33×48mm"), 33, 48},
  };
  return specs;
}

const QList<Paper>& paperCatalogue() {
  static const QList<Paper> papers{
      {QStringLiteral("6寸 152×102mm"), 152, 102},
      {QStringLiteral("A4 210×297mm"), 210, 297},
  };
  return papers;
}

const Spec* findSpec(const QString& name) { return findIn(specCatalogue(), name); }
const Paper* findPaper(const QString& name) { return findIn(paperCatalogue(), name); }

int mm2px(double mm) { return int(std::round(mm * kSheetDpi / 25.4)); }

cv::Point SheetGrid::slot(int i) const {
  const int column = i % std::max(cols, 1);
  const int row = i / std::max(cols, 1);
  return {x0 + column * (photoWidth + kSheetGapPx), y0 + row * (photoHeight + kSheetGapPx)};
}

SheetGrid sheetGrid(const Spec& spec, const Paper& paper) {
  SheetGrid g;
  g.paperWidth = mm2px(paper.widthMm);
  g.paperHeight = mm2px(paper.heightMm);
  g.photoWidth = mm2px(spec.widthMm);
  g.photoHeight = mm2px(spec.heightMm);
  const int m = kSheetMarginPx, gap = kSheetGapPx;
  g.cols = std::max(0, (g.paperWidth - 2 * m + gap) / (g.photoWidth + gap));
  g.rows = std::max(0, (g.paperHeight - 2 * m + gap) / (g.photoHeight + gap));
  g.x0 = m + (g.paperWidth - 2 * m - g.cols * g.photoWidth - (g.cols - 1) * gap) / 2;
  g.y0 = m + (g.paperHeight - 2 * m - g.rows * g.photoHeight - (g.rows - 1) * gap) / 2;
  return g;
}

QByteArray composePage(const QStringList& paths, const Spec& spec, const Paper& paper,
                       const QStringList& captions) {
  const SheetGrid g = sheetGrid(spec, paper);
  const int W = g.paperWidth, H = g.paperHeight, w = g.photoWidth, h = g.photoHeight;

  // The whole sheet lives in this one buffer; photos are copied straight in.
  std::vector<uchar> buffer(size_t(W) * size_t(H) * 3, 255);
  const int n = int(std::min<qsizetype>(paths.size(), g.perPage()));
  for (int i = 0; i < n; ++i) {
    cv::Mat decoded = decodeForSlot(readWhole(paths[i]));
    // Not a picture, an empty file, one too large to decode, or a sliver
    // that cannot cover a slot: the slot stays white, with its guide.
    if (decoded.empty() || !coversSlot(decoded.size())) continue;
    cv::Mat cropped = coverCrop(decoded, w, h);
    decoded.release();
    const cv::Point at = g.slot(i);
    for (int j = 0; j < h; ++j)
      std::memcpy(buffer.data() + (size_t(at.y + j) * W + at.x) * 3, cropped.ptr(j), size_t(w) * 3);
  }

  if (!captions.isEmpty()) drawCaptions(buffer, g, captions, n);

  cv::Mat sheet(H, W, CV_8UC3, buffer.data());
  const cv::Scalar grey(kCutGuideGrey, kCutGuideGrey, kCutGuideGrey);
  for (int i = 0; i < n; ++i) {
    const cv::Point at = g.slot(i);
    cv::rectangle(sheet, cv::Rect(at.x - 1, at.y - 1, w + 2, h + 2), grey, 1, cv::LINE_AA, 0);
  }

  std::vector<uchar> jpeg;
  if (!cv::imencode(".jpg", sheet, jpeg, {cv::IMWRITE_JPEG_QUALITY, kSheetJpegQuality}))
    throw std::runtime_error("无法编码排版图片");
  setJfifDensity(jpeg, kSheetDpi);
  return QByteArray(reinterpret_cast<const char*>(jpeg.data()), qsizetype(jpeg.size()));
}

QList<QStringList> splitIntoSheets(const QStringList& items, int perPage) {
  QList<QStringList> sheets;
  if (perPage < 1) return sheets;
  for (qsizetype i = 0; i < items.size(); i += perPage) sheets << items.mid(i, perPage);
  return sheets;
}

QString nameUnderPhoto(const QString& path, const QHash<QString, QString>& rosterNames) {
  if (const auto it = rosterNames.constFind(path); it != rosterNames.constEnd() && !it->trimmed().isEmpty())
    return it->trimmed();
  QString stem = QFileInfo(path).completeBaseName();
  // The time stamp of a free photo ("证件照_20250305_090702"), wherever it stands.
  static const QRegularExpression stamp(QStringLiteral("_?\\d{8}_\\d{6}(?=_|$)"));
  // The class code and sequence number of a roster photo ("712_012_张三", "012_张三").
  static const QRegularExpression roster(QStringLiteral("^(?:\\d+_){1,2}(?=.)"));
  stem.remove(stamp);
  stem.remove(roster);
  return stem.isEmpty() ? QFileInfo(path).completeBaseName() : stem;
}

cv::Mat coverCrop(const cv::Mat& image, int w, int h) {
  if (image.empty() || image.type() != CV_8UC3 || w < 1 || h < 1)
    throw std::invalid_argument("coverCrop needs an 8-bit BGR image and a positive size");
  const int c = image.cols, r = image.rows;
  const double sx = double(w) / c, sy = double(h) / r;
  const double s = sx > sy ? sx : sy;
  const int rw = std::max(w, int(std::round(c * s)));
  const int rh = std::max(h, int(std::round(r * s)));
  // The centre block of the picture scaled to rw x rh, worked out in the
  // picture itself: only that block is scaled, never the whole picture.
  const double fx = double(c) / rw, fy = double(r) / rh;
  const int left = (rw - w) / 2, top = (rh - h) / 2;
  const int x0 = std::clamp(int(std::floor(left * fx + 1e-9)), 0, c - 1);
  const int y0 = std::clamp(int(std::floor(top * fy + 1e-9)), 0, r - 1);
  const int x1 = std::clamp(int(std::ceil((left + w) * fx - 1e-9)), x0 + 1, c);
  const int y1 = std::clamp(int(std::ceil((top + h) * fy - 1e-9)), y0 + 1, r);
  cv::Mat block;
  cv::resize(image(cv::Rect(x0, y0, x1 - x0, y1 - y0)), block, cv::Size(w, h), 0, 0, cv::INTER_AREA);
  return block;
}

bool coversSlot(cv::Size picture) {
  if (picture.width < 1 || picture.height < 1) return false;
  const double aspect = double(std::max(picture.width, picture.height)) / std::min(picture.width, picture.height);
  return aspect <= 50;
}

QString outName(const Spec& spec, const Paper& paper, const QDateTime& now, int page, int pages) {
  const QDate d = now.date();
  const QTime t = now.time();
  return spec.shortName() + QLatin1Char('_') + paper.shortName() + QLatin1Char('_') +
         QString::number(d.year()) + QStringLiteral("%1%2").arg(d.month(), 2, 10, QLatin1Char('0')).arg(d.day(), 2, 10, QLatin1Char('0')) +
         QLatin1Char('_') + t.toString(QStringLiteral("HHmmss")) +
         (pages > 1 ? QStringLiteral("_%1").arg(page) : QString()) + QStringLiteral(".jpg");
}

QStringList listLayoutPhotos(const QString& folder) {
  QStringList paths;
  const QDir dir(folder);
  if (!dir.exists()) return paths;
  const QChar sep = pathSeparator();
  const QString prefix = folder.endsWith(sep) ? folder : folder + sep;
  // QDir::Files follows links: a link to a file counts as that file, broken
  // links and folders are left out.
  const QStringList names = dir.entryList(QDir::Files | QDir::Hidden, QDir::NoSort);
  for (const QString& name : names) {
    const QString lower = name.toLower();
    if (lower.endsWith(QStringLiteral(".jpg")) || lower.endsWith(QStringLiteral(".jpeg")))
      paths << prefix + name;
  }
  StorageService::sortNewestFirst(paths);
  return paths;
}

}  // namespace brisquel
