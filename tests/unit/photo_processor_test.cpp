#include "photo/photo_processor.h"

#include "photo/jpeg_density.h"
#include "services/matting_service.h"
#include "services/picture_orientation.h"
#include "test_support.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace brisquel {
namespace {

// The guide box the capture screen passes.
GuideCrop captureGuide(double viewWidth, double viewHeight) {
  return {viewWidth, viewHeight, (1 - 91.0 / 150) / 2, 0.07, 91.0 / 150, 0.78};
}

// A guide mapping that gives an empty rectangle, so the whole image is kept.
GuideCrop noCrop(cv::Size image) { return {double(image.width), double(image.height), 0, 0.07, 0, 0.78}; }

// Matting stand-in: a fixed matte (or zeros) of the photo's size.
PhotoProcessor::MatteFunction fakeMatting(cv::Mat matte = {}) {
  return [matte](const cv::Mat& bgr, MattePass* used) {
    if (used) *used = MattePass::Modnet;
    return matte.empty() ? cv::Mat(bgr.size(), CV_8U, cv::Scalar(0)) : matte.clone();
  };
}

// A bright test card with four differently coloured quadrants, so every turn
// and mirror of it looks different.
cv::Mat testCard(int width, int height) {
  cv::Mat card(height, width, CV_8UC3);
  const int hw = width / 2, hh = height / 2;
  card(cv::Rect(0, 0, hw, hh)).setTo(cv::Scalar(40, 40, 230));
  card(cv::Rect(hw, 0, width - hw, hh)).setTo(cv::Scalar(40, 230, 40));
  card(cv::Rect(0, hh, hw, height - hh)).setTo(cv::Scalar(230, 40, 40));
  card(cv::Rect(hw, hh, width - hw, height - hh)).setTo(cv::Scalar(230, 230, 230));
  return card;
}

std::vector<uchar> encode(const cv::Mat& image, const std::string& ext) {
  std::vector<uchar> bytes;
  cv::imencode(ext, image, bytes);
  return bytes;
}

// A JPEG with a hand-made APP1 EXIF block right after the start-of-image
// marker: IFD0 holds an unrelated entry, then Orientation.
std::vector<uchar> withExif(const std::vector<uchar>& jpeg, int orientation, bool littleEndian) {
  std::vector<uchar> tiff;
  auto u16 = [&](unsigned v) {
    if (littleEndian) tiff.insert(tiff.end(), {uchar(v), uchar(v >> 8)});
    else tiff.insert(tiff.end(), {uchar(v >> 8), uchar(v)});
  };
  auto u32 = [&](uint32_t v) {
    if (littleEndian) { u16(v & 0xFFFF); u16(v >> 16); }
    else { u16(v >> 16); u16(v & 0xFFFF); }
  };
  tiff.insert(tiff.end(), littleEndian ? std::initializer_list<uchar>{'I', 'I'}
                                       : std::initializer_list<uchar>{'M', 'M'});
  u16(42);
  u32(8);  // IFD0 right after the header
  u16(2);  // two entries
  u16(0x011A); u16(5); u32(1); u32(0);                  // XResolution (value unused)
  u16(0x0112); u16(3); u32(1); u16(orientation); u16(0);  // Orientation, SHORT
  u32(0);  // no next IFD

  std::vector<uchar> out{0xFF, 0xD8, 0xFF, 0xE1};
  const std::size_t length = 2 + 6 + tiff.size();
  out.insert(out.end(), {uchar(length >> 8), uchar(length), 'E', 'x', 'i', 'f', 0, 0});
  out.insert(out.end(), tiff.begin(), tiff.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// Smooth random colours between lo and hi: busy enough to tell pixels apart,
// cheap to encode as PNG.
cv::Mat smoothTexture(cv::Size size, int lo, int hi) {
  cv::Mat coarse(9, 9, CV_8UC3), texture;
  cv::randu(coarse, lo, hi);
  cv::resize(coarse, texture, size, 0, 0, cv::INTER_LINEAR);
  return texture;
}

bool sameImage(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

QString testDataFile(const QString& name) {
  for (const QString& root : {QStringLiteral(BRISQUEL_BUILD_DIR "/third_party/testdata"),
                              QStringLiteral(BRISQUEL_SOURCE_ASSETS "/../build/third_party/testdata")}) {
    if (QFileInfo::exists(root + "/" + name)) return root + "/" + name;
  }
  return {};
}

// --- Preparation ---

TEST(PhotoProcessorTest, GuideBoxMapsOntoTheImage) {
  struct Case {
    cv::Size image;
    GuideCrop crop;
    cv::Rect expected;
  } cases[] = {
      // 800 x 600 preview over a 1920 x 1080 frame: s = 600 / 1080.
      {{1920, 1080}, captureGuide(800, 600), {523, 75, 873, 843}},
      // Preview of the frame's own size: s = 1.
      {{1280, 720}, captureGuide(1280, 720), {251, 50, 777, 562}},
      // Portrait preview over a landscape frame: s = viewHeight / H, the
      // frame's sides are cut off.
      {{1280, 720}, captureGuide(400, 800), {530, 50, 219, 562}},
      // A mapping without width keeps the whole image.
      {{640, 480}, {640, 480, 0.2, 0.07, 0, 0.78}, {}},
      {{640, 480}, {0, 0, 0.2, 0.07, 0.6, 0.78}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.image << " view " << c.crop.viewWidth << "x"
                                    << c.crop.viewHeight);
    EXPECT_EQ(PhotoProcessor::guideRect(c.image, c.crop), c.expected);
  }
}

TEST(PhotoProcessorTest, LongerSideIsLimitedTo1280) {
  const std::pair<cv::Size, cv::Size> cases[] = {
      {{2560, 1440}, {1280, 720}}, {{1000, 1281}, {999, 1280}}, {{1280, 1280}, {1280, 1280}},
      {{873, 843}, {873, 843}},    {{4000, 10}, {1280, 3}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(PhotoProcessor::limitedSize(in), out) << in;
}

TEST(PhotoProcessorTest, PreparesTheGuideRegionOfALargeFrame) {
  // 1920 x 1080 frame, 800 x 600 preview: the 873 x 843 guide region, no reduction.
  const cv::Mat frame = smoothTexture({1920, 1080}, 90, 250);
  QStringList statuses;
  PhotoProcessor processor(fakeMatting());
  const PhotoStage stage = processor.prepareStage(encode(frame, ".png"), captureGuide(800, 600),
                                                  [&](const QString& s) { statuses << s; });
  EXPECT_EQ(statuses, QStringList({"读取照片…", "检测光线并优化…", "AI 抠图中（本地推理）…",
                                   "暂存处理结果…"}));
  EXPECT_EQ(stage.mattePass, "modnet");
  const cv::Mat image = cv::imdecode(stage.imagePng(), cv::IMREAD_UNCHANGED);
  const cv::Mat alpha = cv::imdecode(stage.alphaPng(), cv::IMREAD_UNCHANGED);
  EXPECT_TRUE(sameImage(image, frame(cv::Rect(523, 75, 873, 843))));
  EXPECT_EQ(alpha.type(), CV_8UC1);
  EXPECT_EQ(alpha.size(), image.size());

  // A 2560-wide frame seen whole comes out at 1280.
  cv::Mat wide(1440, 2560, CV_8UC3, cv::Scalar(200, 200, 200));
  const PhotoStage reduced = processor.prepareStage(encode(wide, ".png"), noCrop(wide.size()), {});
  EXPECT_EQ(cv::imdecode(reduced.imagePng(), cv::IMREAD_COLOR).size(), cv::Size(1280, 720));
}

TEST(PhotoProcessorTest, ExifOrientationIsReadInBothByteOrders) {
  const std::vector<uchar> plain = encode(testCard(27, 48), ".jpg");
  std::vector<uchar> truncated = withExif(plain, 6, true);
  truncated.resize(2 + 2 + 2 + 6 + 8 + 2 + 12 + 4);  // ends inside the Orientation entry

  const struct {
    const char* name;
    std::vector<uchar> bytes;
    int expected;
  } cases[] = {
      {"6 little-endian", withExif(plain, 6, true), 6},
      {"6 big-endian", withExif(plain, 6, false), 6},
      {"3 little-endian", withExif(plain, 3, true), 3},
      {"8 big-endian", withExif(plain, 8, false), 8},
      {"5 little-endian", withExif(plain, 5, true), 5},
      {"no EXIF", plain, 1},
      {"truncated EXIF", truncated, 1},
      {"not a JPEG", encode(testCard(8, 8), ".png"), 1},
      {"three bytes", {0xFF, 0xD8, 0xFF}, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(readExifOrientation(c.bytes), c.expected) << c.name;
}

TEST(PhotoProcessorTest, StoredPhotoIsTurnedOnceByItsOrientation) {
  // Stored portrait (27 x 48), as a camera held sideways writes it.
  const cv::Mat stored = testCard(27, 48);
  const std::vector<uchar> plain = encode(stored, ".jpg");
  const cv::Mat decoded = cv::imdecode(plain, cv::IMREAD_COLOR);
  auto rotated = [&](int code) { cv::Mat m; cv::rotate(decoded, m, code); return m; };
  cv::Mat mirrored;
  cv::flip(decoded, mirrored, 1);

  const struct {
    int orientation;
    bool littleEndian;
    cv::Mat expected;
  } cases[] = {
      {6, true, rotated(cv::ROTATE_90_CLOCKWISE)},
      {6, false, rotated(cv::ROTATE_90_CLOCKWISE)},
      {8, true, rotated(cv::ROTATE_90_COUNTERCLOCKWISE)},
      {3, false, rotated(cv::ROTATE_180)},
      {2, true, mirrored},
      {4, true, decoded},
      {5, false, decoded},
      {7, true, decoded},
  };
  PhotoProcessor processor(fakeMatting());
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "orientation " << c.orientation
                                    << (c.littleEndian ? " II" : " MM"));
    const PhotoStage stage = processor.prepareStage(withExif(plain, c.orientation, c.littleEndian),
                                                    noCrop(c.expected.size()), {});
    EXPECT_TRUE(sameImage(cv::imdecode(stage.imagePng(), cv::IMREAD_COLOR), c.expected));
  }
}

TEST(PhotoProcessorTest, UndecodableBytesFailWithTheUserMessage) {
  const std::string png = "\x89PNG\r\n\x1a\n and then nothing";
  const std::vector<std::vector<uchar>> cases = {
      {},
      {'h', 'e', 'l', 'l', 'o'},
      {png.begin(), png.end()},
      {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x04, 0x01, 0x02, 0xFF, 0xD9},
  };
  PhotoProcessor processor(fakeMatting());
  for (const auto& bytes : cases) {
    QStringList statuses;
    try {
      processor.prepareStage(bytes, captureGuide(800, 600), [&](const QString& s) { statuses << s; });
      ADD_FAILURE() << "decoded " << bytes.size() << " bytes";
    } catch (const FormatError& e) {
      EXPECT_STREQ(e.what(), "无法读取该图片，请换一张");
    }
    EXPECT_EQ(statuses, QStringList{"读取照片…"});
  }
}

TEST(PhotoProcessorTest, MattingErrorsArePassedOn) {
  PhotoProcessor processor([](const cv::Mat&, MattePass*) -> cv::Mat {
    throw std::runtime_error("model missing");
  });
  const cv::Mat photo(40, 30, CV_8UC3, cv::Scalar(200, 200, 200));
  EXPECT_THROW(
      {
        try {
          processor.prepareStage(encode(photo, ".png"), captureGuide(30, 40), {});
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "model missing");
          throw;
        }
      },
      std::runtime_error);
}

// --- Low light ---

TEST(PhotoProcessorTest, DarknessDecidesStrengthAndLift) {
  const struct {
    double m;
    std::optional<double> strength;
    bool lift;
  } cases[] = {
      {82, std::nullopt, false}, {81.5, 0.25, false},        {70, 0.25, false},
      {62, 0.3261, false},       {50, (92 - 50) / 92.0, true}, {0, 1.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m);
    const std::optional<double> s = PhotoProcessor::darkStrength(c.m);
    ASSERT_EQ(s.has_value(), c.strength.has_value());
    if (s) EXPECT_NEAR(*s, *c.strength, 1e-4);
    EXPECT_EQ(PhotoProcessor::liftsMidTones(c.m), c.lift);
  }
}

TEST(PhotoProcessorTest, MidToneTable) {
  const auto& g = PhotoProcessor::midToneTable();
  const std::pair<int, int> values[] = {{0, 0},     {1, 2},     {10, 16},   {64, 79},
                                        {128, 142}, {200, 207}, {254, 254}, {255, 255}};
  for (const auto& [i, v] : values) EXPECT_EQ(g[i], v) << i;
}

TEST(PhotoProcessorTest, EnhancesOnlyDarkPhotos) {
  // Checkerboards of grey g - 10 / g + 10: their 120-wide copy averages to g exactly.
  auto board = [](int g) {
    cv::Mat m(160, 240, CV_8UC3);
    for (int y = 0; y < m.rows; ++y)
      for (int x = 0; x < m.cols; ++x)
        m.at<cv::Vec3b>(y, x) = cv::Vec3b::all(uchar((x + y) % 2 ? g + 10 : g - 10));
    return m;
  };
  // The correction written out: CLAHE on the lightness of a smoothed copy,
  // blended in with strength f, then the optional mid-tone lift.
  auto corrected = [](const cv::Mat& image, double f, bool lift) {
    cv::Mat smooth, lab, enhanced, blended;
    cv::bilateralFilter(image, smooth, 5, 35, 35);
    cv::cvtColor(smooth, lab, cv::COLOR_BGR2Lab);
    std::vector<cv::Mat> planes;
    cv::split(lab, planes);
    cv::createCLAHE(2.2, cv::Size(8, 8))->apply(planes[0], planes[0]);
    cv::merge(planes, lab);
    cv::cvtColor(lab, enhanced, cv::COLOR_Lab2BGR);
    cv::addWeighted(enhanced, f, image, 1 - f, 0, blended);
    if (lift) {
      const auto& g = PhotoProcessor::midToneTable();
      cv::LUT(blended, cv::Mat(1, 256, CV_8U, const_cast<uchar*>(g.data())), blended);
    }
    return blended;
  };

  const struct {
    int grey;
    double strength;  // 0: unchanged
    bool lift;
  } cases[] = {{82, 0, false}, {70, 0.25, false}, {50, (92 - 50) / 92.0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grey);
    const cv::Mat original = board(c.grey);
    ASSERT_DOUBLE_EQ(PhotoProcessor::brightness(original), c.grey);
    cv::Mat image = original.clone();
    PhotoProcessor::enhanceIfDark(image);
    const cv::Mat expected = c.strength == 0 ? original : corrected(original, c.strength, c.lift);
    EXPECT_TRUE(sameImage(image, expected));
    if (c.strength > 0) EXPECT_FALSE(sameImage(image, original));
  }
}

// --- Rendering ---

TEST(PhotoProcessorTest, LevelsTable) {
  const auto& t = PhotoProcessor::levelsTable();
  const std::pair<int, int> values[] = {{0, 0},     {6, 0},     {7, 1},     {10, 4},
                                        {128, 128}, {248, 254}, {249, 255}, {255, 255}};
  for (const auto& [i, v] : values) EXPECT_EQ(t[i], v) << i;
}

TEST(PhotoProcessorTest, MatteBoxSpansTheExtremePixelsAbove24) {
  const struct {
    cv::Rect blob;  // filled with 25
    std::optional<cv::Rect> expected;
  } cases[] = {
      {{200, 100, 474, 743}, cv::Rect(200, 100, 473, 742)},
      {{0, 0, 873, 843}, cv::Rect(0, 0, 872, 842)},
      {{10, 10, 1, 50}, std::nullopt},  // one column wide
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    cv::Mat matte(843, 873, CV_8U, cv::Scalar(24));
    matte(c.blob).setTo(25);
    EXPECT_EQ(PhotoProcessor::alphaBBox(encode(matte, ".png")), c.expected) << c.blob;
  }
}

TEST(PhotoProcessorTest, HeadFramingFollowsTheMatteBox) {
  const struct {
    const char* name;
    cv::Size photo;
    std::optional<cv::Rect> box;
    double head;
    cv::Rect crop;
  } cases[] = {
      {"matte box", {873, 843}, cv::Rect(200, 100, 473, 742), 333.9, {252, 57, 368, 474}},
      {"empty matte", {873, 843}, std::nullopt, 269.76, {288, 33, 298, 383}},
      // Head below 12 % of the height: default size, the box's top and centre.
      {"small head", {873, 843}, cv::Rect(400, 300, 100, 200), 269.76, {301, 266, 298, 383}},
      {"at the left edge", {873, 843}, cv::Rect(0, 100, 200, 742), 333.9, {0, 57, 368, 474}},
      // Narrow photo: the crop shrinks to the width and keeps 7 : 9.
      {"narrow photo", {100, 843}, cv::Rect(0, 0, 100, 842), 378.9, {0, 0, 100, 129}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IdFraming f = PhotoProcessor::framing(c.photo, c.box);
    EXPECT_NEAR(f.headHeight, c.head, 1e-9);
    EXPECT_EQ(f.crop, c.crop);
  }
}

TEST(PhotoProcessorTest, CompositeIsWhiteWhereTransparentAndThePhotoWhereOpaque) {
  cv::Mat photo(48, 70, CV_8UC3);
  cv::randu(photo, 0, 256);
  // Vertical bands of matte values, ten columns each.
  const int values[] = {0, 1, 120, 239, 240, 250, 255};
  cv::Mat matte(48, 70, CV_8U);
  for (int i = 0; i < 7; ++i) matte.colRange(10 * i, 10 * i + 10).setTo(values[i]);

  const cv::Mat out = PhotoProcessor::composeOnWhite(photo, matte);
  ASSERT_EQ(out.size(), photo.size());
  ASSERT_EQ(out.type(), CV_8UC3);
  for (int y = 0; y < out.rows; ++y) {
    for (int x = 0; x < out.cols; ++x) {
      const int v = matte.at<uchar>(y, x);
      const cv::Vec3b o = out.at<cv::Vec3b>(y, x), p = photo.at<cv::Vec3b>(y, x);
      for (int c = 0; c < 3; ++c) {
        if (v == 0) ASSERT_EQ(o[c], 255) << x << "," << y;
        if (v >= 240) ASSERT_EQ(o[c], (p[c] * v + 255 * (255 - v) + 127) / 255) << x << "," << y;
      }
    }
  }
}

TEST(PhotoProcessorTest, OutputIsAlways413x531) {
  const cv::Size sizes[] = {{1, 1}, {2, 2}, {5, 1}, {1, 5}, {7, 3}, {40, 900}, {900, 40}, {873, 843}, {1280, 720}};
  PhotoProcessor processor(fakeMatting());
  for (const cv::Size& size : sizes) {
    SCOPED_TRACE(testing::Message() << size);
    const cv::Mat photo = smoothTexture(size, 0, 256);
    cv::Mat matte(size, CV_8U, cv::Scalar(0));
    cv::ellipse(matte, cv::Point(size.width / 2, size.height / 2),
                cv::Size(size.width / 3, size.height / 3), 0, 0, 360, cv::Scalar(255), -1);
    const RenderResult result = processor.render(PhotoStage::fromPng(encode(photo, ".png"), encode(matte, ".png")));
    const cv::Mat decoded = cv::imdecode(result.jpeg, cv::IMREAD_COLOR);
    EXPECT_EQ(decoded.size(), cv::Size(413, 531));
    // 300 dpi in the JFIF header: the saved photo prints at 35 x 45 mm.
    const QByteArray bytes(reinterpret_cast<const char*>(result.jpeg.data()), qsizetype(result.jpeg.size()));
    EXPECT_EQ(readJfifDensity(bytes), (JfifDensity{1, 300, 300}));
  }
}

TEST(PhotoProcessorTest, EmptyMatteRendersPlainWhite) {
  const cv::Mat photo = smoothTexture({873, 843}, 0, 256);
  const cv::Mat matte(843, 873, CV_8U, cv::Scalar(0));
  PhotoProcessor processor(fakeMatting());
  const RenderResult result = processor.render(PhotoStage::fromPng(encode(photo, ".png"), encode(matte, ".png")));
  const cv::Mat decoded = cv::imdecode(result.jpeg, cv::IMREAD_COLOR);
  double lowest = 0;
  cv::minMaxLoc(decoded.reshape(1), &lowest);
  EXPECT_GE(lowest, 254);
}

// The stage travels decoded; its PNG bytes, made on demand, hold the same
// pixels, so rendering either gives the same JPEG bytes. A photo handed over
// decoded is prepared as its lossless bytes would be, and a stage keeps its
// pixels when the next photo of the same size is prepared on the same thread
// (the decode and scratch buffers are re-used).
TEST(PhotoProcessorTest, DecodedStagesRenderTheBytesOfTheirPng) {
  const cv::Size size(1280, 720);
  cv::Mat matte(size, CV_8U, cv::Scalar(0));
  cv::ellipse(matte, cv::Point(640, 420), cv::Size(230, 330), 0, 0, 360, cv::Scalar(255), -1);
  cv::GaussianBlur(matte, matte, cv::Size(9, 9), 3);
  PhotoProcessor processor(fakeMatting(matte(cv::Rect(251, 50, 777, 562)).clone()));
  const GuideCrop guide = captureGuide(1280, 720);
  const struct {
    const char* name;
    int lo, hi;  // a dark photo is enhanced, a bright one not
  } cases[] = {{"dark", 0, 90}, {"bright", 90, 256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat photo = smoothTexture(size, c.lo, c.hi);
    const std::vector<uchar> jpeg = encode(photo, ".jpg");
    const PhotoStage stage = processor.prepareStage(jpeg, guide, {});
    ASSERT_EQ(stage.image().size(), cv::Size(777, 562));
    const std::vector<uchar> imagePng = stage.imagePng(), alphaPng = stage.alphaPng();

    // The next photo, same size, other pixels: the first stage is untouched.
    const PhotoStage next = processor.prepareStage(encode(255 - photo, ".jpg"), guide, {});
    EXPECT_TRUE(sameImage(cv::imdecode(imagePng, cv::IMREAD_COLOR), stage.image()));
    EXPECT_FALSE(sameImage(next.image(), stage.image()));

    const RenderResult decoded = processor.render(stage);
    const RenderResult fromPng = processor.render(PhotoStage::fromPng(imagePng, alphaPng));
    EXPECT_EQ(decoded.jpeg, fromPng.jpeg);
    EXPECT_EQ(processor.render(stage).jpeg, decoded.jpeg);  // again, on warm buffers

    const cv::Mat upright = cv::imdecode(jpeg, cv::IMREAD_COLOR);
    const PhotoStage handed = processor.prepareStage(upright, guide, {});
    EXPECT_TRUE(sameImage(handed.image(), stage.image()));
    EXPECT_TRUE(sameImage(upright, cv::imdecode(jpeg, cv::IMREAD_COLOR)));  // left as it was
  }
}

// --- The whole road, with the real matting models ---

TEST(PhotoProcessorTest, AstronautOnWhite) {
  const QString path = testDataFile("astronaut.png");
  ASSERT_FALSE(path.isEmpty()) << "astronaut.png not found";
  const cv::Mat portrait = cv::imread(path.toStdString(), cv::IMREAD_COLOR);
  ASSERT_FALSE(portrait.empty());
  // A 1280 x 720 camera frame with the sitter lower in the picture, room
  // above the head: the portrait scaled to 560 x 560 at the bottom centre,
  // its edges stretched out to fill the frame.
  cv::Mat scaled, frame;
  cv::resize(portrait, scaled, cv::Size(560, 560), 0, 0, cv::INTER_AREA);
  cv::copyMakeBorder(scaled, frame, 160, 0, 360, 360, cv::BORDER_REPLICATE);

  const struct {
    const char* name;
    cv::Mat photo;
    double headTopMin, headTopMax;  // share of the output height
  } cases[] = {
      // The portrait as it is: the guide's top edge (7 %) cuts through the
      // hair, so the head starts at the upper edge.
      {"portrait", portrait, 0, 0.02},
      {"frame", frame, 0.06, 0.12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QStringList statuses;
    const PhotoStage stage = PhotoProcessor::instance().prepareStage(
        encode(c.photo, ".jpg"), captureGuide(c.photo.cols, c.photo.rows),
        [&](const QString& s) { statuses << s; });
    EXPECT_EQ(statuses.size(), 4);
    EXPECT_TRUE(stage.mattePass == "rvm" || stage.mattePass == "modnet");
    const RenderResult result = PhotoProcessor::instance().render(stage);
    const cv::Mat out = cv::imdecode(result.jpeg, cv::IMREAD_COLOR);
    ASSERT_EQ(out.size(), cv::Size(413, 531));

    const QString base = QStringLiteral("photo_processor_astronaut_%1").arg(c.name);
    QFile file(test::artifactPath(base + ".jpg"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(reinterpret_cast<const char*>(result.jpeg.data()), qint64(result.jpeg.size()));
    file.close();
    cv::imwrite(test::artifactPath(base + "_view.png").toStdString(), out);
    cv::imwrite(test::artifactPath(base + "_matte.png").toStdString(),
                cv::imdecode(stage.alphaPng(), cv::IMREAD_GRAYSCALE));

    // Person pixels: clearly not white.
    cv::Mat grey, person;
    cv::cvtColor(out, grey, cv::COLOR_BGR2GRAY);
    cv::compare(grey, 200, person, cv::CMP_LT);
    int headTop = -1;
    for (int y = 0; y < person.rows && headTop < 0; ++y)
      if (cv::countNonZero(person.row(y)) >= 5) headTop = y;
    ASSERT_GE(headTop, 0);
    EXPECT_GE(headTop, c.headTopMin * 531);
    EXPECT_LE(headTop, c.headTopMax * 531);
    // The head sits near the middle: the crop is centred on the whole
    // silhouette, which the helmet beside her pulls a little to the right.
    const cv::Moments m = cv::moments(person.rowRange(headTop, headTop + 120), true);
    ASSERT_GT(m.m00, 0);
    EXPECT_NEAR(m.m10 / m.m00, 413 / 2.0, 0.12 * 413);
    // Beside the head is white background.
    EXPECT_EQ(cv::countNonZero(person(cv::Rect(0, headTop, 30, 60))), 0);
    EXPECT_EQ(cv::countNonZero(person(cv::Rect(383, headTop, 30, 60))), 0);
  }
}

}  // namespace
}  // namespace brisquel

namespace brisquel {
namespace {

// The finished photo on each background colour: the corners have it, and so
// does a thin band just outside the matte's edge — no white fringe is left
// along the hair.
TEST(PhotoProcessorTest, BackgroundColours) {
  const QString path = testDataFile("astronaut.png");
  ASSERT_FALSE(path.isEmpty()) << "astronaut.png not found";
  const cv::Mat portrait = cv::imread(path.toStdString(), cv::IMREAD_COLOR);
  cv::Mat frame;
  cv::copyMakeBorder(portrait, frame, 120, 0, 200, 200, cv::BORDER_REPLICATE);
  const PhotoStage stage =
      PhotoProcessor::instance().prepareStage(encode(frame, ".png"), std::nullopt, {});
  const cv::Mat photo = cv::imdecode(stage.imagePng(), cv::IMREAD_COLOR);
  const cv::Mat raw = cv::imdecode(stage.alphaPng(), cv::IMREAD_GRAYSCALE);
  cv::Mat working;
  cv::LUT(raw, cv::Mat(1, 256, CV_8U, const_cast<uchar*>(PhotoProcessor::levelsTable().data())), working);
  cv::GaussianBlur(working, working, cv::Size(3, 3), 0.9, 0, cv::BORDER_DEFAULT);
  // Just outside the person: no matte, but within 3 pixels of it.
  cv::Mat person, near, ring;
  cv::compare(working, 0, person, cv::CMP_GT);
  cv::dilate(person, near, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(7, 7)));
  cv::bitwise_and(near, ~person, ring);
  ASSERT_GT(cv::countNonZero(ring), 100);

  const struct {
    const char* name;
    cv::Vec3b colour;
  } colours[] = {{"white", kWhiteBackground}, {"blue", kBlueBackground}, {"red", kRedBackground},
                 {"custom", *parseBackground("#2E8B57")}};
  std::vector<cv::Mat> shown;
  for (const auto& c : colours) {
    SCOPED_TRACE(c.name);
    const cv::Mat composite = PhotoProcessor::composeOn(photo, working, c.colour);
    const cv::Scalar along = cv::mean(composite, ring);
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(along[ch], c.colour[ch], 3) << "channel " << ch;
    const RenderResult result = PhotoProcessor::instance().render(stage, c.colour);
    const cv::Mat out = cv::imdecode(result.jpeg, cv::IMREAD_COLOR);
    ASSERT_EQ(out.size(), cv::Size(413, 531));
    for (const cv::Point corner : {cv::Point(3, 3), cv::Point(409, 3)}) {
      const cv::Vec3b px = out.at<cv::Vec3b>(corner);
      for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(px[ch], c.colour[ch], 6);
    }
    shown.push_back(out);
  }
  cv::Mat row;
  cv::hconcat(shown, row);
  cv::imwrite(test::artifactPath("photo_processor_backgrounds.png").toStdString(), row);

  // The colour's names.
  EXPECT_EQ(parseBackground(""), kWhiteBackground);
  EXPECT_EQ(parseBackground("Blue"), kBlueBackground);
  EXPECT_EQ(parseBackground("#d9001b"), kRedBackground);
  EXPECT_FALSE(parseBackground("#12345"));
  EXPECT_FALSE(parseBackground("green"));
  EXPECT_EQ(backgroundText(kBlueBackground), "#438EDB");
}

}  // namespace
}  // namespace brisquel
