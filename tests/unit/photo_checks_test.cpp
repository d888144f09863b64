// The checks every photo passes before it is called done, and the matte of
// the pupil alone: one person, a whole head, the camera's own pixels.
#include "photo/photo_checks.h"
#include "photo/photo_processor.h"
#include "photo/photo_road.h"
#include "photo/subject_matte.h"

#include "person_matte.h"
#include "portrait_frames.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <optional>

namespace brisquel {
namespace {

using test::kHead;
using test::personMatte;

std::optional<std::string> refusal(const PhotoStage& stage) {
  try {
    checkStage(stage);
  } catch (const PhotoRefused& e) {
    return e.issue().code;
  }
  return std::nullopt;
}

TEST(PhotoChecks, TheSubjectIsTheLargestFaceAndAloneInThePicture) {
  const DetectedFace big = test::faceWithHead(kHead);
  DetectedFace other = test::faceWithHead({100, 300, 150});
  const struct {
    const char* name;
    double otherWidth;  // share of the subject's width; 0: no other face
    std::optional<std::string> refused;
  } cases[] = {
      {"alone", 0, std::nullopt},
      {"a small face far behind", 0.45, std::nullopt},
      {"a second face half as wide", 0.5, "several_people"},
      {"two people side by side", 1.0, "several_people"},
  };
  for (const auto& c : cases) {
    std::vector<DetectedFace> faces{big};
    if (c.otherWidth > 0) {
      other.width = c.otherWidth * big.width;
      other.height = c.otherWidth * big.height;
      faces.insert(faces.begin(), other);
    }
    try {
      EXPECT_EQ(subjectOf(faces).left, big.left) << c.name;
      EXPECT_FALSE(c.refused) << c.name;
    } catch (const PhotoRefused& e) {
      EXPECT_EQ(e.issue().code, c.refused.value_or("")) << c.name;
      EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("照片中有多人")) << c.name;
    }
  }
  try {
    subjectOf({});
    ADD_FAILURE() << "no face is refused";
  } catch (const PhotoRefused& e) {
    EXPECT_EQ(e.issue().code, "no_face");
  }
}

TEST(PhotoChecks, APhotoThatCannotHoldTheWholeHeadIsRefused) {
  const cv::Size size(800, 900);
  const cv::Mat grey(size, CV_8UC3, cv::Scalar(120, 120, 120));
  const HeadSpan low{680, 880, 400};
  cv::Mat wedgeUnderChin(size, CV_8UC1, cv::Scalar(255));
  cv::fillConvexPoly(wedgeUnderChin, std::vector<cv::Point>{{0, 250}, {800, 420}, {0, 420}}, cv::Scalar(0));
  const struct {
    const char* name;
    HeadSpan head;
    cv::Mat matte;
    cv::Mat covered;
    std::optional<std::string> refused;
  } cases[] = {
      {"room all round", kHead, personMatte(size, 100), {}, std::nullopt},
      {"a bun well inside", kHead,
       [&] {
         cv::Mat m = personMatte(size, 90);
         cv::ellipse(m, cv::Point(400, 65), cv::Size(40, 35), 0, 0, 360, cv::Scalar(255), cv::FILLED);
         return m;
       }(),
       {}, std::nullopt},
      {"hair cut by the upper edge", kHead, personMatte(size, -30), {}, "crown_cut"},
      {"a bun cut by the upper edge", kHead,
       [&] {
         cv::Mat m = personMatte(size, 90);
         cv::ellipse(m, cv::Point(400, 40), cv::Size(40, 55), 0, 0, 360, cv::Scalar(255), cv::FILLED);
         return m;
       }(),
       {}, "crown_cut"},
      {"chin near the lower edge", low, personMatte(size, 680, low), {}, "chin_cut"},
      {"a turned corner under the chin", kHead, personMatte(size, 100), wedgeUnderChin, "chin_cut"},
  };
  for (const auto& c : cases) {
    cv::Mat matte = c.matte.clone();
    if (!c.covered.empty()) matte.setTo(0, c.covered == 0);
    PhotoStage stage(grey, matte, test::faceWithHead(c.head));
    stage.covered = c.covered;
    EXPECT_EQ(refusal(stage), c.refused) << c.name;
  }
  // A stage without a face is framed by its matte and not checked here.
  EXPECT_EQ(refusal(PhotoStage(grey, personMatte(size, -30))), std::nullopt);
}

TEST(PhotoChecks, APhotoEnlargedFromFewPixelsIsKeptWithAWarning) {
  // The head 50 pixels tall: the crop of 71 rows becomes 531, 7.5 times.
  const HeadSpan small{25, 75, 100};
  const cv::Size size(200, 225);
  const PhotoStage tiny(cv::Mat(size, CV_8UC3, cv::Scalar(120, 120, 120)), personMatte(size, 25, small),
                        test::faceWithHead(small));
  const std::vector<PhotoIssue> warnings = checkStage(tiny);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].code, "low_resolution");
  EXPECT_EQ(warnings[0].text, QStringLiteral("照片分辨率偏低"));
  EXPECT_EQ(issuesText(warnings), QStringLiteral("照片分辨率偏低"));
  // The same prepared photo shrunk from a photo five times as large is sharp.
  PhotoStage shrunk(cv::Mat(size, CV_8UC3, cv::Scalar(120, 120, 120)), personMatte(size, 25, small),
                    test::faceWithHead(small));
  shrunk.sourceScale = 0.2;
  EXPECT_TRUE(checkStage(shrunk).empty());
  // At the standard head of 200 rows: 531 / 284 = 1.9, no warning.
  const PhotoStage fine(cv::Mat(cv::Size(800, 900), CV_8UC3, cv::Scalar(120, 120, 120)),
                        personMatte({800, 900}, 100), test::faceWithHead(kHead));
  EXPECT_TRUE(checkStage(fine).empty());
}

