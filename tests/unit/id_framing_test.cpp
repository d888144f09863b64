// The head framing from the face: the chin, the crown read from the matte,
// the standard crop and where render cuts it from the prepared photo.
#include "photo/id_framing.h"
#include "photo/photo_processor.h"

#include "person_matte.h"
#include "portrait_frames.h"

#include <gtest/gtest.h>
#include <functional>
#include <limits>
#include <opencv2/imgproc.hpp>

namespace brisquel {
namespace {

using test::kHead;
using test::personMatte;

TEST(IdFraming, TheStandardCropHoldsTheHeadAtItsShareAndMargin) {
  const cv::Rect2d crop = standardCrop(kHead);
  EXPECT_NEAR(crop.height, 200 / 0.705, 1e-9);
  EXPECT_NEAR(crop.width / crop.height, 7.0 / 9.0, 1e-12);
  EXPECT_NEAR((kHead.crown - crop.y) / crop.height, 0.09, 1e-12);
  EXPECT_NEAR((kHead.chin - crop.y) / crop.height, 0.795, 1e-12);
  EXPECT_NEAR(crop.x + crop.width / 2, 400, 1e-9);
  const HeadSpan back = headFramedBy(crop);
  EXPECT_NEAR(back.crown, kHead.crown, 1e-9);
  EXPECT_NEAR(back.chin, kHead.chin, 1e-9);
  EXPECT_NEAR(back.centreX, kHead.centreX, 1e-9);
}

TEST(IdFraming, TheChinIsTheBoxBottomWithinWhatTheMouthAllows) {
  DetectedFace f = test::faceWithHead(kHead);  // eyes at 200, mouth at ~255.6
  const double mouth = (f.landmarks[3].y + f.landmarks[4].y) / 2, d = mouth - 200;
  EXPECT_NEAR(chinOf(f), 300, 1e-9) << "a plausible box bottom is the chin";
  f.height = mouth + 0.2 * d - f.top;
  EXPECT_NEAR(chinOf(f), mouth + 0.55 * d, 1e-9) << "a box that stops at the mouth";
  f.height = mouth + 2 * d - f.top;
  EXPECT_NEAR(chinOf(f), mouth + 1.1 * d, 1e-9) << "a box reaching the neck";
  f.landmarks[3].y = f.landmarks[4].y = 150;  // a mouth above the eyes says nothing
  EXPECT_NEAR(chinOf(f), f.top + f.height, 1e-9);
}

TEST(IdFraming, TheCrownComesFromTheMatteWhereItCanTell) {
  const DetectedFace face = test::faceWithHead(kHead);  // eyes at 200, chin at 300
  const cv::Size size(800, 900);
  const auto with = [&](double crown, const std::function<void(cv::Mat&)>& add) {
    cv::Mat m = personMatte(size, crown);
    add(m);
    return m;
  };
  const auto ellipse = [](cv::Mat& m, cv::Point c, cv::Size axes) {
    cv::ellipse(m, c, axes, 0, 0, 360, cv::Scalar(255), cv::FILLED);
  };
  const struct {
    const char* name;
    cv::Mat matte;
    double crown;
    bool cutAbove = false;
    bool merged = false;
  } cases[] = {
      {"hair higher than the face says", personMatte(size, 70), 70},
      {"a close crop", personMatte(size, 120), 120},
      {"no matte", cv::Mat(), 100},
      {"an empty matte", cv::Mat(size, CV_8UC1, cv::Scalar(0)), 100},
      // Hair reaching far above the eyes is head as long as it is no wider
      // than a head: a bun, a tall up-do, a bow on a headband.
      {"a bun", with(90, [&](cv::Mat& m) { ellipse(m, {400, 65}, {40, 35}); }), 30.5},
      {"a tall up-do", with(90, [&](cv::Mat& m) { ellipse(m, {400, 60}, {60, 55}); }), 5.5},
      {"a bun on a thin neck", with(90, [&](cv::Mat& m) {
         ellipse(m, {400, 45}, {40, 30});
         m(cv::Rect(397, 74, 6, 18)).setTo(255);
       }), 15.5},
      {"a bow off-centre", with(90, [&](cv::Mat& m) { ellipse(m, {430, 75}, {35, 25}); }), 50.5},
      {"big curls", with(60, [&](cv::Mat& m) { ellipse(m, {400, 150}, {150, 110}); }), 40.5},
      // The person runs into the upper edge: the top is not in the picture.
      {"cut by the upper edge", personMatte(size, -40), 0, true},
      {"a bun cut by the upper edge", with(90, [&](cv::Mat& m) { ellipse(m, {400, 40}, {40, 55}); }), 0, true},
      // A matte that stops near the eyes shows no head.
      {"no head above the eyes", personMatte(size, 170), 100},
      // Merged with something dark behind, wide and up to the upper edge:
      // the head ends where the widening began, or where the face says if
      // that is higher.
      {"merged with the background", with(80, [](cv::Mat& m) { m(cv::Rect(150, 0, 500, 120)).setTo(255); }),
       100, false, true},
      {"merged above the hair", with(60, [](cv::Mat& m) { m(cv::Rect(100, 0, 600, 62)).setTo(255); }), 62,
       false, true},
      // Merged from the side (a doorframe at the picture's edge): above the
      // widening, the head's own columns still show where it ends.
      {"merged from the side", with(70, [](cv::Mat& m) { m(cv::Rect(0, 0, 360, 90)).setTo(255); }), 70, false,
       true},
      // Wide, but ending below the upper edge: nothing of it is cut.
      {"a wide shape ending above the head", with(70, [](cv::Mat& m) { m(cv::Rect(120, 30, 560, 60)).setTo(255); }),
       30, false, true},
  };
  for (const auto& c : cases) {
    const CrownReading r = readCrown(face, c.matte);
    EXPECT_NEAR(r.crown, c.crown, 1.5) << c.name;
    EXPECT_EQ(r.cutAbove, c.cutAbove) << c.name;
    EXPECT_EQ(r.merged, c.merged) << c.name;
    const HeadSpan head = headOf(face, c.matte);
    EXPECT_NEAR(head.crown, r.crown, 1e-9) << c.name;
    EXPECT_NEAR(head.chin, 300, 1e-9) << c.name;
    EXPECT_NEAR(head.centreX, 400, 1e-9) << c.name;
  }
  // A strand above the hair does not raise the crown.
  cv::Mat strand = personMatte(size, 80);
  cv::line(strand, {400, 80}, {400, 40}, cv::Scalar(255), 2);
  EXPECT_NEAR(headOf(face, strand).crown, 80, 1.5);

  // Hair that runs into the corner a levelling turn left empty is cut as by
  // the upper edge; the same hair beside the empty corner is whole.
  cv::Mat covered(size, CV_8UC1, cv::Scalar(255));
  std::vector<cv::Point> corner = {{0, 0}, {800, 0}, {800, 40}, {0, 100}};
  cv::fillConvexPoly(covered, corner, cv::Scalar(0));
  cv::Mat turned = personMatte(size, 20);
  turned.setTo(0, covered == 0);
  const CrownReading cut = readCrown(face, turned, covered);
  EXPECT_TRUE(cut.cutAbove);
  EXPECT_FALSE(readCrown(face, personMatte(size, 90), covered).cutAbove);
}

TEST(IdFraming, RenderCutsTheStandardCropAndLeavesWhiteAboveNeverCuttingTheHead) {
  const cv::Size photo(800, 900);
  const DetectedFace face = test::faceWithHead(kHead);
  // Room all round: the standard crop itself.
  IdFraming f = PhotoProcessor::framing(photo, face, personMatte(photo, 100));
  const cv::Rect2d crop = standardCrop(kHead);
  EXPECT_NEAR(f.headHeight, 200, 1.5);
  EXPECT_NEAR(f.crop.x, crop.x, 1.5);
  EXPECT_NEAR(f.crop.y, crop.y, 1.5);
  EXPECT_NEAR(f.crop.width, crop.width, 1.5);
  EXPECT_NEAR(f.crop.height, crop.height, 1.5);

  // The head near the upper edge: the crop reaches above the photo (white
  // there) instead of moving down through the hair.
  const HeadSpan high{10, 210, 400};
  f = PhotoProcessor::framing(photo, test::faceWithHead(high), personMatte(photo, 10, high));
  EXPECT_LT(f.crop.y, 0);
  EXPECT_NEAR((10 - f.crop.y) / double(f.crop.height), 0.09, 0.01);

  // Near the left edge: kept inside the photo across (the review keeps the
  // face centred, so this only takes back a little).
  const HeadSpan left{100, 300, 90};
  f = PhotoProcessor::framing(photo, test::faceWithHead(left), personMatte(photo, 100, left));
  EXPECT_EQ(f.crop.x, 0);

  // Low in the photo: raised by at most 3 % of its height, then white below
  // (a photo the checks refuse).
  const HeadSpan low{680, 880, 400};
  f = PhotoProcessor::framing(photo, test::faceWithHead(low), personMatte(photo, 680, low));
  const double bottom = standardCrop(low).y + standardCrop(low).height;
  EXPECT_NEAR(f.crop.y, standardCrop(low).y - 0.03 * standardCrop(low).height, 2);
  EXPECT_GT(bottom, photo.height);
  EXPECT_GT(f.crop.y + f.crop.height, photo.height);

  // A face with nonsense coordinates is framed as a photo without one.
  DetectedFace broken = face;
  broken.top = broken.height = std::numeric_limits<double>::quiet_NaN();
  broken.landmarks[0].y = std::numeric_limits<double>::quiet_NaN();
  const cv::Mat matte = personMatte(photo, 100);
  EXPECT_EQ(PhotoProcessor::framing(photo, broken, matte).crop,
            PhotoProcessor::framing(photo, PhotoProcessor::alphaBBox(matte)).crop);
}

TEST(IdFraming, RenderFramesTheFacePhotoOnWhite) {
  // A dark head on shoulders against a grey wall, its face given: the head
  // is 70.5 % of the photo and the wall above it white.
  const cv::Size size(800, 900);
  const HeadSpan high{30, 230, 400};
  const cv::Mat matte = personMatte(size, 30, high);
  cv::Mat image(size, CV_8UC3, cv::Scalar(150, 150, 150));
  image.setTo(cv::Scalar(40, 50, 60), matte);
  const PhotoStage stage(image, matte, test::faceWithHead(high));
  const RenderResult r = PhotoProcessor([](const cv::Mat&, MattePass*) { return cv::Mat(); }).render(stage);
  const cv::Mat out = cv::imdecode(r.jpeg, cv::IMREAD_COLOR);
  ASSERT_EQ(out.size(), cv::Size(413, 531));
  cv::Mat grey;
  cv::cvtColor(out, grey, cv::COLOR_BGR2GRAY);
  int crown = -1;
  for (int y = 0; y < grey.rows && crown < 0; ++y)
    if (grey.at<uchar>(y, 206) < 128) crown = y;
  EXPECT_NEAR(crown / 531.0, 0.09, 0.01);
  EXPECT_GT(grey.at<uchar>(2, 206), 250) << "white above the head, where the photo ended";
  EXPECT_GT(grey.at<uchar>(2, 2), 250);
}

TEST(IdFraming, PreparationCarriesTheFaceIntoThePreparedPhoto) {
  // A 2600 x 1400 frame in an 800 x 600 live area: the guide crop, then the
  // 1280-pixel limit. The face moves and shrinks with the picture.
  const cv::Mat frame(1400, 2600, CV_8UC3, cv::Scalar(120, 120, 120));
  std::vector<uchar> bytes;
  cv::imencode(".png", frame, bytes);
  DetectedFace face = test::faceWithHead({500, 800, 1300});
  const GuideCrop guide{800, 600, (1 - 91.0 / 150) / 2, 0.07, 91.0 / 150, 0.78};
  const PhotoProcessor processor([](const cv::Mat& bgr, MattePass*) {
    return cv::Mat(bgr.size(), CV_8UC1, cv::Scalar(0));
  });
  const PhotoStage stage = processor.prepareStage(bytes, guide, {}, face);
  const cv::Rect box = PhotoProcessor::guideRect(frame.size(), guide);
  const cv::Size prepared = PhotoProcessor::limitedSize(box.size());
  ASSERT_TRUE(stage.face);
  const double f = double(prepared.height) / box.height;
  EXPECT_NEAR(stage.face->top, (face.top - box.y) * f, 0.5);
  EXPECT_NEAR(stage.face->left, (face.left - box.x) * double(prepared.width) / box.width, 0.5);
  EXPECT_NEAR(stage.face->landmarks[0].y, (face.landmarks[0].y - box.y) * f, 0.5);
  EXPECT_NEAR(stage.face->height, face.height * f, 0.5);
  EXPECT_FALSE(processor.prepareStage(bytes, guide, {}).face) << "no face in, none out";
  // Without a guide the whole photo is prepared.
  const PhotoStage whole = processor.prepareStage(bytes, std::nullopt, {}, face);
  EXPECT_NEAR(whole.face->top, face.top * 1280.0 / 2600, 0.5);
}

}  // namespace
}  // namespace brisquel
