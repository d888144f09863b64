#pragma once
// Camera-like frames of a sitter, and a measure of the finished ID photo.
// A sitter is a person cut from one of the test photos (with the matting
// model), who can be placed in front of a plain or a cluttered wall at any
// size and height, so the review and the capture see what a camera would.
#include "photo/id_framing.h"
#include "services/matting_service.h"
#include "services/scrfd_service.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

namespace brisquel::test {

inline std::string testPhoto(const std::string& name) {
  return BRISQUEL_BUILD_DIR "/third_party/testdata/" + name;
}

// A face whose head (as headOf() reads it) is `head`, with the proportions
// the detector gives a frontal face.
inline DetectedFace faceWithHead(const HeadSpan& head) {
  const double h = head.height(), eye = head.chin - h / 2, reach = h / 2;
  const double mouth = eye + reach / 1.8;
  DetectedFace f;
  f.width = 0.667 * h;
  f.left = head.centreX - f.width / 2;
  f.top = eye - 0.64 * reach;
  f.height = head.chin - f.top;
  f.score = 0.8;
  const double cx = head.centreX;
  f.landmarks = {cv::Point2d(cx - 0.19 * h, eye), cv::Point2d(cx + 0.19 * h, eye),
                 cv::Point2d(cx, (eye + mouth) / 2), cv::Point2d(cx - 0.13 * h, mouth),
                 cv::Point2d(cx + 0.13 * h, mouth)};
  return f;
}

struct Sitter {
  std::string name;
  cv::Mat person;  // BGR
  cv::Mat alpha;   // 8-bit, 255 = this person
  HeadSpan head;   // as headOf() reads it from the face, in the pixels of `person`
  DetectedFace face;  // the detector's, in the pixels of `person`
};

// The person whose face is the `index`-th largest in `photo`: a region
// around it, matted, and faded out sideways beyond the shoulders so that
// neighbours stay behind. None when the region holds other faces.
inline std::optional<Sitter> cutSitter(const std::string& photo, int index = 0) {
  const cv::Mat image = cv::imread(testPhoto(photo));
  if (image.empty()) return std::nullopt;
  std::vector<DetectedFace> faces = ScrfdService::instance().detectUndistorted(image);
  std::sort(faces.begin(), faces.end(), [](const DetectedFace& a, const DetectedFace& b) {
    return a.width * a.height > b.width * b.height;
  });
  if (index >= int(faces.size())) return std::nullopt;
  const DetectedFace f = faces[index];
  const double cx = f.left + f.width / 2;
  cv::Rect region(int(cx - 1.7 * f.width), int(f.top - 1.0 * f.height), int(3.4 * f.width),
                  int(3.6 * f.height));
  region &= cv::Rect(0, 0, image.cols, image.rows);

  Sitter s;
  s.name = photo + "#" + std::to_string(index);
  s.person = image(region).clone();
  s.alpha = MattingService::instance().inferAlpha(s.person);
  const double fx = cx - region.x;
  for (int y = 0; y < s.alpha.rows; ++y) {
    for (int x = 0; x < s.alpha.cols; ++x) {
      const double dx = std::abs(x - fx) / f.width;
      double keep = std::clamp((1.3 - dx) / 0.15, 0.0, 1.0);
      if (y < f.top + f.height / 2 - region.y) keep = std::min(keep, std::clamp((0.85 - dx) / 0.1, 0.0, 1.0));
      s.alpha.at<uchar>(y, x) = cv::saturate_cast<uchar>(s.alpha.at<uchar>(y, x) * keep);
    }
  }
  // Other people's faces that reach into the region are taken out of it.
  const auto alone = [&s] {
    cv::Mat out(s.person.size(), CV_8UC3);
    for (int y = 0; y < out.rows; ++y)
      for (int x = 0; x < out.cols; ++x) {
        const float a = s.alpha.at<uchar>(y, x) / 255.f;
        const cv::Vec3b p = s.person.at<cv::Vec3b>(y, x);
        for (int c = 0; c < 3; ++c) out.at<cv::Vec3b>(y, x)[c] = cv::saturate_cast<uchar>(p[c] * a + 180 * (1 - a));
      }
    return out;
  };
  const cv::Point2d own(fx, f.top + f.height / 2 - region.y);
  std::vector<DetectedFace> seen;
  for (int round = 0; round < 3; ++round) {
    seen = ScrfdService::instance().detectUndistorted(alone());
    std::erase_if(seen, [&](const DetectedFace& q) {
      const bool mine = std::abs(q.left + q.width / 2 - own.x) < f.width / 2 &&
                        std::abs(q.top + q.height / 2 - own.y) < f.height / 2;
      if (!mine) {
        const cv::Rect box(int(q.left - 0.4 * q.width), int(q.top - 0.5 * q.height), int(1.8 * q.width),
                           int(2.0 * q.height));
        s.alpha(box & cv::Rect(0, 0, s.alpha.cols, s.alpha.rows)).setTo(0);
      }
      return !mine;
    });
    if (seen.size() == 1) break;
  }
  if (seen.size() != 1) return std::nullopt;
  // Placed by the head the review reads from the face, so a pose is what
  // the review will judge it to be.
  s.face = seen.front();
  s.head = headOf(s.face);
  return s;
}

// The sitter turned about the face by `angle` degrees (counter-clockwise).
inline Sitter turned(const Sitter& tilted, double angle) {
  const DetectedFace& f = tilted.face;
  const cv::Point2f centre(float(f.left + f.width / 2), float(f.top + f.height / 2));
  const cv::Mat m = cv::getRotationMatrix2D(centre, angle, 1.0);
  Sitter s = tilted;
  cv::warpAffine(tilted.person, s.person, m, tilted.person.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  cv::warpAffine(tilted.alpha, s.alpha, m, tilted.alpha.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                 cv::Scalar(0));
  const auto turn = [&m](cv::Point2d p) {
    return cv::Point2d(m.at<double>(0, 0) * p.x + m.at<double>(0, 1) * p.y + m.at<double>(0, 2),
                       m.at<double>(1, 0) * p.x + m.at<double>(1, 1) * p.y + m.at<double>(1, 2));
  };
  for (auto& p : s.face.landmarks) p = turn(p);
  const cv::Point2d c = turn({f.left + f.width / 2, f.top + f.height / 2});
  s.face.left = c.x - f.width / 2;
  s.face.top = c.y - f.height / 2;
  s.head = headOf(s.face);
  return s;
}

// The sitter turned so that the eyes are level: a camera frame of it needs
// no levelling, so the prepared photo is the frame itself.
inline Sitter levelled(const Sitter& tilted) {
  const DetectedFace& f = tilted.face;
  return turned(tilted, std::atan2(f.landmarks[1].y - f.landmarks[0].y, f.landmarks[1].x - f.landmarks[0].x) *
                            180 / CV_PI);
}

// Hair the test photos do not have: a bun on top, a tall up-do, a headband
// with a bow, a curly up-do (a heap of curls, uneven at its top). Drawn onto the sitter with texture taken from the sitter's own
// hair (the band just under the crown), and added to the sitter's matte,
// which is what a matting model that sees it gives.
enum class HairStyle { None, Bun, UpDo, Headband, Curls };

inline const char* hairName(HairStyle style) {
  switch (style) {
    case HairStyle::None: return "own hair";
    case HairStyle::Bun: return "bun";
    case HairStyle::UpDo: return "up-do";
    case HairStyle::Headband: return "headband";
    case HairStyle::Curls: return "curly up-do";
  }
  return "";
}

// How far the style reaches above the crown, in head heights.
inline double hairRise(HairStyle style) {
  switch (style) {
    case HairStyle::Bun: return 0.28;
    case HairStyle::UpDo: return 0.42;
    case HairStyle::Headband: return 0.16;
    case HairStyle::Curls: return 0.4;
    default: return 0;
  }
}

inline Sitter withHair(const Sitter& plain, HairStyle style) {
  if (style == HairStyle::None) return plain;
  Sitter s = plain;
  s.name += " " + std::string(hairName(style));
  const double h = plain.head.height();
  // Room above for what is added.
  const int pad = int(std::ceil(0.6 * h));
  cv::copyMakeBorder(plain.person, s.person, pad, 0, 0, 0, cv::BORDER_REPLICATE);
  cv::copyMakeBorder(plain.alpha, s.alpha, pad, 0, 0, 0, cv::BORDER_CONSTANT, cv::Scalar(0));
  s.head.crown += pad;
  s.head.chin += pad;
  s.face.top += pad;
  for (auto& p : s.face.landmarks) p.y += pad;
  // On the head as the sitter's own matte shows it (a high forehead or a
  // bald head ends below what the face suggests).
  const double crown = readCrown(s.face, s.alpha).crown, cx = s.head.centreX;

  // The sitter's hair: a patch just under the crown, in the middle.
  const cv::Rect patchRect(int(cx - 0.12 * h), int(crown + 0.03 * h), std::max(4, int(0.24 * h)),
                           std::max(4, int(0.07 * h)));
  const cv::Mat patch = s.person(patchRect & cv::Rect(0, 0, s.person.cols, s.person.rows)).clone();
  cv::Mat texture(s.person.size(), CV_8UC3);
  for (int y = 0; y < texture.rows; ++y)
    for (int x = 0; x < texture.cols; ++x) {
      // Mirrored tiles, so no seams.
      const int px = (x / patch.cols) % 2 ? patch.cols - 1 - x % patch.cols : x % patch.cols;
      const int py = (y / patch.rows) % 2 ? patch.rows - 1 - y % patch.rows : y % patch.rows;
      texture.at<cv::Vec3b>(y, x) = patch.at<cv::Vec3b>(py, px);
    }

  cv::Mat shape(s.person.size(), CV_8UC1, cv::Scalar(0));
  const auto ellipse = [&](double ex, double ey, double rx, double ry) {
    cv::ellipse(shape, cv::Point(int(ex), int(ey)), cv::Size(int(rx), int(ry)), 0, 0, 360, cv::Scalar(255),
                cv::FILLED, cv::LINE_AA);
  };
  switch (style) {
    case HairStyle::Bun:
      ellipse(cx, crown - 0.13 * h, 0.17 * h, 0.15 * h);
      ellipse(cx, crown + 0.02 * h, 0.22 * h, 0.06 * h);  // where it sits on the head
      break;
    case HairStyle::UpDo:
      ellipse(cx, crown - 0.18 * h, 0.22 * h, 0.24 * h);
      ellipse(cx, crown + 0.03 * h, 0.3 * h, 0.08 * h);
      break;
    case HairStyle::Curls: {
      // Curls heaped on the head: rings of round curls, fewer towards the
      // top, the highest reaching about 0.4 head heights above the crown.
      ellipse(cx, crown + 0.03 * h, 0.3 * h, 0.08 * h);
      const double r = 0.075 * h;
      const int rows[] = {5, 4, 3, 2};
      for (int row = 0; row < 4; ++row)
        for (int i = 0; i < rows[row]; ++i) {
          const double x = cx + (i - (rows[row] - 1) / 2.0) * 1.5 * r + (row % 2 ? 0.2 * r : -0.2 * r);
          const double y = crown - 0.02 * h - row * 1.35 * r - (i % 2) * 0.3 * r;
          ellipse(x, y, r, r);
        }
      break;
    }
    case HairStyle::Headband:
      break;
    case HairStyle::None:
      break;
  }
  cv::GaussianBlur(shape, shape, cv::Size(5, 5), 0);
  for (int y = 0; y < shape.rows; ++y)
    for (int x = 0; x < shape.cols; ++x) {
      const float a = shape.at<uchar>(y, x) / 255.f;
      if (a <= 0) continue;
      cv::Vec3b& p = s.person.at<cv::Vec3b>(y, x);
      const cv::Vec3b t = texture.at<cv::Vec3b>(y, x);
      for (int c = 0; c < 3; ++c) p[c] = cv::saturate_cast<uchar>(t[c] * a + p[c] * (1 - a));
      s.alpha.at<uchar>(y, x) = std::max(s.alpha.at<uchar>(y, x), shape.at<uchar>(y, x));
    }
  if (style == HairStyle::Headband) {
    // A red band over the hair and a bow standing up from it.
    const cv::Scalar red(40, 30, 200);
    cv::ellipse(s.person, cv::Point(int(cx), int(crown + 0.2 * h)), cv::Size(int(0.36 * h), int(0.2 * h)), 0, 200,
                340, red, std::max(3, int(0.05 * h)), cv::LINE_AA);
    const cv::Point top(int(cx), int(crown + 0.01 * h));
    const std::vector<std::vector<cv::Point>> bow = {
        {top, top + cv::Point(int(-0.16 * h), int(-0.17 * h)), top + cv::Point(int(-0.05 * h), int(-0.16 * h))},
        {top, top + cv::Point(int(0.16 * h), int(-0.17 * h)), top + cv::Point(int(0.05 * h), int(-0.16 * h))}};
    cv::fillPoly(s.person, bow, red, cv::LINE_AA);
    cv::Mat bowAlpha(s.alpha.size(), CV_8UC1, cv::Scalar(0));
    cv::fillPoly(bowAlpha, bow, cv::Scalar(255), cv::LINE_AA);
    cv::circle(bowAlpha, top, int(0.05 * h), cv::Scalar(255), cv::FILLED);
    cv::circle(s.person, top, int(0.05 * h), red, cv::FILLED);
    cv::max(s.alpha, bowAlpha, s.alpha);
  }
  return s;
}

// The sitter's own matte in a frame made by poseFrame (same placement):
// what a matting model that sees everything of the sitter gives.
inline cv::Mat poseMatte(const Sitter& s, cv::Size size, const HeadSpan& wanted) {
  cv::Mat matte(size, CV_8UC1, cv::Scalar(0));
  const double k = wanted.height() / s.head.height();
  cv::Mat alpha;
  cv::resize(s.alpha, alpha, {}, k, k, cv::INTER_LINEAR);
  const int ox = int(std::lround(wanted.centreX - s.head.centreX * k));
  const int oy = int(std::lround(wanted.crown - s.head.crown * k));
  const cv::Rect into = cv::Rect(ox, oy, alpha.cols, alpha.rows) & cv::Rect(0, 0, size.width, size.height);
  if (!into.empty()) alpha(into - cv::Point(ox, oy)).copyTo(matte(into));
  return matte;
}

// A wall behind the sitter: plain, or cluttered with posters and cables.
inline cv::Mat wall(cv::Size size, bool cluttered) {
  cv::Mat w(size, CV_8UC3, cv::Scalar(178, 182, 186));
  if (!cluttered) return w;
  cv::RNG rng(7);
  for (int i = 0; i < 60; ++i) {
    const cv::Point a(rng.uniform(0, size.width), rng.uniform(0, size.height));
    const cv::Point b = a + cv::Point(rng.uniform(20, size.width / 4), rng.uniform(20, size.height / 3));
    cv::rectangle(w, a, b, cv::Scalar(rng.uniform(40, 230), rng.uniform(40, 230), rng.uniform(40, 230)),
                  cv::FILLED);
  }
  for (int i = 0; i < 40; ++i)
    cv::line(w, {rng.uniform(0, size.width), rng.uniform(0, size.height)},
             {rng.uniform(0, size.width), rng.uniform(0, size.height)},
             cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)), rng.uniform(1, 6));
  cv::GaussianBlur(w, w, {0, 0}, 1.2);
  return w;
}

