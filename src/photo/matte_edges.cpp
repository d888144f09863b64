#include "photo/matte_edges.h"

#include "photo/id_framing.h"
#include "services/per_thread.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace brisquel {

namespace {

constexpr int kClear = 5;    // matte values at or below: wall
constexpr int kSolid = 250;  // at or above: person
// How far the band reaches out into the clear part, in band radii: strands
// of hair stick out beyond the model's soft edge.
constexpr float kOutward = 2.5f;

// The colour model's trust: the person's and the wall's colours nearby must
// lie this far apart (0..255 per channel, Euclidean over BGR) ...
constexpr float kSeparationLow = 25.f, kSeparationHigh = 60.f;
// ... and the pixel must lie this close to the line between them.
constexpr float kResidualLow = 10.f, kResidualHigh = 25.f;
// Beyond one radius off the model's edge, a pixel must differ this much from
// the mean grey of the 9 x 9 pixels around it (grey levels).
constexpr float kStrandLow = 4.f, kStrandHigh = 12.f;
// A refined pixel above this joins its neighbours into one piece of person.
constexpr int kStrandJoin = 32;
// Where the wall nearby is of one colour (its colours spread less than
// this), the pixel may lie further off the line, in proportion to how far
// apart the two colours are: JPEG smears the colour of a thin strand.
constexpr float kSpreadLow = 14.f, kSpreadHigh = 35.f;
constexpr float kLooseLow = 0.25f, kLooseHigh = 0.55f;
// The band takes away what the model called person only where the person's
// colours nearby are of a kind (their spread against the separation below
// this; dark hair above a light forehead on a dark wall is not) ...
constexpr float kMixedLow = 0.25f, kMixedHigh = 0.45f;
// ... and only near the edge of the model's solid part (in band radii).
constexpr float kCutDepthLow = 0.2f, kCutDepthHigh = 0.5f;
// Band pixels the first reading is sure of (trust, alpha) become colour
// samples for the second: the colours right at the edge.
constexpr float kSureTrust = 0.6f, kSurePerson = 0.92f, kSureWall = 0.04f;
// How much lighter (grey levels) than the person's colours nearby the
// foreground under a partly transparent pixel may be.
constexpr float kLighterThanPerson = 4.f;
// Above this (a quarter) the model's matte counts as hair above the face,
// as the crown's reading counts it.
constexpr int kHairLevel = 64;
// Below this the refined alpha counts as wall for finding holes.
constexpr int kHoleLevel = 128;

void checkPair(const cv::Mat& photo, const cv::Mat& matte) {
  if (photo.empty() || photo.type() != CV_8UC3 || matte.type() != CV_8UC1 ||
      photo.size() != matte.size())
    throw std::runtime_error("edge band: photo and matte do not match");
}

cv::Rect whole(const cv::Mat& m) { return {0, 0, m.cols, m.rows}; }

// Scratch planes of this thread's call, handed back to the allocator when
// the call ends (ScratchCall): the band's planes and the foreground's are
// never needed at once, and a worker that kept both between photos kept
// the sum of them. The allocator keeps what is handed back
// (keepFreedMemory), so the next call writes the same pages again.
enum Slot {
  kClearMask, kSolidMask, kToPerson, kToWall, kBandMask, kPersonRing, kWallRing, kOuterMask,
  kPersonSum, kWallSum, kPersonWeight, kWallWeight, kGrey, kLocal, kContrast,
  kHa, kHI, kHIa, kHIu, kCount, kQa, kQIa, kQIu, kQF, kQB, kMeanF, kMeanB, kFa, kBu, kUp,
  kTaken, kLabels, kEstT, kEstTrust, kPersonSquares, kWallSquares, kOpen, kBeyond, kQuarter, kQuarterWeight, kClearHalf, kFillOn, kFillOutside, kSlots
};

cv::Mat& scratch(int slot) { return perThread<std::array<cv::Mat, kSlots>>()[size_t(slot)]; }

void releasePools();

// While it lives, a public call's scratch is its own; at its end the
// thread's scratch is released.
struct ScratchCall {
  ScratchCall() = default;
  ScratchCall(const ScratchCall&) = delete;
  ScratchCall& operator=(const ScratchCall&) = delete;
  ~ScratchCall() {
    for (cv::Mat& m : perThread<std::array<cv::Mat, kSlots>>()) m.release();
    releasePools();
  }
};

// Where a full-resolution pixel falls on a plane `factor` times coarser
// (pixel centres aligned): the two neighbouring indices and the fraction
// between them, clamped to the plane's `count` entries.
struct Tap {
  int i0, i1;
  float t;
};

Tap tapOf(int i, int factor, int count) {
  const int last = count - 1;
  const float s = std::clamp((i + 0.5f) / float(factor) - 0.5f, 0.f, float(last));
  const int i0 = int(s);
  return {i0, std::min(i0 + 1, last), s - float(i0)};
}

// The taps of every column from 0 to `n`, worked out once per call.
void tapsOf(int n, int factor, int count, std::vector<Tap>& out) {
  out.resize(size_t(n));
  for (int i = 0; i < n; ++i) out[size_t(i)] = tapOf(i, factor, count);
}

// A colour plane's value between its rows r0, r1 (at the fraction ty) and
// the columns of `tap`.
inline cv::Vec3f bilinear(const cv::Vec3f* r0, const cv::Vec3f* r1, float ty, const Tap& tap) {
  const float tx = tap.t;
  const cv::Vec3f top = r0[tap.i0] * (1 - tx) + r0[tap.i1] * tx;
  const cv::Vec3f bottom = r1[tap.i0] * (1 - tx) + r1[tap.i1] * tx;
  return top * (1 - ty) + bottom * ty;
}

cv::Mat& zeroed(int slot, cv::Size size, int type) {
  cv::Mat& m = scratch(slot);
  m.create(size, type);
  m.setTo(cv::Scalar::all(0));
  return m;
}

cv::Rect grown(cv::Rect r, int by, cv::Rect bounds) {
  return cv::Rect(r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by) & bounds;
}

// `grown`, its corner moved up and left onto multiples of 4, so that the
// half- and quarter-resolution blocks fall the same for every region.
cv::Rect grownOnGrid(cv::Rect r, int by, cv::Rect bounds) {
  const cv::Rect g = grown(r, by, bounds);
  const int x = g.x & ~3, y = g.y & ~3;
  return cv::Rect(x, y, g.x + g.width - x, g.y + g.height - y);
}

// The means of 2 x 2 blocks (a last odd row or column alone).
void halved(const cv::Mat& m, cv::Mat& out) {
  const cv::Size half((m.cols + 1) / 2, (m.rows + 1) / 2);
  out.create(half, m.type());
  const int channels = m.channels();
  for (int y = 0; y < half.height; ++y) {
    const int ya = 2 * y, yb = std::min(2 * y + 1, m.rows - 1);
    const float* ra = m.ptr<float>(ya);
    const float* rb = m.ptr<float>(yb);
    float* o = out.ptr<float>(y);
    for (int x = 0; x < half.width; ++x) {
      const int xa = 2 * x, xb = std::min(2 * x + 1, m.cols - 1);
      for (int c = 0; c < channels; ++c)
        o[x * channels + c] = 0.25f * (ra[xa * channels + c] + ra[xb * channels + c] +
                                       rb[xa * channels + c] + rb[xb * channels + c]);
    }
  }
}

// `m` at twice its resolution, bilinearly, cut to `size`.
void doubled(const cv::Mat& m, cv::Size size, cv::Mat& out) {
  cv::Mat& up = scratch(kUp);
  cv::resize(m, up, cv::Size(2 * m.cols, 2 * m.rows), 0, 0, cv::INTER_LINEAR);
  up(cv::Rect(0, 0, size.width, size.height)).copyTo(out);
}

// Grey level of a BGR colour.
inline float luma(const cv::Vec3f& c) { return 0.114f * c[0] + 0.587f * c[1] + 0.299f * c[2]; }

float smoothStep(float v, float lo, float hi) {
  const float t = std::clamp((v - lo) / (hi - lo), 0.f, 1.f);
  return t * t * (3 - 2 * t);
}


// Colours everywhere from weighted colour samples: `sums` (CV_32FC3) holds
// colour x weight, `weights` (CV_32F) the weights, 0 where nothing is known.
// A pyramid of weighted averages, pushed down to a few pixels and pulled
// back up, each level keeping what its own samples say and taking the rest
// from the coarser level: every pixel gets the colours known nearby.
// `which` (0 to 3) picks the set of scratch planes; the result lives in it
// until the next fill with the same `which`.
struct Pools {
  std::array<std::vector<cv::Mat>, 4> sums, weights;
  std::array<std::array<cv::Mat, 3>, 4> estimates;  // two estimates and the upsampled one
};

const cv::Mat& fillFromKnown(const cv::Mat& s0, const cv::Mat& w0, int which) {
  Pools& pools = perThread<Pools>();
  std::vector<cv::Mat>& sums = pools.sums[which];
  std::vector<cv::Mat>& weights = pools.weights[which];
  std::array<cv::Mat, 3>& est = pools.estimates[which];  // two estimates and the upsampled one
  if (sums.empty()) sums.resize(16), weights.resize(16);
  // The finest level is the samples themselves.
  const auto sumsAt = [&](int level) -> const cv::Mat& { return level ? sums[size_t(level)] : s0; };
  const auto weightsAt = [&](int level) -> const cv::Mat& { return level ? weights[size_t(level)] : w0; };
  int levels = 1;
  while (std::min(sumsAt(levels - 1).cols, sumsAt(levels - 1).rows) > 2 && levels < 16) {
    const cv::Size half((sumsAt(levels - 1).cols + 1) / 2, (sumsAt(levels - 1).rows + 1) / 2);
    cv::resize(sumsAt(levels - 1), sums[size_t(levels)], half, 0, 0, cv::INTER_AREA);
    cv::resize(weightsAt(levels - 1), weights[size_t(levels)], half, 0, 0, cv::INTER_AREA);
    ++levels;
  }

  // The coarsest level: the weighted mean where any weight fell, else the
  // mean of all known pixels.
  const cv::Scalar total = cv::sum(s0);
  const double count = std::max(cv::sum(w0)[0], 1e-6);
  const cv::Vec3f overall(float(total[0] / count), float(total[1] / count),
                          float(total[2] / count));
  int current = -1;
  for (int level = levels - 1; level >= 0; --level) {
    const cv::Mat& sl = sumsAt(level);
    const cv::Mat& wl = weightsAt(level);
    cv::Mat& up = est[2];
    if (current >= 0) cv::resize(est[current], up, sl.size(), 0, 0, cv::INTER_LINEAR);
    const int target = current == 0 ? 1 : 0;
    cv::Mat& next = est[target];
    next.create(sl.size(), CV_32FC3);
    for (int y = 0; y < sl.rows; ++y) {
      const cv::Vec3f* sp = sl.ptr<cv::Vec3f>(y);
      const float* wp = wl.ptr<float>(y);
      const cv::Vec3f* upp = current >= 0 ? up.ptr<cv::Vec3f>(y) : nullptr;
      cv::Vec3f* np = next.ptr<cv::Vec3f>(y);
      for (int x = 0; x < sl.cols; ++x) {
        const cv::Vec3f coarse = upp ? upp[x] : overall;
        const float weight = wp[x];
        if (weight <= 1e-6f) {
          np[x] = coarse;
          continue;
        }
        const float trust = std::min(1.f, weight * 4);
        np[x] = sp[x] * (trust / weight) + coarse * (1 - trust);
      }
    }
    current = target;
  }
  // Only the result stays until the call ends: the rest is handed back now.
  est[2].release();
  est[current == 0 ? 1 : 0].release();
  for (int level = 1; level < levels; ++level) sums[size_t(level)].release(), weights[size_t(level)].release();
  return est[current];
}

struct Taps {
  std::vector<Tap> half, quarter;
};

void releasePools() {
  perThread<Pools>() = Pools();
  perThread<Taps>() = Taps();
  perThread<std::vector<Tap>>() = std::vector<Tap>();
}

}  // namespace

