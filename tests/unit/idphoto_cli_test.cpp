// brisquel-idphoto end to end: the real models on real photos, as an
// operator would run it; every photo it writes is measured against the
// ID-photo standard.
#include "photo/id_framing.h"
#include "photo/photo_road.h"

#include "portrait_frames.h"
#include "test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace brisquel {
namespace {

const QString kTool = QStringLiteral(BRISQUEL_BUILD_DIR "/bin/brisquel-idphoto");
const std::string kAstronaut = BRISQUEL_BUILD_DIR "/third_party/testdata/astronaut.png";

struct ToolRun {
  int exitCode = -1;
  QJsonObject json;
  QString error;
};

ToolRun runTool(const QStringList& args) {
  QProcess p;
  p.start(kTool, args);
  EXPECT_TRUE(p.waitForFinished(60000));
  ToolRun r;
  r.exitCode = p.exitCode();
  r.json = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
  r.error = QString::fromUtf8(p.readAllStandardError()).trimmed();
  return r;
}

class IdPhotoTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(cv::imread(kAstronaut).empty()) << "test photos missing: run scripts/setup";
  }
  QString path(const QString& name) const { return dir_.filePath(name); }
  QTemporaryDir dir_;
};

TEST_F(IdPhotoTool, AstronautBecomesAnIdPhoto) {
  const ToolRun run = runTool({QString::fromStdString(kAstronaut), path("a.jpg")});
  ASSERT_EQ(run.exitCode, 0) << run.error.toStdString();
  EXPECT_EQ(run.json["faces"].toInt(), 1);
  EXPECT_EQ(run.json["matte"].toString(), "modnet");
  EXPECT_GT(run.json["levelled"].toDouble(), 1.0) << "her head is tilted about 4 degrees";
  for (const char* key : {"detect", "prepare", "render", "total"})
    EXPECT_GT(run.json["ms"].toObject()[key].toDouble(), 0) << key;
  const cv::Mat photo = cv::imread(path("a.jpg").toStdString());
  test::expectIdStandard(photo, "astronaut");
  cv::imwrite(test::artifactPath("idphoto_astronaut.png").toStdString(), photo);
}

// Ordinary photos, not taken for an ID, are not called done when they cannot
// be one: his head fills the picture, so the photo would need white under
// his chin; group photos show several people.
TEST_F(IdPhotoTool, OrdinaryPhotosThatCannotBeIdPhotosAreRefused) {
  const struct {
    const char* photo;
    const char* reason;
  } cases[] = {
      {"faces/Tom_Cruise_avp_2014_4.jpg", "下巴超出照片下沿，无法完整取景"},
      {"faces/2008_001322.jpg", "照片中有多人"},
      {"faces/2009_004587.jpg", "照片中有多人"},
  };
  for (const auto& c : cases) {
    const QString out = path(QFileInfo(c.photo).baseName() + ".jpg");
    const ToolRun run = runTool({QString::fromStdString(test::testPhoto(c.photo)), out});
    EXPECT_EQ(run.exitCode, 1) << c.photo;
    EXPECT_TRUE(run.error.endsWith(QString::fromUtf8(c.reason))) << c.photo << ": " << run.error.toStdString();
    EXPECT_TRUE(run.json.isEmpty()) << c.photo;
    EXPECT_FALSE(QFile::exists(out)) << c.photo;
  }
}

// With --view, as the station: only what the guide of a live area of that
// size shows. The astronaut sits where the guide invites her.
TEST_F(IdPhotoTool, WithAViewItFramesAsTheStation) {
  const std::optional<test::Sitter> sitter = test::cutSitter("astronaut.png");
  ASSERT_TRUE(sitter);
  const CaptureGeometry g = CaptureGeometry::of(cv::Size2d(640, 360), guideCropFor(874, 660), 1280);
  const HeadSpan invited = headFramedBy(targetCrop(g));
  const HeadSpan wanted{invited.crown * 2, invited.chin * 2, invited.centreX * 2};
  cv::imwrite(path("frame.png").toStdString(), test::poseFrame(*sitter, cv::Size(1280, 720), wanted, true));
  const ToolRun run = runTool({"--view", "874x660", path("frame.png"), path("station.jpg")});
  ASSERT_EQ(run.exitCode, 0) << run.error.toStdString();
  EXPECT_EQ(run.json["faces"].toInt(), 1);
  test::expectIdStandard(cv::imread(path("station.jpg").toStdString()), "station");
}

