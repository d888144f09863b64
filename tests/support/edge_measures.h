#pragma once
// Measures of the person's edge on a new background, shared by the tests and
// bench/matting_bench.cpp.
//
// Portraits with a known alpha: a test photo's person, as the matting model
// sees it, made the ground truth. The model's matte is thresholded at 128,
// reduced to its largest part, opened and shrunk by 2 pixels (so the cut lies
// inside the person), softened by a Gaussian of sigma 1.2 and given 60
// strands of hair at the top of the head (thin anti-aliased curves 2-5 % of
// the photo's height long, alpha 0.45-0.9, in the hair colour where they
// start). The person's colours are the photo's inside the cut, carried
// outwards from there. That person over a new wall (light, dark, coloured,
// a garden), with a little noise and a JPEG round trip, is the input photo
// whose alpha is known.
#include "photo/photo_processor.h"
#include "services/detected_face.h"
#include "services/scrfd_service.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brisquel::test {

struct KnownPortrait {
  cv::Mat alpha;   // 8-bit, 255 = person
  cv::Mat person;  // 8-bit BGR, the person's colour everywhere (carried outwards)
  int hairBottom = 0;  // rows above it are the hair zone (the eye line)
};

enum class Wall { Light, Dark, Coloured, Garden };

inline const char* wallName(Wall w) {
  switch (w) {
    case Wall::Light: return "light";
    case Wall::Dark: return "dark";
    case Wall::Coloured: return "coloured";
    case Wall::Garden: return "garden";
  }
  return "";
}

inline cv::Mat lumaOf(const cv::Mat& bgr) {
  cv::Mat grey;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  cv::Mat out;
  grey.convertTo(out, CV_32F);
  return out;
}

// `colour` (8-bit BGR) with the pixels where `known` is 0 filled from the
// known ones nearby, `steps` times 2 pixels further out; what stays unknown
// takes the mean of the known pixels.
inline cv::Mat carryOutwards(const cv::Mat& colour, const cv::Mat& known, int steps) {
  cv::Mat c, k;
  colour.convertTo(c, CV_32FC3);
  known.convertTo(k, CV_32F, 1.0 / 255);
  const cv::Scalar mean = cv::mean(colour, known);
  for (int i = 0; i < steps; ++i) {
    cv::Mat k3, ck, sum, weight;
    const cv::Mat planes[] = {k, k, k};
    cv::merge(planes, 3, k3);
    cv::multiply(c, k3, ck);
    cv::blur(ck, sum, cv::Size(5, 5));
    cv::blur(k, weight, cv::Size(5, 5));
    cv::Mat next = k.clone();
    for (int y = 0; y < c.rows; ++y)
      for (int x = 0; x < c.cols; ++x) {
        if (k.at<float>(y, x) > 0 || weight.at<float>(y, x) <= 0) continue;
        c.at<cv::Vec3f>(y, x) = sum.at<cv::Vec3f>(y, x) / weight.at<float>(y, x);
        next.at<float>(y, x) = 1;
      }
    k = next;
  }
  cv::Mat out;
  c.convertTo(out, CV_8UC3);
  cv::Mat unknown;
  cv::compare(k, 0, unknown, cv::CMP_EQ);
  out.setTo(mean, unknown);
  return out;
}