int edgeBandRadius(cv::Size size) {
  const double diagonal = std::hypot(double(size.width), double(size.height));
  return std::clamp(int(std::lround(0.01 * diagonal)), 3, 24);
}

namespace {

// The band of edgeBand() and the rings the band is read against: the
// person's solid pixels within 3 r of its edge, and the wall's clear pixels
// from the band's outer end 2 r further out: the person's and the wall's
// colours closest to the edge.
struct BandParts {
  cv::Mat band, personRing, wallRing;
  cv::Mat outer;  // the band's clear pixels beyond one radius off the edge
};

BandParts bandParts(const cv::Mat& matte, float r, bool withRings) {
  cv::Mat &clear = scratch(kClearMask), &solid = scratch(kSolidMask);
  cv::Mat &toPerson = scratch(kToPerson), &toWall = scratch(kToWall);
  cv::compare(matte, kClear, clear, cv::CMP_LE);
  cv::compare(matte, kSolid, solid, cv::CMP_GE);
  // Distance of each clear pixel to the nearest pixel that is not, and of
  // each solid pixel to the nearest that is not solid.
  // How far the wall reaches from the person only matters in steps of a
  // radius: it is measured at half the resolution, from the cells that are
  // clear throughout.
  {
    const cv::Size half((matte.cols + 1) / 2, (matte.rows + 1) / 2);
    cv::Mat& clearHalf = scratch(kClearHalf);
    clearHalf.create(half, CV_8UC1);
    for (int y = 0; y < half.height; ++y) {
      const uchar* ra = clear.ptr<uchar>(2 * y);
      const uchar* rb = clear.ptr<uchar>(std::min(2 * y + 1, matte.rows - 1));
      uchar* o = clearHalf.ptr<uchar>(y);
      for (int x = 0; x < half.width; ++x) {
        const int xa = 2 * x, xb = std::min(2 * x + 1, matte.cols - 1);
        o[x] = ra[xa] & ra[xb] & rb[xa] & rb[xb];
      }
    }
    cv::distanceTransform(clearHalf, toPerson, cv::DIST_L2, 3);
  }
  cv::distanceTransform(solid, toWall, cv::DIST_L2, 3);
  BandParts parts;
  if (withRings) {
    scratch(kBandMask).create(matte.size(), CV_8UC1);
    parts.band = scratch(kBandMask);
    parts.personRing = zeroed(kPersonRing, matte.size(), CV_8UC1);
    parts.wallRing = zeroed(kWallRing, matte.size(), CV_8UC1);
    parts.outer = zeroed(kOuterMask, matte.size(), CV_8UC1);
  } else {
    parts.band.create(matte.size(), CV_8UC1);
  }
  for (int y = 0; y < matte.rows; ++y) {
    const uchar* c = clear.ptr<uchar>(y);
    const uchar* s = solid.ptr<uchar>(y);
    const float* dh = toPerson.ptr<float>(y / 2);
    const float* dw = toWall.ptr<float>(y);
    uchar* b = parts.band.ptr<uchar>(y);
    uchar* outer = withRings ? parts.outer.ptr<uchar>(y) : nullptr;
    uchar* personRing = withRings ? parts.personRing.ptr<uchar>(y) : nullptr;
    uchar* wallRing = withRings ? parts.wallRing.ptr<uchar>(y) : nullptr;
    for (int x = 0; x < matte.cols; ++x) {
      bool in = true;
      // A clear pixel in a cell that is not clear throughout lies within a
      // pixel or so of the person.
      const float dp = c[x] ? std::max(1.f, 2 * dh[x / 2] + 0.5f) : 0.f;
      if (c[x]) in = dp <= kOutward * r;
      else if (s[x]) in = dw[x] <= r;
      b[x] = in ? 255 : 0;
      if (!withRings) continue;
      if (in && c[x] && dp > r) outer[x] = 255;
      if (s[x] && dw[x] <= 3 * r) personRing[x] = 255;
      if (c[x] && dp > kOutward * r && dp <= (kOutward + 2) * r) wallRing[x] = 255;
    }
  }
  return parts;
}

}  // namespace