TEST_F(IdPhotoTool, BackgroundColourOfTheFinishedPhoto) {
  for (const auto& [option, bgr] : {std::pair{"blue", cv::Vec3b(219, 142, 67)},
                                    std::pair{"#2E8B57", cv::Vec3b(87, 139, 46)}}) {
    const QString out = path(QStringLiteral("bg_%1.jpg").arg(QString(option).remove('#')));
    const ToolRun run = runTool({"--background", option, QString::fromStdString(kAstronaut), out});
    ASSERT_EQ(run.exitCode, 0) << run.error.toStdString();
    const cv::Mat photo = cv::imread(out.toStdString());
    const cv::Vec3b corner = photo.at<cv::Vec3b>(3, 3);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(corner[c], bgr[c], 6) << option;
  }
  const ToolRun bad = runTool({"--background", "green", QString::fromStdString(kAstronaut), path("x.jpg")});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_TRUE(bad.error.contains("--background")) << bad.error.toStdString();
}

// Hair-dos above a real face, made into photos by the tool on white, blue
// and red: the whole hair is inside, the head from the top of the hair to
// the chin at its share of the height and the hair at its margin below the
// upper edge (the face is smaller in the photo by as much as the hair adds to
// the head); the same photo cut so that the hair touches its top gives no
// photo. The photos are in test-artifacts/idphoto_hair_*.png.
TEST_F(IdPhotoTool, HairDosAreWholeInsideThePhoto) {
  const std::optional<test::Sitter> cut = test::cutSitter("astronaut.png");
  ASSERT_TRUE(cut);
  const test::Sitter plain = test::levelled(*cut);
  const test::HairStyle styles[] = {test::HairStyle::Bun, test::HairStyle::UpDo, test::HairStyle::Headband,
                                    test::HairStyle::Curls};
  const struct {
    const char* option;
    cv::Vec3b bgr;
  } backgrounds[] = {{"white", {255, 255, 255}}, {"blue", {219, 142, 67}}, {"red", {27, 0, 217}}};
  for (const test::HairStyle style : styles) {
    const test::Sitter sitter = test::withHair(plain, style);
    const std::string name = test::hairName(style);
    // The head with its hair in the middle of an 800 x 1000 photo.
    const double hair = readCrown(sitter.face, sitter.alpha).crown;
    const double growth = (sitter.head.chin - hair) / sitter.head.height();
    const double h = 300 / growth;
    const HeadSpan wanted{650 - h, 650, 400};
    const cv::Mat frame = test::poseFrame(sitter, cv::Size(800, 1000), wanted, false);
    const QString in = path(QString::fromStdString("hair_" + name + ".png"));
    cv::imwrite(in.toStdString(), frame);
    // What the face alone takes of the head, and so of the photo.
    const double faceShare = (sitter.head.chin - eyeLineY(sitter.face)) / (sitter.head.chin - hair) * kHeadShare;

    for (const auto& bg : backgrounds) {
      const QString out = path(QString::fromStdString("hair_" + name + "_") + bg.option + ".jpg");
      const ToolRun run = runTool({"--background", bg.option, in, out});
      ASSERT_EQ(run.exitCode, 0) << name << " " << bg.option << ": " << run.error.toStdString();
      const cv::Mat photo = cv::imread(out.toStdString());
      ASSERT_EQ(photo.size(), cv::Size(413, 531));
      cv::imwrite(test::artifactPath(QString::fromStdString("idphoto_hair_" + name + "_") + bg.option + ".png")
                      .toStdString(),
                  photo);
      // Nothing of the person in the top rows: only the background.
      int touching = 0;
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < photo.cols; ++x) {
          const cv::Vec3b p = photo.at<cv::Vec3b>(y, x);
          int d = 0;
          for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(p[c] - bg.bgr[c]));
          touching += d > 30;
        }
      EXPECT_EQ(touching, 0) << name << " " << bg.option << ": person pixels at the upper edge";
      if (std::string(bg.option) != "white") continue;
      const test::IdPhotoMeasure m = test::expectIdStandard(photo, name);
      EXPECT_NEAR(m.headShare, kHeadShare, 0.035) << name;
      EXPECT_NEAR(m.crownMargin, kCrownMargin, 0.03) << name;
      EXPECT_NEAR(m.eyeToChin, faceShare, 0.04) << name << ": the hair counts as head";
    }

    // Cut a little below the top of the hair (a bow's thin tips, like a
    // strand, are not head): the tool refuses and writes nothing.
    const int top = int(std::floor(wanted.crown + (hair - sitter.head.crown) * h / sitter.head.height()));
    const QString touchingIn = path(QString::fromStdString("hair_" + name + "_touching.png"));
    const QString touchingOut = path(QString::fromStdString("hair_" + name + "_touching.jpg"));
    cv::imwrite(touchingIn.toStdString(), frame.rowRange(top + 18, frame.rows));
    const ToolRun refused = runTool({touchingIn, touchingOut});
    EXPECT_EQ(refused.exitCode, 1) << name;
    EXPECT_TRUE(refused.error.endsWith(QStringLiteral("头顶超出照片上沿，无法完整取景")))
        << name << ": " << refused.error.toStdString();
    EXPECT_FALSE(QFile::exists(touchingOut)) << name;
  }
}