// The ground truth of a portrait from the model's matte of it.
inline KnownPortrait knownPortrait(const cv::Mat& photo, const cv::Mat& modelMatte,
                                   const DetectedFace& face, uint64_t seed) {
  KnownPortrait k;
  cv::Mat hard;
  cv::compare(modelMatte, 128, hard, cv::CMP_GE);
  cv::Mat labels, stats, centroids;
  const int n = cv::connectedComponentsWithStats(hard, labels, stats, centroids, 8);
  int best = 0, area = 0;
  for (int i = 1; i < n; ++i)
    if (stats.at<int>(i, cv::CC_STAT_AREA) > area) best = i, area = stats.at<int>(i, cv::CC_STAT_AREA);
  cv::compare(labels, best, hard, cv::CMP_EQ);
  const cv::Mat disc3 = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3));
  const cv::Mat disc5 = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5));
  cv::morphologyEx(hard, hard, cv::MORPH_OPEN, disc5);
  cv::erode(hard, hard, disc5);
  cv::GaussianBlur(hard, k.alpha, cv::Size(7, 7), 1.2);
  cv::Mat inside;
  cv::erode(hard, inside, disc3);
  k.person = carryOutwards(photo, inside, 12);

  double eyes = face.top + 0.4 * face.height;
  if (face.landmarks.size() >= 2) eyes = (face.landmarks[0].y + face.landmarks[1].y) / 2;
  k.hairBottom = std::clamp(int(std::lround(eyes)), 1, photo.rows);

  // Strands of hair from the top of the head outwards.
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(hard.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  std::vector<cv::Point> edge;
  for (const auto& c : contours)
    for (const cv::Point& p : c)
      if (p.y < k.hairBottom) edge.push_back(p);
  if (edge.empty()) return k;
  cv::Mat smooth, gx, gy;
  cv::GaussianBlur(hard, smooth, cv::Size(0, 0), 4);
  cv::Sobel(smooth, gx, CV_32F, 1, 0);
  cv::Sobel(smooth, gy, CV_32F, 0, 1);
  cv::RNG rng(seed);
  const double height = photo.rows;
  for (int s = 0; s < 60; ++s) {
    const cv::Point p = edge[rng.uniform(0, int(edge.size()))];
    cv::Point2d out(-gx.at<float>(p), -gy.at<float>(p));
    const double norm = std::hypot(out.x, out.y);
    if (norm < 1e-3) continue;
    out /= norm;
    const cv::Point2d side(-out.y, out.x);
    const double length = rng.uniform(0.02, 0.05) * height;
    const double bend = rng.uniform(-0.35, 0.35) * length;
    const double lean = rng.uniform(-0.4, 0.4);
    const cv::Point2d start(p.x + 0.5, p.y + 0.5);
    const cv::Point2d end = start + (out + side * lean) * length + side * (bend * 0.3);
    const cv::Point2d control = start + out * (0.5 * length) + side * bend;
    std::vector<cv::Point> curve;
    for (int i = 0; i <= 10; ++i) {
      const double t = i / 10.0;
      const cv::Point2d q = (1 - t) * (1 - t) * start + 2 * (1 - t) * t * control + t * t * end;
      curve.emplace_back(int(std::lround(q.x * 16)), int(std::lround(q.y * 16)));
    }
    cv::Mat stroke(photo.size(), CV_8U, cv::Scalar(0));
    cv::polylines(stroke, curve, false, cv::Scalar(255), 1, cv::LINE_AA, 4);
    const double strength = rng.uniform(0.45, 0.9);
    const cv::Vec3b colour = k.person.at<cv::Vec3b>(p);
    for (int y = 0; y < stroke.rows; ++y)
      for (int x = 0; x < stroke.cols; ++x) {
        const int v = int(std::lround(stroke.at<uchar>(y, x) * strength));
        uchar& a = k.alpha.at<uchar>(y, x);
        if (v > a) {
          if (a < 128) k.person.at<cv::Vec3b>(y, x) = colour;
          a = uchar(v);
        }
      }
  }
  return k;
}