cv::Mat edgeBand(const cv::Mat& matte) {
  const ScratchCall call;
  if (matte.empty() || matte.type() != CV_8UC1)
    throw std::runtime_error("edge band: the matte must be 8-bit, one channel");
  return bandParts(matte, float(edgeBandRadius(matte.size())), false).band;
}

cv::Mat refineEdgeBand(const cv::Mat& photo, const cv::Mat& matte, cv::Rect region) {
  cv::Mat out;
  refineEdgeBand(photo, matte, region, out);
  return out;
}

void refineEdgeBand(const cv::Mat& photo, const cv::Mat& matte, cv::Rect region, cv::Mat& out) {
  const ScratchCall call;
  checkPair(photo, matte);
  matte.copyTo(out);
  region = region.empty() ? whole(photo) : region & whole(photo);
  if (region.empty()) return;

  // The colours nearby come from a margin around the region as well.
  const int r = edgeBandRadius(photo.size());
  const cv::Rect work = grown(region, int(std::ceil((kOutward + 2) * r)) + 1, whole(photo));
  const cv::Mat image = photo(work), alpha = matte(work);
  const BandParts parts = bandParts(alpha, float(r), true);
  for (const int done : {kClearMask, kSolidMask, kToPerson, kClearHalf}) scratch(done).release();
  const cv::Mat& band = parts.band;
  if (cv::countNonZero(band) == 0) return;

  // The person's and the wall's colours next to the edge: the person's solid
  // part within three radii of it (not the person's middle, whose colours
  // may be a face's rather than the hair's at the edge) and the ring of wall
  // just beyond the band.
  const cv::Mat& surePerson = parts.personRing;
  const cv::Mat& sureWall = parts.wallRing;
  if (cv::countNonZero(surePerson) == 0 || cv::countNonZero(sureWall) == 0) return;

  // The colours of the sure parts as weighted samples at half resolution
  // (they only need to say what colour lies nearby), then filled in.
  const cv::Size half((work.width + 1) / 2, (work.height + 1) / 2);
  cv::Mat& personSum = zeroed(kPersonSum, half, CV_32FC3);
  cv::Mat& wallSum = zeroed(kWallSum, half, CV_32FC3);
  cv::Mat& wallSquares = zeroed(kWallSquares, half, CV_32FC3);
  cv::Mat& personSquares = zeroed(kPersonSquares, half, CV_32FC3);
  cv::Mat& personWeight = zeroed(kPersonWeight, half, CV_32F);
  cv::Mat& wallWeight = zeroed(kWallWeight, half, CV_32F);
  for (int y = 0; y < work.height; ++y) {
    const cv::Vec3b* ip = image.ptr<cv::Vec3b>(y);
    const uchar* pp = surePerson.ptr<uchar>(y);
    const uchar* wp = sureWall.ptr<uchar>(y);
    cv::Vec3f* ps = personSum.ptr<cv::Vec3f>(y / 2);
    cv::Vec3f* ws = wallSum.ptr<cv::Vec3f>(y / 2);
    cv::Vec3f* ws2 = wallSquares.ptr<cv::Vec3f>(y / 2);
    cv::Vec3f* ps2 = personSquares.ptr<cv::Vec3f>(y / 2);
    float* pw = personWeight.ptr<float>(y / 2);
    float* ww = wallWeight.ptr<float>(y / 2);
    for (int x = 0; x < work.width; ++x) {
      if (!pp[x] && !wp[x]) continue;
      const cv::Vec3f I(ip[x][0], ip[x][1], ip[x][2]);
      const int h = x / 2;
      if (pp[x]) ps[h] += I * 0.25f, pw[h] += 0.25f, ps2[h] += I.mul(I) * 0.25f;
      else ws[h] += I * 0.25f, ww[h] += 0.25f, ws2[h] += I.mul(I) * 0.25f;
    }
  }

  // Beyond the model's edge only what stands out from the wall right next
  // to it, as a strand of hair does, is taken for the person; a smooth
  // shadow on the wall is not.
  cv::Mat &grey = scratch(kGrey), &local = scratch(kLocal), &contrast = scratch(kContrast);
  cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  cv::blur(grey, local, cv::Size(9, 9));
  cv::absdiff(grey, local, contrast);
  grey.release();
  local.release();

  // Each band pixel between the person's colour F and the wall's colour B
  // nearby: alpha = (I - B) . (F - B) / |F - B|^2, trusted as far as F and
  // B differ and I lies near the line through them. Two readings: the
  // second takes its colours from the pixels the first was sure of as well,
  // which lie right at the edge.
  const cv::Rect inWork = region - work.tl();
  // What the first reading made of the pixels it reads, one per cell.
  cv::Mat& reading = scratch(kEstT);
  cv::Mat& sureness = scratch(kEstTrust);
  sureness.create(work.height / 2 + 1, work.width / 2 + 1, CV_32F);
  reading.create(work.height / 2 + 1, work.width / 2 + 1, CV_32F);
  const cv::Mat& depthInside = scratch(kToWall);
  const cv::Size quarter((half.width + 1) / 2, (half.height + 1) / 2);
  Taps& taps = perThread<Taps>();
  tapsOf(work.width, 2, half.width, taps.half);
  tapsOf(work.width, 4, quarter.width, taps.quarter);
  const std::vector<Tap>& halfTaps = taps.half;
  const std::vector<Tap>& quarterTaps = taps.quarter;
  const cv::Mat* personSq = nullptr;
  const cv::Mat* wallSq = nullptr;
  // The first reading only picks colour samples for the second, one per
  // half-resolution cell: it reads every second pixel of every second row,
  // each standing for its cell.
  const int firstX = (inWork.x + 1) & ~1, firstY = (inWork.y + 1) & ~1;
  for (int pass = 0; pass < 2; ++pass) {
    const int step = pass == 0 ? 2 : 1;
    const int startX = pass == 0 ? firstX : inWork.x, startY = pass == 0 ? firstY : inWork.y;
    if (pass == 1) {
      for (int y = firstY; y < inWork.y + inWork.height; y += 2) {
        const uchar* b = band.ptr<uchar>(y);
        const uchar* outer = parts.outer.ptr<uchar>(y);
        const float* tp = reading.ptr<float>((y - firstY) / 2);
        const float* cp = sureness.ptr<float>((y - firstY) / 2);
        const cv::Vec3b* ip = image.ptr<cv::Vec3b>(y);
        cv::Vec3f* ps = personSum.ptr<cv::Vec3f>(y / 2);
        cv::Vec3f* ws = wallSum.ptr<cv::Vec3f>(y / 2);
        float* pw = personWeight.ptr<float>(y / 2);
        float* ww = wallWeight.ptr<float>(y / 2);
        for (int x = firstX, cell = 0; x < inWork.x + inWork.width; x += 2, ++cell) {
          if (!b[x] || cp[cell] < kSureTrust) continue;
          const cv::Vec3f I(ip[x][0], ip[x][1], ip[x][2]);
          const int h = x / 2;
          if (tp[cell] >= kSurePerson && !outer[x]) ps[h] += I, pw[h] += 1.f;
          else if (tp[cell] <= kSureWall) ws[h] += I, ww[h] += 1.f;
        }
      }
    }
    // The mean colours nearby and, from the rings, their mean squares (how
    // widely they spread).
    if (pass == 0) {
      // The spreads are smooth: a quarter of the resolution does.
      cv::Mat& q = scratch(kQuarter);
      cv::Mat& qw = scratch(kQuarterWeight);
      cv::resize(personSquares, q, quarter, 0, 0, cv::INTER_AREA);
      cv::resize(personWeight, qw, quarter, 0, 0, cv::INTER_AREA);
      personSq = &fillFromKnown(q, qw, 2);
      cv::resize(wallSquares, q, quarter, 0, 0, cv::INTER_AREA);
      cv::resize(wallWeight, qw, quarter, 0, 0, cv::INTER_AREA);
      wallSq = &fillFromKnown(q, qw, 3);
      for (const int done : {kQuarter, kQuarterWeight, kPersonSquares, kWallSquares}) scratch(done).release();
    }
    const cv::Mat& person = fillFromKnown(personSum, personWeight, 0);
    const cv::Mat& wall = fillFromKnown(wallSum, wallWeight, 1);
    for (int y = startY; y < inWork.y + inWork.height; y += step) {
      const uchar* b = band.ptr<uchar>(y);
      const uchar* outer = parts.outer.ptr<uchar>(y);
      const uchar* stands = contrast.ptr<uchar>(y);
      const uchar* a = alpha.ptr<uchar>(y);
      const float* depth = depthInside.ptr<float>(y);
      const cv::Vec3b* ip = image.ptr<cv::Vec3b>(y);
      // Only the first reading is read again (one pixel per cell).
      float* tp = pass == 0 ? reading.ptr<float>((y - firstY) / 2) : nullptr;
      float* cp = pass == 0 ? sureness.ptr<float>((y - firstY) / 2) : nullptr;
      uchar* o = out.ptr<uchar>(y + work.y) + work.x;
      const Tap ry = tapOf(y, 2, half.height), qy = tapOf(y, 4, quarter.height);
      const cv::Vec3f *f0 = person.ptr<cv::Vec3f>(ry.i0), *f1 = person.ptr<cv::Vec3f>(ry.i1);
      const cv::Vec3f *b0 = wall.ptr<cv::Vec3f>(ry.i0), *b1 = wall.ptr<cv::Vec3f>(ry.i1);
      const cv::Vec3f *fs0 = personSq->ptr<cv::Vec3f>(qy.i0), *fs1 = personSq->ptr<cv::Vec3f>(qy.i1);
      const cv::Vec3f *bs0 = wallSq->ptr<cv::Vec3f>(qy.i0), *bs1 = wallSq->ptr<cv::Vec3f>(qy.i1);
      for (int x = startX; x < inWork.x + inWork.width; x += step) {
        if (!b[x]) continue;
        const Tap& hx = halfTaps[size_t(x)];
        const cv::Vec3f F = bilinear(f0, f1, ry.t, hx), B = bilinear(b0, b1, ry.t, hx);
        const cv::Vec3f d = F - B;
        const float separation = std::sqrt(d.dot(d));
        const float trustSeparation = smoothStep(separation, kSeparationLow, kSeparationHigh);
        const float prior = a[x] / 255.f;
        if (trustSeparation <= 0.f) {
          if (tp) tp[(x - firstX) / 2] = prior, cp[(x - firstX) / 2] = 0.f;
          o[x] = a[x];
          continue;
        }
        const cv::Vec3f fromWall = cv::Vec3f(ip[x][0], ip[x][1], ip[x][2]) - B;
        const float t = std::clamp(fromWall.dot(d) / (separation * separation), 0.f, 1.f);
        const cv::Vec3f off = fromWall - t * d;
        const float residual = std::sqrt(off.dot(off));
        const Tap& qx = quarterTaps[size_t(x)];
        const cv::Vec3f B2 = bilinear(bs0, bs1, qy.t, qx);
        const float wallSpread = std::sqrt(std::max(0.f, B2[0] + B2[1] + B2[2] - B.dot(B)));
        const float plain = 1 - smoothStep(wallSpread, kSpreadLow, kSpreadHigh);
        float trust = trustSeparation *
                      (1 - smoothStep(residual, std::max(kResidualLow, plain * kLooseLow * separation),
                                      std::max(kResidualHigh, plain * kLooseHigh * separation)));
        if (outer[x]) trust *= smoothStep(stands[x], kStrandLow, kStrandHigh);
        if (t < prior) {
          const cv::Vec3f F2 = bilinear(fs0, fs1, qy.t, qx);
          const float personSpread = std::sqrt(std::max(0.f, F2[0] + F2[1] + F2[2] - F.dot(F)));
          trust *= 1 - smoothStep(personSpread / separation, kMixedLow, kMixedHigh);
          trust *= 1 - smoothStep(depth[x], kCutDepthLow * r, kCutDepthHigh * r);
        }
        if (tp) tp[(x - firstX) / 2] = t, cp[(x - firstX) / 2] = trust;
        o[x] = cv::saturate_cast<uchar>((trust * t + (1 - trust) * prior) * 255.f);
      }
    }
  }

  // The readings are done: only the masks the clean-up needs stay.
  for (const int done : {kPersonSum, kWallSum, kPersonWeight, kWallWeight, kContrast, kEstT, kEstTrust, kToWall})
    scratch(done).release();
  releasePools();

  // What the band made of the person counts only where it hangs together
  // with the person's solid part: a speck of wall that merely stands out
  // from what is around it, or a faint patch the model left, is not hair.
  cv::Mat& taken = scratch(kTaken);
  cv::compare(out(work), kStrandJoin, taken, cv::CMP_GT);
  cv::Mat& labels = scratch(kLabels);
  const int count = cv::connectedComponents(taken, labels, 8, CV_32S);
  std::vector<uchar> joined(size_t(count), 0);
  for (int y = 0; y < work.height; ++y) {
    const uchar* t = taken.ptr<uchar>(y);
    const uchar* a = alpha.ptr<uchar>(y);
    const int* l = labels.ptr<int>(y);
    for (int x = 0; x < work.width; ++x)
      if (t[x] && a[x] >= kSolid) joined[size_t(l[x])] = 1;
  }
  for (int y = inWork.y; y < inWork.y + inWork.height; ++y) {
    const uchar* b = band.ptr<uchar>(y);
    const uchar* t = taken.ptr<uchar>(y);
    const int* l = labels.ptr<int>(y);
    uchar* o = out.ptr<uchar>(y + work.y) + work.x;
    for (int x = inWork.x; x < inWork.x + inWork.width; ++x)
      if (b[x] && t[x] && !joined[size_t(l[x])]) o[x] = 0;
  }

  // A patch the band took for wall but that no path of wall joins to the
  // wall outside is a hole in the person (the new background would show
  // through the hair there): it keeps the model's value.
  cv::Mat& open = scratch(kOpen);
  cv::compare(out(work), kHoleLevel, open, cv::CMP_LT);
  {
    cv::Mat& beyond = scratch(kBeyond);
    cv::compare(alpha, 128, beyond, cv::CMP_LT);
    cv::bitwise_or(open, beyond, open);
  }
  const int pieces = cv::connectedComponents(open, labels, 4, CV_32S);
  std::vector<uchar> outside(size_t(pieces), 0);
  for (int y = 0; y < work.height; ++y) {
    const uchar* a = alpha.ptr<uchar>(y);
    const uchar* b = band.ptr<uchar>(y);
    const uchar* w = open.ptr<uchar>(y);
    const int* l = labels.ptr<int>(y);
    const bool edgeRow = y == 0 || y == work.height - 1;
    for (int x = 0; x < work.width; ++x)
      if (w[x] && ((!b[x] && a[x] <= kClear) || edgeRow || x == 0 || x == work.width - 1))
        outside[size_t(l[x])] = 1;
  }
  for (int y = inWork.y; y < inWork.y + inWork.height; ++y) {
    const uchar* b = band.ptr<uchar>(y);
    const uchar* w = open.ptr<uchar>(y);
    const uchar* a = alpha.ptr<uchar>(y);
    const int* l = labels.ptr<int>(y);
    uchar* o = out.ptr<uchar>(y + work.y) + work.x;
    for (int x = inWork.x; x < inWork.x + inWork.width; ++x)
      if (b[x] && w[x] && !outside[size_t(l[x])] && o[x] < kHoleLevel) o[x] = std::max(o[x], a[x]);
  }
}

