#pragma once
// Photographed class lists for tests and benchmarks: a printed list (a ruled
// table or numbered columns under a grade-and-class heading) is painted with
// a CJK font, then "photographed": laid on a desk, seen in perspective, turned
// a little, lit unevenly, blurred, noised and saved as JPEG. Painting text
// needs a QGuiApplication (the gui test program has one).
//
// Header-only so that every test program and benchmark can use it without
// build changes.
#include "services/roster_ocr_service.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QByteArray>
#include <QFile>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QSet>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace brisquel::test {

enum class ClassListLayout {
  Table,            // 序号 | 姓名 | 性别 | 备注, ruled, one or two tables side by side
  NumberedColumns,  // "1. 张三" in columns, numbered across each row
};

struct ClassListOptions {
  ClassListLayout layout = ClassListLayout::Table;
  QStringList names;  // numbered in this order
  QString heading = QStringLiteral("七年级（3）班 学生名单");
  QString footer = QStringLiteral("班主任：王老师");
  QString fontFamily = QStringLiteral("Noto Sans CJK SC");
  int columns = 3;  // NumberedColumns: names per row; Table: tables side by side (1 or 2)
  // NumberedColumns: numbered down each column instead of across each row.
  bool numberedDown = false;
  // The number printed for each name (0: none printed); empty: 1, 2, 3, …
  QList<int> numbers;
  // How a number is printed before a name, %1 the number (NumberedColumns).
  QString numberFormat = QStringLiteral("%1. ");
  int numberWidth = 0;  // zero-padded to this many digits
  // Two-character names printed with a full-width space between the
  // characters (王　芳), to line up with three-character names.
  bool padTwoCharacterNames = false;

  // Table: the header cells left to right, as schools print them from their
  // spreadsheets (empty: 序号, 姓名, 性别, 备注), and each column's share of the
  // table's width (empty: even shares). A column is filled by its header:
  // 序号 the number, 学号 `studentNumbers`, 姓名/名字/学生姓名 the name, 性别
  // 男 or 女, 备注 `remarks`; others stay blank.
  QStringList tableColumns;
  QList<double> columnShares;
  bool tableHeader = true;  // false: the table starts with its first pupil
  // One per name: the 学号 (in the 学号 column; NumberedColumns: printed
  // before the name instead of its number) and the 备注 cell.
  QStringList studentNumbers;
  QStringList remarks;
  // The table's text height as a share of its row height.
  double textShare = 0.52;
  // A hard shadow (a phone or a hand held over the sheet) across part of it.
  bool shadow = false;

  // The photograph.
  int width = 1800;  // pixels; the height is 4/3 of it (a portrait phone photo)
  double pageFill = 0.88;        // page width / photo width before the warp
  double rotationDegrees = 0;    // the page turned on the desk
  double perspective = 0;        // corner displacement, fraction of the page width
  double blurSigma = 0;          // Gaussian blur (pixels)
  double noiseSigma = 0;         // Gaussian noise on 0..255
  double lightFalloff = 0;       // 0 = even; 0.35 = the dark side 35 % darker
  int jpegQuality = 85;
  unsigned seed = 1;
};

// `count` different plausible Chinese names (2 or 3 characters, sometimes a
// two-character surname), each one the roster logic accepts as it is.
inline QStringList makeChineseNames(int count, unsigned seed) {
  static const QStringList surnames = QStringLiteral(
      "王 李 张 刘 陈 杨 黄 赵 吴 周 徐 孙 马 朱 胡 郭 何 高 林 罗 郑 梁 谢 宋 唐 许 韩 冯 邓 曹 "
      "彭 曾 肖 田 董 袁 潘 蒋 蔡 余 杜 叶 程 苏 魏 吕 丁 任 沈 姚 卢 姜 崔 钟 谭 陆 汪 范 金 石 "
      "廖 贾 夏 韦 方 白 邹 孟 熊 秦 邱 江 尹 薛 段 雷 侯 龙 史 陶 黎 贺 顾 毛 郝 龚 邵 钱 严 武 "
      "戴 莫 孔 汤 欧阳 司马 诸葛 上官")
                                         .split(QLatin1Char(' '));
  static const QString given = QStringLiteral(
      "伟芳娜敏静丽强磊军洋勇艳杰娟涛明超秀霞刚桂英华玉兰萍红建文辉鹏宇浩然欣怡子涵梓轩雨泽思博俊晨"
      "嘉琪佳睿昊天梦瑶诗若彤可馨雅琳悦妍宏亮志飞凯旭阳冰雪梅婷倩慧颖晓峰嘉怡铭瑞锦航振东海波春雷"
      "淑珍海燕丹凤骏驰书豪宸逸安心语桐萱奕辰煜祺皓轩");
  std::mt19937 rng(seed);
  QStringList names;
  QSet<QString> seen;
  while (names.size() < count) {
    const QString surname = surnames[int(rng() % surnames.size())];
    QString name = surname;
    const int givenLength = surname.size() == 2 ? 1 + int(rng() % 2) : (rng() % 3 == 0 ? 1 : 2);
    for (int i = 0; i < givenLength; ++i) name += given[int(rng() % given.size())];
    const auto cleaned = RosterOcrService::cleanName(name);
    if (!cleaned || *cleaned != name || seen.contains(name)) continue;
    seen.insert(name);
    names.append(name);
  }
  return names;
}

