#include "services/ppocr_recognizer.h"

#include "services/picture_size.h"

#include "services/onnx_runtime.h"
#include "services/picture_orientation.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QFile>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <atomic>
#include <exception>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace brisquel {

namespace {

// Detector input normalisation (ImageNet statistics, applied to the B, G, R
// planes in that order, as the models were exported).
constexpr float kDetMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kDetStd[3] = {0.229f, 0.224f, 0.225f};
constexpr size_t kMaxCandidates = 1000;
// Tiles of a large detector input overlap by this many pixels.
constexpr int kDetTileOverlap = 128;

// Line recognition: crops scaled to this height; a batch is as wide as its
// widest crop, and at least kRecMinWidth (the model reads short crops of
// blurred text better with some room after them, and the full 320 it was
// trained with costs half as much again for little gain).
constexpr int kRecHeight = 48;
constexpr int kRecMinWidth = 160;
// Crops are cut from the image as it came (small type keeps every pixel the
// photo has), at most this many pixels across their shorter side.
constexpr double kCropMaxSide = 2.0 * kRecHeight;
// A column line between two read characters: clear of either glyph's half
// width (in crop heights) and ink over this share of the crop's height.
constexpr double kRuledGlyphHalfWidth = 0.35;
constexpr double kRuledShare = 0.92;
// How far into a detected box (in its heights) its grown margin reaches.
constexpr double kRuledMargin = 0.3;
// How many candidates each read character keeps (its own and the next
// most probable), for decoding with what names look like.
constexpr int kCandidates = 4;
// Direction classifier input, and how many lines it looks at.
constexpr int kClsHeight = 48;
constexpr int kClsWidth = 192;
constexpr size_t kClsSamples = 16;

// A box is upright when it is this much taller than wide.
constexpr double kUprightRatio = 1.5;
// On a page of horizontal lines, an upright box is read as vertical writing
// only when it is this much taller than wide and not a stack of separate
// characters.
constexpr double kVerticalRatio = 3.0;
// Word breaks inside a read line, as centre-to-centre distances between two
// neighbouring characters in line heights (a line's height is about one em):
// between two Chinese characters only a column-wide blank separates (a
// padding space as in 王　芳 does not), elsewhere a blank of half an em does
// (1. 张三 | 2. 李四).
constexpr double kWideGapCjk = 3.0;
constexpr double kWideGapOther = 1.3;
// Boxes that continue each other on one line: blank between them below this
// many line heights (of the taller box).
constexpr double kLineContinuation = 1.2;
// Small type: lines lower than this in the detector's input (pixels, the
// lower quarter of them) are looked for again at a larger size, where they
// stand kWantedLineHeight high, the detector's input at most
// kSmallTypeMaxSide on its longer side.
constexpr double kSmallLineHeight = 10;
constexpr double kWantedLineHeight = 16;
constexpr int kSmallTypeMaxSide = 3200;
// Slants below this (radians, about 0.2°) are not levelled.
constexpr double kMinSlant = 0.0035;

// Coordinates turned about a centre (to level slanted lines).
struct Rotation {
  double cosA = 1, sinA = 0;
  cv::Point2d centre;
  cv::Point2d apply(cv::Point2d p) const {
    const cv::Point2d d = p - centre;
    return {centre.x + d.x * cosA - d.y * sinA, centre.y + d.x * sinA + d.y * cosA};
  }
};

// The corners of a rectangle given in cyclic order, as top-left, top-right,
// bottom-right, bottom-left: clockwise on the image, starting where the
// edge that points most nearly to the right begins. (Sorting the corners by
// x instead mistakes a tall box at a slant for a wide one.)
std::array<cv::Point2f, 4> orderCorners(const cv::Point2f* pts) {
  std::array<cv::Point2f, 4> p{pts[0], pts[1], pts[2], pts[3]};
  double twiceArea = 0;
  for (size_t i = 0; i < 4; ++i) {
    const cv::Point2f a = p[i], b = p[(i + 1) % 4];
    twiceArea += double(a.x) * b.y - double(b.x) * a.y;
  }
  if (twiceArea < 0) std::reverse(p.begin(), p.end());  // y points down: clockwise is positive
  size_t start = 0;
  double best = -2;
  for (size_t i = 0; i < 4; ++i) {
    const cv::Point2f d = p[(i + 1) % 4] - p[i];
    const double length = std::hypot(d.x, d.y);
    const double rightwards = length > 0 ? d.x / length : -2;
    if (rightwards > best + 1e-9) {
      best = rightwards;
      start = i;
    }
  }
  std::rotate(p.begin(), p.begin() + std::ptrdiff_t(start), p.end());
  return p;
}

double distance(cv::Point2f a, cv::Point2f b) { return std::hypot(a.x - b.x, a.y - b.y); }

// The smallest and largest x and y of a box's corners.
struct BoxBounds {
  float minX, maxX, minY, maxY;
};

BoxBounds boundsOf(const std::array<cv::Point2f, 4>& box) {
  BoxBounds b{box[0].x, box[0].x, box[0].y, box[0].y};
  for (const cv::Point2f& p : box) {
    b.minX = std::min(b.minX, p.x);
    b.maxX = std::max(b.maxX, p.x);
    b.minY = std::min(b.minY, p.y);
    b.maxY = std::max(b.maxY, p.y);
  }
  return b;
}

// Mean of the probability map inside the polygon.
double boxScore(const cv::Mat& prob, const std::array<cv::Point2f, 4>& box) {
  const auto [minX, maxX, minY, maxY] = boundsOf(box);
  const int x0 = std::clamp(int(std::floor(minX)), 0, prob.cols - 1);
  const int x1 = std::clamp(int(std::ceil(maxX)), 0, prob.cols - 1);
  const int y0 = std::clamp(int(std::floor(minY)), 0, prob.rows - 1);
  const int y1 = std::clamp(int(std::ceil(maxY)), 0, prob.rows - 1);
  cv::Mat mask = cv::Mat::zeros(y1 - y0 + 1, x1 - x0 + 1, CV_8U);
  std::array<cv::Point, 4> poly;
  for (size_t i = 0; i < 4; ++i)
    poly[i] = cv::Point(int(std::lround(box[i].x)) - x0, int(std::lround(box[i].y)) - y0);
  cv::fillConvexPoly(mask, poly.data(), 4, cv::Scalar(1));
  return cv::mean(prob(cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1)), mask)[0];
}

bool isCjk(QChar c) {
  const char16_t u = c.unicode();
  return (u >= 0x4E00 && u <= 0x9FFF) || (u >= 0x3400 && u <= 0x4DBF);
}

template <typename T>
T median(std::vector<T> values) {
  if (values.empty()) return T{};
  std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(values.size() / 2),
                   values.end());
  return values[values.size() / 2];
}