TEST(SubjectMatte, OnlyThePupilStaysWithHisSoftEdge) {
  const cv::Size size(800, 900);
  cv::Mat matte = personMatte(size, 100);
  cv::Mat subject = matte.clone();
  // A soft edge around the head and a hole in the face (a glint on glasses).
  cv::ellipse(matte, cv::Point(400, 200), cv::Size(80, 104), 0, 0, 360, cv::Scalar(90), 6);
  cv::ellipse(matte, cv::Point(400, 200), cv::Size(76, 100), 0, 0, 360, cv::Scalar(255), cv::FILLED);
  cv::circle(matte, cv::Point(370, 200), 8, cv::Scalar(60), cv::FILLED);
  // A soft neck (a dark collar the model was unsure of) joins the shoulders.
  cv::rectangle(matte, cv::Rect(370, 290, 60, 45), cv::Scalar(90), cv::FILLED);
  subject = matte.clone();
  // A classmate's shoulder at the side, a patch of wall, a faint blob.
  cv::rectangle(matte, cv::Rect(0, 500, 60, 400), cv::Scalar(255), cv::FILLED);
  cv::rectangle(matte, cv::Rect(650, 20, 120, 80), cv::Scalar(200), cv::FILLED);
  cv::circle(matte, cv::Point(120, 120), 30, cv::Scalar(100), cv::FILLED);

  keepSubject(matte, test::faceWithHead(kHead));
  EXPECT_EQ(matte.at<uchar>(700, 30), 0) << "the classmate's shoulder";
  EXPECT_EQ(matte.at<uchar>(60, 700), 0) << "the patch of wall";
  EXPECT_EQ(matte.at<uchar>(120, 120), 0) << "the faint blob";
  EXPECT_EQ(matte.at<uchar>(200, 370), 60) << "the hole in the face stays as it was";
  EXPECT_EQ(matte.at<uchar>(200, 480), 90) << "the soft edge stays";
  EXPECT_EQ(matte.at<uchar>(600, 400), 255) << "the shoulders below the soft neck stay";
  EXPECT_EQ(cv::countNonZero(matte != subject), 0) << "nothing of the pupil changes";

  // No person at the face: the matte is left alone.
  cv::Mat wall(size, CV_8UC1, cv::Scalar(0));
  cv::rectangle(wall, cv::Rect(0, 0, 100, 100), cv::Scalar(255), cv::FILLED);
  const cv::Mat before = wall.clone();
  keepSubject(wall, test::faceWithHead(kHead));
  EXPECT_EQ(cv::countNonZero(wall != before), 0);
}