// The sitter in a frame of `size`, scaled and placed so that the head spans
// `wanted` (frame pixels).
inline cv::Mat poseFrame(const Sitter& s, cv::Size size, const HeadSpan& wanted, bool cluttered) {
  cv::Mat frame = wall(size, cluttered);
  const double k = wanted.height() / s.head.height();
  cv::Mat person, alpha;
  cv::resize(s.person, person, {}, k, k, k > 1 ? cv::INTER_CUBIC : cv::INTER_AREA);
  cv::resize(s.alpha, alpha, person.size(), 0, 0, cv::INTER_LINEAR);
  const int ox = int(std::lround(wanted.centreX - s.head.centreX * k));
  const int oy = int(std::lround(wanted.crown - s.head.crown * k));
  for (int y = std::max(0, -oy); y < person.rows && y + oy < size.height; ++y) {
    for (int x = std::max(0, -ox); x < person.cols && x + ox < size.width; ++x) {
      const float a = alpha.at<uchar>(y, x) / 255.f;
      cv::Vec3b& d = frame.at<cv::Vec3b>(y + oy, x + ox);
      const cv::Vec3b p = person.at<cv::Vec3b>(y, x);
      for (int c = 0; c < 3; ++c) d[c] = cv::saturate_cast<uchar>(p[c] * a + d[c] * (1 - a));
    }
  }
  return frame;
}