cv::Mat estimateForeground(const cv::Mat& photo, const cv::Mat& matte, cv::Rect region) {
  cv::Mat out;
  estimateForeground(photo, matte, region, out);
  return out;
}

void estimateForeground(const cv::Mat& photo, const cv::Mat& matte, cv::Rect region,
                        cv::Mat& out, bool visibleOnly) {
  const ScratchCall call;
  checkPair(photo, matte);
  region = region.empty() ? whole(photo) : region & whole(photo);
  out.create(region.size(), CV_8UC3);
  if (region.empty()) return;

  // Blur fusion: the mean person colour mF and the mean wall colour mB
  // around each pixel, weighted by alpha, corrected by what the pixel itself
  // says: F = mF + a (I - a mF - (1 - a) mB). A coarse pass over a wide
  // window gives the colours a fine pass over a small window starts from.
  // The means are smooth, so they are taken at half resolution (the coarse
  // ones at a quarter); the correction uses every pixel of the photo.
  const double diagonal = std::hypot(double(photo.cols), double(photo.rows));
  const int coarse = std::max(3, int(std::lround(0.06 * diagonal / 4)) | 1);  // quarter pixels
  const int fine = std::max(3, int(std::lround(0.006 * diagonal / 2)) | 1);   // half pixels
  const cv::Rect work = grownOnGrid(region, 2 * coarse + 2 * fine + 8, whole(photo));
  const cv::Size half((work.width + 1) / 2, (work.height + 1) / 2);
  constexpr float kTiny = 1e-4f;

  // Half-resolution block means of a, I and the products I a, I (1 - a).
  // Summed in integers over each cell's (up to four) pixels, divided once.
  cv::Mat& ha = scratch(kHa);
  cv::Mat& hI = scratch(kHI);
  cv::Mat& hIa = scratch(kHIa);
  cv::Mat& hIu = scratch(kHIu);
  ha.create(half, CV_32F);
  hI.create(half, CV_32FC3);
  hIa.create(half, CV_32FC3);
  hIu.create(half, CV_32FC3);
  for (int y = 0; y < half.height; ++y) {
    const int ya = 2 * y, yb = std::min(2 * y + 1, work.height - 1);
    const cv::Vec3b* ia = photo.ptr<cv::Vec3b>(work.y + ya) + work.x;
    const cv::Vec3b* ib = photo.ptr<cv::Vec3b>(work.y + yb) + work.x;
    const uchar* ma = matte.ptr<uchar>(work.y + ya) + work.x;
    const uchar* mb = matte.ptr<uchar>(work.y + yb) + work.x;
    float* pa = ha.ptr<float>(y);
    cv::Vec3f* pI = hI.ptr<cv::Vec3f>(y);
    cv::Vec3f* pIa = hIa.ptr<cv::Vec3f>(y);
    cv::Vec3f* pIu = hIu.ptr<cv::Vec3f>(y);
    const int rows = yb == ya ? 1 : 2;
    for (int x = 0; x < half.width; ++x) {
      const int xa = 2 * x, xb = std::min(2 * x + 1, work.width - 1);
      const int n = rows * (xb == xa ? 1 : 2);
      int sa = 0, sI[3] = {0, 0, 0}, sIa[3] = {0, 0, 0};
      const auto add = [&](const cv::Vec3b& I, int a) {
        sa += a;
        for (int c = 0; c < 3; ++c) sI[c] += I[c], sIa[c] += I[c] * a;
      };
      add(ia[xa], ma[xa]);
      if (xb != xa) add(ia[xb], ma[xb]);
      if (rows == 2) {
        add(ib[xa], mb[xa]);
        if (xb != xa) add(ib[xb], mb[xb]);
      }
      const float k = 1.f / float(n);
      pa[x] = float(sa) * (k / 255);
      for (int c = 0; c < 3; ++c) {
        pI[x][c] = float(sI[c]) * k;
        pIa[x][c] = float(sIa[c]) * (k / 255);
        pIu[x][c] = pI[x][c] - pIa[x][c];
      }
    }
  }
  // Weighted means: sum(v a) / sum(a) and sum(v (1 - a)) / sum(1 - a).
  auto means = [&](const cv::Mat& va, const cv::Mat& vu, const cv::Mat& a, cv::Mat& mF,
                   cv::Mat& mB) {
    mF.create(a.size(), CV_32FC3);
    mB.create(a.size(), CV_32FC3);
    for (int y = 0; y < a.rows; ++y) {
      const float* w = a.ptr<float>(y);
      const cv::Vec3f* f = va.ptr<cv::Vec3f>(y);
      const cv::Vec3f* b = vu.ptr<cv::Vec3f>(y);
      cv::Vec3f* of = mF.ptr<cv::Vec3f>(y);
      cv::Vec3f* ob = mB.ptr<cv::Vec3f>(y);
      for (int x = 0; x < a.cols; ++x) {
        of[x] = f[x] / (w[x] + kTiny);
        ob[x] = b[x] / (1 - w[x] + kTiny);
      }
    }
  };

  // Coarse pass, at a quarter of the resolution.
  cv::Mat &meanF = scratch(kMeanF), &meanB = scratch(kMeanB);
  {
    cv::Mat &qa = scratch(kQa), &qIa = scratch(kQIa), &qIu = scratch(kQIu);
    cv::Mat &qF = scratch(kQF), &qB = scratch(kQB);
    halved(ha, qa);
    halved(hIa, qIa);
    halved(hIu, qIu);
    hIa.release();
    hIu.release();
    const cv::Size k(coarse, coarse);
    cv::blur(qa, qa, k);
    cv::blur(qIa, qIa, k);
    cv::blur(qIu, qIu, k);
    means(qIa, qIu, qa, qF, qB);
    doubled(qF, half, meanF);
    doubled(qB, half, meanB);
    for (const int done : {kQa, kQIa, kQIu, kQF, kQB, kUp}) scratch(done).release();
  }

  // The coarse foreground colours, then the fine pass's means: the
  // products F a and mB (1 - a) and a itself over the small window.
  cv::Mat& fa = scratch(kFa);
  cv::Mat& bu = scratch(kBu);
  fa.create(half, CV_32FC3);
  bu.create(half, CV_32FC3);
  for (int y = 0; y < half.height; ++y) {
    const float* ap = ha.ptr<float>(y);
    const cv::Vec3f* ip = hI.ptr<cv::Vec3f>(y);
    const cv::Vec3f* fp = meanF.ptr<cv::Vec3f>(y);
    const cv::Vec3f* bp = meanB.ptr<cv::Vec3f>(y);
    cv::Vec3f* of = fa.ptr<cv::Vec3f>(y);
    cv::Vec3f* ob = bu.ptr<cv::Vec3f>(y);
    for (int x = 0; x < half.width; ++x) {
      const float v = ap[x];
      cv::Vec3f f = fp[x] + v * (ip[x] - v * fp[x] - (1 - v) * bp[x]);
      for (int c = 0; c < 3; ++c) f[c] = std::clamp(f[c], 0.f, 255.f);
      of[x] = f * v;
      ob[x] = bp[x] * (1 - v);
    }
  }
  {
    const cv::Size k(fine, fine);
    cv::blur(fa, fa, k);
    cv::blur(bu, bu, k);
    cv::blur(ha, ha, k);
    means(fa, bu, ha, meanF, meanB);
    for (const int done : {kFa, kBu, kHa, kHI}) scratch(done).release();
  }

  // Every partly transparent pixel of the region, at full resolution, with
  // the fine means read bilinearly from the half-resolution planes.
  photo(region).copyTo(out);
  std::vector<Tap>& columns = perThread<std::vector<Tap>>();
  columns.resize(size_t(region.width));
  for (int x = 0; x < region.width; ++x) columns[size_t(x)] = tapOf(region.x - work.x + x, 2, half.width);
  const int skipBelow = visibleOnly ? 1 : 0;
  for (int y = 0; y < region.height; ++y) {
    const Tap ry = tapOf(region.y - work.y + y, 2, half.height);
    const cv::Vec3f *f0 = meanF.ptr<cv::Vec3f>(ry.i0), *f1 = meanF.ptr<cv::Vec3f>(ry.i1);
    const cv::Vec3f *b0 = meanB.ptr<cv::Vec3f>(ry.i0), *b1 = meanB.ptr<cv::Vec3f>(ry.i1);
    const uchar* mp = matte.ptr<uchar>(region.y + y) + region.x;
    cv::Vec3b* op = out.ptr<cv::Vec3b>(y);
    for (int x = 0; x < region.width; ++x) {
      const int m = mp[x];
      if (m == 255 || m < skipBelow) continue;
      const Tap& cx = columns[size_t(x)];
      const cv::Vec3f mF = bilinear(f0, f1, ry.t, cx), mB = bilinear(b0, b1, ry.t, cx);
      const float v = m * (1.f / 255);
      const cv::Vec3f I(op[x][0], op[x][1], op[x][2]);
      cv::Vec3f f = mF + v * (I - v * mF - (1 - v) * mB);
      // Where the alpha still holds some of the old wall, the correction
      // carries its light into the person's colour: no pixel of the soft
      // edge is taken lighter than the person's colours around it.
      const float over = luma(f) - luma(mF) - kLighterThanPerson;
      if (over > 0) f -= cv::Vec3f(over, over, over);
      op[x] = cv::Vec3b(cv::saturate_cast<uchar>(f[0]), cv::saturate_cast<uchar>(f[1]),
                        cv::saturate_cast<uchar>(f[2]));
    }
  }
}

