#include "photo/matte_edges.h"

#include "edge_measures.h"
#include "person_matte.h"
#include "photo/id_framing.h"
#include "photo/photo_processor.h"
#include "portrait_frames.h"
#include "services/matting_service.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <string>

namespace brisquel {
namespace {

using test::EdgeScores;
using test::KnownPortrait;
using test::Wall;

std::string testPhoto(const std::string& name) {
  return BRISQUEL_BUILD_DIR "/third_party/testdata/" + name;
}

// A dark-haired head on a light wall with strands of hair around its top,
// and the kind of matte a low-resolution model gives of it: the cut made at
// a fifth of the resolution, stretched back and swollen by 3 pixels, so it
// runs into the wall and has no strands.
struct DrawnHead {
  KnownPortrait known;
  cv::Mat photo, modelMatte;
};

DrawnHead drawnHead() {
  DrawnHead d;
  const cv::Size size(480, 600);
  cv::Mat hard(size, CV_8U, cv::Scalar(0));
  cv::ellipse(hard, cv::Point(240, 300), cv::Size(130, 170), 0, 0, 360, cv::Scalar(255), -1);
  cv::rectangle(hard, cv::Rect(90, 430, 300, 170), cv::Scalar(255), -1);
  cv::GaussianBlur(hard, d.known.alpha, cv::Size(7, 7), 1.2);
  d.known.person = cv::Mat(size, CV_8UC3, cv::Scalar(38, 42, 52));  // dark brown hair
  d.known.person(cv::Rect(0, 430, 480, 170)).setTo(cv::Scalar(120, 60, 40));  // a blue shirt
  d.known.hairBottom = 260;
  cv::RNG rng(7);
  for (int s = 0; s < 50; ++s) {
    const double angle = rng.uniform(-2.6, -0.5);  // over the top of the head
    const cv::Point2d start(240 + 130 * std::cos(angle), 300 + 170 * std::sin(angle));
    const cv::Point2d dir(std::cos(angle + rng.uniform(-0.4, 0.4)), std::sin(angle + rng.uniform(-0.4, 0.4)));
    const cv::Point2d end = start + dir * rng.uniform(12.0, 30.0);
    cv::Mat stroke(size, CV_8U, cv::Scalar(0));
    cv::line(stroke, start * 16, end * 16, cv::Scalar(255), 1, cv::LINE_AA, 4);
    stroke.convertTo(stroke, CV_8U, rng.uniform(0.5, 0.9));
    cv::max(d.known.alpha, stroke, d.known.alpha);
  }
  d.photo = test::photographed(d.known, test::wallOf(Wall::Light, size, 7), 7);
  cv::Mat small, blobby;
  cv::resize(hard, small, cv::Size(96, 120), 0, 0, cv::INTER_AREA);
  cv::resize(small, blobby, size, 0, 0, cv::INTER_LINEAR);
  cv::dilate(blobby, d.modelMatte, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(7, 7)));
  return d;
}

// The band around a blobby matte's edge re-estimated from the colours: the
// alpha error there falls by more than half, strands come back, the wall
// the matte ran into drops out, and the person on blue or red has no light
// rim of the old wall.
TEST(MatteEdgesTest, BandOfABlobbyMatteFollowsTheColours) {
  const DrawnHead d = drawnHead();
  const cv::Mat working = test::workingMatte(d.modelMatte);
  const cv::Mat refined = refineEdgeBand(d.photo, working);
  const int radius = edgeBandRadius(d.photo.size());
  for (const cv::Vec3b colour : {kBlueBackground, kRedBackground}) {
    SCOPED_TRACE(testing::Message() << colour);
    const EdgeScores before = test::scoreEdges(d.known, working, PhotoProcessor::composeOn(d.photo, working, colour), colour, radius);
    const EdgeScores after = test::scoreEdges(d.known, refined, PhotoProcessor::composeOn(d.photo, refined, colour), colour, radius);
    EXPECT_LT(after.alphaError, 0.5 * before.alphaError);
    EXPECT_LT(after.wallKept, 0.5 * before.wallKept);
    EXPECT_LE(after.hairLost, before.hairLost + 0.01);
    EXPECT_LE(after.rim, 0.03);
  }
  // Away from the edge nothing changes.
  cv::Mat band = edgeBand(working), diff;
  cv::compare(refined, working, diff, cv::CMP_NE);
  cv::bitwise_and(diff, ~band, diff);
  EXPECT_EQ(cv::countNonZero(diff), 0);
}

// The foreground colour carries no trace of the wall: over a flat wall the
// person's colour under partly transparent pixels is the person's.
TEST(MatteEdgesTest, ForegroundUnderSoftPixelsIsThePersons) {
  const DrawnHead d = drawnHead();
  const cv::Mat fg = estimateForeground(d.photo, d.known.alpha);
  ASSERT_EQ(fg.size(), d.photo.size());
  cv::Mat soft;
  cv::inRange(d.known.alpha, 40, 215, soft);
  soft.rowRange(d.known.hairBottom, soft.rows).setTo(0);  // the hair, not the shirt
  ASSERT_GT(cv::countNonZero(soft), 500);
  const cv::Scalar mean = cv::mean(fg, soft);
  // (The wall is some 190 grey levels lighter than the hair.)
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(mean[c], d.known.person.at<cv::Vec3b>(0, 0)[c], 24) << c;
  // A region gives the same colours as the whole.
  const cv::Rect region(100, 50, 200, 300);
  const cv::Mat part = estimateForeground(d.photo, d.known.alpha, region);
  EXPECT_EQ(cv::norm(part, fg(region), cv::NORM_INF), 0);
}

// A light patch in the hair (a highlight, or the wall's colour) enclosed by
// the person is no hole: the new background does not show through it.
TEST(MatteEdgesTest, LightPatchInsideTheHairStaysPerson) {
  DrawnHead d = drawnHead();
  // Hair at the top of the head, some 5 pixels inside its edge (the head's
  // top is at row 130), lit to the wall's colour.
  const cv::Rect patch(232, 134, 16, 8);
  d.known.person(patch).setTo(cv::Scalar(236, 238, 240));
  d.photo = test::photographed(d.known, test::wallOf(Wall::Light, d.photo.size(), 7), 7);
  const cv::Mat working = test::workingMatte(d.modelMatte);
  const cv::Mat refined = refineEdgeBand(d.photo, working);
  double modelLowest = 0, lowest = 0;
  cv::minMaxLoc(working(patch), &modelLowest);
  ASSERT_GE(modelLowest, 250);
  cv::minMaxLoc(refined(patch), &lowest);
  EXPECT_GE(lowest, 224);  // nearly opaque: the blue or red barely tints it
}

// Test portraits of known alpha (the model's own matte of them made the
// truth, see edge_measures.h) before four walls, matted by the real model.
// Per wall the edge band's alpha error after refinement stays within a
// share of the model's (the garden's leaves and the dark wall behind dark
// hair tell the colours apart least well), and over the whole table it
// falls by more than a quarter (a third over the benchmark's portraits); the hair the refinement loses stays within
// the model's; on blue and on red at most 3 % of the hair's edge band is a
// light rim.
TEST(MatteEdgesTest, PortraitsOfKnownAlphaOnBlueAndRed) {
  const char* photos[] = {"astronaut.png", "faces/Tom_Cruise_avp_2014_4.jpg", "faces/2008_001009.jpg"};
  const struct {
    Wall wall;
    double errorRatio;  // largest error after / before
  } walls[] = {{Wall::Light, 0.5}, {Wall::Coloured, 0.75}, {Wall::Dark, 1.0}, {Wall::Garden, 1.1}};
  double errorBefore = 0, errorAfter = 0, lostBefore = 0, lostAfter = 0;
  int seed = 0;
  for (const char* name : photos) {
    SCOPED_TRACE(name);
    const std::optional<test::Portrait> p = test::portraitOf(testPhoto(name));
    ASSERT_TRUE(p) << "no face found";
    const KnownPortrait known = test::knownPortrait(p->photo, MattingService::instance().inferAlpha(p->photo), p->face, ++seed);
    const int radius = edgeBandRadius(p->photo.size());
    for (const auto& [wall, errorRatio] : walls) {
      SCOPED_TRACE(test::wallName(wall));
      const cv::Mat photo = test::photographed(known, test::wallOf(wall, p->photo.size(), seed), seed);
      const cv::Mat working = test::workingMatte(MattingService::instance().inferAlpha(photo));
      const cv::Mat refined = refineEdgeBand(photo, working);
      const cv::Mat blue = PhotoProcessor::composeOn(photo, refined, kBlueBackground);
      const EdgeScores model = test::scoreEdges(known, working, blue, kBlueBackground, radius);
      const EdgeScores onBlue = test::scoreEdges(known, refined, blue, kBlueBackground, radius);
      EXPECT_LE(onBlue.alphaError, model.alphaError * errorRatio);
      EXPECT_LE(onBlue.hairLost, model.hairLost + 0.04);
      EXPECT_LE(onBlue.rim, 0.03);
      const EdgeScores onRed = test::scoreEdges(
          known, refined, PhotoProcessor::composeOn(photo, refined, kRedBackground), kRedBackground, radius);
      EXPECT_LE(onRed.rim, 0.03);
      errorBefore += model.alphaError, errorAfter += onBlue.alphaError;
      lostBefore += model.hairLost, lostAfter += onBlue.hairLost;
      std::printf("%-32s %-9s error %.3f -> %.3f, hair lost %.3f -> %.3f, rim %.3f %.3f\n", name,
                  test::wallName(wall), model.alphaError, onBlue.alphaError, model.hairLost, onBlue.hairLost,
                  onBlue.rim, onRed.rim);
    }
  }
  EXPECT_LE(errorAfter, errorBefore * 0.72);
  EXPECT_LE(lostAfter, lostBefore + 0.01 * std::size(photos) * std::size(walls));
}

// Portraits before their own backgrounds (light, busy, a neighbour's face
// beside the hair; the two with the most light rim of the test photos): on
// blue and on red at most 3 % of the hair's edge band is lighter than both
// the hair nearby and the new background.
TEST(MatteEdgesTest, PortraitsOnTheirOwnBackgroundsGetNoLightRim) {
  for (const char* name : {"faces/Tom_Cruise_avp_2014_4.jpg", "faces/2008_004176.jpg"}) {
    SCOPED_TRACE(name);
    const std::optional<test::Portrait> p = test::portraitOf(testPhoto(name));
    ASSERT_TRUE(p) << "no face found";
    const cv::Mat working = test::workingMatte(MattingService::instance().inferAlpha(p->photo));
    const cv::Mat refined = refineEdgeBand(p->photo, working);
    const int radius = edgeBandRadius(p->photo.size());
    cv::Mat sure, band = edgeBand(working);
    cv::compare(working, 250, sure, cv::CMP_GE);
    cv::erode(sure, sure, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * radius + 1, 2 * radius + 1)));
    const cv::Mat hair = test::carryOutwards(p->photo, sure, 2 * radius);
    const double eyes = (p->face.landmarks[0].y + p->face.landmarks[1].y) / 2;
    band.rowRange(std::clamp(int(std::lround(eyes)), 1, band.rows), band.rows).setTo(0);
    for (const cv::Vec3b colour : {kBlueBackground, kRedBackground}) {
      const double rim = test::rimShare(PhotoProcessor::composeOn(p->photo, refined, colour), hair, band, colour);
      std::printf("%-32s rim on %s %.3f\n", name, colour == kBlueBackground ? "blue" : "red", rim);
      EXPECT_LE(rim, 0.03) << colour;
    }
  }
}