// Writes `crop` scaled to `height` (and at most `width` wide) into a planar
// float buffer of 3 x height x width as v / 127.5 - 1; the rest is 0.
// Returns the width the crop took.
int fillNormalised(const cv::Mat& crop, int height, int width, float* out) {
  const double ratio = double(crop.cols) / std::max(1, crop.rows);
  const int w = std::clamp(int(std::ceil(height * ratio)), 1, width);
  cv::Mat resized;
  cv::resize(crop, resized, cv::Size(w, height), 0, 0,
             crop.rows < height ? cv::INTER_CUBIC : cv::INTER_LINEAR);
  const size_t plane = size_t(height) * size_t(width);
  std::fill(out, out + 3 * plane, 0.0f);
  for (int y = 0; y < height; ++y) {
    const uchar* row = resized.ptr<uchar>(y);
    float* b = out + size_t(y) * size_t(width);
    float* g = b + plane;
    float* r = g + plane;
    for (int x = 0; x < w; ++x) {
      b[x] = row[3 * x] / 127.5f - 1.0f;
      g[x] = row[3 * x + 1] / 127.5f - 1.0f;
      r[x] = row[3 * x + 2] / 127.5f - 1.0f;
    }
  }
  return w;
}

// Milliseconds since `start`.
double millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Runs a single-input, single-output session.
Ort::Value runSession(Ort::Session& session, Ort::Value& input) {
  Ort::AllocatorWithDefaultOptions allocator;
  const auto inName = session.GetInputNameAllocated(0, allocator);
  const auto outName = session.GetOutputNameAllocated(0, allocator);
  const char* inNames[] = {inName.get()};
  const char* outNames[] = {outName.get()};
  auto outputs = runModel(session, Ort::RunOptions{nullptr}, inNames, &input, 1, outNames, 1);
  return std::move(outputs.front());
}

}  // namespace

// A detected text box in pixels of the image: corners top-left, top-right,
// bottom-right, bottom-left as seen on the image.
struct TextQuad {
  std::array<cv::Point2f, 4> p;
  // Read as vertical writing: the crop turned a quarter to the left, so
  // that the text runs from the box's top to its bottom.
  bool vertical = false;

  double width() const { return std::max(distance(p[0], p[1]), distance(p[3], p[2])); }
  double height() const { return std::max(distance(p[0], p[3]), distance(p[1], p[2])); }
  bool upright() const { return height() >= kUprightRatio * width(); }
  bool lying() const { return width() >= kUprightRatio * height(); }
  // The corners in reading order of the crop: the crop's top-left first.
  std::array<cv::Point2f, 4> reading() const {
    if (vertical) return {p[1], p[2], p[3], p[0]};
    return p;
  }
};

// One character of a read box and where it sits: its centre as a fraction
// of the box's length in reading direction.
struct PlacedChar {
  QString text;
  double at = 0;
  CharCandidates candidates;
  bool ruledBefore = false;  // a table's column line runs between it and the one before
};

// The characters read in one box.
struct PpOcrEngine::ReadLine {
  size_t quad = 0;
  std::vector<PlacedChar> chars;
};

namespace {

// The pixels inside a box, straightened: `corners` (top-left, top-right,
// bottom-right, bottom-left of the wanted crop) map to the crop's corners.
// A box whose shorter side is above kCropMaxSide pixels comes out scaled
// down to that (the photo may be large, the recognizer reads 48 pixels
// high); its pixels are averaged down first, so that fine strokes survive.
cv::Mat cropQuad(const cv::Mat& image, const std::array<cv::Point2f, 4>& corners) {
  const double length = std::max(distance(corners[0], corners[1]), distance(corners[3], corners[2]));
  const double across = std::max(distance(corners[0], corners[3]), distance(corners[1], corners[2]));
  const double scale = std::min(1.0, kCropMaxSide / std::max(1.0, std::min(length, across)));
  const cv::Mat* source = &image;
  std::array<cv::Point2f, 4> at = corners;
  cv::Mat reduced;
  if (scale < 1.0) {
    // Only the stretch of the image around the box is scaled.
    const auto [minX, maxX, minY, maxY] = boundsOf(corners);
    const int x0 = std::clamp(int(std::floor(minX)) - 2, 0, image.cols - 1);
    const int y0 = std::clamp(int(std::floor(minY)) - 2, 0, image.rows - 1);
    const int x1 = std::clamp(int(std::ceil(maxX)) + 3, x0 + 1, image.cols);
    const int y1 = std::clamp(int(std::ceil(maxY)) + 3, y0 + 1, image.rows);
    const cv::Size size(std::max(1, int(std::lround((x1 - x0) * scale))),
                        std::max(1, int(std::lround((y1 - y0) * scale))));
    cv::resize(image(cv::Rect(x0, y0, x1 - x0, y1 - y0)), reduced, size, 0, 0, cv::INTER_AREA);
    const float sx = float(size.width) / float(x1 - x0), sy = float(size.height) / float(y1 - y0);
    for (cv::Point2f& p : at) p = cv::Point2f((p.x - float(x0)) * sx, (p.y - float(y0)) * sy);
    source = &reduced;
  }
  const int w = std::max(1, int(std::lround(std::max(distance(at[0], at[1]), distance(at[3], at[2])))));
  const int h = std::max(1, int(std::lround(std::max(distance(at[0], at[3]), distance(at[1], at[2])))));
  const cv::Point2f dst[4] = {{0, 0}, {float(w), 0}, {float(w), float(h)}, {0, float(h)}};
  const cv::Mat m = cv::getPerspectiveTransform(at.data(), dst);
  cv::Mat crop;
  cv::warpPerspective(*source, crop, m, cv::Size(w, h), cv::INTER_CUBIC, cv::BORDER_REPLICATE);
  return crop;
}

// Where a table's column line runs across a read crop: for each pair of
// neighbouring characters (their centres as fractions of the crop's width),
// whether a column of pixels between them, clear of both glyphs, is ink from
// the crop's top to its bottom. Cells of narrow columns are read as one line
// (张晴奕 | 男); the line between them parts the words.
std::vector<char> ruledBetween(const cv::Mat& crop, const std::vector<double>& centres,
                               double glyphHalfWidth = kRuledGlyphHalfWidth) {
  std::vector<char> ruled(centres.size(), 0);
  if (centres.size() < 2 || crop.rows < 8 || crop.cols < 1) return ruled;
  cv::Mat gray, ink;
  cv::cvtColor(crop, gray, cv::COLOR_BGR2GRAY);
  // Ink: darker than most of the crop and than the paper around it (light
  // falling unevenly, a shadow over part of a line, must not turn the darker
  // paper into ink).
  cv::Mat local;
  cv::threshold(gray, ink, 0, 1, cv::THRESH_BINARY_INV | cv::THRESH_OTSU);
  cv::adaptiveThreshold(gray, local, 1, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY_INV,
                        std::max(3, (crop.rows / 2) | 1), 10);
  cv::bitwise_and(ink, local, ink);
  // Per column: how many rows have ink within a pixel of it (a line may lean).
  cv::Mat spread;
  cv::dilate(ink, spread, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 1)));
  cv::Mat counts;
  cv::reduce(spread, counts, 0, cv::REDUCE_SUM, CV_32S);
  const int* count = counts.ptr<int>(0);
  // A table's line runs on beyond the text, out of the crop at its top and
  // its bottom; a tall stroke of a glyph (雨, 樊) stops inside its margins.
  const int edge = std::max(1, crop.rows / 12);
  cv::Mat topInk, bottomInk;
  cv::reduce(spread.rowRange(0, edge), topInk, 0, cv::REDUCE_MAX);
  cv::reduce(spread.rowRange(crop.rows - edge, crop.rows), bottomInk, 0, cv::REDUCE_MAX);
  const uchar* top = topInk.ptr<uchar>(0);
  const uchar* bottom = bottomInk.ptr<uchar>(0);
  const double glyph = glyphHalfWidth * crop.rows;
  for (size_t i = 1; i < centres.size(); ++i) {
    const int x0 = int(std::ceil(centres[i - 1] * crop.cols + glyph));
    const int x1 = int(std::floor(centres[i] * crop.cols - glyph));
    for (int x = std::max(0, x0); x <= std::min(crop.cols - 1, x1); ++x)
      if (count[x] >= kRuledShare * crop.rows && top[x] && bottom[x]) {
        ruled[i] = 1;
        break;
      }
  }
  return ruled;
}