// A folder at once: good photos are made (a tiny one with its warning in the
// report), a corrupt file, a photo without a face, one with two people and
// one whose chin the picture cuts are skipped with their reasons; exit 0
// when at least one photo was made, 1 when none was.
TEST_F(IdPhotoTool, BatchOfAFolderWithAReport) {
  QDir().mkpath(path("in"));
  QFile::copy(QString::fromStdString(kAstronaut), path("in/astronaut.png"));
  QFile::copy(QString::fromStdString(test::testPhoto("faces/Tom_Cruise_avp_2014_4.jpg")), path("in/tom.jpg"));
  QFile corrupt(path("in/corrupt.jpg"));
  ASSERT_TRUE(corrupt.open(QIODevice::WriteOnly));
  corrupt.write("\xFF\xD8\xFF\xE0 not really");
  corrupt.close();
  cv::Mat wall(400, 300, CV_8UC3);
  cv::randu(wall, cv::Scalar::all(100), cv::Scalar::all(140));
  cv::imwrite(path("in/wall.png").toStdString(), wall);
  // Made with a warning, and refused with the reason.
  const cv::Mat astronaut = cv::imread(kAstronaut);
  cv::Mat tiny, mirrored, two;
  cv::resize(astronaut, tiny, cv::Size(128, 128), 0, 0, cv::INTER_AREA);
  cv::imwrite(path("in/tiny.png").toStdString(), tiny);
  cv::flip(astronaut, mirrored, 1);
  cv::hconcat(astronaut, mirrored, two);
  cv::imwrite(path("in/two.png").toStdString(), two);
  QFile notes(path("in/notes.txt"));
  ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
  notes.write("not a photo, not even by its name");
  notes.close();

  const ToolRun run = runTool({"--batch", "--workers", "2", path("in"), path("out")});
  ASSERT_EQ(run.exitCode, 0) << run.error.toStdString();
  EXPECT_EQ(run.json["total"].toInt(), 6) << "notes.txt is not taken";
  EXPECT_EQ(run.json["done"].toInt(), 2);
  EXPECT_EQ(run.json["toCheck"].toInt(), 1);
  EXPECT_EQ(run.json["skipped"].toInt(), 4);
  EXPECT_TRUE(run.error.contains(QStringLiteral("已处理 6/6"))) << "progress on the terminal";
  EXPECT_FALSE(QFile::exists(path("out/two.jpg"))) << "a refused photo writes nothing";
  for (const char* made : {"out/astronaut.jpg", "out/tiny.jpg"})
    test::expectIdStandard(cv::imread(path(made).toStdString()), made);
  QFile report(path("out/report.csv"));
  ASSERT_TRUE(report.open(QIODevice::ReadOnly));
  const QByteArray bytes = report.readAll();
  EXPECT_TRUE(bytes.startsWith("\xEF\xBB\xBF" "file,result,faces,reason")) << "UTF-8 with a BOM";
  const QString csv = QString::fromUtf8(bytes);
  for (const char* line : {"astronaut.png,完成,1,\r\n", "tom.jpg,跳过,1,下巴超出照片下沿，无法完整取景", "corrupt.jpg,跳过,0,无法读取该图片，请换一张",
                           "wall.png,跳过,0,没有检测到人脸", "tiny.png,完成,1,照片分辨率偏低",
                           "two.png,跳过,2,照片中有多人"})
    EXPECT_TRUE(csv.contains(QString::fromUtf8(line))) << line << "\n" << csv.toStdString();

  QDir().mkpath(path("bad"));
  QFile::copy(path("in/corrupt.jpg"), path("bad/corrupt.jpg"));
  const ToolRun none = runTool({"--batch", path("bad"), path("out2")});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.json["done"].toInt(), 0);
}

