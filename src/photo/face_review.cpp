/*
 * Judges a camera picture for an identity photo in two stages. The figures from measureFrame and
 * the detected faces go into evaluate, which frames the head from the face box and landmarks
 * alone. worthACrownLook then tells whether crownReasons, which prepares the frame with its matte,
 * could change that result. Both stages report in the same Chinese texts, and these are also
 * compared as data, so their wording and order must stay in step.
 */
#include "photo/face_review.h"

#include "photo/photo_processor.h"
#include "photo/photo_road.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace brisquel {

cv::Mat previewFrameOf(const cv::Mat& frame) {
  // The returned Mat shares its pixels with the caller's, so writing into it changes the frame.
  if (frame.cols <= 640) return frame;
  cv::Mat preview;
  // A strip far wider than tall still keeps one row.
  const int height = std::max(1, int(std::lround(double(frame.rows) * 640.0 / frame.cols)));
  // A 1920 x 1080 frame becomes 640 x 360.
  cv::resize(frame, preview, cv::Size(640, height), 0, 0, cv::INTER_AREA);
  return preview;
}

FrameMeasures measureFrame(const cv::Mat& bgr) {
  FrameMeasures m;
  cv::Mat grey, half, laplacian;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  m.brightness = cv::mean(grey)[0];
  cv::resize(grey, half, cv::Size(grey.cols / 2, grey.rows / 2), 0, 0, cv::INTER_LINEAR);
  // Signed output keeps the negative responses, which 8 bits would clip, lowering the variance.
  cv::Laplacian(half, laplacian, CV_64F, 1, 1, 0, cv::BORDER_DEFAULT);
  cv::Scalar mean, stddev;
  cv::meanStdDev(laplacian, mean, stddev);
  m.sharpness = stddev[0] * stddev[0];
  return m;
}

const DetectedFace& pupilFace(const std::vector<DetectedFace>& faces, const CaptureGeometry& geometry) {
  const auto largest = [&faces](auto&& keep) {
    const DetectedFace* best = nullptr;
    for (const DetectedFace& f : faces)
      if (keep(f) && (!best || f.width > best->width)) best = &f;
    return best;
  };
  const double left = geometry.guide.x, right = geometry.guide.x + geometry.guide.width;
  const DetectedFace* inFront = largest([&](const DetectedFace& f) {
    const double centre = f.left + f.width / 2;
    return centre >= left && centre <= right;
  });
  // Dereferenced unchecked, hence the need for at least one face. The result points into `faces`
  // and lives no longer than it.
  return inFront ? *inFront : *largest([](const DetectedFace&) { return true; });
}

Evaluation evaluate(const std::vector<DetectedFace>& faces, const CaptureGeometry& geometry,
                    double brightness, double sharpness) {
  const double W = geometry.frame.width;
  Evaluation result;
  QStringList& reasons = result.reasons;
  if (faces.empty()) {
    reasons << QStringLiteral("请正对镜头");
    return result;
  }
  const DetectedFace& face = pupilFace(faces, geometry);
  // A classmate waiting at the edge, smaller than half the pupil's face, is
  // not a second sitter.
  const bool another = std::any_of(faces.begin(), faces.end(), [&face](const DetectedFace& f) {
    // Compares addresses, so `face` must stay a reference: a copy would make the pupil a second
    // sitter. Beside a face 200 wide, one of 100 counts and one of 99 does not.
    return &f != &face && f.width >= 0.5 * face.width;
  });
  if (another) reasons << QStringLiteral("请单人拍摄");
  result.face = face;

  if (brightness < 50)
    reasons << QStringLiteral("光线不足，请补光");
  else if (brightness > 235)
    reasons << QStringLiteral("光线过强，请调整");

  // A head that is too close comes back with side and height unjudged, so only the centre test
  // below can then add a position reason.
  const FramingVerdict framing = judgeFraming(face, geometry);
  if (framing.size == FramingVerdict::Size::TooClose)
    reasons << QStringLiteral("距离太近，请退后");
  else if (framing.size == FramingVerdict::Size::TooFar)
    reasons << QStringLiteral("距离太远，请靠近");

  const auto& eye0 = face.landmarks[0];
  const auto& eye1 = face.landmarks[1];
  // Eyes 60 pixels apart across and 20 in height give 18.4 degrees, which is refused; 15 in height
  // gives 14.0, which passes.
  const double roll = std::abs(std::atan2(eye1.y - eye0.y, eye1.x - eye0.x)) * 180.0 / M_PI;
  if (roll > 15) reasons << QStringLiteral("请摆正头部");

  if (face.yawRatio() > 0.5) reasons << QStringLiteral("请勿侧脸，正对镜头");

  // Off centre: beyond 0.12 of the width, or further than the crop can go
  // inside the guide.
  const double offset = (face.left + face.width / 2 - W / 2) / W;
  // In a 640 wide frame a face centred at 400 is off by 0.125 and gives 1; at 390 it is off by
  // 0.109 and framing.side decides.
  const int side = offset != 0 && std::abs(offset) > 0.12 ? (offset > 0 ? 1 : -1) : framing.side;
  if (side != 0) {
    reasons << (side > 0 ? QStringLiteral("请向左移，居中入镜")
                         : QStringLiteral("请向右移，居中入镜"));
  }

  if (framing.height == FramingVerdict::Height::TooHigh)
    reasons << QStringLiteral("头部偏高，请降低");
  else if (framing.height == FramingVerdict::Height::TooLow)
    reasons << QStringLiteral("头部偏低，请抬高");

  if (sharpness < 60) reasons << QStringLiteral("画面模糊，请保持清晰");
  return result;
}