// On a page of horizontal lines, an upright box is mostly a column of
// single characters (a 性别 column of 男 and 女) that the detector took for
// vertical writing. Splits it at the blank rows between the characters;
// a box without such blanks comes back whole.
std::vector<TextQuad> splitStack(const cv::Mat& bgr, const TextQuad& q) {
  const cv::Mat crop = cropQuad(bgr, q.p);
  const int w = crop.cols, h = crop.rows;
  cv::Mat gray, ink;
  cv::cvtColor(crop, gray, cv::COLOR_BGR2GRAY);
  // Ink against the local paper tone (light may fall unevenly along a column).
  const int block = std::max(3, (w / 2) | 1);
  cv::adaptiveThreshold(gray, ink, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY_INV, block,
                        12);
  // Ruled lines run right across the box (or along it, beside the column)
  // and specks are tiny: leave out every ink component no character could be.
  cv::Mat labels, stats, centroids;
  const int count = cv::connectedComponentsWithStats(ink, labels, stats, centroids, 8, CV_32S);
  std::vector<char> keep(size_t(std::max(count, 1)), 0);
  for (int i = 1; i < count; ++i)
    keep[size_t(i)] = stats.at<int>(i, cv::CC_STAT_WIDTH) < 0.9 * w &&
                      stats.at<int>(i, cv::CC_STAT_HEIGHT) < 1.5 * w &&
                      stats.at<int>(i, cv::CC_STAT_AREA) >= 0.008 * w * w;
  std::vector<char> inked(static_cast<size_t>(h), 0);
  const int minInk = std::max(1, int(0.03 * w));
  for (int y = 0; y < h; ++y) {
    const int* row = labels.ptr<int>(y);
    int n = 0;
    for (int x = 0; x < w; ++x) n += keep[size_t(row[x])];
    inked[size_t(y)] = n >= minInk;
  }
  // Runs of inked rows; blanks under a fifth of the width do not separate,
  // runs under a quarter of it are no characters.
  std::vector<std::pair<int, int>> runs;
  for (int y = 0; y < h;) {
    if (!inked[size_t(y)]) {
      ++y;
      continue;
    }
    int end = y;
    while (end < h && inked[size_t(end)]) ++end;
    if (!runs.empty() && y - runs.back().second < 0.2 * w)
      runs.back().second = end;
    else
      runs.emplace_back(y, end);
    y = end;
  }
  std::erase_if(runs, [&](const std::pair<int, int>& r) { return r.second - r.first < 0.25 * w; });
  if (runs.size() < 2) return {q};

  std::vector<TextQuad> pieces;
  const cv::Point2f tl = q.p[0], tr = q.p[1], br = q.p[2], bl = q.p[3];
  for (const auto& [from, to] : runs) {
    const float f0 = float(std::max(0.0, from - 0.12 * w) / h);
    const float f1 = float(std::min(double(h), to + 0.12 * w) / h);
    pieces.push_back({{tl + (bl - tl) * f0, tr + (br - tr) * f0, tr + (br - tr) * f1,
                       tl + (bl - tl) * f1},
                      false});
  }
  return pieces;
}

TextBox levelledBox(std::span<const cv::Point2d> points, const Rotation& level) {
  TextBox box{1e300, 1e300, -1e300, -1e300};
  for (const cv::Point2d& raw : points) {
    const cv::Point2d p = level.apply(raw);
    box.left = std::min(box.left, p.x);
    box.top = std::min(box.top, p.y);
    box.right = std::max(box.right, p.x);
    box.bottom = std::max(box.bottom, p.y);
  }
  return box;
}

TextBox levelledBox(const TextQuad& q, const Rotation& level) {
  const cv::Point2d pts[4] = {q.p[0], q.p[1], q.p[2], q.p[3]};
  return levelledBox(pts, level);
}