// The clean printed page, white, about A4 in proportion, `pageWidth` wide.
inline QImage renderClassListPage(const ClassListOptions& o, int pageWidth) {
  const int pageHeight = int(std::lround(pageWidth * 1.414));
  QImage page(pageWidth, pageHeight, QImage::Format_RGB32);
  page.fill(Qt::white);
  QPainter p(&page);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const double margin = pageWidth * 0.08;
  const QRectF inner(margin, margin, pageWidth - 2 * margin, pageHeight - 2 * margin);

  auto font = [&](double px, bool bold = false) {
    QFont f(o.fontFamily);
    f.setPixelSize(std::max(8, int(std::lround(px))));
    f.setBold(bold);
    f.setStyleStrategy(QFont::PreferAntialias);
    return f;
  };

  // Heading and footer.
  const double headingPx = pageWidth * 0.04;
  p.setPen(Qt::black);
  p.setFont(font(headingPx, true));
  const QRectF headingRect(inner.left(), inner.top(), inner.width(), headingPx * 1.8);
  p.drawText(headingRect, Qt::AlignCenter, o.heading);
  const double footerPx = pageWidth * 0.022;
  const QRectF footerRect(inner.left(), inner.bottom() - footerPx * 1.8, inner.width(),
                          footerPx * 1.8);
  if (!o.footer.isEmpty()) {
    p.setFont(font(footerPx));
    p.drawText(footerRect, Qt::AlignRight | Qt::AlignVCenter, o.footer);
  }
  const QRectF body(inner.left(), headingRect.bottom() + headingPx * 0.8, inner.width(),
                    footerRect.top() - headingRect.bottom() - headingPx * 1.6);

  const int n = int(o.names.size());
  auto numberOf = [&](int i) { return i < o.numbers.size() ? o.numbers[i] : i + 1; };
  auto numbering = [&](int i) {
    const int number = numberOf(i);
    return number > 0 ? o.numberFormat.arg(number, o.numberWidth, 10, QLatin1Char('0')) : QString();
  };
  auto printed = [&](int i) {
    const QString& name = o.names[i];
    return o.padTwoCharacterNames && name.size() == 2
               ? name.left(1) + QChar(0x3000) + name.right(1)
               : name;
  };
  if (o.layout == ClassListLayout::Table && !o.tableColumns.isEmpty()) {
    const int tables = std::clamp(o.columns, 1, 3);
    const int rowsPerTable = (n + tables - 1) / tables;
    const int headerRows = o.tableHeader ? 1 : 0;
    const double gap = tables > 1 ? body.width() * 0.03 : 0;
    const double tableWidth = (body.width() - gap * (tables - 1)) / tables;
    const double rowHeight = std::min(body.height() / (rowsPerTable + headerRows), pageWidth * 0.05);
    const double textPx = rowHeight * o.textShare;
    const int columns = int(o.tableColumns.size());
    QList<double> shares = o.columnShares;
    while (shares.size() < columns) shares.append(1.0);
    double shareSum = 0;
    for (int c = 0; c < columns; ++c) shareSum += shares[c];
    std::mt19937 rng(o.seed * 7919u + 3u);
    for (int t = 0; t < tables; ++t) {
      const double x0 = body.left() + t * (tableWidth + gap);
      const int first = t * rowsPerTable;
      const int rows = std::min(rowsPerTable, n - first);
      if (rows <= 0) break;
      std::vector<double> xs{x0};
      for (int c = 0; c < columns; ++c) xs.push_back(xs.back() + shares[c] / shareSum * tableWidth);
      p.setPen(QPen(Qt::black, std::max(1.0, pageWidth / 900.0)));
      for (int r = 0; r <= rows + headerRows; ++r)
        p.drawLine(QPointF(x0, body.top() + r * rowHeight),
                   QPointF(x0 + tableWidth, body.top() + r * rowHeight));
      for (double x : xs)
        p.drawLine(QPointF(x, body.top()), QPointF(x, body.top() + (rows + headerRows) * rowHeight));
      if (o.tableHeader) {
        p.setFont(font(textPx, true));
        for (int c = 0; c < columns; ++c)
          p.drawText(QRectF(xs[size_t(c)], body.top(), xs[size_t(c) + 1] - xs[size_t(c)], rowHeight),
                     Qt::AlignCenter, o.tableColumns[c]);
      }
      p.setFont(font(textPx));
      for (int r = 0; r < rows; ++r) {
        const double y = body.top() + (r + headerRows) * rowHeight;
        const int index = first + r;
        for (int c = 0; c < columns; ++c) {
          const QString& head = o.tableColumns[c];
          QString text;
          if (head == QStringLiteral("序号"))
            text = numberOf(index) > 0 ? QString::number(numberOf(index)) : QString();
          else if (head == QStringLiteral("学号"))
            text = o.studentNumbers.value(index);
          else if (head == QStringLiteral("姓名") || head == QStringLiteral("名字") ||
                   head == QStringLiteral("学生姓名"))
            text = printed(index);
          else if (head == QStringLiteral("性别"))
            text = rng() % 2 ? QStringLiteral("男") : QStringLiteral("女");
          else if (head == QStringLiteral("备注"))
            text = o.remarks.value(index);
          if (!text.isEmpty())
            p.drawText(QRectF(xs[size_t(c)], y, xs[size_t(c) + 1] - xs[size_t(c)], rowHeight),
                       Qt::AlignCenter, text);
        }
      }
    }
  } else if (o.layout == ClassListLayout::Table) {
    const int tables = std::clamp(o.columns, 1, 2);
    const int rowsPerTable = (n + tables - 1) / tables;
    const double gap = tables > 1 ? body.width() * 0.04 : 0;
    const double tableWidth = (body.width() - gap * (tables - 1)) / tables;
    const double rowHeight = std::min(body.height() / (rowsPerTable + 1), pageWidth * 0.05);
    const double textPx = rowHeight * 0.52;
    // Column shares: 序号, 姓名, 性别, 备注.
    const double shares[] = {0.18, 0.40, 0.17, 0.25};
    static const QStringList header = {QStringLiteral("序号"), QStringLiteral("姓名"),
                                       QStringLiteral("性别"), QStringLiteral("备注")};
    std::mt19937 rng(o.seed * 7919u + 3u);
    for (int t = 0; t < tables; ++t) {
      const double x0 = body.left() + t * (tableWidth + gap);
      const int first = t * rowsPerTable;
      const int rows = std::min(rowsPerTable, n - first);
      if (rows <= 0) break;
      std::vector<double> xs{x0};
      for (double s : shares) xs.push_back(xs.back() + s * tableWidth);
      p.setPen(QPen(Qt::black, std::max(1.0, pageWidth / 900.0)));
      for (int r = 0; r <= rows + 1; ++r)
        p.drawLine(QPointF(x0, body.top() + r * rowHeight),
                   QPointF(x0 + tableWidth, body.top() + r * rowHeight));
      for (double x : xs)
        p.drawLine(QPointF(x, body.top()), QPointF(x, body.top() + (rows + 1) * rowHeight));
      p.setFont(font(textPx, true));
      for (int c = 0; c < 4; ++c)
        p.drawText(QRectF(xs[c], body.top(), xs[c + 1] - xs[c], rowHeight), Qt::AlignCenter,
                   header[c]);
      p.setFont(font(textPx));
      for (int r = 0; r < rows; ++r) {
        const double y = body.top() + (r + 1) * rowHeight;
        const int index = first + r;
        if (numberOf(index) > 0)
          p.drawText(QRectF(xs[0], y, xs[1] - xs[0], rowHeight), Qt::AlignCenter,
                     QString::number(numberOf(index)));
        p.drawText(QRectF(xs[1], y, xs[2] - xs[1], rowHeight), Qt::AlignCenter, printed(index));
        p.drawText(QRectF(xs[2], y, xs[3] - xs[2], rowHeight), Qt::AlignCenter,
                   rng() % 2 ? QStringLiteral("男") : QStringLiteral("女"));
      }
    }
  } else {
    const int columns = std::max(1, o.columns);
    const int rows = (n + columns - 1) / columns;
    const double rowHeight = std::min(body.height() / std::max(1, rows), pageWidth * 0.06);
    const double columnWidth = body.width() / columns;
    double textPx = std::min(rowHeight * 0.5, columnWidth * 0.12);
    // Long numbers before the names: the type shrinks until every entry
    // fits its column.
    if (!o.studentNumbers.isEmpty()) {
      int widest = 0;
      for (int i = 0; i < n; ++i) {
        const QFontMetrics metrics(font(textPx));
        widest = std::max(widest, metrics.horizontalAdvance(o.studentNumbers.value(i) + QStringLiteral("  ") + printed(i)));
      }
      if (widest > columnWidth * 0.85) textPx *= columnWidth * 0.85 / widest;
    }
    p.setFont(font(textPx));
    for (int i = 0; i < n; ++i) {
      const int r = o.numberedDown ? i % rows : i / columns, c = o.numberedDown ? i / rows : i % columns;
      const QRectF cell(body.left() + c * columnWidth + columnWidth * 0.08,
                        body.top() + r * rowHeight, columnWidth * 0.9, rowHeight);
      const QString number =
          o.studentNumbers.isEmpty() ? numbering(i) : o.studentNumbers.value(i) + QStringLiteral("  ");
      p.drawText(cell, Qt::AlignLeft | Qt::AlignVCenter, number + printed(i));
    }
  }
  p.end();
  return page;
}

