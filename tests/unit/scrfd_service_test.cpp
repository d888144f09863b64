/*
 * Checks the face detector at two levels. The decoding steps get hand-made model outputs in which
 * a test raises single anchors above the score threshold and predicts faces, order and coordinates
 * by arithmetic, while suppression and yaw get faces built directly. The remaining tests pass
 * whole frames to the detector, reading the photos from disk where they need real faces. They
 * share the one object behind instance(), except the retry test, which builds its own so that its
 * failed set-up stays local. Where a picture is annotated, detection has to come first, because
 * drawing changes the very image that is fed in.
 */
#include "services/scrfd_service.h"

#include "services/onnx_runtime.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace brisquel {
namespace {

// ---------------------------------------------------------------------------
// Synthetic model outputs: every anchor of every stride starts far below the
// threshold; single anchors are then set by hand.

struct StrideOutputs {
  // Anchor k owns scores[k], boxes[4k] to boxes[4k + 3] and kps[10k] to kps[10k + 9]. Boxes hold
  // the distances to the left, top, right and bottom edges and kps holds five x, y offsets, both
  // counted in strides from the centre of the cell.
  std::vector<float> scores, boxes, kps;
};

// Holds a complete set of outputs for a 640 x 640 input. decodeOutputs throws when a list is
// missing or too short, so even a test about a single anchor has to supply all nine lists at full
// length.
class SyntheticOutputs {
 public:
  // Anchors per grid cell. Both the list lengths and the indices from anchor() depend on it, so
  // the two stay in step.
  static constexpr int kPerCell = 2;

  SyntheticOutputs() {
    for (const int s : {8, 16, 32}) {
      // One cell per stride in each direction: 80 x 80 x 2 = 12800 anchors at stride 8, 3200 at
      // stride 16 and 800 at stride 32.
      const size_t n = size_t(640 / s) * (640 / s) * kPerCell;
      StrideOutputs& o = byStride_[s];
      // Scores are raw values before the sigmoid. -10 becomes about 0.00005, far under the 0.5
      // needed to pass, so an untouched anchor yields no face.
      o.scores.assign(n, -10.f);
      o.boxes.assign(4 * n, 1.f);
      o.kps.assign(10 * n, 0.f);
    }
  }

  // Flat index of an anchor: cells run row by row and the slots of one cell lie next to each
  // other. Stride 8, row 15, column 15, slot 1 gives (15 * 80 + 15) * 2 + 1 = 2431. Nothing is
  // range checked, so row and column must stay below 640 / stride and slot below 2.
  static size_t anchor(int stride, int row, int column, int slot = 0) {
    return size_t(row * (640 / stride) + column) * kPerCell + slot;
  }

  // Overwrites everything the model says about one anchor. Leaving out kps puts all five landmarks
  // on the centre of the cell. An unknown stride throws through at(), but k is used unchecked and
  // must come from anchor() with the same stride.
  void set(int stride, size_t k, float score, std::array<float, 4> box, std::array<float, 10> kps = {}) {
    StrideOutputs& o = byStride_.at(stride);
    o.scores[k] = score;
    std::copy(box.begin(), box.end(), o.boxes.begin() + 4 * k);
    std::copy(kps.begin(), kps.end(), o.kps.begin() + 10 * k);
  }

  // Gives direct access to the lists of one stride, for tests that pair them with other output
  // names.
  StrideOutputs& of(int stride) { return byStride_.at(stride); }

  // The model's own names, in its order.
  std::vector<NamedOutput> outputs() {
    // The positions matter to IncompleteOutputsFail: 0 to 2 are scores, 3 to 5 boxes and 6 to 8
    // landmarks, each group in the order 8, 16, 32.
    std::vector<NamedOutput> list;
    for (const int s : {8, 16, 32}) list.push_back({"score_" + std::to_string(s), of(s).scores});
    for (const int s : {8, 16, 32}) list.push_back({"bbox_" + std::to_string(s), of(s).boxes});
    for (const int s : {8, 16, 32}) list.push_back({"kps_" + std::to_string(s), of(s).kps});
    return list;
  }