// Hair a model is unsure of above the face (an up-do it barely sees, a bun
// with a gap in it) is filled in as the crown's reading finds it: what the
// outline holds becomes person, all but its thin edge; the wall beside the
// head and a gap open to it (between a bow's wings) stay wall, and nothing
// below the eye line changes.
TEST(MatteEdgesTest, HairAboveTheFaceIsFilledInside) {
  const cv::Size size(800, 600);
  const DetectedFace face = test::faceWithHead(test::kHead);  // eyes at 200
  const auto ellipse = [](cv::Mat& m, cv::Point c, cv::Size axes, int value) {
    cv::ellipse(m, c, axes, 0, 0, 360, cv::Scalar(value), cv::FILLED, cv::LINE_AA);
  };
  const struct Case {
    const char* name;
    std::function<void(cv::Mat&)> draw;  // onto the head's matte
    cv::Rect inside;                     // hair that must come out person
    double least;                        // its lowest mean alpha afterwards (0..255)
  } cases[] = {
      {"a see-through up-do", [&](cv::Mat& m) { ellipse(m, {400, 62}, {55, 55}, 110); }, {375, 30, 50, 50}, 250},
      {"a bun with a hole", [&](cv::Mat& m) {
         ellipse(m, {400, 70}, {40, 38}, 255);
         ellipse(m, {400, 70}, {16, 14}, 20);
       }, {388, 60, 24, 20}, 250},
      {"a faint curly heap", [&](cv::Mat& m) {
         for (int i = 0; i < 5; ++i) ellipse(m, {340 + 30 * i, 80 - 8 * (i % 2)}, {22, 22}, 90);
       }, {355, 70, 90, 16}, 245},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat model = test::personMatte(size, 100);
    c.draw(model);
    const CrownReading crown = readCrown(face, model);
    ASSERT_TRUE(crown.fromMatte && !crown.merged);
    ASSERT_LT(crown.crown, 60);
    cv::Mat matte = model.clone();
    fillHairInside(matte, model, face, crown.crown);
    EXPECT_GE(cv::mean(matte(c.inside))[0], c.least);
    EXPECT_LT(cv::mean(model(c.inside))[0], 200) << "the drawn hair is see-through to begin with";
    // The wall beside the head, and everything from the eyes down, as before.
    EXPECT_EQ(cv::countNonZero(matte(cv::Rect(0, 0, 250, 200))), 0);
    EXPECT_EQ(cv::norm(matte.rowRange(202, size.height), model.rowRange(202, size.height), cv::NORM_INF), 0);
  }

  // A bow's two wings with the wall between them: the gap is open to the
  // wall above and stays wall.
  cv::Mat model = test::personMatte(size, 100);
  const std::vector<std::vector<cv::Point>> wings = {{{400, 104}, {330, 40}, {380, 40}},
                                                     {{400, 104}, {470, 40}, {420, 40}}};
  cv::fillPoly(model, wings, cv::Scalar(255), cv::LINE_AA);
  const CrownReading crown = readCrown(face, model);
  ASSERT_TRUE(crown.fromMatte);
  cv::Mat matte = model.clone();
  fillHairInside(matte, model, face, crown.crown);
  EXPECT_EQ(cv::countNonZero(matte(cv::Rect(395, 45, 10, 20))), 0) << "between the wings";
}

TEST(MatteEdgesTest, MismatchedInputsAreRefused) {
  const cv::Mat photo(20, 20, CV_8UC3, cv::Scalar(0)), matte(20, 21, CV_8U, cv::Scalar(0));
  EXPECT_THROW(refineEdgeBand(photo, matte), std::runtime_error);
  EXPECT_THROW(estimateForeground(photo, matte), std::runtime_error);
  EXPECT_THROW(edgeBand(cv::Mat()), std::runtime_error);
}

}  // namespace
}  // namespace brisquel