// Groups of boxes that continue each other on one line, each left to right.
// The detector sometimes breaks a line at a wide glyph such as a full-width
// bracket (八年级（4） | 班学生名单); two lying boxes belong together when
// they share most of their height, are of similar height and the blank
// between them is not much wider than a line height.
std::vector<std::vector<size_t>> lineGroups(const cv::Mat& bgr, const std::vector<TextQuad>& quads,
                                            const Rotation& level) {
  const size_t n = quads.size();
  std::vector<TextBox> boxes;
  for (const TextQuad& q : quads) boxes.push_back(levelledBox(q, level));
  std::vector<size_t> parent(n);
  std::iota(parent.begin(), parent.end(), 0);
  std::function<size_t(size_t)> root = [&](size_t i) {
    return parent[i] == i ? i : parent[i] = root(parent[i]);
  };
  for (size_t i = 0; i < n; ++i) {
    if (quads[i].vertical) continue;
    for (size_t j = 0; j < n; ++j) {
      if (i == j || quads[j].vertical) continue;
      const TextBox& a = boxes[i];
      const TextBox& b = boxes[j];
      if (b.left < a.left + 0.5 * (a.right - a.left)) continue;  // b must continue a rightwards
      const double ha = a.bottom - a.top, hb = b.bottom - b.top;
      const double low = std::min(ha, hb), high = std::max(ha, hb);
      if (high > 1.6 * low) continue;
      const double overlap = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
      if (overlap < 0.6 * low || b.left - a.right > kLineContinuation * high) continue;
      // A table's column line between them: two cells, not one line.
      if (b.left > a.right) {
        const TextQuad& qa = quads[i];
        const TextQuad& qb = quads[j];
        // The blank between them and the margins the boxes grew by, clear
        // of the glyphs.
        const cv::Point2f along = qa.p[1] - qa.p[0];
        const float length = std::max(1.0f, float(std::hypot(along.x, along.y)));
        const cv::Point2f ua = along * (float(kRuledMargin * qa.height()) / length);
        const cv::Point2f ub = along * (float(kRuledMargin * qb.height()) / length);
        const cv::Mat gap = cropQuad(bgr, {qa.p[1] - ua, qb.p[0] + ub, qb.p[3] + ub, qa.p[2] - ua});
        if (!ruledBetween(gap, {0.0, 1.0}, 0.0)[1]) parent[root(j)] = root(i);
        continue;
      }
      parent[root(j)] = root(i);
    }
  }
  std::vector<std::vector<size_t>> groups(n);
  for (size_t i = 0; i < n; ++i) groups[root(i)].push_back(i);
  std::erase_if(groups, [](const std::vector<size_t>& g) { return g.empty(); });
  for (std::vector<size_t>& g : groups)
    std::sort(g.begin(), g.end(), [&](size_t a, size_t b) { return boxes[a].left < boxes[b].left; });
  return groups;
}

// A character of a line on its way into words: its place along the line
// (pixels), the height of its box, and its index among the non-blank
// characters of that box.
struct LineChar {
  QString text;
  double along = 0;
  double height = 0;
  size_t quad = 0;
  size_t indexInBox = 0;
  CharCandidates candidates;
  bool ruledBefore = false;
  bool blank() const { return text.trimmed().isEmpty(); }
};

// The words of a line as runs of non-blank characters (indices into
// `chars`). Blanks the recognizer read between two Chinese characters are
// padding and vanish unless the gap is wide; wide gaps break words even
// where no blank was read, and so does any other blank.
std::vector<std::vector<size_t>> splitWords(const std::vector<LineChar>& chars) {
  std::vector<std::vector<size_t>> words;
  std::vector<size_t> word;
  auto wide = [&](size_t before, size_t next) {
    const bool cjk = isCjk(chars[before].text.back()) && isCjk(chars[next].text.front());
    const double height = std::min(chars[before].height, chars[next].height);
    return chars[next].along - chars[before].along >
           (cjk ? kWideGapCjk : kWideGapOther) * height;
  };
  auto closeWord = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (size_t j = 0; j < chars.size(); ++j) {
    if (chars[j].blank()) {
      size_t next = j + 1;
      bool ruled = chars[j].ruledBefore;
      while (next < chars.size() && chars[next].blank()) ruled = ruled || chars[next++].ruledBefore;
      ruled = ruled || (next < chars.size() && chars[next].ruledBefore);
      const bool padding = !word.empty() && next < chars.size() &&
                           isCjk(chars[word.back()].text.back()) &&
                           isCjk(chars[next].text.front()) && !wide(word.back(), next) && !ruled;
      if (!padding) closeWord();
      continue;
    }
    if (!word.empty() && (wide(word.back(), j) || chars[j].ruledBefore)) closeWord();
    word.push_back(j);
  }
  closeWord();
  return words;
}

}  // namespace

// --- free helpers ---

double PpOcrEngine::detectorScale(const cv::Mat& bgr, int maxSide) const {
  if (maxSide <= 0) maxSide = options_.detectorMaxSide;
  return std::min(1.0, double(maxSide) / std::max(1, std::max(bgr.cols, bgr.rows)));
}

std::vector<CtcChar> decodeCtcGreedy(const float* probs, int steps, int classes) {
  std::vector<CtcChar> out;
  int previous = 0;
  for (int t = 0; t < steps; ++t) {
    const float* row = probs + size_t(t) * size_t(classes);
    // A step holds a character when the blank is less likely than not,
    // even where no one character outweighs the blank (a faint glyph the
    // recognizer is torn about: blank 0.4, 彪 0.3, 能 0.1); the character is
    // then the most probable one.
    const int best = row[0] < 0.5f ? int(std::max_element(row + 1, row + classes) - row)
                                   : int(std::max_element(row, row + classes) - row);
    if (best != 0) {
      const bool faint = row[best] < row[0];
      if (best == previous) {  // the same character held over several steps
        out.back().lastStep = t;
        out.back().prob = std::max(out.back().prob, row[best]);
        out.back().faint = out.back().faint && faint;
      } else {
        out.push_back({best, t, t, row[best], faint});
      }
    }
    previous = best;
  }
  return out;
}

std::vector<std::pair<int, float>> ctcCandidates(const float* probs, int classes, const CtcChar& c,
                                                 int count) {
  // The best probability of each class over the run's steps, for the classes
  // that come near the top at some step.
  std::vector<std::pair<int, float>> best;
  auto offer = [&](int index, float p) {
    for (auto& [i, q] : best)
      if (i == index) {
        q = std::max(q, p);
        return;
      }
    best.push_back({index, p});
  };
  for (int t = c.firstStep; t <= c.lastStep; ++t) {
    const float* row = probs + size_t(t) * size_t(classes);
    // The step's `count` best non-blank classes.
    std::vector<std::pair<int, float>> top;
    for (int k = 1; k < classes; ++k) {
      if (top.size() < size_t(count)) {
        top.push_back({k, row[k]});
        if (top.size() == size_t(count))
          std::sort(top.begin(), top.end(), [](auto& a, auto& b) { return a.second > b.second; });
        continue;
      }
      if (row[k] <= top.back().second) continue;
      top.back() = {k, row[k]};
      for (size_t j = top.size() - 1; j > 0 && top[j].second > top[j - 1].second; --j)
        std::swap(top[j], top[j - 1]);
    }
    for (const auto& [k, p] : top) offer(k, p);
  }
  offer(c.index, c.prob);
  std::sort(best.begin(), best.end(), [&](auto& a, auto& b) {
    if ((a.first == c.index) != (b.first == c.index)) return a.first == c.index;  // the read one first
    return a.second > b.second;
  });
  if (best.size() > size_t(count)) best.resize(size_t(count));
  return best;
}

std::vector<QString> ctcCharacterTable(const QByteArray& keysFile) {
  std::vector<QString> table{QString()};
  const QList<QByteArray> lines = keysFile.split('\n');
  for (qsizetype i = 0; i < lines.size(); ++i) {
    QByteArray line = lines[i];
    if (line.endsWith('\r')) line.chop(1);
    if (i == lines.size() - 1 && line.isEmpty()) break;  // the file's final line feed
    table.push_back(QString::fromUtf8(line));
  }
  table.push_back(QStringLiteral(" "));
  return table;
}

