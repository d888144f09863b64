// brisquel-idphoto end to end: the real models on real photos, as an
// operator would run it.
#include "services/scrfd_service.h"
#include "test_support.h"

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

bool whiteCorners(const cv::Mat& photo) {
  for (cv::Point c : {cv::Point(1, 1), cv::Point(photo.cols - 2, 1)}) {
    const cv::Vec3b px = photo.at<cv::Vec3b>(c);
    if (px[0] < 245 || px[1] < 245 || px[2] < 245) return false;
  }
  return true;
}

// First row, from the top, holding a run of clearly non-white pixels.
int headTop(const cv::Mat& photo) {
  cv::Mat grey, dark;
  cv::cvtColor(photo, grey, cv::COLOR_BGR2GRAY);
  cv::threshold(grey, dark, 200, 255, cv::THRESH_BINARY_INV);
  for (int y = 0; y < dark.rows; ++y)
    if (cv::countNonZero(dark.row(y)) >= 6) return y;
  return -1;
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
  ASSERT_EQ(photo.size(), cv::Size(413, 531));
  EXPECT_TRUE(whiteCorners(photo));
  cv::imwrite(test::artifactPath("idphoto_astronaut.png").toStdString(), photo);
}

// As the camera sees a pupil: the astronaut in a 1280 x 720 frame with room
// above the head. `part` is the region of her photo that is shown: the whole
// photo (her suit and helmet reach further left than right, so the
// silhouette's centre lies beside her face), or head and shoulders centred on
// her face (x = 225), which leaves some of the photo's grey backdrop that
// the matte keeps in part. The first shows where the head top lands, the
// second where the face lands across.
cv::Mat cameraFrame(const cv::Rect& part, const cv::Size& shown, int left) {
  cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(180, 175, 170));
  cv::Mat scaled;
  cv::resize(cv::imread(kAstronaut)(part), scaled, shown, 0, 0, cv::INTER_AREA);
  scaled.copyTo(frame(cv::Rect(left, 160, shown.width, shown.height)));
  return frame;
}

TEST_F(IdPhotoTool, FramesTheHeadToTheStandard) {
  struct Case {
    const char* name;
    cv::Mat frame;
    bool checkTop, checkCentre;
  };
  const Case cases[] = {
      {"whole", cameraFrame({0, 0, 512, 512}, {560, 560}, 360), true, false},
      {"centred", cameraFrame({65, 0, 320, 512}, {350, 560}, 465), false, true},
  };
  for (const Case& c : cases) {
    const QString in = path(QString("%1.png").arg(c.name)), out = path(QString("%1.jpg").arg(c.name));
    cv::imwrite(in.toStdString(), c.frame);
    const ToolRun run = runTool({in, out});
    ASSERT_EQ(run.exitCode, 0) << run.error.toStdString();
    EXPECT_EQ(run.json["faces"].toInt(), 1) << c.name;
    const cv::Mat photo = cv::imread(out.toStdString());
    ASSERT_EQ(photo.size(), cv::Size(413, 531));
    EXPECT_TRUE(whiteCorners(photo)) << c.name;
    if (c.checkTop) {
      const double top = headTop(photo) / 531.0;
      EXPECT_GE(top, 0.06) << c.name;
      EXPECT_LE(top, 0.12) << c.name;
    }
    if (c.checkCentre) {
      const auto faces = ScrfdService::instance().detect(photo);
      ASSERT_EQ(faces.size(), 1u) << c.name;
      EXPECT_NEAR((faces[0].left + faces[0].width / 2) / 413.0, 0.5, 0.05) << c.name;
    }
    cv::imwrite(test::artifactPath(QString("idphoto_astronaut_%1.png").arg(c.name)).toStdString(),
                photo);
  }
}

TEST_F(IdPhotoTool, NoFaceStillRendersAndBadInputFails) {
  cv::Mat empty(600, 800, CV_8UC3);
  cv::randu(empty, cv::Scalar::all(90), cv::Scalar::all(160));
  cv::imwrite(path("empty.jpg").toStdString(), empty);
  const ToolRun run = runTool({path("empty.jpg"), path("c.jpg")});
  ASSERT_EQ(run.exitCode, 0) << run.error.toStdString();
  EXPECT_EQ(run.json["faces"].toInt(), 0);
  EXPECT_TRUE(run.json["face"].isNull());
  EXPECT_EQ(run.json["levelled"].toDouble(), 0);
  EXPECT_EQ(cv::imread(path("c.jpg").toStdString()).size(), cv::Size(413, 531));

  QFile junk(path("junk.jpg"));
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  junk.write("not a picture");
  junk.close();
  const ToolRun bad = runTool({path("junk.jpg"), path("d.jpg")});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_TRUE(bad.error.endsWith(QStringLiteral("无法读取该图片，请换一张"))) << bad.error.toStdString();
  EXPECT_FALSE(QFile::exists(path("d.jpg")));
}

}  // namespace
}  // namespace brisquel