 private:
  // Keyed by stride. The constructor creates the keys 8, 16 and 32 and the other methods use at(),
  // so a wrong stride throws instead of adding an empty entry.
  std::map<int, StrideOutputs> byStride_;
};

// Intersection over union of two boxes given as left, top, width and height. Clamping the overlap
// at 0 matters for boxes that are apart on both axes, where two negative sides would otherwise
// multiply to a positive area. Two boxes without area divide 0 by 0 and give NaN, which fails
// every greater-than comparison.
double iou(double l1, double t1, double w1, double h1, double l2, double t2, double w2, double h2) {
  const double iw = std::max(0.0, std::min(l1 + w1, l2 + w2) - std::max(l1, l2));
  const double ih = std::max(0.0, std::min(t1 + h1, t2 + h2) - std::max(t1, t2));
  const double inter = iw * ih;
  return inter / (w1 * h1 + w2 * h2 - inter);
}

// Builds a face for the suppression cases. The landmarks are not set here, as those cases compare
// scores alone.
DetectedFace box(double left, double top, double width, double height, double score) {
  DetectedFace f;
  f.left = left;
  f.top = top;
  f.width = width;
  f.height = height;
  f.score = score;
  return f;
}

// ---------------------------------------------------------------------------
// Pure steps.

TEST(ScrfdServiceTest, YawRatio) {
  // Each value is an x coordinate. The expected ratio is the distance of the nose from the
  // midpoint of the eyes divided by the distance between the eyes: for 100, 140 and 130 that is 10
  // / 40 = 0.25.
  struct Case {
    double eye0, eye1, nose, expected;
  };
  // Eyes that (almost) coincide leave nothing to divide by, so the last two cases expect the fixed
  // value 99. Any limit a caller puts on the ratio then treats such a face as strongly turned.
  const Case cases[] = {
      {100, 140, 120, 0},        // nose midway
      {100, 140, 130, 0.25},     // a quarter eye distance to the side
      {140, 100, 110, 0.25},     // eyes in either order
      {100, 140, 80, 1.0},       // beyond an eye
      {120, 120, 120, 99},       // eyes share x
      {120, 120.0000005, 0, 99}, // closer than 0.000001
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.eye0 << " " << c.eye1 << " " << c.nose);
    DetectedFace f;
    // The eyes get different heights and the mouth corners sit at the origin, which shows that the
    // ratio depends on x alone and on the first three landmarks alone.
    f.landmarks = {cv::Point2d(c.eye0, 50), cv::Point2d(c.eye1, 60), cv::Point2d(c.nose, 80),
                   cv::Point2d(0, 0), cv::Point2d(0, 0)};
    EXPECT_DOUBLE_EQ(f.yawRatio(), c.expected);
  }
}

TEST(ScrfdServiceTest, StrideFromName) {
  // A stride counts when it follows an underscore or ends the name. With two markers the smaller
  // stride is expected wherever it stands: a_32_b16 gives 16 and x_8_32 gives 8. Names without a
  // known marker, such as out_9 or the empty one, fall back to 8.
  const std::pair<const char*, int> cases[] = {
      {"score_8", 8},   {"score_16", 16}, {"score_32", 32}, {"kps16", 16},   {"bbox32", 32},
      {"out_16_x", 16}, {"448", 8},       {"score", 8},     {"logits", 8},   {"out_9", 8},
      {"a_32_b16", 16}, {"x_8_32", 8},    {"", 8},
  };
  for (const auto& [name, stride] : cases) EXPECT_EQ(strideFromName(name), stride) << name;
}