cv::Mat readImageUpright(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("无法读取该图片，请换一张");
  const QByteArray data = file.readAll();
  const std::span<const uchar> bytes(reinterpret_cast<const uchar*>(data.constData()),
                                     size_t(data.size()));
  cv::Mat image;
  if (!bytes.empty()) {
    checkPictureSize(bytes);
    try {
      const cv::Mat raw(1, int(bytes.size()), CV_8U, const_cast<uchar*>(bytes.data()));
      image = cv::imdecode(raw, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    } catch (const cv::Exception&) {
      image.release();
    }
  }
  if (image.empty()) throw std::runtime_error("无法读取该图片，请换一张");
  return applyOrientation(std::move(image), readExifOrientation(bytes));
}

// --- engine ---

PpOcrEngine& PpOcrEngine::instance() {
  static PpOcrEngine* engine = new PpOcrEngine();  // sessions live as long as the process
  return *engine;
}

PpOcrEngine::PpOcrEngine(PpOcrOptions options)
    : options_(options),
      memoryInfo_(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault)) {}

PpOcrEngine::~PpOcrEngine() = default;

void PpOcrEngine::ensure() {
  std::lock_guard lock(mutex_);
  ensureLocked();
}

void PpOcrEngine::ensureLocked() {
  if (detector_ && recognizer_ && classifier_) return;
  // A page's activations are large (the detector sees up to 1280 pixels) and
  // their shapes change from page to page and batch to batch: no memory
  // pattern is planned per shape, and the three models, which never run at
  // the same time, share one arena instead of holding one peak each.
  static std::once_flag sharedArena;
  std::call_once(sharedArena, [] {
    // Grown by what is asked for, not to the next power of two.
    const Ort::ArenaCfg arena(0, /*kSameAsRequested*/ 1, -1, -1);
    ortEnvironment().CreateAndRegisterAllocator(
        Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault), arena);
  });
  Ort::SessionOptions options = defaultSessionOptions();
  options.DisableMemPattern();
  options.AddConfigEntry("session.use_env_allocators", "1");
  auto detector = createSession(loadAsset(kDetectorAsset), options);
  auto recognizer = createSession(loadAsset(kRecognizerAsset), options);
  auto classifier = createSession(loadAsset(kClassifierAsset), options);
  const std::vector<char> keys = loadAsset(kKeysAsset);
  std::vector<QString> characters =
      ctcCharacterTable(QByteArray(keys.data(), qsizetype(keys.size())));
  const auto shape = recognizer->GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
  if (shape.size() != 3 || (shape[2] > 0 && size_t(shape[2]) != characters.size()))
    throw std::runtime_error("文字识别模型与字符表不匹配");
  detector_ = std::move(detector);
  recognizer_ = std::move(recognizer);
  classifier_ = std::move(classifier);
  characters_ = std::move(characters);
}

cv::Mat PpOcrEngine::probabilityMap(const cv::Mat& input) {
  const int rw = input.cols, rh = input.rows;
  const size_t plane = size_t(rw) * size_t(rh);
  detectorInput_.resize(3 * plane);
  std::vector<cv::Mat> planes8;
  cv::split(input, planes8);
  for (size_t c = 0; c < 3; ++c) {
    cv::Mat dst(rh, rw, CV_32F, detectorInput_.data() + c * plane);
    planes8[c].convertTo(dst, CV_32F, 1.0 / (255.0 * kDetStd[c]), -kDetMean[c] / kDetStd[c]);
  }
  const int64_t shape[] = {1, 3, rh, rw};
  ++timings_.detectorRuns;
  Ort::Value tensor = Ort::Value::CreateTensor<float>(memoryInfo_, detectorInput_.data(),
                                                      detectorInput_.size(), shape, 4);
  Ort::Value output = runSession(*detector_, tensor);
  const auto outShape = output.GetTensorTypeAndShapeInfo().GetShape();
  if (outShape.size() != 4 || outShape[2] != rh || outShape[3] != rw)
    throw std::runtime_error("文字检测模型输出尺寸不符");
  return cv::Mat(rh, rw, CV_32F, output.GetTensorMutableData<float>()).clone();
}

std::vector<TextQuad> PpOcrEngine::detect(const cv::Mat& bgr, int maxSide) {
  const auto started = std::chrono::steady_clock::now();
  struct Timed {
    PpOcrTimings& t;
    std::chrono::steady_clock::time_point started;
    ~Timed() { t.detectMs += millisSince(started); }
  } timed{timings_, started};
  const int w = bgr.cols, h = bgr.rows;
  const double scale = detectorScale(bgr, maxSide);
  const int rw = std::max(32, int(std::lround(w * scale / 32.0)) * 32);
  const int rh = std::max(32, int(std::lround(h * scale / 32.0)) * 32);
  cv::Mat resized;
  cv::resize(bgr, resized, cv::Size(rw, rh), 0, 0, cv::INTER_AREA);

  timings_.detectorInput = cv::Size(rw, rh);
  // A large input is read in overlapping tiles no larger than the detector
  // ever sees a page, so that its memory stays what one page needs; the
  // tiles' maps are laid together (the higher value where they overlap,
  // leaving out the edge of each tile that another one covers).
  cv::Mat prob(rh, rw, CV_32F, cv::Scalar(0));
  const int tile = std::max(options_.detectorMaxSide / 32 * 32, 2 * kDetTileOverlap);
  auto starts = [&](int length) {
    std::vector<int> at{0};
    if (length <= tile) return at;
    while (at.back() + tile < length) at.push_back(std::min(at.back() + tile - kDetTileOverlap, length - tile));
    return at;
  };
  const std::vector<int> xs = starts(rw), ys = starts(rh);
  for (const int y0 : ys)
    for (const int x0 : xs) {
      const cv::Rect area(x0, y0, std::min(tile, rw), std::min(tile, rh));
      const cv::Mat map = probabilityMap(resized(area));
      const int left = x0 > 0 ? kDetTileOverlap / 4 : 0, top = y0 > 0 ? kDetTileOverlap / 4 : 0;
      const int right = x0 + area.width < rw ? kDetTileOverlap / 4 : 0;
      const int bottom = y0 + area.height < rh ? kDetTileOverlap / 4 : 0;
      const cv::Rect inner(left, top, area.width - left - right, area.height - top - bottom);
      cv::Mat target = prob(cv::Rect(x0 + left, y0 + top, inner.width, inner.height));
      cv::max(target, map(inner), target);
    }

  const cv::Mat bitmap = prob > options_.binaryThreshold;
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(bitmap, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);

  const double sx = double(w) / rw, sy = double(h) / rh;
  std::vector<TextQuad> quads;
  for (size_t i = 0; i < std::min(contours.size(), kMaxCandidates); ++i) {
    const cv::RotatedRect rect = cv::minAreaRect(contours[i]);
    if (std::min(rect.size.width, rect.size.height) < options_.minBoxSide) continue;
    cv::Point2f pts[4];
    rect.points(pts);
    if (boxScore(prob, orderCorners(pts)) < options_.boxThreshold) continue;
    // The map marks a shrunken kernel of each line: grow it back.
    const double area = double(rect.size.width) * rect.size.height;
    const double perimeter = 2.0 * (double(rect.size.width) + rect.size.height);
    const double grow = perimeter > 0 ? area * options_.unclipRatio / perimeter : 0;
    const cv::RotatedRect grown(rect.center,
                                cv::Size2f(float(rect.size.width + 2 * grow),
                                           float(rect.size.height + 2 * grow)),
                                rect.angle);
    if (std::min(grown.size.width, grown.size.height) < options_.minBoxSide + 2) continue;
    grown.points(pts);
    for (cv::Point2f& p : pts) {
      p.x = std::clamp(float(p.x * sx), 0.0f, float(w - 1));
      p.y = std::clamp(float(p.y * sy), 0.0f, float(h - 1));
    }
    TextQuad quad{orderCorners(pts)};
    if (quad.width() < 2 || quad.height() < 2) continue;
    quad.vertical = quad.upright();
    quads.push_back(quad);
  }
  return quads;
}