// How a finished photo frames the head, found without the pipeline's own
// geometry: the crown is the first row, from the top, where the face's
// columns hold something clearly not white; chin and centre come from the
// detector run on the photo (on a white margin, so the face is not the
// whole picture).
struct IdPhotoMeasure {
  bool found = false;
  double headShare = 0;     // crown to chin / height
  double crownMargin = 0;   // crown below the upper edge / height
  double centreOffset = 0;  // face centre from the middle / width
  double eyeToChin = 0;     // eye line to chin / height
  bool whiteTopCorners = false;
};

inline IdPhotoMeasure measureIdPhoto(const cv::Mat& photo) {
  IdPhotoMeasure m;
  const int pad = 300;
  cv::Mat padded;
  cv::copyMakeBorder(photo, padded, pad, pad, pad, pad, cv::BORDER_CONSTANT, cv::Scalar::all(255));
  const std::vector<DetectedFace> faces = ScrfdService::instance().detect(padded);
  if (faces.empty()) return m;
  DetectedFace f = faces.front();
  f.left -= pad;
  f.top -= pad;
  for (auto& p : f.landmarks) p -= cv::Point2d(pad, pad);
  const int x0 = std::max(0, int(f.left)), x1 = std::min(photo.cols, int(f.left + f.width));
  int crown = -1;
  for (int y = 0; y < photo.rows && crown < 0; ++y) {
    int n = 0;
    for (int x = x0; x < x1; ++x) {
      const cv::Vec3b p = photo.at<cv::Vec3b>(y, x);
      if (std::min({p[0], p[1], p[2]}) < 225) ++n;
    }
    if (n >= 4) crown = y;
  }
  if (crown < 0) return m;
  m.found = true;
  m.crownMargin = crown / double(photo.rows);
  m.headShare = (chinOf(f) - crown) / photo.rows;
  m.eyeToChin = (chinOf(f) - eyeLineY(f)) / photo.rows;
  m.centreOffset = (f.left + f.width / 2 - photo.cols / 2.0) / photo.cols;
  m.whiteTopCorners = true;
  for (const cv::Point c : {cv::Point(2, 2), cv::Point(photo.cols - 3, 2)}) {
    const cv::Vec3b p = photo.at<cv::Vec3b>(c);
    if (std::min({p[0], p[1], p[2]}) < 245) m.whiteTopCorners = false;
  }
  return m;
}

// Checks a finished photo against the standard: 413 x 531, head 66-76 % of
// the height, crown 5-13 % below the top, face centred within 5 %, white
// top corners. Gives the measure (not found when the photo has no face).
inline IdPhotoMeasure expectIdStandard(const cv::Mat& photo, const std::string& label) {
  EXPECT_EQ(photo.size(), cv::Size(413, 531)) << label;
  const IdPhotoMeasure m = measureIdPhoto(photo);
  EXPECT_TRUE(m.found) << label << ": no face in the finished photo";
  if (!m.found) return m;
  EXPECT_GE(m.headShare, 0.66) << label;
  EXPECT_LE(m.headShare, 0.76) << label;
  EXPECT_GE(m.crownMargin, 0.05) << label;
  EXPECT_LE(m.crownMargin, 0.13) << label;
  EXPECT_LE(std::abs(m.centreOffset), 0.05) << label;
  EXPECT_TRUE(m.whiteTopCorners) << label;
  return m;
}

}  // namespace brisquel::test