TEST(ScrfdServiceTest, DecodesIntoFramePixels) {
  // A 1280 x 720 frame was squeezed to 640 x 640: sx = 2, sy = 1.125.
  // Stride 8, cell (row 15, column 15): centre (120, 120).
  SyntheticOutputs model;
  // Slot 1 shares its centre with slot 0, so a decoder that forgot the second anchor of a cell
  // would place this face elsewhere.
  const size_t k = SyntheticOutputs::anchor(8, 15, 15, 1);
  // Distances are multiplied by the stride: 2.5 * 8 = 20 to the left and up, 5 * 8 = 40 to the
  // right and down. The box is therefore 100 to 160 on both axes before it is scaled to the frame.
  model.set(8, k, 0.f, {2.5f, 2.5f, 5.f, 5.f}, {-1, -1, 1, -1, 0, 0.5f, -1, 2, 1, 2});
  const std::vector<DetectedFace> faces = decodeOutputs(model.outputs(), 1280, 720);
  ASSERT_EQ(faces.size(), 1u);
  const DetectedFace& f = faces[0];
  EXPECT_DOUBLE_EQ(f.left, 200);  // x1 = 100
  EXPECT_DOUBLE_EQ(f.top, 112.5);  // y1 = 100
  EXPECT_DOUBLE_EQ(f.width, 120);  // x2 = 160
  EXPECT_DOUBLE_EQ(f.height, 67.5);
  EXPECT_DOUBLE_EQ(f.score, 0.5);  // raw score 0 passes
  // The first landmark has offset (-1, -1): 120 - 8 = 112 on both axes, then 112 * 2 = 224 and 112
  // * 1.125 = 126. The different factors reveal any mix-up of x and y.
  const cv::Point2d expected[] = {{224, 126}, {256, 126}, {240, 139.5}, {224, 153}, {256, 153}};
  for (int j = 0; j < 5; ++j) {
    EXPECT_DOUBLE_EQ(f.landmarks[j].x, expected[j].x) << j;
    EXPECT_DOUBLE_EQ(f.landmarks[j].y, expected[j].y) << j;
  }
}