bool PpOcrEngine::upsideDown(const cv::Mat& bgr, const std::vector<TextQuad>& quads) {
  // Ask about the longest lines only: short ones say little.
  std::vector<size_t> order(quads.size());
  std::iota(order.begin(), order.end(), 0);
  auto elongation = [&](size_t i) {
    const TextQuad& q = quads[i];
    return q.vertical ? q.height() / q.width() : q.width() / q.height();
  };
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return elongation(a) > elongation(b); });
  const size_t n = std::min(order.size(), kClsSamples);
  if (n == 0) return false;
  const auto started = std::chrono::steady_clock::now();

  const size_t item = 3 * size_t(kClsHeight) * kClsWidth;
  classifierInput_.resize(item * n);
  for (size_t k = 0; k < n; ++k)
    fillNormalised(cropQuad(bgr, quads[order[k]].reading()), kClsHeight, kClsWidth,
                   classifierInput_.data() + item * k);
  const int64_t shape[] = {int64_t(n), 3, kClsHeight, kClsWidth};
  Ort::Value input = Ort::Value::CreateTensor<float>(memoryInfo_, classifierInput_.data(),
                                                     item * n, shape, 4);
  Ort::Value output = runSession(*classifier_, input);
  const auto outShape = output.GetTensorTypeAndShapeInfo().GetShape();
  if (outShape.size() != 2 || outShape[0] != int64_t(n) || outShape[1] != 2)
    throw std::runtime_error("文字方向模型输出尺寸不符");
  const float* p = output.GetTensorData<float>();
  size_t turned = 0;
  for (size_t k = 0; k < n; ++k)
    if (p[2 * k + 1] > p[2 * k]) ++turned;  // class 1: turned by 180°
  timings_.directionMs += millisSince(started);
  return 2 * turned > n;
}

std::vector<PpOcrEngine::ReadLine> PpOcrEngine::read(const cv::Mat& bgr,
                                                     const std::vector<TextQuad>& quads) {
  // Boxes of similar shape share a batch, so little of it is padding. The
  // shape is the box's own: its crop keeps it.
  struct Box {
    size_t quad;
    double ratio;
  };
  std::vector<Box> boxes;
  boxes.reserve(quads.size());
  for (size_t i = 0; i < quads.size(); ++i) {
    const std::array<cv::Point2f, 4> c = quads[i].reading();
    const double length = std::max(distance(c[0], c[1]), distance(c[3], c[2]));
    const double across = std::max(distance(c[0], c[3]), distance(c[1], c[2]));
    boxes.push_back({i, std::max(1.0, length) / std::max(1.0, across)});
  }
  std::stable_sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a.ratio < b.ratio; });
  const size_t batch = size_t(std::max(1, options_.recognitionBatch));
  const size_t batches = (boxes.size() + batch - 1) / batch;

  // The batches are shared out among several callers of the one session:
  // each cuts, runs and decodes its batches, while the session's threads
  // serve all of them (a batch alone leaves most of them waiting).
  const size_t classes = characters_.size();
  std::vector<std::optional<ReadLine>> read(boxes.size());
  std::atomic<size_t> nextBatch{0};
  std::mutex shared;  // timings_ and the first failure
  std::exception_ptr failure;
  const auto started = std::chrono::steady_clock::now();
  auto work = [&] {
    std::vector<float> input;
    double cropMs = 0;
    try {
      for (size_t b = nextBatch++; b < batches; b = nextBatch++) {
        const auto cutting = std::chrono::steady_clock::now();
        const size_t start = b * batch, end = std::min(boxes.size(), start + batch);
        std::vector<cv::Mat> crops;
        for (size_t k = start; k < end; ++k) crops.push_back(cropQuad(bgr, quads[boxes[k].quad].reading()));
        double widest = 0;
        for (const cv::Mat& crop : crops) widest = std::max(widest, double(crop.cols) / std::max(1, crop.rows));
        const int width = std::max(kRecMinWidth, int(std::ceil(kRecHeight * widest)));
        const size_t item = 3 * size_t(kRecHeight) * size_t(width);
        input.resize(item * crops.size());
        std::vector<int> taken;
        for (size_t k = 0; k < crops.size(); ++k)
          taken.push_back(fillNormalised(crops[k], kRecHeight, width, input.data() + item * k));
        const int64_t shape[] = {int64_t(crops.size()), 3, kRecHeight, width};
        Ort::Value tensor = Ort::Value::CreateTensor<float>(memoryInfo_, input.data(), input.size(), shape, 4);
        cropMs += millisSince(cutting);
        Ort::Value output = runSession(*recognizer_, tensor);
        {
          std::lock_guard lock(shared);
          timings_.batches.push_back({int(crops.size()), width});
        }
        const auto outShape = output.GetTensorTypeAndShapeInfo().GetShape();
        if (outShape.size() != 3 || outShape[0] != int64_t(crops.size()) || outShape[2] != int64_t(classes))
          throw std::runtime_error("文字识别模型输出尺寸不符");
        const int steps = int(outShape[1]);
        if (steps <= 0) continue;
        const double stepWidth = double(width) / steps;
        const float* probs = output.GetTensorData<float>();

        for (size_t k = 0; k < crops.size(); ++k) {
          const float* own = probs + k * size_t(steps) * classes;
          std::vector<CtcChar> chars = decodeCtcGreedy(own, steps, int(classes));
          // A faint character is kept only as an ideograph well inside the
          // crop: at its ends it is as often a piece of a neighbour's glyph
          // that the box cut.
          const int usedSteps = int(std::ceil(taken[k] / stepWidth));
          std::erase_if(chars, [&](const CtcChar& c) {
            if (!c.faint) return false;
            const QString& text = characters_[size_t(c.index)];
            const bool ideograph = text.size() == 1 && isCjk(text[0]);
            return !ideograph || c.firstStep < 1 || c.lastStep >= usedSteps - 2;
          });
          if (chars.empty()) continue;
          float sum = 0;
          for (const CtcChar& c : chars) sum += c.prob;
          if (sum / float(chars.size()) < options_.dropScore) continue;

          // Where each character sits along the crop: the middle of its run
          // of time steps, scaled back from the recognizer's input.
          const double toFraction = 1.0 / taken[k];
          ReadLine line;
          line.quad = boxes[start + k].quad;
          for (const CtcChar& c : chars) {
            const double centre = (c.firstStep + c.lastStep + 1) / 2.0 * stepWidth * toFraction;
            CharCandidates candidates;
            for (const auto& [index, p] : ctcCandidates(own, int(classes), c, kCandidates))
              candidates.candidates.append({characters_[size_t(index)], p});
            line.chars.push_back({characters_[size_t(c.index)], std::min(1.0, centre), std::move(candidates)});
          }
          std::vector<double> centres;
          for (const PlacedChar& c : line.chars) centres.push_back(c.at);
          const std::vector<char> ruled = ruledBetween(crops[k], centres);
          for (size_t j = 0; j < line.chars.size(); ++j) line.chars[j].ruledBefore = ruled[j];
          read[start + k] = std::move(line);
        }
      }
    } catch (...) {
      std::lock_guard lock(shared);
      if (!failure) failure = std::current_exception();
      nextBatch = batches;  // the others stop after their batch
    }
    std::lock_guard lock(shared);
    timings_.cropMs += cropMs;
  };
  const size_t callers = std::min(batches, recognitionCallers());
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < callers; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the ones there share the batches
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
  timings_.recognizeMs += millisSince(started);
  if (failure) std::rethrow_exception(failure);

  std::vector<ReadLine> lines;
  for (std::optional<ReadLine>& line : read)
    if (line) lines.push_back(std::move(*line));
  timings_.lines = int(lines.size());
  return lines;
}