// A wall of the given kind, the same for the same seed.
inline cv::Mat wallOf(Wall kind, cv::Size size, uint64_t seed) {
  cv::Mat wall(size, CV_8UC3);
  switch (kind) {
    case Wall::Light:
    case Wall::Dark:
    case Wall::Coloured: {
      const cv::Vec3f top = kind == Wall::Light ? cv::Vec3f(236, 238, 240)
                            : kind == Wall::Dark ? cv::Vec3f(52, 50, 48)
                                                 : cv::Vec3f(70, 185, 230);  // warm yellow
      const cv::Vec3f bottom = top * 0.88f;
      for (int y = 0; y < size.height; ++y) {
        const float t = size.height > 1 ? float(y) / float(size.height - 1) : 0.f;
        const cv::Vec3f c = top * (1 - t) + bottom * t;
        wall.row(y).setTo(cv::Scalar(c[0], c[1], c[2]));
      }
      break;
    }
    case Wall::Garden: {
      // Leaves in greens and browns at three scales, and bits of light sky.
      cv::RNG rng(seed);
      cv::Mat sum(size, CV_32FC3, cv::Scalar(0, 0, 0));
      for (const int cells : {6, 24, 96}) {
        cv::Mat coarse(cells, cells, CV_32FC3), up;
        rng.fill(coarse, cv::RNG::UNIFORM, cv::Scalar(-1, -1, -1), cv::Scalar(1, 1, 1));
        cv::resize(coarse, up, size, 0, 0, cv::INTER_CUBIC);
        sum += up * (cells == 96 ? 0.5 : 1.0);
      }
      for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
          const cv::Vec3f n = sum.at<cv::Vec3f>(y, x);
          const float leaf = std::clamp(0.5f + 0.35f * n[0], 0.f, 1.f);
          const float light = std::clamp(0.45f + 0.3f * n[1], 0.f, 1.f);
          cv::Vec3f c(40 + 30 * light, 90 + 110 * leaf * light + 30 * light, 60 + 60 * (1 - leaf));
          if (n[2] > 0.9f) c = cv::Vec3f(235, 225, 205);  // sky between the leaves
          wall.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uchar>(c[0]),
                                               cv::saturate_cast<uchar>(c[1]),
                                               cv::saturate_cast<uchar>(c[2]));
        }
      break;
    }
  }
  return wall;
}

// The known person over `wall`, with a little camera noise and a JPEG
// round trip (quality 92).
inline cv::Mat photographed(const KnownPortrait& k, const cv::Mat& wall, uint64_t seed) {
  cv::Mat out(wall.size(), CV_8UC3);
  cv::RNG rng(seed);
  for (int y = 0; y < out.rows; ++y)
    for (int x = 0; x < out.cols; ++x) {
      const float a = k.alpha.at<uchar>(y, x) / 255.f;
      const cv::Vec3b f = k.person.at<cv::Vec3b>(y, x), b = wall.at<cv::Vec3b>(y, x);
      for (int c = 0; c < 3; ++c)
        out.at<cv::Vec3b>(y, x)[c] =
            cv::saturate_cast<uchar>(a * f[c] + (1 - a) * b[c] + rng.gaussian(2.0));
    }
  std::vector<uchar> jpeg;
  cv::imencode(".jpg", out, jpeg, {cv::IMWRITE_JPEG_QUALITY, 92});
  return cv::imdecode(jpeg, cv::IMREAD_COLOR);
}

// Pixels within `radius` of the known alpha's half-way line, and every
// partly transparent pixel, in the hair zone.
inline cv::Mat knownBand(const KnownPortrait& k, int radius) {
  cv::Mat person, wall, toWall, toPerson, soft, band;
  cv::compare(k.alpha, 128, person, cv::CMP_GE);
  cv::bitwise_not(person, wall);
  cv::distanceTransform(person, toWall, cv::DIST_L2, 3);
  cv::distanceTransform(wall, toPerson, cv::DIST_L2, 3);
  cv::Mat near = (toWall <= radius) & person, far = (toPerson <= radius) & wall;
  cv::inRange(k.alpha, 1, 254, soft);
  band = near | far | soft;
  band.rowRange(k.hairBottom, band.rows).setTo(0);
  return band;
}

// The share of `band` pixels of `out` (on `colour`) that are visibly lighter
// (by 16 grey levels) than both the hair nearby (`hair` the person's colour,
// its lightest within 2 pixels) and the new background.
inline double rimShare(const cv::Mat& out, const cv::Mat& hair, const cv::Mat& band,
                       cv::Vec3b colour) {
  const cv::Mat outLuma = lumaOf(out);
  cv::Mat hairLuma = lumaOf(hair);
  cv::dilate(hairLuma, hairLuma, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));
  const cv::Mat one(1, 1, CV_8UC3, cv::Scalar(colour[0], colour[1], colour[2]));
  const float wallLuma = lumaOf(one).at<float>(0, 0);
  int total = 0, rim = 0;
  for (int y = 0; y < out.rows; ++y)
    for (int x = 0; x < out.cols; ++x) {
      if (!band.at<uchar>(y, x)) continue;
      ++total;
      rim += outLuma.at<float>(y, x) > std::max(hairLuma.at<float>(y, x), wallLuma) + 16;
    }
  return total ? double(rim) / total : 0.0;
}