// The page photographed as the options say: 8-bit BGR, `width` x 4/3 width.
inline cv::Mat photographClassList(const ClassListOptions& o) {
  const int W = o.width, H = int(std::lround(o.width * 4.0 / 3.0));
  const int pageWidth = int(std::lround(W * o.pageFill));
  const QImage page = renderClassListPage(o, pageWidth).convertToFormat(QImage::Format_RGB888);
  cv::Mat pageRgb(page.height(), page.width(), CV_8UC3, const_cast<uchar*>(page.constBits()),
                  size_t(page.bytesPerLine()));
  cv::Mat pageBgr;
  cv::cvtColor(pageRgb, pageBgr, cv::COLOR_RGB2BGR);
  // Paper is not quite white.
  pageBgr.convertTo(pageBgr, -1, 0.93, 8);

  std::mt19937 rng(o.seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);

  // A desk of dull wood or grey, with some grain.
  cv::Mat photo(H, W, CV_8UC3);
  const cv::Scalar desk = o.seed % 2 ? cv::Scalar(70, 100, 135) : cv::Scalar(95, 95, 90);
  photo.setTo(desk);
  cv::Mat grain(H / 8 + 1, W / 8 + 1, CV_8UC3);
  cv::theRNG().state = 0x9E3779B97F4A7C15ull ^ o.seed;
  cv::randn(grain, cv::Scalar::all(0), cv::Scalar::all(12));
  cv::resize(grain, grain, photo.size(), 0, 0, cv::INTER_CUBIC);
  cv::add(photo, grain, photo);

  // Where the page's corners land: centred, turned, each corner displaced.
  const double pw = page.width(), ph = page.height();
  const double scale = std::min(1.0, (H * 0.96) / ph);
  const cv::Point2d centre(W / 2.0 + unit(rng) * W * 0.02, H / 2.0 + unit(rng) * H * 0.02);
  const double a = o.rotationDegrees * CV_PI / 180.0;
  const cv::Point2f from[4] = {{0, 0}, {float(pw), 0}, {float(pw), float(ph)}, {0, float(ph)}};
  cv::Point2f to[4];
  for (int i = 0; i < 4; ++i) {
    const double x = (from[i].x - pw / 2) * scale, y = (from[i].y - ph / 2) * scale;
    const double jx = unit(rng) * o.perspective * pw * scale;
    const double jy = unit(rng) * o.perspective * pw * scale;
    to[i] = cv::Point2f(float(centre.x + x * std::cos(a) - y * std::sin(a) + jx),
                        float(centre.y + x * std::sin(a) + y * std::cos(a) + jy));
  }
  const cv::Mat homography = cv::getPerspectiveTransform(from, to);
  cv::warpPerspective(pageBgr, photo, homography, photo.size(), cv::INTER_LINEAR,
                      cv::BORDER_TRANSPARENT);

  // Uneven light: a slope across the picture and a soft shadow, slightly
  // warm. The light varies slowly, so it is worked out on a coarse grid.
  if (o.lightFalloff > 0) {
    const int gw = W / 8 + 1, gh = H / 8 + 1;
    cv::Mat light(gh, gw, CV_32FC3);
    const double dir = unit(rng) * CV_PI;
    const double dx = std::cos(dir), dy = std::sin(dir);
    const cv::Point2d shadow(W * (0.5 + 0.4 * unit(rng)), H * (0.5 + 0.4 * unit(rng)));
    const double shadowRadius = W * 0.35;
    for (int gy = 0; gy < gh; ++gy) {
      cv::Vec3f* row = light.ptr<cv::Vec3f>(gy);
      for (int gx = 0; gx < gw; ++gx) {
        const double x = gx * 8.0, y = gy * 8.0;
        const double t = ((x - W / 2.0) * dx + (y - H / 2.0) * dy) / (0.5 * std::hypot(W, H));
        const double d = std::hypot(x - shadow.x, y - shadow.y) / shadowRadius;
        const double l = (1.0 - o.lightFalloff * (0.5 + 0.5 * t)) *
                         (1.0 - 0.5 * o.lightFalloff * std::exp(-d * d));
        row[gx] = cv::Vec3f(float(0.92 * l), float(0.97 * l), float(l));
      }
    }
    cv::resize(light, light, photo.size(), 0, 0, cv::INTER_LINEAR);
    cv::multiply(photo, light, photo, 1.0, CV_8UC3);
  }
  // A hard shadow with a soft edge: a band across one side of the sheet.
  if (o.shadow) {
    const int gw = W / 8 + 1, gh = H / 8 + 1;
    cv::Mat mask(gh, gw, CV_32F, cv::Scalar(0));
    const double edge = 0.25 + 0.2 * (unit(rng) + 1) / 2;  // where the shadow ends, across
    const double tilt = 0.25 * unit(rng);
    std::vector<cv::Point> poly;
    if (o.seed % 2) {  // from the left
      poly = {{0, 0}, {int(gw * (edge + tilt)), 0}, {int(gw * (edge - tilt)), gh}, {0, gh}};
    } else {  // from the bottom
      poly = {{0, gh}, {0, int(gh * (1 - edge - tilt))}, {gw, int(gh * (1 - edge + tilt))}, {gw, gh}};
    }
    cv::fillConvexPoly(mask, poly, cv::Scalar(1));
    cv::GaussianBlur(mask, mask, cv::Size(), std::max(1.0, gw * 0.01));
    cv::resize(mask, mask, photo.size(), 0, 0, cv::INTER_LINEAR);
    cv::Mat shade;
    cv::Mat ones(photo.size(), CV_32F, cv::Scalar(1));
    cv::addWeighted(ones, 1.0, mask, -0.5, 0, shade);  // half the light in the shadow
    cv::Mat shade3;
    cv::merge(std::vector<cv::Mat>{shade, shade, shade}, shade3);
    cv::multiply(photo, shade3, photo, 1.0, CV_8UC3);
  }
  if (o.blurSigma > 0) cv::GaussianBlur(photo, photo, cv::Size(), o.blurSigma);
  if (o.noiseSigma > 0) {
    cv::Mat noise(photo.size(), CV_16SC3);
    cv::theRNG().state = o.seed * 2654435761u + 1;
    cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(o.noiseSigma));
    cv::add(photo, noise, photo, cv::noArray(), CV_8UC3);
  }
  return photo;
}

// The photograph as JPEG bytes.
inline QByteArray classListJpeg(const ClassListOptions& o) {
  std::vector<uchar> bytes;
  cv::imencode(".jpg", photographClassList(o), bytes, {cv::IMWRITE_JPEG_QUALITY, o.jpegQuality});
  return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

// Writes the photograph as a JPEG file; false when it cannot be written.
inline bool writeClassListPhoto(const ClassListOptions& o, const QString& path) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(classListJpeg(o)) >= 0 && file.flush();
}

}  // namespace brisquel::test
