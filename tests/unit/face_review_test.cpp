// The review's judgement of one frame: every reason, the strict limits, and
// the order of the list.
#include "pages/desktop_capture/face_review.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

namespace brisquel {
namespace {

constexpr double W = 640, H = 360;

// A well-placed frontal face: centred, 0.3 of the width, top at 0.15.
DetectedFace goodFace() {
  DetectedFace f;
  f.width = 0.3 * W;
  f.height = 0.45 * H;
  f.left = W / 2 - f.width / 2;
  f.top = 0.15 * H;
  f.score = 0.8;
  const double cx = f.left + f.width / 2, eyes = f.top + f.height * 0.4;
  f.landmarks = {cv::Point2d(cx - 30, eyes), cv::Point2d(cx + 30, eyes),
                 cv::Point2d(cx, eyes + 25), cv::Point2d(cx - 20, eyes + 50),
                 cv::Point2d(cx + 20, eyes + 50)};
  return f;
}

QStringList judge(const DetectedFace& f, double brightness = 120, double sharpness = 200) {
  return evaluate({f}, W, H, brightness, sharpness).reasons;
}

TEST(FaceReview, NoFaceIsTheOnlyReason) {
  const auto e = evaluate({}, W, H, 10, 0);
  EXPECT_EQ(e.reasons, QStringList{"请正对镜头"});
  EXPECT_FALSE(e.face.has_value());
}

TEST(FaceReview, GoodPosePasses) {
  const auto e = evaluate({goodFace()}, W, H, 120, 200);
  EXPECT_TRUE(e.reasons.isEmpty());
  ASSERT_TRUE(e.face.has_value());
}

TEST(FaceReview, EachReasonAloneAndAtItsLimit) {
  struct Case {
    const char* name;
    std::function<void(DetectedFace&, double&, double&)> change;
    QStringList expected;
  };
  auto widthRatio = [](double r) {
    return [r](DetectedFace& f, double&, double&) {
      const double cx = f.left + f.width / 2;
      f.width = r * W;
      f.left = cx - f.width / 2;
    };
  };
  auto offset = [](double o) {
    return [o](DetectedFace& f, double&, double&) { f.left = W / 2 + o * W - f.width / 2; };
  };
  auto topRatio = [](double t) { return [t](DetectedFace& f, double&, double&) { f.top = t * H; }; };
  auto roll = [](double degrees) {
    return [degrees](DetectedFace& f, double&, double&) {
      const double r = degrees * M_PI / 180;
      f.landmarks[1] = f.landmarks[0] + cv::Point2d(60 * std::cos(r), 60 * std::sin(r));
      f.landmarks[2].x = (f.landmarks[0].x + f.landmarks[1].x) / 2;
    };
  };
  const Case cases[] = {
      {"dark", [](DetectedFace&, double& b, double&) { b = 49.9; }, {"光线不足，请补光"}},
      {"brightness 50", [](DetectedFace&, double& b, double&) { b = 50; }, {}},
      {"bright", [](DetectedFace&, double& b, double&) { b = 235.1; }, {"光线过强，请调整"}},
      {"brightness 235", [](DetectedFace&, double& b, double&) { b = 235; }, {}},
      {"close", widthRatio(0.69), {"距离太近，请退后"}},
      {"size 0.68", widthRatio(0.68), {}},
      {"far", widthRatio(0.21), {"距离太远，请靠近"}},
      {"size 0.22", widthRatio(0.22), {}},
      {"tilted", roll(15.5), {"请摆正头部"}},
      {"roll 15", roll(15), {}},
      {"turned", [](DetectedFace& f, double&, double&) { f.landmarks[2].x += 31; }, {"请勿侧脸，正对镜头"}},
      {"turn 0.5", [](DetectedFace& f, double&, double&) { f.landmarks[2].x += 30; }, {}},
      {"eyes at equal x", [](DetectedFace& f, double&, double&) { f.landmarks[1].x = f.landmarks[0].x; },
       {"请勿侧脸，正对镜头"}},
      {"right of centre", offset(0.13), {"请向左移，居中入镜"}},
      {"left of centre", offset(-0.13), {"请向右移，居中入镜"}},
      {"offset 0", offset(0), {}},
      {"high", topRatio(0.039), {"头部偏高，请降低"}},
      {"top 0.04", topRatio(0.04), {}},
      {"low", topRatio(0.281), {"头部偏低，请抬高"}},
      {"top 0.28", topRatio(0.28), {}},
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
    EXPECT_EQ(evaluate({f}, W, H, b, s).reasons, c.expected) << c.name;
  }
}

TEST(FaceReview, OffsetOfExactlyPointTwelveIsCentredEnough) {
  // 75 / 625 is the double nearest 0.12, with every step exact.
  DetectedFace f = goodFace();
  f.width = 187.5;
  f.left = 625 / 2.0 + 75 - f.width / 2;
  const double cx = f.left + f.width / 2;
  f.landmarks[0].x = cx - 30;
  f.landmarks[1].x = cx + 30;
  f.landmarks[2].x = cx;
  EXPECT_TRUE(evaluate({f}, 625, H, 120, 200).reasons.isEmpty());
  f.left += 0.01;
  EXPECT_EQ(evaluate({f}, 625, H, 120, 200).reasons, QStringList{"请向左移，居中入镜"});
}

TEST(FaceReview, ReasonsComeInTheirFixedOrder) {
  DetectedFace best = goodFace();
  DetectedFace second = goodFace();
  second.score = 0.6;
  const auto e = evaluate({best, second}, W, H, 20, 10);
  EXPECT_EQ(e.reasons, (QStringList{"请单人拍摄", "光线不足，请补光", "画面模糊，请保持清晰"}));
  EXPECT_DOUBLE_EQ(e.face->score, 0.8) << "judged on the first (best) face";
  EXPECT_EQ(evaluate({best, second}, W, H, 120, 200).reasons, QStringList{"请单人拍摄"});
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