TEST(SubjectMatte, TheCornersALevellingTurnUncoversAreBackground) {
  const cv::Size size(640, 480);
  const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(320, 200), 12, 1.0);
  const cv::Mat covered = turnCoverage(size, m);
  for (const cv::Point corner : {cv::Point(0, 0), cv::Point(639, 0), cv::Point(0, 479), cv::Point(639, 479)})
    EXPECT_EQ(covered.at<uchar>(corner), 0) << corner;
  EXPECT_EQ(covered.at<uchar>(200, 320), 255);

  // Prepared with the turn's coverage, the matte is 0 in the corners even
  // where the model calls everything person, and the stage keeps it.
  const PhotoProcessor everything([](const cv::Mat& bgr, MattePass*) {
    return cv::Mat(bgr.size(), CV_8UC1, cv::Scalar(255));
  });
  const cv::Mat photo(size, CV_8UC3, cv::Scalar(90, 90, 90));
  const PhotoStage stage = everything.prepareStage(photo, std::nullopt, {}, std::nullopt, covered);
  ASSERT_EQ(stage.covered.size(), size);
  EXPECT_EQ(cv::countNonZero(stage.matte() & (stage.covered == 0)), 0);
  EXPECT_EQ(stage.matte().at<uchar>(0, 0), 0);
  EXPECT_EQ(stage.matte().at<uchar>(479, 639), 0);
  EXPECT_EQ(stage.matte().at<uchar>(200, 320), 255);
}


// A tight portrait tilted by 12 degrees, levelled on its way: the corners the
// turn uncovers come out white, never as a black wedge, although the model
// calls everything below the chin person.
TEST(SubjectMatte, ALevelledPortraitShowsNoWedge) {
  const cv::Size size(240, 345);
  const HeadSpan head{62, 262, 120};
  const cv::Mat frame(size, CV_8UC3, cv::Scalar(150, 150, 150));
  DetectedFace tilted = test::faceWithHead(head);
  const cv::Point2d centre(tilted.left + tilted.width / 2, tilted.top + tilted.height / 2);
  const double a = 12 * CV_PI / 180;
  for (auto& p : tilted.landmarks) {
    const cv::Point2d d = p - centre;
    p = centre + cv::Point2d(d.x * std::cos(a) - d.y * std::sin(a), d.x * std::sin(a) + d.y * std::cos(a));
  }
  ASSERT_NEAR(eyeLineDegrees(tilted), 12, 1e-6);
  const PhotoProcessor wide([&](const cv::Mat& bgr, MattePass*) {
    cv::Mat m = personMatte(bgr.size(), head.crown, head);
    m(cv::Rect(0, int(head.chin), bgr.cols, bgr.rows - int(head.chin))).setTo(255);
    return m;
  });
  const RoadResult road = processCapture(frame, tilted, size.width, std::nullopt, [](const QString&) {}, wide);
  EXPECT_NEAR(road.levelledDegrees, 12, 1e-6);
  const cv::Mat out = cv::imdecode(std::vector<uchar>(road.jpeg.begin(), road.jpeg.end()), cv::IMREAD_COLOR);
  ASSERT_EQ(out.size(), cv::Size(413, 531));
  cv::Mat grey;
  cv::cvtColor(out, grey, cv::COLOR_BGR2GRAY);
  double darkest = 0;
  cv::minMaxLoc(grey, &darkest);
  EXPECT_GT(darkest, 110) << "no black from the uncovered corners";
  EXPECT_GT(std::max(grey.at<uchar>(528, 2), grey.at<uchar>(528, 410)), 240)
      << "an uncovered corner beside the shoulders is white";
  EXPECT_LT(grey.at<uchar>(500, 206), 170) << "the shoulders themselves stay";
  EXPECT_TRUE(road.warnings.empty());
}

}  // namespace
}  // namespace brisquel