size_t PpOcrEngine::recognitionCallers() const {
  if (options_.recognitionCallers > 0) return size_t(options_.recognitionCallers);
  return size_t(std::clamp(int(std::thread::hardware_concurrency()) / 2, 1, 4));
}

RecognizedText PpOcrEngine::recognize(const cv::Mat& image) {
  if (image.empty() || image.type() != CV_8UC3)
    throw std::runtime_error("文字识别需要 8 位三通道彩色图像");
  std::lock_guard lock(mutex_);
  ensureLocked();
  const auto started = std::chrono::steady_clock::now();
  timings_ = PpOcrTimings{};
  struct Total {
    PpOcrTimings& t;
    std::chrono::steady_clock::time_point started;
    ~Total() { t.totalMs = millisSince(started); }
  } total{timings_, started};
  // The input buffers are a page's: let go of them when it is read.
  struct ReleaseInputs {
    PpOcrEngine* engine;
    ~ReleaseInputs() {
      std::vector<float>().swap(engine->detectorInput_);
      std::vector<float>().swap(engine->classifierInput_);
    }
  } releaseInputs{this};

  cv::Mat bgr = image;
  std::vector<TextQuad> quads = detect(bgr);
  const auto count = [](const std::vector<TextQuad>& qs, bool (TextQuad::*test)() const) {
    return std::count_if(qs.begin(), qs.end(), [&](const TextQuad& q) { return (q.*test)(); });
  };

  // A page lying sideways shows mostly upright boxes: turn it and look again.
  if (count(quads, &TextQuad::upright) >= 3 &&
      count(quads, &TextQuad::upright) > count(quads, &TextQuad::lying)) {
    cv::Mat turned;
    cv::rotate(bgr, turned, cv::ROTATE_90_CLOCKWISE);
    std::vector<TextQuad> again = detect(turned);
    if (count(again, &TextQuad::lying) > count(again, &TextQuad::upright)) {
      bgr = turned;
      quads = std::move(again);
    }
  }
  // A page upside down: turn it, and its boxes with it.
  if (options_.classifyDirection && upsideDown(bgr, quads)) {
    cv::Mat turned;
    cv::rotate(bgr, turned, cv::ROTATE_180);
    bgr = turned;
    const float right = float(bgr.cols - 1), bottom = float(bgr.rows - 1);
    for (TextQuad& q : quads) {
      cv::Point2f pts[4];
      for (size_t i = 0; i < 4; ++i) pts[i] = cv::Point2f(right - q.p[i].x, bottom - q.p[i].y);
      q.p = orderCorners(pts);
    }
  }

  // Small type: lines that stand only a few pixels high in the detector's
  // input are found in part or not at all. When the lower quarter of the
  // lines found is that low, the detector looks again at the size where
  // they stand kWantedLineHeight high (the lines are cut from the image as
  // it came either way).
  {
    const double scale = detectorScale(bgr, options_.detectorMaxSide);
    std::vector<double> heights;
    for (const TextQuad& q : quads)
      if (q.lying()) heights.push_back(q.height() * scale);
    if (scale < 1.0 && heights.size() >= 3) {
      std::nth_element(heights.begin(), heights.begin() + std::ptrdiff_t(heights.size() / 4), heights.end());
      const double low = heights[heights.size() / 4];
      if (low < kSmallLineHeight) {
        const int larger = int(std::min(double(kSmallTypeMaxSide),
                                        options_.detectorMaxSide * kWantedLineHeight / std::max(1.0, low)));
        if (detectorScale(bgr, larger) > scale) quads = detect(bgr, larger);
      }
    }
  }

  // On a page of horizontal lines, upright boxes are mostly columns of
  // single characters, read one by one, or single narrow glyphs (1, 7, a
  // bracket), read as they stand. Only long unbroken ones are taken for
  // vertical writing.
  if (count(quads, &TextQuad::lying) >= count(quads, &TextQuad::upright)) {
    std::vector<TextQuad> split;
    for (const TextQuad& q : quads) {
      if (!q.upright()) {
        split.push_back(q);
        continue;
      }
      for (TextQuad& piece : splitStack(bgr, q)) {
        piece.vertical = piece.height() >= kVerticalRatio * piece.width();
        split.push_back(piece);
      }
    }
    quads = std::move(split);
  }

  // The slant of the lines (the median direction of the clearly long boxes):
  // coordinates are reported turned back by it, so that lines run level.
  std::vector<double> angles;
  for (const TextQuad& q : quads)
    if (!q.vertical && q.width() >= 2 * q.height())
      angles.push_back(std::atan2(q.p[1].y - q.p[0].y, q.p[1].x - q.p[0].x));
  const double slant = median(angles);
  Rotation level;
  level.centre = cv::Point2d(bgr.cols / 2.0, bgr.rows / 2.0);
  if (std::abs(slant) >= kMinSlant) {
    level.cosA = std::cos(-slant);
    level.sinA = std::sin(-slant);
  }

  const std::vector<ReadLine> read = this->read(bgr, quads);
  std::vector<const ReadLine*> readOf(quads.size(), nullptr);
  for (const ReadLine& r : read) readOf[r.quad] = &r;

  // Lines: the read boxes of each group; elements: the words of the line,
  // each with its stretch of the boxes it lies in. A word may span two boxes
  // (王 | 芳 broken at a padding space).
  std::vector<TextLine> lines;
  for (const std::vector<size_t>& group : lineGroups(bgr, quads, level)) {
    std::vector<LineChar> chars;
    std::map<size_t, std::vector<double>> centres;  // per box: its non-blank characters
    TextLine line;
    bool any = false;
    for (const size_t i : group) {
      const ReadLine* r = readOf[i];
      if (!r) continue;
      const TextBox box = levelledBox(quads[i], level);
      if (!any) {
        line.box = box;
        any = true;
      } else {
        line.box.left = std::min(line.box.left, box.left);
        line.box.top = std::min(line.box.top, box.top);
        line.box.right = std::max(line.box.right, box.right);
        line.box.bottom = std::max(line.box.bottom, box.bottom);
      }
      const std::array<cv::Point2f, 4> c = quads[i].reading();
      const double length = std::max(distance(c[0], c[1]), distance(c[3], c[2]));
      const double height = std::max(distance(c[0], c[3]), distance(c[1], c[2]));
      const double start = level.apply(cv::Point2d((c[0] + c[3]) * 0.5f)).x;
      std::vector<double>& own = centres[i];
      for (const PlacedChar& ch : r->chars) {
        LineChar lc{ch.text, start + ch.at * length, height, i, own.size(), ch.candidates, ch.ruledBefore};
        if (!lc.blank()) own.push_back(ch.at);
        chars.push_back(lc);
      }
    }
    if (!any) continue;

    QStringList texts;
    for (const std::vector<size_t>& word : splitWords(chars)) {
      QString text;
      QList<CharCandidates> characters;
      std::vector<cv::Point2d> corners;
      for (size_t a = 0; a < word.size();) {
        // The run of this word's characters that lie in one box.
        size_t b = a;
        while (b + 1 < word.size() && chars[word[b + 1]].quad == chars[word[a]].quad) ++b;
        const LineChar& first = chars[word[a]];
        const LineChar& last = chars[word[b]];
        const std::vector<double>& own = centres[first.quad];
        const double f0 = first.indexInBox == 0
                              ? 0.0
                              : (own[first.indexInBox - 1] + own[first.indexInBox]) / 2;
        const double f1 = last.indexInBox + 1 == own.size()
                              ? 1.0
                              : (own[last.indexInBox] + own[last.indexInBox + 1]) / 2;
        const std::array<cv::Point2f, 4> q = quads[first.quad].reading();
        const cv::Point2d q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];
        corners.insert(corners.end(), {q0 + (q1 - q0) * f0, q0 + (q1 - q0) * f1,
                                       q3 + (q2 - q3) * f1, q3 + (q2 - q3) * f0});
        for (size_t k = a; k <= b; ++k) {
          text += chars[word[k]].text;
          characters.append(chars[word[k]].candidates);
        }
        a = b + 1;
      }
      line.elements.push_back({text, levelledBox(corners, level), characters});
      texts.append(text);
    }
    if (texts.isEmpty()) continue;
    line.text = texts.join(QLatin1Char(' '));
    lines.push_back(std::move(line));
  }

  // Reading order: rows of lines top to bottom, each row left to right.
  std::vector<double> heights;
  for (const TextLine& l : lines) heights.push_back(l.box.bottom - l.box.top);
  const double tolerance = 0.5 * median(heights);
  std::sort(lines.begin(), lines.end(), [](const TextLine& a, const TextLine& b) {
    return a.box.top + a.box.bottom < b.box.top + b.box.bottom;
  });
  RecognizedText result;
  double rowCentre = 0;
  for (TextLine& l : lines) {
    const double cy = (l.box.top + l.box.bottom) / 2;
    if (result.blocks.isEmpty() || std::abs(cy - rowCentre) > tolerance) {
      rowCentre = cy;
      result.blocks.append(TextBlock{});
    }
    result.blocks.back().lines.append(std::move(l));
  }
  for (TextBlock& block : result.blocks)
    std::sort(block.lines.begin(), block.lines.end(),
              [](const TextLine& a, const TextLine& b) { return a.box.left < b.box.left; });
  return result;
}

