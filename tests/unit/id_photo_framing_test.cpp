// Whether the photos the station saves are ID photos: sitters cut from the
// test photos are placed in camera-like frames (16 : 9 and 4 : 3 cameras,
// plain and cluttered walls) at the pose the guide invites and at poses too
// close, too far, too high and too low. The real review judges each frame;
// every pose that passes goes down the real capture road, and the finished
// photo is measured as a photographer would check it.
#include "photo/face_review.h"
#include "photo/id_framing.h"
#include "photo/photo_checks.h"
#include "photo/photo_processor.h"
#include "photo/photo_road.h"

#include "portrait_frames.h"
#include "test_support.h"

#include <QString>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace brisquel {
namespace {

// The live area of the station's window at its usual size.
constexpr double kViewWidth = 874, kViewHeight = 660;

struct Pose {
  const char* name;
  double scale;  // head height against the invited pose
  double shift;  // head moved down by this share of the invited crop height
  const char* reason;  // what the review must say; null: it must pass
};

const Pose kPoses[] = {
    {"invited", 1.0, 0.0, nullptr},
    {"too close", 1.35, 0.0, "距离太近，请退后"},
    {"too far", 0.6, 0.0, "距离太远，请靠近"},
    {"too high", 1.0, -0.2, "头部偏高，请降低"},
    {"too low", 1.0, 0.2, "头部偏低，请抬高"},
};

// Frontal sitters from the test photos whose region shows no other face.
const std::pair<const char*, int> kSitters[] = {
    {"astronaut.png", 0},          {"faces/2008_001322.jpg", 1}, {"faces/2008_001322.jpg", 2},
    {"faces/Tom_Cruise_avp_2014_4.jpg", 0},
    {"faces/bald_guys.jpg", 5},    {"faces/bald_guys.jpg", 8},
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

cv::Mat sideBySide(const cv::Mat& frame, const cv::Mat& photo) {
  cv::Mat left;
  cv::resize(frame, left, cv::Size(frame.cols * photo.rows / frame.rows, photo.rows), 0, 0, cv::INTER_AREA);
  cv::Mat both;
  cv::hconcat(left, photo, both);
  return both;
}

TEST(IdPhotoFraming, EveryPosePassedByTheReviewGivesAStandardPhoto) {
  std::vector<double> heads, crowns, centres;
  int passed = 0, artifacts = 0;
  for (const auto& [photo, index] : kSitters) {
    const std::optional<test::Sitter> sitter = test::cutSitter(photo, index);
    ASSERT_TRUE(sitter) << photo << " #" << index << ": test photos missing, or other faces in the cut";
    for (const cv::Size camera : {cv::Size(1280, 720), cv::Size(640, 480)}) {
      for (const bool cluttered : {false, true}) {
        // The invited pose, from the geometry of the preview this camera gives.
        const cv::Size preview = previewFrameOf(cv::Mat(camera, CV_8UC3)).size();
        const double k = double(camera.width) / preview.width;
        const CaptureGeometry g =
            CaptureGeometry::of(preview, guideCropFor(kViewWidth, kViewHeight), camera.width);
        const cv::Rect2d target = targetCrop(g);
        const HeadSpan invited = headFramedBy(target);

        for (const Pose& pose : kPoses) {
          const double h = invited.height() * pose.scale * k;
          const double middle = (invited.crown + invited.chin) / 2 * k + pose.shift * target.height * k;
          const HeadSpan wanted{middle - h / 2, middle + h / 2, invited.centreX * k};
          const cv::Mat frame = test::poseFrame(*sitter, camera, wanted, cluttered);
          const std::string label = sitter->name + " " + std::to_string(camera.width) + "x" +
                                    std::to_string(camera.height) + (cluttered ? " cluttered " : " plain ") +
                                    pose.name;

          const cv::Mat small = previewFrameOf(frame);
          const std::vector<DetectedFace> faces = ScrfdService::instance().detectUndistorted(small);
          const FrameMeasures m = measureFrame(small);
          const QStringList reasons = evaluate(faces, g, m.brightness, m.sharpness).reasons;
          if (pose.reason) {
            EXPECT_TRUE(reasons.contains(QString::fromUtf8(pose.reason)))
                << label << ": " << reasons.join("，").toStdString();
            continue;
          }
          EXPECT_TRUE(reasons.isEmpty()) << label << ": " << reasons.join("，").toStdString();
          if (!reasons.isEmpty()) continue;

          const RoadResult road = processCapture(frame, faces.front(), small.cols,
                                                 guideCropFor(kViewWidth, kViewHeight), [](const QString&) {});
          const cv::Mat finished = cv::imdecode(
              std::vector<uchar>(road.jpeg.begin(), road.jpeg.end()), cv::IMREAD_COLOR);
          const test::IdPhotoMeasure measure = test::expectIdStandard(finished, label);
          ASSERT_TRUE(measure.found) << label;
          ++passed;
          heads.push_back(measure.headShare);
          crowns.push_back(measure.crownMargin);
          centres.push_back(measure.centreOffset);
          if (camera.width == 1280 && cluttered)
            cv::imwrite(test::artifactPath(QString("idphoto_framing_%1.png").arg(++artifacts)).toStdString(),
                        sideBySide(frame, finished));
        }
      }
    }
  }
  ASSERT_EQ(passed, int(std::size(kSitters)) * 4) << "every invited pose passes";
  std::printf("framing over %d photos: head %.3f..%.3f (median %.3f), crown %.3f..%.3f (median %.3f), "
              "centre %+.3f..%+.3f\n",
              passed, *std::min_element(heads.begin(), heads.end()), *std::max_element(heads.begin(), heads.end()),
              median(heads), *std::min_element(crowns.begin(), crowns.end()),
              *std::max_element(crowns.begin(), crowns.end()), median(crowns),
              *std::min_element(centres.begin(), centres.end()), *std::max_element(centres.begin(), centres.end()));
}


// The whole head, hair and all: sitters given a bun, a tall up-do or a
// headband with a bow (none of the test photos has one), at the pose the
// guide invites, in front of a plain and a cluttered wall. The matting model
// sees the drawn hair as well as what it finds itself, in the review's
// picture and in the photo. Where the hair has no room, the review says so
// and the pupil sits a little lower (or, where lower is too low or the head
// too tall for the guide, a little further back); a pose the review passes is
// never refused by the capture.
// The finished photo holds the head from the top of the hair to the chin at
// its share, the hair at its margin below the upper edge, and nothing of the
// person touches that edge. Side by side (frame, photo) in
// test-artifacts/hair_*.png.
TEST(IdPhotoFraming, HairAboveTheHeadIsInsideThePhoto) {
  const std::pair<const char*, int> sitters[] = {
      {"astronaut.png", 0}, {"faces/2008_001322.jpg", 1}, {"faces/Tom_Cruise_avp_2014_4.jpg", 0}};
  const test::HairStyle styles[] = {test::HairStyle::None, test::HairStyle::Bun, test::HairStyle::UpDo,
                                    test::HairStyle::Headband};
  const cv::Size camera(1280, 720);
  const GuideCrop guide = guideCropFor(kViewWidth, kViewHeight);
  const cv::Rect guideBox = PhotoProcessor::guideRect(camera, guide);
  std::vector<double> heads, crowns;
  int made = 0, heldBack = 0;
  for (const auto& [photo, index] : sitters) {
    const std::optional<test::Sitter> cut = test::cutSitter(photo, index);
    ASSERT_TRUE(cut) << photo << " #" << index;
    const test::Sitter plain = test::levelled(*cut);
    for (const test::HairStyle style : styles) {
      for (const bool cluttered : {false, true}) {
        test::Sitter sitter = test::withHair(plain, style);
        const cv::Size preview = previewFrameOf(cv::Mat(camera, CV_8UC3)).size();
        const double k = double(camera.width) / preview.width;
        const CaptureGeometry g = CaptureGeometry::of(preview, guide, camera.width);
        const cv::Rect2d target = targetCrop(g);
        const HeadSpan invited = headFramedBy(target);
        const std::string label = sitter.name + (cluttered ? " cluttered" : " plain");
        int moves = 0;
        double scale = 1;
        for (int attempt = 0; attempt < 20; ++attempt) {
          const double down = moves * 0.05 * target.height * k;
          const double middle = (invited.crown + invited.chin) / 2 * k + down;
          const double h = invited.height() * k * scale;
          const HeadSpan wanted{middle - h / 2, middle + h / 2, invited.centreX * k};
          const cv::Mat frame = test::poseFrame(sitter, camera, wanted, cluttered);
          const cv::Mat small = previewFrameOf(frame);
          const std::vector<DetectedFace> faces = ScrfdService::instance().detectUndistorted(small);
          ASSERT_FALSE(faces.empty()) << label;
          // Level as the camera sees it, so that the drawn matte fits the
          // prepared photo.
          const double tilt = eyeLineDegrees(faces.front());
          if (std::abs(tilt) > 0.7) {
            sitter = test::turned(sitter, tilt);
            continue;
          }
          // The model's matte with the drawn hair, for the guide's part of
          // the frame at the camera's or at the review's resolution.
          const cv::Mat drawn = test::poseMatte(sitter, camera, wanted)(guideBox);
          const PhotoProcessor seeing([&](const cv::Mat& bgr, MattePass* used) {
            cv::Mat alpha = MattingService::instance().inferAlpha(bgr, used), hair;
            cv::resize(drawn, hair, bgr.size(), 0, 0, cv::INTER_AREA);
            cv::max(alpha, hair, alpha);
            return alpha;
          });
          const FrameMeasures m = measureFrame(small);
          Evaluation judged = evaluate(faces, g, m.brightness, m.sharpness);
          if (worthACrownLook(judged, g))
            judged.reasons = crownReasons(small, *judged.face, guide, g, seeing);
          if (judged.reasons == QStringList{QStringLiteral("头部偏高，请降低")}) {
            ++moves;
            ++heldBack;
            continue;
          }
          if (moves > 0 && judged.reasons == QStringList{QStringLiteral("头部偏低，请抬高")}) {
            --moves;
            scale *= 0.9;
            continue;
          }
          if (judged.reasons == QStringList{QStringLiteral("距离太近，请退后")}) {
            scale *= 0.9;
            continue;
          }
          EXPECT_TRUE(judged.reasons.isEmpty()) << label << " lowered " << moves << ": "
                                                << judged.reasons.join("，").toStdString();
          RoadResult road;
          try {
            road = processCapture(frame, *judged.face, small.cols, guide, [](const QString&) {}, seeing);
          } catch (const PhotoRefused& e) {
            ADD_FAILURE() << label << " lowered " << moves << ": passed by the review, refused by the capture: "
                          << e.issue().code;
            break;
          }
          const cv::Mat finished =
              cv::imdecode(std::vector<uchar>(road.jpeg.begin(), road.jpeg.end()), cv::IMREAD_COLOR);
          const std::string shown = label + " lowered " + std::to_string(moves) +
                                    (scale < 1 ? " further back" : "");
          const test::IdPhotoMeasure measure = test::expectIdStandard(finished, shown);
          if (!measure.found) break;
          ++made;
          heads.push_back(measure.headShare);
          crowns.push_back(measure.crownMargin);
          // Nothing of the person at the upper edge: the top rows are white.
          int touching = 0;
          for (int y = 0; y < 3; ++y)
            for (int x = 0; x < finished.cols; ++x) {
              const cv::Vec3b p = finished.at<cv::Vec3b>(y, x);
              touching += std::min({p[0], p[1], p[2]}) < 225;
            }
          EXPECT_EQ(touching, 0) << shown << ": person pixels at the upper edge";
          std::printf("%s: head %.3f, crown %.3f\n", shown.c_str(), measure.headShare, measure.crownMargin);
          const QString n = QString("%1").arg(made, 2, 10, QChar('0'));
          cv::imwrite(test::artifactPath("hair_" + n + ".png").toStdString(), sideBySide(frame(guideBox), finished));
          cv::imwrite(test::artifactPath("hair_frame_" + n + ".png").toStdString(), frame(guideBox));
          break;
        }
      }
    }
  }
  EXPECT_GT(heldBack, 0) << "some hair-do needs the pupil lower than the face alone asks";
  EXPECT_EQ(made, int(std::size(sitters) * std::size(styles) * 2));
  if (!heads.empty())
    std::printf("hair over %d photos: head %.3f..%.3f (median %.3f), crown %.3f..%.3f (median %.3f)\n", made,
                *std::min_element(heads.begin(), heads.end()), *std::max_element(heads.begin(), heads.end()),
                median(heads), *std::min_element(crowns.begin(), crowns.end()),
                *std::max_element(crowns.begin(), crowns.end()), median(crowns));
}

}  // namespace
}  // namespace brisquel