void fillHairInside(cv::Mat& matte, const cv::Mat& model, const DetectedFace& face, double crown) {
  const ScratchCall call;
  if (matte.empty() || matte.type() != CV_8UC1 || model.size() != matte.size() ||
      model.type() != CV_8UC1 || !(face.width > 0) || face.landmarks.size() < 2)
    return;
  const double eye = eyeLineY(face);
  if (!std::isfinite(eye) || !std::isfinite(crown) || !(eye > crown)) return;
  // The head's rows above the eyes, and its columns as far as hair beside
  // the face may reach (as readCrown follows it).
  const int top = std::max(0, int(std::floor(crown)));
  const int bottom = std::min(matte.rows, int(std::lround(eye)) + 1);
  const double reach = 1.0 * face.width;
  const int left = std::max(0, int(std::floor(face.left - reach)));
  const int right = std::min(matte.cols, int(std::ceil(face.left + face.width + reach)));
  if (bottom - top < 3 || right - left < 3) return;
  const cv::Rect head(left, top, right - left, bottom - top);

  // The model's person in the head's block, a frame of clear wall around it
  // (where the block ends inside the person, the person runs on).
  cv::Mat& on = scratch(kFillOn);
  on.create(head.height + 2, head.width + 2, CV_8UC1);
  on.setTo(cv::Scalar(0));
  cv::Mat inner = on(cv::Rect(1, 1, head.width, head.height));
  cv::compare(model(head), kHairLevel, inner, cv::CMP_GT);
  // Only what joins the face's middle on the eye line is head.
  cv::Mat& labels = scratch(kLabels);
  const int count = cv::connectedComponents(on, labels, 8, CV_32S);
  std::vector<uchar> keep(size_t(count), 0);
  {
    const int y = head.height;  // the eye line, in the framed block
    const int x0 = std::max(1, int(face.left + 0.3 * face.width) - left + 1);
    const int x1 = std::min(head.width, int(face.left + 0.7 * face.width) - left + 1);
    const int* l = labels.ptr<int>(y);
    for (int x = x0; x <= x1; ++x)
      if (l[x] > 0) keep[size_t(l[x])] = 1;
  }
  for (int y = 0; y < on.rows; ++y) {
    uchar* o = on.ptr<uchar>(y);
    const int* l = labels.ptr<int>(y);
    for (int x = 0; x < on.cols; ++x) o[x] = keep[size_t(l[x])] ? 255 : 0;
  }
  // What the head encloses is head: everything the frame of wall cannot
  // reach.
  cv::Mat& outside = scratch(kFillOutside);
  on.copyTo(outside);
  cv::floodFill(outside, cv::Point(0, 0), cv::Scalar(128));
  cv::compare(outside, 128, outside, cv::CMP_NE);
  // All but its thin edge, softly, and nothing beyond the outline.
  const int edge = std::max(2, edgeBandRadius(matte.size()) / 3);
  cv::erode(outside, on, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * edge + 1, 2 * edge + 1)));
  cv::GaussianBlur(on, on, cv::Size(0, 0), std::max(1.0, edge / 2.0));
  cv::min(on, outside, on);
  cv::Mat target = matte(head);
  cv::max(target, on(cv::Rect(1, 1, head.width, head.height)), target);
}

}  // namespace brisquel