bool worthACrownLook(const Evaluation& judged, const CaptureGeometry& g) {
  if (!judged.face) return false;
  if (judged.reasons.isEmpty()) return true;
  // Compares the whole list, so one further reason is enough to refuse.
  if (judged.reasons != QStringList{QStringLiteral("距离太远，请靠近")}) return false;
  // The tallest head hair makes of the face's own, against it: a crown 2.4
  // eye-to-chin distances above the eyes (the most readCrown grants hair it
  // cannot tell from what is behind) over the estimate's 1 + 1. A pupil
  // further away than that is too far whatever the hair.
  constexpr double kHairGrowth = 1.7;
  // With a minimum of 354, a crop 210 high grows to 357 and is worth the look; one of 200 reaches
  // only 340.
  return kHairGrowth * standardCrop(headOf(*judged.face)).height >= g.minCropHeight();
}

FramingVerdict judgeStage(const PhotoStage& stage, double sourceScale) {
  const cv::Mat& photo = stage.image();
  // The face's coordinates index the matte, so the sizes must agree; otherwise the default verdict
  // adds no reason.
  if (!stage.face || photo.empty() || stage.matte().size() != photo.size()) return {};
  CaptureGeometry g;
  g.frame = photo.size();
  // The stage's photo is already the guide's part, so the guide is the whole picture.
  g.guide = cv::Rect2d(0, 0, photo.cols, photo.rows);
  g.sourceScale = sourceScale / std::max(stage.sourceScale, 1e-9);
  return judgeFraming(*stage.face, readCrown(*stage.face, stage.matte(), stage.covered), g);
}

QStringList framingReasons(const FramingVerdict& v) {
  QStringList reasons;
  if (v.size == FramingVerdict::Size::TooClose)
    reasons << QStringLiteral("距离太近，请退后");
  else if (v.size == FramingVerdict::Size::TooFar)
    reasons << QStringLiteral("距离太远，请靠近");
  if (v.side != 0)
    reasons << (v.side > 0 ? QStringLiteral("请向左移，居中入镜") : QStringLiteral("请向右移，居中入镜"));
  if (v.height == FramingVerdict::Height::TooHigh)
    reasons << QStringLiteral("头部偏高，请降低");
  else if (v.height == FramingVerdict::Height::TooLow)
    reasons << QStringLiteral("头部偏低，请抬高");
  return reasons;
}

QStringList crownReasons(const cv::Mat& frame, const DetectedFace& face, const GuideCrop& guide,
                         const CaptureGeometry& geometry, const PhotoProcessor& processor) {
  // Only the scale is taken from `geometry`; judgeStage sets frame and guide from the prepared
  // photo.
  return framingReasons(judgeStage(prepareFrame(frame, face, guide, processor), geometry.sourceScale));
}

// Order counts: the same texts in another order are different.
bool sameReasons(const QStringList& a, const QStringList& b) { return a == b; }

QStringList waitLeaveReasons() { return {QStringLiteral("已保存，请下一位")}; }

}  // namespace brisquel
