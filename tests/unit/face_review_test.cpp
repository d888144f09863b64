// The review's judgement of one frame: every reason, the strict limits, the
// distance and height tests taken from the photo's framing, and the order of
// the list.
#include "pages/desktop_capture/cover_painter.h"
#include "pages/desktop_capture/frame_painter.h"
#include "photo/face_review.h"
#include "photo/photo_road.h"

#include "photo/photo_processor.h"

#include "person_matte.h"
#include "portrait_frames.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

namespace brisquel {
namespace {

constexpr double W = 640, H = 360;

// A 640 x 360 preview of a 1280 x 720 camera in the station's live area.
const CaptureGeometry kGeometry =
    CaptureGeometry::of(cv::Size2d(W, H), guideCropFor(874, 660), 1280);

// A face with this head, its eyes 60 pixels apart and the nose between them.
DetectedFace frontal(const HeadSpan& head) {
  DetectedFace f = test::faceWithHead(head);
  f.landmarks[0].x = head.centreX - 30;
  f.landmarks[1].x = head.centreX + 30;
  f.landmarks[2].x = head.centreX;
  return f;
}

// The pose the guide invites.
DetectedFace goodFace() { return frontal(headFramedBy(targetCrop(kGeometry))); }

// The good face with its head scaled about its middle by `f` and moved down
// by `dy` and right by `dx` (frame pixels).
DetectedFace changed(double f, double dx = 0, double dy = 0) {
  const HeadSpan head = headFramedBy(targetCrop(kGeometry));
  const double middle = (head.crown + head.chin) / 2 + dy, h = head.height() * f;
  return frontal({middle - h / 2, middle + h / 2, head.centreX + dx});
}

QStringList judge(const DetectedFace& f, double brightness = 120, double sharpness = 200) {
  return evaluate({f}, kGeometry, brightness, sharpness).reasons;
}

TEST(FaceReview, NoFaceIsTheOnlyReason) {
  const auto e = evaluate({}, kGeometry, 10, 0);
  EXPECT_EQ(e.reasons, QStringList{"请正对镜头"});
  EXPECT_FALSE(e.face.has_value());
}

TEST(FaceReview, GoodPosePasses) {
  const auto e = evaluate({goodFace()}, kGeometry, 120, 200);
  EXPECT_TRUE(e.reasons.isEmpty());
  ASSERT_TRUE(e.face.has_value());
}

TEST(FaceReview, EachReasonAloneAndAtItsLimit) {
  struct Case {
    const char* name;
    std::function<void(DetectedFace&, double&, double&)> change;
    QStringList expected;
  };
  auto offset = [](double o) {
    return [o](DetectedFace& f, double&, double&) {
      const double dx = W / 2 + o * W - (f.left + f.width / 2);
      f.left += dx;
      for (auto& p : f.landmarks) p.x += dx;
    };
  };
  auto become = [](DetectedFace g) { return [g](DetectedFace& f, double&, double&) { f = g; }; };
  auto roll = [](double degrees) {
    return [degrees](DetectedFace& f, double&, double&) {
      // Turned about the middle of the eyes, which stays where it was.
      const double r = degrees * M_PI / 180;
      const cv::Point2d middle = (f.landmarks[0] + f.landmarks[1]) / 2;
      f.landmarks[0] = middle - cv::Point2d(30 * std::cos(r), 30 * std::sin(r));
      f.landmarks[1] = middle + cv::Point2d(30 * std::cos(r), 30 * std::sin(r));
    };
  };
  const Case cases[] = {
      {"dark", [](DetectedFace&, double& b, double&) { b = 49.9; }, {"光线不足，请补光"}},
      {"brightness 50", [](DetectedFace&, double& b, double&) { b = 50; }, {}},
      {"bright", [](DetectedFace&, double& b, double&) { b = 235.1; }, {"光线过强，请调整"}},
      {"brightness 235", [](DetectedFace&, double& b, double&) { b = 235; }, {}},
      {"close", become(changed(1.3)), {"距离太近，请退后"}},
      {"a little closer", become(changed(1.1)), {}},
      {"far", become(changed(0.7)), {"距离太远，请靠近"}},
      {"a little further", become(changed(0.9)), {}},
      {"tilted", roll(15.5), {"请摆正头部"}},
      {"roll 15", roll(15), {}},
      {"turned", [](DetectedFace& f, double&, double&) { f.landmarks[2].x += 31; }, {"请勿侧脸，正对镜头"}},
      {"turn 0.5", [](DetectedFace& f, double&, double&) { f.landmarks[2].x += 30; }, {}},
      {"eyes at equal x", [](DetectedFace& f, double&, double&) { f.landmarks[1].x = f.landmarks[0].x; },
       {"请勿侧脸，正对镜头"}},
      {"right of centre", offset(0.13), {"请向左移，居中入镜"}},
      {"left of centre", offset(-0.13), {"请向右移，居中入镜"}},
      {"offset 0", offset(0), {}},
      {"high", become(changed(1, 0, -60)), {"头部偏高，请降低"}},
      {"a little higher", become(changed(1, 0, -15)), {}},
      {"low", become(changed(1, 0, 45)), {"头部偏低，请抬高"}},
      {"a little lower", become(changed(1, 0, 15)), {}},
      {"crop past the guide on the right", become(changed(1, 72)), {"请向左移，居中入镜"}},
      {"crop past the guide on the left", become(changed(1, -72)), {"请向右移，居中入镜"}},
      {"blurred", [](DetectedFace&, double&, double& s) { s = 59.9; }, {"画面模糊，请保持清晰"}},
      {"sharpness 60", [](DetectedFace&, double&, double& s) { s = 60; }, {}},
      {"NaN measures", [](DetectedFace&, double& b, double& s) {
         b = s = std::numeric_limits<double>::quiet_NaN();
       }, {}},
  };
  for (const auto& c : cases) {
    DetectedFace f = goodFace();
    double b = 120, s = 200;
    c.change(f, b, s);
    EXPECT_EQ(evaluate({f}, kGeometry, b, s).reasons, c.expected) << c.name;
  }
}

// The overlay invites the pose the review passes: a head that fills the
// drawn oval (crown at the dashes, chin at the oval's bottom) gets no reason
// of distance or position, whatever the live area and the camera; a head a
// fifth larger or smaller than the oval, or half an oval higher or lower,
// gets one.
TEST(FaceReview, APupilWhoFillsTheOvalPasses) {
  const QSizeF views[] = {{874, 660}, {1234, 1000}, {640, 700}, {1500, 640}};
  const cv::Size cameras[] = {{640, 480}, {1280, 720}, {1920, 1080}, {1440, 1080}};
  for (const QSizeF view : views) {
    for (const cv::Size camera : cameras) {
      const double pw = std::min(camera.width, 640);
      const QSizeF preview(pw, std::round(camera.height * pw / camera.width));
      const GuideTarget target = guideTarget(view, preview, camera.width);
      const QRectF oval = target.oval();
      // Inside the guide rectangle.
      EXPECT_GE(oval.left(), kGuideLeft * view.width()) << view.width() << " " << camera.width;
      EXPECT_LE(oval.right(), (kGuideLeft + kGuideWidth) * view.width());
      EXPECT_GE(oval.bottom(), kGuideTop * view.height());
      EXPECT_LE(oval.bottom(), (kGuideTop + kGuideHeight) * view.height());

      // The oval back in preview pixels, as the detector would see the head.
      const CoverFit fit = CoverFit::of(view.width(), view.height(), preview.width(), preview.height());
      const auto toFrame = [&fit](double v, double offset) { return (v - offset) / fit.scale; };
      const HeadSpan head{toFrame(target.crownY, fit.offsetY), toFrame(target.chinY, fit.offsetY),
                          toFrame(target.centreX, fit.offsetX)};
      const CaptureGeometry g = CaptureGeometry::of(cv::Size2d(preview.width(), preview.height()),
                                                    guideCropFor(view.width(), view.height()), camera.width);
      const std::string where = std::to_string(int(view.width())) + "x" + std::to_string(int(view.height())) +
                                " camera " + std::to_string(camera.width) + "x" + std::to_string(camera.height);
      EXPECT_TRUE(evaluate({frontal(head)}, g, 120, 200).reasons.isEmpty()) << where;

      const double h = head.height(), middle = (head.crown + head.chin) / 2;
      const auto at = [&](double scale, double dy) {
        return frontal({middle + dy - scale * h / 2, middle + dy + scale * h / 2, head.centreX});
      };
      const cv::Rect2d crop = targetCrop(g);
      const double roomAbove = crop.y - (g.guide.y - 0.03 * crop.height);
      const double roomBelow = g.guide.y + g.guide.height - (crop.y + crop.height);
      const QStringList close = evaluate({at(1.05 * g.maxCropHeight() / crop.height, 0)}, g, 120, 200).reasons;
      const QStringList far = evaluate({at(0.95 * g.minCropHeight() / crop.height, 0)}, g, 120, 200).reasons;
      const QStringList high = evaluate({at(1, -roomAbove - 0.05 * h)}, g, 120, 200).reasons;
      const QStringList low = evaluate({at(1, roomBelow + 0.05 * h)}, g, 120, 200).reasons;
      EXPECT_TRUE(close.contains("距离太近，请退后")) << where;
      EXPECT_TRUE(far.contains("距离太远，请靠近")) << where;
      EXPECT_TRUE(high.contains("头部偏高，请降低")) << where;
      EXPECT_TRUE(low.contains("头部偏低，请抬高")) << where;
    }
  }
}

TEST(FaceReview, OffsetOfExactlyPointTwelveIsCentredEnough) {
  // A 625 x 360 preview of a 2500-pixel camera: a small head whose crop
  // still fits inside the guide 0.12 of the width off centre. 75 / 625 is
  // the double nearest 0.12, with every step exact.
  const CaptureGeometry g = CaptureGeometry::of(cv::Size2d(625, H), guideCropFor(874, 660), 2500);
  DetectedFace f = frontal({73.5, 179.5, 625 / 2.0 + 75});
  f.width = 187.5;
  f.left = 625 / 2.0 + 75 - f.width / 2;
  EXPECT_TRUE(evaluate({f}, g, 120, 200).reasons.isEmpty());
  f.left += 0.01;
  EXPECT_EQ(evaluate({f}, g, 120, 200).reasons, QStringList{"请向左移，居中入镜"});
}

TEST(FaceReview, ReasonsComeInTheirFixedOrder) {
  DetectedFace best = goodFace();
  DetectedFace second = goodFace();
  second.score = 0.6;
  const auto e = evaluate({best, second}, kGeometry, 20, 10);
  EXPECT_EQ(e.reasons, (QStringList{"请单人拍摄", "光线不足，请补光", "画面模糊，请保持清晰"}));
  EXPECT_DOUBLE_EQ(e.face->score, 0.8) << "of equal faces, the first is judged";
  EXPECT_EQ(evaluate({best, second}, kGeometry, 120, 200).reasons, QStringList{"请单人拍摄"});
}

// The pupil in front is judged, not the queue behind: a classmate at the
// edge, under half as wide, neither blocks the capture nor takes the hints.
TEST(FaceReview, ThePupilInFrontIsJudged) {
  const DetectedFace pupil = goodFace();
  const auto at = [](double centreX, double width) {
    DetectedFace f;
    f.width = width;
    f.height = width * 1.2;
    f.left = centreX - width / 2;
    f.top = 20;
    f.score = 0.9;  // the detector may well like it better
    const double eye = f.top + 0.4 * f.height;
    f.landmarks = {cv::Point2d(centreX - 10, eye), cv::Point2d(centreX + 10, eye), cv::Point2d(centreX, eye + 8),
                   cv::Point2d(centreX - 6, eye + 18), cv::Point2d(centreX + 6, eye + 18)};
    return f;
  };
  const DetectedFace waiting = at(40, 0.49 * pupil.width);
  Evaluation e = evaluate({waiting, pupil}, kGeometry, 120, 200);
  EXPECT_TRUE(e.reasons.isEmpty()) << e.reasons.join(",").toStdString();
  ASSERT_TRUE(e.face);
  EXPECT_DOUBLE_EQ(e.face->left, pupil.left) << "the face box follows the pupil";

  // Half as wide or more: a second sitter.
  e = evaluate({at(40, 0.5 * pupil.width), pupil}, kGeometry, 120, 200);
  EXPECT_EQ(e.reasons, QStringList{"请单人拍摄"});
  EXPECT_DOUBLE_EQ(e.face->left, pupil.left);

  // A larger face at the edge does not take over from the one in front.
  e = evaluate({at(30, 1.3 * pupil.width), pupil}, kGeometry, 120, 200);
  EXPECT_DOUBLE_EQ(e.face->left, pupil.left);
  // With nobody in front, the largest is judged (and told to move).
  e = evaluate({at(30, 0.3 * pupil.width), at(610, 0.6 * pupil.width)}, kGeometry, 120, 200);
  EXPECT_DOUBLE_EQ(e.face->width, 0.6 * pupil.width);
}

// The matte's crown, looked at once the face passes: the preview frame is
// prepared as the capture prepares its photo, with a drawn person for the
// matte. Hair that fits passes, however high; hair that needs more room
// above than the guide has is "too high", a head too tall for the guide "too
// close"; something merged from behind holds nothing back; a bun can make up
// for a face a little too far.
TEST(FaceReview, TheMattesCrownHoldsBackOnlyHairThatDoesNotFit) {
  const GuideCrop guide = guideCropFor(874, 660);
  const cv::Size size{int(W), int(H)};
  const cv::Rect box = PhotoProcessor::guideRect(size, guide);
  const cv::Rect2d target = targetCrop(kGeometry);
  const HeadSpan invited = headFramedBy(target);
  const double h = invited.height(), lo = kGeometry.minCropHeight(), hi = kGeometry.maxCropHeight();
  const cv::Mat frame(size, CV_8UC3, cv::Scalar(170, 165, 160));
  cv::Mat drawn;
  const PhotoProcessor processor([&](const cv::Mat& bgr, MattePass*) {
    EXPECT_EQ(bgr.size(), box.size()) << "the guide's part of the frame, at its own resolution";
    return drawn(box).clone();
  });
  // A head whose face tells `face`, with hair up to `top` above it.
  const auto person = [&](const HeadSpan& face, double top) {
    cv::Mat m = test::personMatte(size, face.crown, face);
    if (top < face.crown) {
      const double rise = face.crown - top;
      cv::ellipse(m, cv::Point2d(face.centreX, top + rise / 2 + 0.05 * h), cv::Size2d(0.3 * face.height(), rise / 2 + 0.05 * h),
                  0, 0, 360, cv::Scalar(255), cv::FILLED);
    }
    return m;
  };
  const auto scaledFrom = [&](double crop, double hairRise) {
    // Chin where the invited chin is, the face's crop `crop` high, hair
    // `hairRise` face heights above its crown.
    const double fh = kHeadShare * crop;
    return std::pair{HeadSpan{invited.chin - fh, invited.chin, invited.centreX},
                     invited.chin - fh * (1 + hairRise)};
  };
  // Room above the invited crop before the guide's top (and its slack).
  const double room = target.y - (kGeometry.guide.y - 0.03 * target.height);
  ASSERT_GT(room, 0);
  // A bun that makes the invited head of a smaller face.
  const double bunRise = std::min(0.25, 0.9 * (target.height / lo - 1));
  const auto [smaller, bunTop] = scaledFrom(target.height / (1 + bunRise), bunRise);
  const auto [far, farBunTop] = scaledFrom(0.95 * lo, target.height / (0.95 * lo) - 1);
  // A face as large as the guide allows, at its top: any hair above it
  // makes the head too tall for the guide.
  const double big = 0.97 * hi;
  const HeadSpan tooTall =
      headFramedBy(cv::Rect2d(invited.centreX - big * kIdAspect / 2, kGeometry.guide.y - 0.01 * big, big * kIdAspect, big));
  const double tallTop = (tooTall.crown + box.y) / 2;
  cv::Mat merged = person(invited, invited.crown);
  merged(cv::Rect(box.x, box.y, box.width, int(invited.crown - box.y) + 3)).setTo(255);

  const struct {
    const char* name;
    HeadSpan face;
    cv::Mat matte;
    QStringList faceAlone;  // what the face alone gives
    QStringList reasons;
  } cases[] = {
      {"hair as the face tells", invited, person(invited, invited.crown), {}, {}},
      {"short hair, below the estimate", invited, person(invited, invited.crown + 0.1 * h), {}, {}},
      {"a bun that fits", smaller, person(smaller, bunTop), {}, {}},
      {"a bun with no room above", invited, person(invited, invited.crown - room), {}, {"头部偏高，请降低"}},
      {"hair the guide's top cuts", invited, person(invited, box.y - 5), {}, {"头部偏高，请降低"}},
      {"an up-do too tall for the guide", tooTall, person(tooTall, tallTop), {}, {"距离太近，请退后"}},
      {"a cupboard merged into the hair", invited, merged, {}, {}},
      {"too far, but the bun makes up", far, person(far, farBunTop), {"距离太远，请靠近"}, {}},
      {"too far, short hair", far, person(far, far.crown), {"距离太远，请靠近"}, {"距离太远，请靠近"}},
  };
  for (const auto& c : cases) {
    const DetectedFace face = frontal(c.face);
    const Evaluation alone = evaluate({face}, kGeometry, 120, 200);
    ASSERT_EQ(alone.reasons, c.faceAlone) << c.name;
    EXPECT_TRUE(worthACrownLook(alone, kGeometry)) << c.name;
    drawn = c.matte;
    EXPECT_EQ(crownReasons(frame, face, guide, kGeometry, processor), c.reasons)
        << c.name << ": " << crownReasons(frame, face, guide, kGeometry, processor).join("，").toStdString();
  }

  // No look at an empty scene, at a pose with other reasons, or at a face
  // too far for any hair to make up.
  EXPECT_FALSE(worthACrownLook(evaluate({}, kGeometry, 120, 200), kGeometry));
  EXPECT_FALSE(worthACrownLook(evaluate({goodFace()}, kGeometry, 120, 10), kGeometry));
  EXPECT_FALSE(worthACrownLook(evaluate({goodFace()}, kGeometry, 20, 200), kGeometry));
  const DetectedFace distant = frontal(scaledFrom(0.5 * lo, 0).first);
  EXPECT_EQ(judge(distant), QStringList{"距离太远，请靠近"});
  EXPECT_FALSE(worthACrownLook(evaluate({distant}, kGeometry, 120, 200), kGeometry));

  // A matting model that fails is the review's failure.
  const PhotoProcessor broken([](const cv::Mat&, MattePass*) -> cv::Mat { throw std::runtime_error("no model"); });
  EXPECT_THROW(crownReasons(frame, goodFace(), guide, kGeometry, broken), std::runtime_error);
}

TEST(FaceReview, MeasuresOfFrames) {
  cv::Mat flat(360, 640, CV_8UC3, cv::Scalar(100, 100, 100));
  const auto m = measureFrame(flat);
  EXPECT_NEAR(m.brightness, 100, 1e-9);
  EXPECT_NEAR(m.sharpness, 0, 1e-9);
  cv::Mat detail = flat.clone();
  for (int x = 0; x < 640; x += 8) cv::line(detail, {x, 0}, {x, 359}, cv::Scalar::all(250), 2);
  EXPECT_GT(measureFrame(detail).sharpness, 60);
}

TEST(FaceReview, SameReasons) {
  EXPECT_TRUE(sameReasons({}, {}));
  EXPECT_TRUE(sameReasons({"a", "b"}, {"a", "b"}));
  EXPECT_FALSE(sameReasons({"a", "b"}, {"b", "a"}));
  EXPECT_FALSE(sameReasons({"a"}, {"a", "b"}));
}

}  // namespace
}  // namespace brisquel