void PpOcrEngine::warmUp(const std::function<void()>& beforeStep) {
  const auto step = [&beforeStep] {
    if (beforeStep) beforeStep();
  };
  step();
  ensure();
  // A page of printed lines, as large as the detector ever sees one (a
  // class list photographed upright, 3 : 4): every model runs once, and the
  // shared arena grows to what a real page needs, so the first real page
  // finds the models loaded, their first-run set-up done and its memory
  // there.
  const int longer = options_.detectorMaxSide;
  cv::Mat page(longer, longer * 3 / 4, CV_8UC3, cv::Scalar(255, 255, 255));
  for (int i = 0; i < 24; ++i) {
    const std::string line = std::to_string(i + 1) + "   Brisquel " + std::to_string(2024 + i);
    cv::putText(page, line, cv::Point(longer / 12, longer / 16 + i * longer / 26),
                cv::FONT_HERSHEY_SIMPLEX, longer / 1000.0, cv::Scalar(30, 30, 30), 2, cv::LINE_AA);
  }
  step();
  recognize(page);
}

PpOcrTimings PpOcrEngine::lastTimings() {
  std::lock_guard lock(mutex_);
  return timings_;
}

// --- recognizer ---

PpOcrRecognizer::PpOcrRecognizer(PpOcrEngine& engine) : engine_(&engine) {}

RecognizedText PpOcrRecognizer::processImage(const QString& path) {
  if (!engine_) throw std::runtime_error("文字识别器已关闭");
  const cv::Mat image = readImageUpright(path);
  return engine_->recognize(image);
}

void PpOcrRecognizer::close() { engine_ = nullptr; }

}  // namespace brisquel