TEST(ScrfdServiceTest, ScoreThreshold) {
  struct Case {
    float raw;
    bool passes;
  };
  // The threshold is inclusive at a sigmoid of 0.5, which is a raw score of 0. For -1e-7 the
  // sigmoid is about 0.499999975; in single precision 1 + exp(1e-7) rounds to 2, which would
  // wrongly let that score pass.
  const Case cases[] = {{0.f, true}, {2.f, true}, {-1e-7f, false}, {-0.001f, false}, {-5.f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    SyntheticOutputs model;
    model.set(16, SyntheticOutputs::anchor(16, 3, 4), c.raw, {1, 1, 1, 1});
    const std::vector<DetectedFace> faces = decodeOutputs(model.outputs(), 640, 640);
    // The assertion has to stop the test on a wrong count, because faces[0] is read next.
    ASSERT_EQ(faces.size(), c.passes ? 1u : 0u);
    if (c.passes) {
      EXPECT_DOUBLE_EQ(faces[0].score, 1.0 / (1.0 + std::exp(-double(c.raw))));
    }
  }
}

TEST(ScrfdServiceTest, CandidatesComeByStrideThenAnchor) {
  SyntheticOutputs model;
  // Set out of order; each box is one stride wide on every side.
  model.set(32, SyntheticOutputs::anchor(32, 2, 3), 3.f, {1, 1, 1, 1});
  // At stride 8 this anchor has index 11211 and the one in row 1 has index 318, so the latter must
  // come out first although it is set later and scores lower. Ordering by score is left to nms.
  model.set(8, SyntheticOutputs::anchor(8, 70, 5, 1), 1.f, {1, 1, 1, 1});
  model.set(16, SyntheticOutputs::anchor(16, 0, 39), 2.f, {1, 1, 1, 1});
  model.set(8, SyntheticOutputs::anchor(8, 1, 79), 0.5f, {1, 1, 1, 1});
  const std::vector<DetectedFace> faces = decodeOutputs(model.outputs(), 640, 640);
  ASSERT_EQ(faces.size(), 4u);
  // The third box reaches from -16 to 16 vertically. Expecting its centre at 0 and its full width
  // also means that decoding does not clip boxes to the frame; a top clipped to 0 would move the
  // centre to 8.
  const cv::Point2d centres[] = {{8 * 79, 8 * 1}, {8 * 5, 8 * 70}, {16 * 39, 0}, {32 * 3, 32 * 2}};
  const double sides[] = {16, 16, 32, 64};
  for (size_t i = 0; i < faces.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(faces[i].left + faces[i].width / 2, centres[i].x);
    EXPECT_DOUBLE_EQ(faces[i].top + faces[i].height / 2, centres[i].y);
    EXPECT_DOUBLE_EQ(faces[i].width, sides[i]);
  }
}

TEST(ScrfdServiceTest, RoutesOutputsByName) {
  // One passing anchor at stride 16 and one at stride 32; outputs under names
  // other than the model's own, plus decoys that later outputs replace.
  SyntheticOutputs model;
  // Both anchors have their centre at (160, 160), since 10 * 16 = 5 * 32. Only the stride tells
  // the two faces apart in the expected numbers.
  const size_t k16 = SyntheticOutputs::anchor(16, 10, 10);
  const size_t k32 = SyntheticOutputs::anchor(32, 5, 5);
  model.set(16, k16, 1.f, {1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  model.set(32, k32, 1.f, {2, 2, 2, 2}, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1});
  // 12800 is the exact number of stride-8 anchors and 32000 is ten values for each of the 3200
  // stride-16 anchors. With full lengths the decoys cannot be turned down for their size, only
  // replaced.
  const std::vector<float> decoyScores(12800, 5.f);  // would make every stride-8 anchor pass
  const std::vector<float> decoyKps(32000, 0.f);

  const std::vector<NamedOutput> outputs = {
      {"score_8", decoyScores},
      {"score", model.of(8).scores},  // no marker: stride 8, replaces the decoy
      {"kps_16", decoyKps},
      {"kps16", model.of(16).kps},  // ends with 16: landmarks of stride 16
      {"out32", model.of(32).boxes},  // neither prefix, ends with 32: boxes of stride 32
      {"kps_32", model.of(32).kps},
      {"bbox_8", model.of(8).boxes},
      {"kps_8", model.of(8).kps},
      {"scores_16", model.of(16).scores},
      {"dist_16", model.of(16).boxes},
      {"score_32", model.of(32).scores},
  };
  const std::vector<DetectedFace> faces = decodeOutputs(outputs, 640, 640);
  ASSERT_EQ(faces.size(), 2u);
  EXPECT_DOUBLE_EQ(faces[0].left, 160 - 16);
  EXPECT_DOUBLE_EQ(faces[0].width, 32);
  // One stride right of the centre, as set above. Had the zeros of the kps_16 decoy survived, the
  // landmark would sit at 160.
  EXPECT_DOUBLE_EQ(faces[0].landmarks[3].x, 160 + 16);
  EXPECT_DOUBLE_EQ(faces[1].left, 160 - 64);
  EXPECT_DOUBLE_EQ(faces[1].width, 128);
  EXPECT_DOUBLE_EQ(faces[1].landmarks[4].y, 160 - 32);
}

TEST(ScrfdServiceTest, IncompleteOutputsFail) {
  SyntheticOutputs model;
  const std::vector<NamedOutput> all = model.outputs();
  // Leaves out each of the nine lists in turn, so no stride and no kind of output is optional.
  for (size_t missing = 0; missing < all.size(); ++missing) {
    std::vector<NamedOutput> outputs = all;
    outputs.erase(outputs.begin() + missing);
    EXPECT_THROW(decodeOutputs(outputs, 640, 480), std::runtime_error) << "without " << all[missing].name;
  }
  // Box or landmark lists shorter than the scores imply.
  for (const size_t shortened : {4u, 7u}) {
    std::vector<NamedOutput> outputs = all;
    // Positions 4 and 7 are the boxes and landmarks of stride 16. Dropping a single value is
    // enough, so the length check has to be exact rather than by whole anchors.
    outputs[shortened].values = outputs[shortened].values.first(outputs[shortened].values.size() - 1);
    EXPECT_THROW(decodeOutputs(outputs, 640, 480), std::runtime_error) << "short " << all[shortened].name;
  }
  // Guards against the throws above having another cause, such as the frame size or the untouched
  // lists themselves.
  EXPECT_NO_THROW(decodeOutputs(all, 640, 480));
}

TEST(ScrfdServiceTest, NonMaximumSuppression) {
  // `a` scores best; b and c overlap it by the given IoU.
  struct Case {
    const char* what;
    std::vector<DetectedFace> in;
    std::vector<double> keptScores;
  };
  // The limit of 0.4 belongs to the keeping side. A 10 x 4 box inside a 10 x 10 box has IoU 40 /
  // 100 = 0.4 and survives, while 10 x 4.1 gives 0.41 and is dropped. The input is unsorted in
  // several cases, so the order of the result comes from nms itself.
  const Case cases[] = {
      {"IoU exactly 0.4 keeps both", {box(0, 0, 10, 4, 0.7), box(0, 0, 10, 10, 0.9)}, {0.9, 0.7}},
      {"IoU 0.41 keeps the better", {box(0, 0, 10, 4.1, 0.7), box(0, 0, 10, 10, 0.9)}, {0.9}},
      {"the better one wins whatever its size", {box(0, 0, 10, 10, 0.6), box(0, 0, 10, 4.1, 0.8)}, {0.8}},
      {"apart: all kept, best first",
       {box(0, 0, 10, 10, 0.6), box(20, 0, 10, 10, 0.9), box(40, 0, 10, 10, 0.7)},
       {0.9, 0.7, 0.6}},
      // b is suppressed by a, so it cannot suppress c (IoU 0.54 with b, 0.25 with a).
      {"a suppressed face suppresses nothing",
       {box(0, 0, 10, 10, 0.9), box(3, 0, 10, 10, 0.8), box(6, 0, 10, 10, 0.7)},
       {0.9, 0.7}},
      {"empty boxes are kept", {box(5, 5, 0, 0, 0.9), box(5, 5, 0, 0, 0.8)}, {0.9, 0.8}},
      {"nothing in, nothing out", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<DetectedFace> kept = nms(c.in);
    std::vector<double> scores;
    for (const DetectedFace& f : kept) scores.push_back(f.score);
    EXPECT_EQ(scores, c.keptScores);
  }
}

// ---------------------------------------------------------------------------
// The real model.

QString testDataFolder() {
  // A variable that is set but empty counts as unset, so the folder in the build tree is used then
  // as well.
  const QString fromEnv = qEnvironmentVariable("BRISQUEL_TESTDATA");
  return fromEnv.isEmpty() ? QStringLiteral(BRISQUEL_BUILD_DIR "/third_party/testdata") : fromEnv;
}

// The photo, or an empty matrix with a failure naming the missing file.
cv::Mat photo(const QString& relativePath) {
  const QString path = QDir(testDataFolder()).filePath(relativePath);
  // imread reports a missing or unreadable file by returning an empty matrix, not by throwing. A
  // function that returns a value cannot use the fatal assertions, so the failure recorded here
  // does not stop the test; callers must check for an empty matrix themselves.
  cv::Mat image = cv::imread(path.toStdString(), cv::IMREAD_COLOR);
  if (image.empty())
    ADD_FAILURE() << "test photo missing: " << path.toStdString()
                  << " (scripts/setup puts the test photos into build/third_party/testdata)";
  return image;
}

// Draws in place, red boxes with filled green landmarks; colours are in blue, green, red order.
void draw(cv::Mat& image, const std::vector<DetectedFace>& faces) {
  for (const DetectedFace& f : faces) {
    cv::rectangle(image, cv::Rect2d(f.left, f.top, f.width, f.height), cv::Scalar(0, 0, 255), 2);
    for (const cv::Point2d& p : f.landmarks) cv::circle(image, p, 2, cv::Scalar(0, 255, 0), -1);
  }
}

TEST(ScrfdServiceTest, NoFaceGivesEmptyList) {
  cv::Mat grey(360, 640, CV_8UC3, cv::Scalar(128, 128, 128));

  // A landscape: sky gradient, hills, a field with some texture.
  cv::Mat landscape(360, 640, CV_8UC3);
  for (int y = 0; y < 360; ++y)
    landscape.row(y).setTo(y < 200 ? cv::Scalar(235 - y / 3, 190 - y / 4, 130) : cv::Scalar(40, 140, 70));
  std::vector<cv::Point> hill;
  // The ridge swings 60 pixels around row 190. Closing the polygon along the bottom edge covers
  // the field, except where the ridge dips below row 200, roughly for x from 300 to 550.
  for (int x = 0; x <= 640; x += 16) hill.emplace_back(x, 190 - int(60 * std::sin(x / 90.0)));
  hill.emplace_back(640, 360);
  hill.emplace_back(0, 360);
  cv::fillPoly(landscape, std::vector<std::vector<cv::Point>>{hill}, cv::Scalar(60, 120, 90));
  // The noise has a mean of 0 and therefore needs a signed type. Adding it with an 8-bit result
  // saturates at 0 and 255 instead of wrapping round into stray bright or dark pixels.
  cv::Mat noise(landscape.size(), CV_16SC3);
  cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(12));
  cv::add(landscape, noise, landscape, cv::noArray(), CV_8U);
  cv::imwrite(test::artifactPath(QStringLiteral("scrfd_landscape.png")).toStdString(), landscape);

  for (const cv::Mat* frame : {&grey, &landscape}) EXPECT_TRUE(ScrfdService::instance().detect(*frame).empty());
}

TEST(ScrfdServiceTest, RejectsFramesThatAreNotBgr) {
  // An empty matrix and a single-channel one must both be reported as errors. An empty list would
  // read as a valid frame without faces.
  EXPECT_THROW(ScrfdService::instance().detect(cv::Mat()), std::runtime_error);
  EXPECT_THROW(ScrfdService::instance().detect(cv::Mat(64, 64, CV_8UC1, cv::Scalar(0))), std::runtime_error);
}

TEST(ScrfdServiceTest, Astronaut) {
  cv::Mat image = photo(QStringLiteral("astronaut.png"));
  ASSERT_FALSE(image.empty());
  const std::vector<DetectedFace> faces = ScrfdService::instance().detect(image);
  // Drawn and written before the checks, so the picture exists even when one of them ends the
  // test.
  draw(image, faces);
  cv::imwrite(test::artifactPath(QStringLiteral("scrfd_astronaut.png")).toStdString(), image);

  ASSERT_EQ(faces.size(), 1u);
  const DetectedFace& f = faces[0];
  EXPECT_GE(iou(f.left, f.top, f.width, f.height, 180, 60, 92, 120), 0.5);
  EXPECT_GT(f.score, 0.5);
  // Landmarks 0 and 1 are the eyes, the one further left in the image first. They lie about 43
  // pixels apart, so the yaw limit below allows the nose roughly 11 pixels off their midpoint.
  EXPECT_LE(cv::norm(f.landmarks[0] - cv::Point2d(204, 101)), 5);
  EXPECT_LE(cv::norm(f.landmarks[1] - cv::Point2d(247, 104)), 5);
  EXPECT_LT(f.yawRatio(), 0.25);
}

// dlib's face detection examples (PASCAL VOC photos with 2 to 7 faces each).
// dlib's boxes are squares around eyes, nose and mouth, SCRFD's run from the
// brow line to the chin, so IoU between the two is at most about 0.85 for the
// same face; measured here it lies between 0.51 and 0.84. Every annotated face
// must have its own detection with IoU >= 0.5, and every detection must match
// an annotated face (IoU >= 0.3): nothing found beyond the annotations.
TEST(ScrfdServiceTest, FindsEveryFaceOfDlibExamples) {
  struct Box {
    double left, top, width, height;
    bool ignore;
  };
  int images = 0;
  for (const QString& list : {QStringLiteral("faces/testing.xml"), QStringLiteral("faces/training.xml")}) {
    QFile file(QDir(testDataFolder()).filePath(list));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly))
        << "test data missing: " << file.fileName().toStdString()
        << " (scripts/setup puts the test photos into build/third_party/testdata)";
    QXmlStreamReader xml(&file);
    QString imageFile;
    std::vector<Box> boxes;
    while (!xml.atEnd()) {
      xml.readNext();
      if (xml.isStartElement() && xml.name() == u"image") {
        imageFile = xml.attributes().value("file").toString();
        // One list describes many images, so boxes of the previous image have to go before those
        // of the next are collected. Detection waits for the closing tag, when the list is
        // complete.
        boxes.clear();
      } else if (xml.isStartElement() && xml.name() == u"box") {
        const QXmlStreamAttributes a = xml.attributes();
        boxes.push_back({a.value("left").toDouble(), a.value("top").toDouble(), a.value("width").toDouble(),
                         a.value("height").toDouble(), a.value("ignore") == u"1"});
      } else if (xml.isEndElement() && xml.name() == u"image") {
        SCOPED_TRACE(imageFile.toStdString());
        ++images;
        cv::Mat image = photo(QStringLiteral("faces/") + imageFile);
        ASSERT_FALSE(image.empty());
        const std::vector<DetectedFace> faces = ScrfdService::instance().detect(image);

        std::set<size_t> matched;
        size_t required = 0;
        for (const Box& b : boxes) {
          // Ignored annotations need not be found. They still take part in the reverse check
          // further down, so a detection on such a face is not counted as surplus.
          if (b.ignore) continue;
          ++required;
          double best = 0;
          size_t bestIndex = 0;
          for (size_t i = 0; i < faces.size(); ++i) {
            const double v = iou(b.left, b.top, b.width, b.height, faces[i].left, faces[i].top,
                                 faces[i].width, faces[i].height);
            if (v > best) {
              best = v;
              bestIndex = i;
            }
          }
          EXPECT_GE(best, 0.5) << "annotated face at " << b.left << "," << b.top << " not found";
          // Indices go into a set: two annotations that pick the same detection add one entry,
          // which leaves the set smaller than the required count.
          if (best >= 0.5) matched.insert(bestIndex);
          cv::rectangle(image, cv::Rect2d(b.left, b.top, b.width, b.height), cv::Scalar(255, 0, 0), 1);
        }
        EXPECT_EQ(matched.size(), required) << "two annotated faces share one detection";
        for (const DetectedFace& f : faces) {
          double best = 0;
          for (const Box& b : boxes) best = std::max(best, iou(b.left, b.top, b.width, b.height, f.left, f.top, f.width, f.height));
          EXPECT_GE(best, 0.3) << "detection at " << f.left << "," << f.top << " matches no annotated face";
        }
        draw(image, faces);
        cv::imwrite(test::artifactPath(QStringLiteral("scrfd_") + QFileInfo(imageFile).completeBaseName() +
                                       QStringLiteral(".png"))
                        .toStdString(),
                    image);
      }
    }
    // The reader's loop also ends on malformed XML, so without this check a truncated list would
    // pass with fewer images.
    ASSERT_FALSE(xml.hasError()) << list.toStdString() << ": " << xml.errorString().toStdString();
  }
  // Catches lists that parse well but hold fewer images than expected, in which case the checks
  // inside the loop would hardly run.
  EXPECT_EQ(images, 9);
}

TEST(ScrfdServiceTest, RetriesSetUpAfterMissingModel) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const QString modelPath = folder.filePath(QStringLiteral("det_500m.onnx"));
  // The folder is still empty, so construction must succeed without a model. The file is first
  // needed by detect() or ensure().
  ScrfdService detector(modelPath);
  const cv::Mat grey(360, 640, CV_8UC3, cv::Scalar(128, 128, 128));

  try {
    detector.detect(grey);
    FAIL() << "detect without a model file succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("无法加载模型文件"), std::string::npos) << e.what();
  }
  // A second attempt must fail again; the first failure may not leave the object looking as if it
  // were set up.
  EXPECT_THROW(detector.ensure(), std::runtime_error);

  // The model now appears at the path the same object already holds. The detections that follow
  // prove that it tries again rather than remembering the earlier error.
  ASSERT_TRUE(QFile::copy(QDir(assetsFolder()).filePath(ScrfdService::kModelAsset), modelPath));
  const cv::Mat image = photo(QStringLiteral("astronaut.png"));
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(detector.detect(image).size(), 1u);
  EXPECT_TRUE(detector.detect(grey).empty());
}

}  // namespace
}  // namespace brisquel
