/*
 * Checks the matting service from its static helpers up to the full path of a photo: choice of
 * input size, inference with one of two models, fallback between them, and refinement of the raw
 * matte. Most tests feed tiny models whose matte is simply the red plane, so the expected result
 * can be computed with plain OpenCV calls from seeded noise. refine() is compared with two
 * references, a direct one within one grey level and a buffer-by-buffer one byte for byte. The
 * last test runs the shared service instance on a real photo and leaves its pictures as artifacts.
 */
#include "services/matting_service.h"

#include "test_support.h"

#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <map>
#include <optional>
#include <stdexcept>

namespace brisquel {
namespace {

// Tiny models from tests/data/make_tiny_models.py:
//   matting_rvm_red     RVM contract, pha = the red plane of src (0..1)
//   matting_rvm_zero    RVM contract, pha all zeros
//   matting_modnet_red  MODNet contract, first output = the red plane (0..1)
// "missing" names no file.
const QString kRvmRed = QStringLiteral("matting_rvm_red.onnx");
const QString kRvmZero = QStringLiteral("matting_rvm_zero.onnx");
const QString kModnetRed = QStringLiteral("matting_modnet_red.onnx");
const QString kMissing = QStringLiteral("missing.onnx");

// Reads test models from the generated folder and counts the requests.
struct TestModels {
  // A request is counted before the file is opened, so failed loads count too. The loader captures
  // this object by pointer, which is why each test declares its TestModels before the service that
  // uses the loader.
  std::map<QString, int> requests;
  MattingService::AssetLoader loader() {
    return [this](const QString& name) {
      ++requests[name];
      QFile file(QStringLiteral(BRISQUEL_MATTING_TEST_MODELS "/") + name);
      // The exception is how a missing model shows itself to the service; the fallback and retry
      // tests depend on it.
      if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("no model " + name.toStdString());
      const QByteArray bytes = file.readAll();
      return std::vector<char>(bytes.begin(), bytes.end());
    };
  }
};

// The same size and seed give the same picture on each run. The upper bound 256 is exclusive, so
// the bytes span 0 to 255.
cv::Mat noisePhoto(cv::Size size, int seed) {
  cv::Mat photo(size, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(photo, cv::RNG::UNIFORM, 0, 256);
  return photo;
}

// OpenCV keeps colours as blue, green, red, so channel 2 is the red that the tiny models return as
// their matte.
cv::Mat redPlane(const cv::Mat& bgr) {
  cv::Mat red;
  cv::extractChannel(bgr, red, 2);
  return red;
}

// Largest difference between two 8-bit planes. A mismatch in size or type returns 256, more than
// two bytes can differ by, so the caller's own limit fails as well and cv::norm is not called on
// unlike matrices.
int maxDiff(const cv::Mat& a, const cv::Mat& b) {
  EXPECT_EQ(a.size(), b.size());
  EXPECT_EQ(a.type(), b.type());
  if (a.size() != b.size() || a.type() != b.type()) return 256;
  return static_cast<int>(cv::norm(a, b, cv::NORM_INF));
}

// The guided filter written out plainly, to check refine() against.
cv::Mat guidedReference(const cv::Mat& photo, const cv::Mat& matte) {
  // Depth -1 keeps the planes in float; an 8-bit mean would lose the small variances used below.
  auto mean = [](const cv::Mat& x) {
    cv::Mat r;
    cv::boxFilter(x, r, -1, cv::Size(9, 9));
    return r;
  };
  cv::Mat gray, I, p;
  cv::cvtColor(photo, gray, cv::COLOR_BGR2GRAY);
  gray.convertTo(I, CV_32F, 1.0 / 255);
  matte.convertTo(p, CV_32F, 1.0 / 255);
  const cv::Mat meanI = mean(I), meanP = mean(p);
  // Variance and covariance as the mean of the product minus the product of the means, over the
  // same 9 x 9 window.
  const cv::Mat varI = mean(I.mul(I)) - meanI.mul(meanI);
  const cv::Mat covIp = mean(I.mul(p)) - meanI.mul(meanP);
  // The 1e-4 keeps the division finite where the photo is flat: there variance and covariance are
  // about 0, so a is about 0 and b is the local mean of the matte.
  const cv::Mat a = covIp / (varI + 1e-4);
  const cv::Mat b = meanP - a.mul(meanI);
  const cv::Mat q = mean(a).mul(I) + mean(b);
  cv::Mat out;
  // The linear model can leave 0..1 slightly; convertTo rounds and clips it to 0..255.
  q.convertTo(out, CV_8U, 255);
  return out;
}

TEST(MattingService, ModnetInputSizeScalesTheShorterSideTo512InStepsOf32) {
  struct Case {
    int w, h, mw, mh;
  };
  // The 543.5 cases tell rounding from truncation: 544 is already a multiple of 32, while 543
  // would drop to 512. They appear in both orientations, so width and height must be treated
  // alike.
  const Case cases[] = {
      {960, 1280, 512, 672},   // 682.67 → 683 → 672
      {1280, 720, 896, 512},   // 910.2 → 910 → 896
      {700, 700, 512, 512},    // square
      {1087, 1024, 544, 512},  // 543.5 rounds up to 544, a multiple of 32
      {1024, 1087, 512, 544},
      {3, 2, 768, 512},        // tiny photos are scaled up, never below 32
      {1, 1, 512, 512},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MattingService::modnetInputSize(c.w, c.h), cv::Size(c.mw, c.mh))
        << c.w << " x " << c.h;
}

// Of 100 pixels, the 30 at 33 and the single 255 count, and the 30 at exactly 32 do not: 31 / 100
// = 0.31. An empty matte gives 0 instead of a division by zero.
TEST(MattingService, CoverageCountsValuesAbove32) {
  cv::Mat matte(10, 10, CV_8UC1, cv::Scalar(0));
  matte.rowRange(0, 3).setTo(33);
  matte.rowRange(3, 6).setTo(32);
  matte.at<uchar>(9, 9) = 255;
  EXPECT_DOUBLE_EQ(MattingService::coverage(matte), 0.31);
  EXPECT_DOUBLE_EQ(MattingService::coverage(cv::Mat()), 0.0);
}

TEST(MattingService, RefineKeepsTheMainSilhouetteAndGuidedFilterValues) {
  const cv::Size size(60, 50);
  struct Case {
    const char* name;
    std::vector<std::pair<cv::Rect, int>> matte;  // rectangles painted in order
    std::vector<cv::Rect> keep;                   // the expected main silhouette
    std::vector<cv::Point> kept, dropped;         // probes
  };
  // Spans pixels 8 to 37 both ways, so a square starting at (38, 38) touches it only at a corner
  // and stays with it under 8-connectivity. The blob starting at column 46 has a gap between them
  // and is dropped.
  const cv::Rect main(8, 8, 30, 30);
  const Case cases[] = {
      {"enclosed pocket belongs to the silhouette",
       {{main, 255}, {cv::Rect(16, 16, 12, 12), 100}},
       {main},
       {{21, 21}},
       {}},
      {"detached blob dropped, diagonal neighbour kept",
       {{main, 255}, {cv::Rect(38, 38, 6, 6), 255}, {cv::Rect(46, 8, 6, 6), 255}},
       {main, cv::Rect(38, 38, 6, 6)},
       {{41, 41}},
       {{49, 11}}},
      {"equal areas: the lower label wins",
       {{cv::Rect(40, 5, 10, 10), 255}, {cv::Rect(5, 25, 10, 10), 255}},
       {cv::Rect(40, 5, 10, 10)},
       {{45, 10}},
       {{10, 30}}},
      {"nothing above 128: guided filter everywhere",
       {{cv::Rect(10, 10, 30, 30), 128}, {cv::Rect(20, 20, 10, 10), 90}},
       {cv::Rect(0, 0, 60, 50)},
       {{25, 25}, {12, 12}},
       {}},
  };
  const cv::Mat photo = noisePhoto(size, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat matte(size, CV_8UC1, cv::Scalar(0));
    for (const auto& [rect, value] : c.matte) matte(rect).setTo(value);
    // A mask of 255 and 0 lets bitwise_and pass a filtered byte unchanged or clear it.
    cv::Mat keep(size, CV_8UC1, cv::Scalar(0));
    for (const cv::Rect& rect : c.keep) keep(rect).setTo(255);

    const cv::Mat guided = guidedReference(photo, matte);
    cv::Mat expected;
    cv::bitwise_and(guided, keep, expected);
    const cv::Mat refined = MattingService::refine(photo, matte);
    EXPECT_LE(maxDiff(refined, expected), 1);
    for (const cv::Point& p : c.kept) {
      // Guards the probe itself: the filter alone must give a clearly visible value here,
      // otherwise the comparison would prove little.
      EXPECT_GT(guided.at<uchar>(p), 50) << p;
      EXPECT_NEAR(refined.at<uchar>(p), guided.at<uchar>(p), 1) << p;
    }
    for (const cv::Point& p : c.dropped) {
      // Without this, a zero at a dropped probe could come from the filter rather than from the
      // silhouette mask.
      EXPECT_GT(guided.at<uchar>(p), 50) << p;
      EXPECT_EQ(refined.at<uchar>(p), 0) << p;
    }
  }
  EXPECT_THROW(MattingService::refine(photo, cv::Mat(10, 10, CV_8UC1)), std::runtime_error);
}

// refine() as a whole-picture computation: every step on full float planes
// in the same order, labels in 32 bits. The streamed refine() must give the
// same bytes.
cv::Mat wholePictureRefine(const cv::Mat& photo, const cv::Mat& matte) {
  const int w = photo.cols, h = photo.rows;
  cv::Mat solid, background, labels, stats, centroids, mainMask;
  cv::threshold(matte, solid, 128, 255, cv::THRESH_BINARY);
  cv::bitwise_not(solid, background);
  // What the fills from the corners cannot reach stays 255 in the background, and the OR below
  // adds it to the solid part. This closes enclosed pockets, and also areas at an edge that are
  // cut off from all four corners. The fill is 4-connected, so it does not leak through diagonal
  // joints that the 8-connected labelling treats as closed.
  for (const cv::Point corner : {cv::Point(0, 0), cv::Point(w - 1, 0), cv::Point(0, h - 1), cv::Point(w - 1, h - 1)})
    cv::floodFill(background, corner, cv::Scalar(0));
  cv::bitwise_or(solid, background, solid);
  // The dotted 600 x 600 matte has 300 x 300 = 90,000 separate pieces, more than the 65,535 a
  // 16-bit label can number.
  const int count = cv::connectedComponentsWithStats(solid, labels, stats, centroids, 8, CV_32S, cv::CCL_WU);
  // The strict comparison keeps the lower label when areas are equal. With no piece at all, chosen
  // stays 0, the background label, which then covers the whole picture, so the mask removes
  // nothing.
  int chosen = 0, chosenArea = 0;
  for (int label = 1; label < count; ++label)
    if (stats.at<int>(label, cv::CC_STAT_AREA) > chosenArea) chosen = label, chosenArea = stats.at<int>(label, cv::CC_STAT_AREA);
  cv::compare(labels, cv::Scalar(chosen), mainMask, cv::CMP_EQ);

  cv::Mat gray, I, p, meanI, meanP, corrII, corrIp, tmp;
  cv::cvtColor(photo, gray, cv::COLOR_BGR2GRAY);
  gray.convertTo(I, CV_32F, 1.0 / 255.0);
  matte.convertTo(p, CV_32F, 1.0 / 255.0);
  // Same 9 x 9 normalised box as in the plain reference, with the default reflecting border
  // spelled out.
  const auto mean = [](const cv::Mat& src, cv::Mat& dst) {
    cv::boxFilter(src, dst, -1, cv::Size(9, 9), cv::Point(-1, -1), true, cv::BORDER_DEFAULT);
  };
  mean(I, meanI);
  mean(p, meanP);
  cv::multiply(I, I, tmp);
  mean(tmp, corrII);
  cv::multiply(I, p, tmp);
  mean(tmp, corrIp);
  cv::multiply(meanI, meanI, tmp);
  cv::subtract(corrII, tmp, corrII);
  cv::multiply(meanI, meanP, tmp);
  cv::subtract(corrIp, tmp, corrIp);
  cv::add(corrII, cv::Scalar(1e-4), corrII);
  // From here the buffers are reused, so the order matters: b needs meanI and meanP while they
  // still hold the window means, and only afterwards are they overwritten with the averaged a and
  // b.
  cv::divide(corrIp, corrII, corrIp);  // a
  cv::multiply(corrIp, meanI, tmp);
  cv::subtract(meanP, tmp, corrII);  // b
  mean(corrIp, meanI);
  mean(corrII, meanP);
  cv::multiply(meanI, I, tmp);
  cv::add(tmp, meanP, tmp);
  cv::Mat refined;
  tmp.convertTo(refined, CV_8U, 255.0);
  cv::bitwise_and(refined, mainMask, refined);
  return refined;
}

TEST(MattingService, RefineStreamedGivesTheWholePictureResult) {
  // Pictures smaller than the box, single rows and columns, sizes around the
  // rows the filter keeps, and mattes from smooth blobs to speckle (more
  // pieces than 16-bit labels hold).
  const cv::Size sizes[] = {{1, 1}, {7, 1}, {1, 7}, {2, 2}, {5, 9}, {9, 5}, {10, 11},
                            {33, 17}, {64, 200}, {301, 97}, {600, 600}};
  for (const cv::Size size : sizes) {
    for (int kind = 0; kind < 3; ++kind) {
      SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height) + " matte " + std::to_string(kind));
      const cv::Mat photo = noisePhoto(size, size.area() + kind);
      cv::Mat matte(size, CV_8UC1, cv::Scalar(0));
      cv::RNG rng(kind + 7);
      // The + 1 keeps both radii at 1 or more, so even a one-pixel picture gets an ellipse. The
      // blur then gives it a soft edge across the threshold of 128.
      if (kind == 0) {
        cv::ellipse(matte, cv::Point(size.width / 2, size.height / 2), cv::Size(size.width / 3 + 1, size.height / 3 + 1),
                    0, 0, 360, cv::Scalar(230), -1);
        cv::GaussianBlur(matte, matte, cv::Size(0, 0), 2);
      } else if (kind == 1) {
        rng.fill(matte, cv::RNG::UNIFORM, 0, 256);
      } else {
        // Isolated dots on every other pixel of every other row.
        for (int y = 0; y < size.height; y += 2)
          for (int x = 0; x < size.width; x += 2) matte.at<uchar>(y, x) = 255;
      }
      // No tolerance here: the reference does its float steps in the order refine() must
      // reproduce, so one changed rounding shows up.
      EXPECT_EQ(maxDiff(MattingService::refine(photo, matte), wholePictureRefine(photo, matte)), 0);
    }
  }
}

TEST(MattingService, RvmMattesAtEvenSizeAndStretchesBackBilinearly) {
  TestModels models;
  MattingService service(kRvmRed, kModnetRed, models.loader());
  // An odd width, an odd height and an already even size. Clearing the lowest bit turns 1001 into
  // 1000 and 481 into 480; the third size needs no stretching, so its matte must be the red plane
  // itself.
  for (const cv::Size size : {cv::Size(1001, 600), cv::Size(640, 481), cv::Size(1000, 600)}) {
    SCOPED_TRACE(testing::Message() << size);
    const cv::Mat photo = noisePhoto(size, size.width + size.height);
    const cv::Mat matte = service.inferRvm(photo);
    // The model answers the red plane of what it saw: the even top-left
    // region, exactly, then stretched to the photo's size.
    const cv::Mat seen = redPlane(photo(cv::Rect(0, 0, size.width & ~1, size.height & ~1)));
    cv::Mat expected = seen;
    if (seen.size() != size) cv::resize(seen, expected, size, 0, 0, cv::INTER_LINEAR);
    EXPECT_EQ(maxDiff(matte, expected), 0);
  }
}

TEST(MattingService, ModnetMattesAtItsInputSize) {
  TestModels models;
  // The RVM name points at no file, so the matte has to come from the MODNet model alone.
  MattingService service(kMissing, kModnetRed, models.loader());
  cv::Mat photo = noisePhoto(cv::Size(320, 180), 11);
  cv::resize(photo, photo, cv::Size(1280, 720), 0, 0, cv::INTER_CUBIC);  // smooth texture
  cv::Mat small;
  // 720 becomes 512 and 1280 becomes 910.2, cut to 896 as the nearest lower multiple of 32, so the
  // picture is squeezed slightly in width and stretched back afterwards.
  cv::resize(photo, small, cv::Size(896, 512), 0, 0, cv::INTER_AREA);
  cv::Mat expected;
  cv::resize(redPlane(small), expected, photo.size(), 0, 0, cv::INTER_LINEAR);
  EXPECT_LE(maxDiff(service.inferModnet(photo), expected), 1);
}

TEST(MattingService, InferAlphaFallsBackToModnet) {
  // A red "person" on a dark photo; the tiny models' mattes are its red plane.
  // 201 × 150 pixels; a square of side 95 covers 29.9 %, 26 covers 2.24 %
  // and 21 covers 1.46 %.
  auto personPhoto = [](int side) {
    cv::Mat photo = noisePhoto(cv::Size(201, 150), 5);
    // Dividing by 16 leaves the background's red at 15 or less, below the 32 that coverage()
    // ignores, so only the square with red 230 counts.
    photo.forEach<cv::Vec3b>([](cv::Vec3b& px, const int*) { px[2] /= 16; });
    photo(cv::Rect(60, 40, side, side)).setTo(cv::Scalar(40, 80, 230));
    return photo;
  };
  struct Case {
    const char* name;
    QString rvm, modnet;
    int side;  // of the person's square
    std::optional<MattePass> pass;  // empty: inferAlpha throws
  };
  // The 26 and 21 pixel squares lie on either side of the coverage at which the RVM matte is given
  // up. In the case that fails to run, the file exists but follows the other contract, so the
  // failure comes after the loader has succeeded. With MODNet missing, an empty RVM matte is not
  // handed back as a last resort: the call throws.
  const Case cases[] = {
      {"RVM matte used", kRvmRed, kModnetRed, 95, MattePass::Rvm},
      {"RVM matte of 2.2 %", kRvmRed, kModnetRed, 26, MattePass::Rvm},
      {"RVM matte of 1.5 %", kRvmRed, kModnetRed, 21, MattePass::Modnet},
      {"RVM matte all zeros", kRvmZero, kModnetRed, 95, MattePass::Modnet},
      {"RVM model missing", kMissing, kModnetRed, 95, MattePass::Modnet},
      {"RVM model fails to run", kModnetRed, kModnetRed, 95, MattePass::Modnet},
      {"MODNet missing", kRvmZero, kMissing, 95, std::nullopt},
      {"both missing", kMissing, kMissing, 95, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new loader and service for each case, so no session made for one case can serve another.
    TestModels models;
    MattingService service(c.rvm, c.modnet, models.loader());
    const cv::Mat photo = personPhoto(c.side);
    if (!c.pass) {
      EXPECT_THROW(service.inferAlpha(photo), std::runtime_error);
      continue;
    }
    MattePass used{};
    const cv::Mat matte = service.inferAlpha(photo, &used);
    EXPECT_EQ(used, *c.pass);
    // Runs the winning pass again on its own to show that inferAlpha() returns exactly that raw
    // matte after refine(), and that the reported pass is the one really used.
    const cv::Mat raw =
        used == MattePass::Rvm ? service.inferRvm(photo) : service.inferModnet(photo);
    EXPECT_EQ(maxDiff(matte, MattingService::refine(photo, raw)), 0);
  }
}

TEST(MattingService, FailedSessionSetUpIsRetriedAndReadySessionsKept) {
  TestModels models;
  MattingService service(kMissing, kModnetRed, models.loader());
  const cv::Mat photo = noisePhoto(cv::Size(64, 64), 2);
  for (int i = 0; i < 3; ++i) {
    MattePass used{};
    service.inferAlpha(photo, &used);
    EXPECT_EQ(used, MattePass::Modnet);
  }
  // Three calls ask for the missing model three times, because a failed set-up is not remembered,
  // while the MODNet session made in the first call serves the other two.
  EXPECT_EQ(models.requests[kMissing], 3);
  EXPECT_EQ(models.requests[kModnetRed], 1);
}

TEST(MattingService, MattesTheAstronautWithTheBundledModel) {
  QString path = QStringLiteral(BRISQUEL_BUILD_DIR "/third_party/testdata/astronaut.png");
  if (!QFileInfo::exists(path))
    path = QStringLiteral(BRISQUEL_SOURCE_ASSETS "/../build/third_party/testdata/astronaut.png");
  const cv::Mat photo = cv::imread(path.toStdString(), cv::IMREAD_COLOR);
  // Stops the test here, since the steps below need a decoded picture.
  ASSERT_FALSE(photo.empty()) << path.toStdString();

  MattePass used{};
  const cv::Mat matte = MattingService::instance().inferAlpha(photo, &used);
  ASSERT_EQ(matte.size(), photo.size());
  ASSERT_EQ(matte.type(), CV_8UC1);
  // Both pictures are written before the values are checked, so they can be looked at even when an
  // expectation below fails.
  cv::imwrite(test::artifactPath("matting_astronaut_matte.png").toStdString(), matte);
  cv::Mat onWhite(photo.size(), CV_8UC3, cv::Scalar::all(255));
  // A hard cut at 128 without blending, meant for viewing: pixels at or below it stay white.
  photo.copyTo(onWhite, matte > 128);
  cv::imwrite(test::artifactPath("matting_astronaut_on_white.png").toStdString(), onWhite);

  const double coverage = MattingService::coverage(matte);
  // Wide limits that reject a nearly empty or nearly full matte without tying the test to the
  // model's exact output.
  EXPECT_GT(coverage, 0.2);
  EXPECT_LT(coverage, 0.8);
  // at() takes the row first, so this is x = 225, y = 120.
  EXPECT_GT(matte.at<uchar>(120, 225), 200);  // face centre
  EXPECT_EQ(matte.at<uchar>(0, 0), 0);        // top-left corner
}

}  // namespace
}  // namespace brisquel
