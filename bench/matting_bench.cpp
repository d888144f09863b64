// Matting benchmark: how clean the person's edge comes out on a new
// background. Every test portrait with a face (the largest one, cut out as a
// head-and-shoulders portrait 640 pixels high) is made a person of known
// alpha (see tests/support/edge_measures.h for exactly how) and put before a
// light, a dark, a coloured and a garden wall; the real matting model mattes
// that photo, and the edge handling composes it on white, blue and red.
// Reported per portrait and wall, before (the photo with the wall colour
// taken out against a blurred half-resolution background estimate, the
// model's matte as it is) and after (edge band re-estimated, foreground by
// blur fusion): the mean alpha error in the edge band, the hair pixels lost,
// the wall pixels kept and the share of edge-band pixels visibly lighter
// than both the hair and the new background (the light rim) on blue and red,
// all in the hair zone (above the eye line). The portraits on their own
// backgrounds get the rim share too, against the hair colour nearby. Side
// by side renders with 3 x crops of the hair go to build/test-artifacts.
//   matting_bench [portrait-count]
//   matting_bench --edge-time N   (the edge work alone, N times, timed)
// With MATTING_BENCH_ALPHA=1 it also writes, per portrait and wall, the
// photo, the known alpha, the model's matte and the re-estimated one.
#include "../tests/support/edge_measures.h"
#include "bench_support.h"
#include "photo/matte_edges.h"
#include "photo/photo_processor.h"
#include "services/matting_service.h"
#include "services/scrfd_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using namespace brisquel;
using namespace brisquel::test;

namespace {

// The edge handling as it was: the background behind every pixel estimated
// at half resolution under 31 x 31 Gaussian blurs, the foreground colour
// (I - B (1 - a)) / (a + 0.03), the photo itself where A >= 240.
cv::Mat previousCompose(const cv::Mat& photo, const cv::Mat& matte, cv::Vec3b canvas) {
  const int W = photo.cols, H = photo.rows;
  const cv::Size half(std::max(1, int(std::lround(W / 2.0))), std::max(1, int(std::lround(H / 2.0))));
  cv::Mat ph, phSmall, ah, uh, uh3, num, den, background;
  cv::resize(photo, phSmall, half, 0, 0, cv::INTER_AREA);
  phSmall.convertTo(ph, CV_32FC3);
  cv::resize(matte, ah, half, 0, 0, cv::INTER_LINEAR);
  ah.convertTo(uh, CV_32F, -1.0 / 255, 1.0);
  PhotoProcessor::expandCh3(uh, uh3);
  cv::multiply(ph, uh3, num);
  cv::GaussianBlur(num, num, cv::Size(31, 31), 0);
  cv::GaussianBlur(uh, den, cv::Size(31, 31), 0);
  den += 1.0;
  PhotoProcessor::expandCh3(den, uh3);
  cv::divide(num, uh3, num);
  cv::resize(num, background, photo.size(), 0, 0, cv::INTER_LINEAR);

  cv::Mat image, a, u, a3, fg, solid, opaque;
  photo.convertTo(image, CV_32FC3);
  matte.convertTo(a, CV_32F, 1.0 / 255);
  a.convertTo(u, CV_32F, -1.0, 1.0);
  PhotoProcessor::expandCh3(u, a3);
  cv::multiply(background, a3, fg);
  cv::subtract(image, fg, fg);
  a += 0.03;
  PhotoProcessor::expandCh3(a, a3);
  cv::divide(fg, a3, fg);
  fg.convertTo(solid, CV_8UC3);
  cv::compare(matte, 240, opaque, cv::CMP_GE);
  photo.copyTo(solid, opaque);
  cv::Mat out(photo.size(), CV_8UC3);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const uint32_t v = matte.at<uchar>(y, x);
      for (int c = 0; c < 3; ++c)
        out.at<cv::Vec3b>(y, x)[c] = uchar((solid.at<cv::Vec3b>(y, x)[c] * v + uint32_t(canvas[c]) * (255 - v) + 127) / 255);
    }
  return out;
}

