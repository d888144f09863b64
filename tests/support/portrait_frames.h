#pragma once
// Camera-like frames of a sitter, and a measure of the finished ID photo.
// A sitter is a person cut from one of the test photos (with the matting
// model), who can be placed in front of a plain or a cluttered wall at any
// size and height, so the review and the capture see what a camera would.
#include "services/id_framing.h"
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
  s.head = headOf(seen.front());
  return s;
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