struct EdgeScores {
  double alphaError = 0;  // mean |alpha - known| over the band, 0..1
  double hairLost = 0;    // share of the band's person pixels (known >= 250) below 128
  double wallKept = 0;    // share of the band's wall pixels (known <= 5) at 128 or above
  double rim = 0;         // rimShare on the band
};

// The scores of an alpha and the composite made with it on `colour`.
inline EdgeScores scoreEdges(const KnownPortrait& k, const cv::Mat& alpha, const cv::Mat& out,
                             cv::Vec3b colour, int radius) {
  const cv::Mat band = knownBand(k, radius);
  EdgeScores s;
  double error = 0;
  int count = 0, person = 0, lost = 0, wall = 0, kept = 0;
  for (int y = 0; y < band.rows; ++y)
    for (int x = 0; x < band.cols; ++x) {
      if (!band.at<uchar>(y, x)) continue;
      const int truth = k.alpha.at<uchar>(y, x), got = alpha.at<uchar>(y, x);
      error += std::abs(truth - got) / 255.0;
      ++count;
      if (truth >= 250) ++person, lost += got < 128;
      if (truth <= 5) ++wall, kept += got >= 128;
    }
  s.alphaError = count ? error / count : 0;
  s.hairLost = person ? double(lost) / person : 0;
  s.wallKept = wall ? double(kept) / wall : 0;
  s.rim = rimShare(out, k.person, band, colour);
  return s;
}

// The render's working matte: levels, then a 3 x 3 Gaussian.
inline cv::Mat workingMatte(const cv::Mat& raw) {
  cv::Mat levelled, working;
  cv::LUT(raw, cv::Mat(1, 256, CV_8U, const_cast<uchar*>(PhotoProcessor::levelsTable().data())), levelled);
  cv::GaussianBlur(levelled, working, cv::Size(3, 3), 0.9, 0, cv::BORDER_DEFAULT);
  return working;
}

struct Portrait {
  std::string name;
  cv::Mat photo;
  DetectedFace face;
};

// The largest face of a test photo as a head-and-shoulders portrait 640
// pixels high (7 : 9), the face mapped into it; none when no face is found.
inline std::optional<Portrait> portraitOf(const std::string& path) {
  const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
  if (image.empty()) return std::nullopt;
  std::vector<DetectedFace> faces = ScrfdService::instance().detectUndistorted(image);
  if (faces.empty()) return std::nullopt;
  const DetectedFace& f = *std::max_element(faces.begin(), faces.end(), [](auto& a, auto& b) {
    return a.width * a.height < b.width * b.height;
  });
  const double w = 2.8 * f.width, h = w * 9 / 7;
  const cv::Rect want(int(f.left + f.width / 2 - w / 2), int(f.top - 0.75 * f.height), int(w), int(h));
  const cv::Rect cut = want & cv::Rect(0, 0, image.cols, image.rows);
  if (cut.width < 32 || cut.height < 32) return std::nullopt;
  const double k = 640.0 / cut.height;
  Portrait p;
  p.name = path.substr(path.find_last_of('/') + 1);
  p.name = p.name.substr(0, p.name.find_last_of('.'));
  cv::resize(image(cut), p.photo, cv::Size(), k, k, k > 1 ? cv::INTER_CUBIC : cv::INTER_AREA);
  p.face = f;
  p.face.left = (f.left - cut.x) * k;
  p.face.top = (f.top - cut.y) * k;
  p.face.width *= k;
  p.face.height *= k;
  for (auto& l : p.face.landmarks) l = cv::Point2d((l.x - cut.x) * k, (l.y - cut.y) * k);
  return p;
}

}  // namespace brisquel::test