// The top of the head: a block around the highest point of the matte, for
// the 3 x crops.
cv::Rect crownBlock(const cv::Mat& alpha) {
  cv::Mat on;
  cv::compare(alpha, 128, on, cv::CMP_GE);
  const cv::Rect box = cv::boundingRect(on);
  int crownX = box.x + box.width / 2;
  for (int x = box.x; x < box.x + box.width; ++x)
    if (on.at<uchar>(box.y, x)) { crownX = x; break; }
  const cv::Rect block(crownX - 60, box.y - 25, 120, 90);
  return block & cv::Rect(0, 0, alpha.cols, alpha.rows);
}

// Processor time of this thread, in milliseconds.
double threadMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Full renders at 360 pixels high beside 3 x crops of the top of the head.
cv::Mat strip(const std::vector<cv::Mat>& renders, cv::Rect crown) {
  std::vector<cv::Mat> parts;
  for (const cv::Mat& r : renders) {
    cv::Mat small;
    cv::resize(r, small, cv::Size(), 360.0 / r.rows, 360.0 / r.rows, cv::INTER_AREA);
    parts.push_back(small);
  }
  for (const cv::Mat& r : renders) {
    cv::Mat big, framed(360, 360, CV_8UC3, cv::Scalar(128, 128, 128));
    cv::resize(r(crown), big, cv::Size(), 3, 3, cv::INTER_NEAREST);
    const cv::Rect fit = cv::Rect(0, 0, big.cols, big.rows) & cv::Rect(0, 0, 360, 360);
    big(fit).copyTo(framed(fit));
    parts.push_back(framed);
  }
  cv::Mat row;
  cv::hconcat(parts, row);
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QString data = QStringLiteral(BRISQUEL_BUILD_DIR "/third_party/testdata");
  QStringList files{data + "/astronaut.png"};
  for (const QString& f : QDir(data + "/faces").entryList({"*.jpg"}, QDir::Files, QDir::Name))
    if (f != "dogs.jpg") files << data + "/faces/" + f;
  // --edge-time N: only the edge work, N times on the first portrait before
  // the coloured wall (for profiling).
  if (argc > 2 && std::string(argv[1]) == "--edge-time") {
    const std::optional<Portrait> p = portraitOf(files.front().toStdString());
    if (!p) return 1;
    const KnownPortrait known = knownPortrait(p->photo, MattingService::instance().inferAlpha(p->photo), p->face, 1001);
    const cv::Mat photo = photographed(known, wallOf(Wall::Coloured, p->photo.size(), 1001), 1001);
    const cv::Mat working = workingMatte(MattingService::instance().inferAlpha(photo));
    std::vector<double> times;
    cv::Mat refined;
    for (int i = 0; i < std::max(1, atoi(argv[2])); ++i) {
      const double start = threadMs();
      refineEdgeBand(photo, working, {}, refined);
      PhotoProcessor::composeOn(photo, refined, kBlueBackground);
      times.push_back(threadMs() - start);
    }
    std::sort(times.begin(), times.end());
    std::printf("edge work (%d x %d): median %.2f ms processor time, fastest %.2f ms (load %.1f)\n", photo.cols,
                photo.rows, times[times.size() / 2], times.front(), bench::loadAverage());
    return 0;
  }
  const int limit = argc > 1 ? std::max(1, atoi(argv[1])) : int(files.size());
  const QString artifacts = QStringLiteral(BRISQUEL_BUILD_DIR "/test-artifacts");
  QDir().mkpath(artifacts);

  const struct {
    const char* name;
    cv::Vec3b colour;
  } colours[] = {{"white", kWhiteBackground}, {"blue", kBlueBackground}, {"red", kRedBackground}};
  const Wall walls[] = {Wall::Light, Wall::Dark, Wall::Coloured, Wall::Garden};

  struct Sum {
    double error = 0, lost = 0, kept = 0, rimBlue = 0, rimRed = 0, worstRim = 0;
    int n = 0;
    void add(const EdgeScores& blue, const EdgeScores& red) {
      error += blue.alphaError, lost += blue.hairLost, kept += blue.wallKept;
      rimBlue += blue.rim, rimRed += red.rim, ++n;
      worstRim = std::max({worstRim, blue.rim, red.rim});
    }
  } before, after;
  double worstOwnBefore = 0, worstOwnAfter = 0;
  // The edge work a render does (band re-estimated, composed on blue), in
  // this thread's processor time.
  std::vector<double> edgeMs;

  std::printf("%-26s %-9s | %-15s | %-13s | %-13s | %-15s | %-15s\n", "portrait", "wall",
              "alpha error", "hair lost %", "wall kept %", "rim blue %", "rim red %");
  std::printf("%-26s %-9s | %-15s | %-13s | %-13s | %-15s | %-15s\n", "", "",
              "before  after", "before after", "before after", "before  after", "before  after");
  int done = 0;
  for (const QString& file : files) {
    if (done >= limit) break;
    const std::optional<Portrait> p = portraitOf(file.toStdString());
    if (!p) continue;
    ++done;
    const uint64_t seed = 1000 + done;
    const cv::Mat ownRaw = MattingService::instance().inferAlpha(p->photo);
    const KnownPortrait known = knownPortrait(p->photo, ownRaw, p->face, seed);
    const int radius = edgeBandRadius(p->photo.size());

    // On its own background: the rim share against the hair colour nearby.
    {
      const cv::Mat working = workingMatte(ownRaw);
      const cv::Mat refined = refineEdgeBand(p->photo, working);
      cv::Mat sure, band = edgeBand(working);
      cv::compare(working, 250, sure, cv::CMP_GE);
      cv::erode(sure, sure, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * radius + 1, 2 * radius + 1)));
      const cv::Mat hair = carryOutwards(p->photo, sure, 2 * radius);
      band.rowRange(known.hairBottom, band.rows).setTo(0);
      std::vector<cv::Mat> rowBefore, rowAfter;
      double rims[2][2] = {};
      for (const auto& c : colours) {
        const cv::Mat b = previousCompose(p->photo, working, c.colour);
        const cv::Mat a = PhotoProcessor::composeOn(p->photo, refined, c.colour);
        rowBefore.push_back(b);
        rowAfter.push_back(a);
        if (c.colour == kWhiteBackground) continue;
        const int i = c.colour == kBlueBackground ? 0 : 1;
        rims[i][0] = rimShare(b, hair, band, c.colour);
        rims[i][1] = rimShare(a, hair, band, c.colour);
      }
      worstOwnBefore = std::max({worstOwnBefore, rims[0][0], rims[1][0]});
      worstOwnAfter = std::max({worstOwnAfter, rims[0][1], rims[1][1]});
      std::printf("%-26s %-9s | %-15s | %-13s | %-13s | %5.1f  %5.1f    | %5.1f  %5.1f\n",
                  p->name.c_str(), "own", "", "", "", 100 * rims[0][0], 100 * rims[0][1],
                  100 * rims[1][0], 100 * rims[1][1]);
      const cv::Rect crown = crownBlock(working);
      cv::Mat sheet;
      cv::vconcat(strip(rowBefore, crown), strip(rowAfter, crown), sheet);
      cv::imwrite((artifacts + "/matting_bench_" + QString::fromStdString(p->name) + "_own.png").toStdString(), sheet);
    }

    for (const Wall wall : walls) {
      const cv::Mat photo = photographed(known, wallOf(wall, p->photo.size(), seed), seed);
      const cv::Mat working = workingMatte(MattingService::instance().inferAlpha(photo));
      const cv::Mat refined = refineEdgeBand(photo, working);
      const cv::Mat afterBlue = PhotoProcessor::composeOn(photo, refined, kBlueBackground);
      {
        cv::Mat again;
        for (int i = 0; i < 3; ++i) {
          const double start = threadMs();
          refineEdgeBand(photo, working, {}, again);
          PhotoProcessor::composeOn(photo, again, kBlueBackground);
          edgeMs.push_back(threadMs() - start);
        }
      }
      const cv::Mat beforeBlue = previousCompose(photo, working, kBlueBackground);
      const cv::Mat beforeRed = previousCompose(photo, working, kRedBackground);
      const cv::Mat afterRed = PhotoProcessor::composeOn(photo, refined, kRedBackground);
      const EdgeScores bb = scoreEdges(known, working, beforeBlue, kBlueBackground, radius);
      const EdgeScores br = scoreEdges(known, working, beforeRed, kRedBackground, radius);
      const EdgeScores ab = scoreEdges(known, refined, afterBlue, kBlueBackground, radius);
      const EdgeScores ar = scoreEdges(known, refined, afterRed, kRedBackground, radius);
      before.add(bb, br);
      after.add(ab, ar);
      std::printf("%-26s %-9s | %.3f  %.3f   | %5.1f %5.1f   | %5.1f %5.1f   | %5.1f  %5.1f    | %5.1f  %5.1f\n",
                  p->name.c_str(), wallName(wall), bb.alphaError, ab.alphaError, 100 * bb.hairLost,
                  100 * ab.hairLost, 100 * bb.wallKept, 100 * ab.wallKept, 100 * bb.rim, 100 * ab.rim,
                  100 * br.rim, 100 * ar.rim);
      if (qEnvironmentVariableIsSet("MATTING_BENCH_ALPHA")) {
        cv::Mat top, bottom, shown, g, w, r;
        cv::cvtColor(known.alpha, g, cv::COLOR_GRAY2BGR);
        cv::cvtColor(working, w, cv::COLOR_GRAY2BGR);
        cv::cvtColor(refined, r, cv::COLOR_GRAY2BGR);
        cv::hconcat(photo, g, top);
        cv::hconcat(w, r, bottom);
        cv::vconcat(top, bottom, shown);
        cv::imwrite((artifacts + "/matting_bench_" + QString::fromStdString(p->name) + "_" + wallName(wall) + "_alpha.png").toStdString(), shown);
      }
      if (wall == Wall::Garden || wall == Wall::Light) {
        std::vector<cv::Mat> rowBefore, rowAfter;
        for (const auto& c : colours) {
          rowBefore.push_back(previousCompose(photo, working, c.colour));
          rowAfter.push_back(PhotoProcessor::composeOn(photo, refined, c.colour));
        }
        const cv::Rect crown = crownBlock(known.alpha);
        cv::Mat sheet;
        cv::vconcat(strip(rowBefore, crown), strip(rowAfter, crown), sheet);
        cv::imwrite((artifacts + "/matting_bench_" + QString::fromStdString(p->name) + "_" + wallName(wall) + ".png").toStdString(), sheet);
      }
    }
    std::fflush(stdout);
  }
  if (before.n == 0) {
    std::fprintf(stderr, "no test portrait found: run scripts/setup\n");
    return 1;
  }
  const auto mean = [](const Sum& s, double Sum::*f) { return s.*f / s.n; };
  std::printf("\nmean over %d portraits x %zu walls (hair zone, blue; rim on blue and red):\n", done, std::size(walls));
  std::printf("  alpha error in the edge band: before %.3f, after %.3f (%.0f %% less)\n", mean(before, &Sum::error),
              mean(after, &Sum::error), 100 * (1 - mean(after, &Sum::error) / mean(before, &Sum::error)));
  std::printf("  hair pixels lost: before %.1f %%, after %.1f %%\n", 100 * mean(before, &Sum::lost), 100 * mean(after, &Sum::lost));
  std::printf("  wall pixels kept: before %.1f %%, after %.1f %%\n", 100 * mean(before, &Sum::kept), 100 * mean(after, &Sum::kept));
  std::printf("  light rim on blue: before %.1f %%, after %.1f %%; on red: before %.1f %%, after %.1f %%\n",
              100 * mean(before, &Sum::rimBlue), 100 * mean(after, &Sum::rimBlue), 100 * mean(before, &Sum::rimRed),
              100 * mean(after, &Sum::rimRed));
  std::printf("  worst light rim (goal <= 3 %%): known walls before %.1f %%, after %.1f %%; own backgrounds before %.1f %%, after %.1f %%\n",
              100 * before.worstRim, 100 * after.worstRim, 100 * worstOwnBefore, 100 * worstOwnAfter);
  std::sort(edgeMs.begin(), edgeMs.end());
  std::printf("  edge work per photo (band and composition, %d x %d): median %.1f ms processor time (load %.1f)\n",
              640 * 7 / 9, 640, edgeMs[edgeMs.size() / 2], bench::loadAverage());
  std::printf("renders: %s/matting_bench_*.png (rows: before, after; white, blue, red, then 3 x crops)\n",
              qPrintable(artifacts));
  return 0;
}