TEST_F(IdPhotoTool, NoFaceOrNoPictureIsAnErrorWithoutOutput) {
  cv::Mat empty(600, 800, CV_8UC3);
  cv::randu(empty, cv::Scalar::all(90), cv::Scalar::all(160));
  cv::imwrite(path("empty.jpg").toStdString(), empty);
  const ToolRun run = runTool({path("empty.jpg"), path("c.jpg")});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(run.error.contains(QStringLiteral("没有检测到人脸"))) << run.error.toStdString();
  EXPECT_TRUE(run.json.isEmpty());
  EXPECT_FALSE(QFile::exists(path("c.jpg")));

  QFile junk(path("junk.jpg"));
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  junk.write("not a picture");
  junk.close();
  const ToolRun bad = runTool({path("junk.jpg"), path("d.jpg")});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_TRUE(bad.error.endsWith(QStringLiteral("无法读取该图片，请换一张"))) << bad.error.toStdString();
  EXPECT_FALSE(QFile::exists(path("d.jpg")));
}


// Every photo is checked before it is called done: a head the picture's
// upper edge cuts, a chin its lower edge cuts, or two people give no photo
// (exit 1, the reason on stderr); a face enlarged from few pixels gives one
// with a warning in the JSON line; a tilted photo is levelled without a
// wedge. Test photos made from the astronaut.
TEST_F(IdPhotoTool, EveryPhotoIsCheckedBeforeItIsCalledDone) {
  const cv::Mat astronaut = cv::imread(kAstronaut);
  cv::Mat mirrored, two, tiny, tilted;
  cv::flip(astronaut, mirrored, 1);
  cv::hconcat(astronaut, mirrored, two);
  cv::resize(astronaut, tiny, cv::Size(128, 128), 0, 0, cv::INTER_AREA);
  cv::warpAffine(astronaut, tilted, cv::getRotationMatrix2D(cv::Point2f(226, 120), -12, 1.0), astronaut.size(),
                 cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
  const struct {
    const char* name;
    cv::Mat photo;
    const char* refused;  // the reason; null: a photo is made
    const char* warning;  // the code of the one warning; null: none
  } cases[] = {
      {"hair_touching_the_top", astronaut.rowRange(30, 512), "头顶超出照片上沿，无法完整取景", nullptr},
      {"chin_cut", astronaut.rowRange(0, 200), "下巴超出照片下沿，无法完整取景", nullptr},
      {"two_people", two, "照片中有多人", nullptr},
      {"tiny", tiny, nullptr, "low_resolution"},
      {"tilted", tilted, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const QString in = path(QString(c.name) + ".png"), out = path(QString(c.name) + ".jpg");
    cv::imwrite(in.toStdString(), c.photo);
    const ToolRun run = runTool({in, out});
    if (c.refused) {
      EXPECT_EQ(run.exitCode, 1) << c.name;
      EXPECT_TRUE(run.error.endsWith(QString::fromUtf8(c.refused))) << c.name << ": " << run.error.toStdString();
      EXPECT_FALSE(QFile::exists(out)) << c.name << ": a refused photo writes nothing";
      continue;
    }
    ASSERT_EQ(run.exitCode, 0) << c.name << ": " << run.error.toStdString();
    const QJsonArray warnings = run.json["warnings"].toArray();
    if (c.warning) {
      ASSERT_EQ(warnings.size(), 1) << c.name;
      EXPECT_EQ(warnings[0].toObject()["code"].toString(), c.warning) << c.name;
      EXPECT_EQ(warnings[0].toObject()["text"].toString(), QStringLiteral("照片分辨率偏低")) << c.name;
    } else {
      EXPECT_TRUE(run.json.contains("warnings")) << c.name;
      EXPECT_TRUE(warnings.isEmpty()) << c.name;
    }
    const cv::Mat photo = cv::imread(out.toStdString());
    test::expectIdStandard(photo, c.name);
    cv::imwrite(test::artifactPath(QStringLiteral("idphoto_%1.png").arg(c.name)).toStdString(), photo);
  }
}

}  // namespace
}  // namespace brisquel
