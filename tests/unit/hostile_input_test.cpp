// Pictures and files made to hurt: headers declaring huge pictures, strips,
// empty and corrupt files, devices given as input, frames a camera should
// never deliver. Each is refused with its message, in bounded time and
// memory, and nothing else is lost.
#include "components/image_loading.h"
#include "pages/desktop_capture/camera_worker.h"
#include "pages/print_layout/sheet_layout.h"
#include "services/photo_processor.h"
#include "services/picture_size.h"

#include "scripted_camera.h"
#include "test_support.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fstream>
#include <string>

namespace brisquel {
namespace {

std::vector<uchar> encode(const cv::Mat& image, const std::string& ext) {
  std::vector<uchar> bytes;
  EXPECT_TRUE(cv::imencode(ext, image, bytes)) << ext;
  return bytes;
}

// Peak resident memory of this process so far, in MB.
double peakMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  return 0;
}

void put16be(std::vector<uchar>& b, size_t at, int v) {
  b[at] = uchar(v >> 8);
  b[at + 1] = uchar(v);
}

// A JPEG of 8 x 8 whose frame header is rewritten to declare w x h: a few
// hundred bytes that a decoder would size a w x h buffer for.
std::vector<uchar> jpegDeclaring(int w, int h) {
  std::vector<uchar> b = encode(cv::Mat(8, 8, CV_8UC3, cv::Scalar(90, 120, 150)), ".jpg");
  for (size_t p = 2; p + 8 < b.size();) {
    const int marker = b[p + 1], length = b[p + 2] << 8 | b[p + 3];
    if (marker == 0xC0 || marker == 0xC2) {
      put16be(b, p + 5, h);
      put16be(b, p + 7, w);
      break;
    }
    p += 2 + length;
  }
  return b;
}

std::vector<uchar> pngDeclaring(int w, int h) {
  std::vector<uchar> b = encode(cv::Mat(8, 8, CV_8UC3, cv::Scalar(90, 120, 150)), ".png");
  for (int i = 0; i < 4; ++i) {
    b[16 + i] = uchar(uint32_t(w) >> (24 - 8 * i));
    b[20 + i] = uchar(uint32_t(h) >> (24 - 8 * i));
  }
  return b;
}

void write(const QString& path, const std::vector<uchar>& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
}

TEST(PictureSize, HeadersOfEveryKindTheStationReads) {
  const cv::Mat picture(37, 53, CV_8UC3, cv::Scalar(10, 200, 30));
  for (const char* ext : {".jpg", ".png", ".webp", ".bmp", ".tiff", ".ppm", ".pgm", ".pbm", ".pam"}) {
    cv::Mat shown = picture;
    if (std::string(ext) == ".pgm" || std::string(ext) == ".pbm") cv::cvtColor(picture, shown, cv::COLOR_BGR2GRAY);
    const std::optional<cv::Size> size = declaredPictureSize(encode(shown, ext));
    ASSERT_TRUE(size) << ext;
    EXPECT_EQ(*size, cv::Size(53, 37)) << ext;
  }
  std::vector<uchar> lossless;
  cv::imencode(".webp", picture, lossless, {cv::IMWRITE_WEBP_QUALITY, 101});
  EXPECT_EQ(declaredPictureSize(lossless), cv::Size(53, 37)) << "lossless WebP";
  EXPECT_EQ(declaredPictureSize(jpegDeclaring(30000, 30000)), cv::Size(30000, 30000));

  // Limits: 100 megapixels and 20000 a side, both inclusive.
  EXPECT_NO_THROW(checkPictureSize(jpegDeclaring(10000, 10000)));
  EXPECT_NO_THROW(checkPictureSize(pngDeclaring(20000, 5000)));
  for (const auto& bytes : {jpegDeclaring(10001, 10000), pngDeclaring(20001, 1), pngDeclaring(1, 65000),
                            jpegDeclaring(30000, 30000)}) {
    try {
      checkPictureSize(bytes);
      ADD_FAILURE() << "accepted";
    } catch (const PictureTooLarge& e) {
      EXPECT_STREQ(e.what(), "图片尺寸过大");
    }
  }
  // Not a picture, or a header cut short: the format error.
  const std::vector<uchar> junk{'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c'};
  std::vector<uchar> cut = encode(picture, ".png");
  cut.resize(20);
  for (const auto& bytes : {junk, cut, std::vector<uchar>{0xFF, 0xD8, 0xFF}})
    EXPECT_THROW(checkPictureSize(bytes), FormatError);
}

TEST(PictureSize, EveryDecodeOfSuppliedPicturesChecksFirst) {
  QTemporaryDir dir;
  const QString bomb = dir.filePath("bomb.jpg");
  write(bomb, jpegDeclaring(30000, 30000));
  const double before = peakMb();
  QElapsedTimer clock;
  clock.start();

  // Photo preparation.
  const PhotoProcessor processor([](const cv::Mat& bgr, MattePass*) { return cv::Mat(bgr.size(), CV_8UC1); });
  try {
    processor.prepareStage(jpegDeclaring(30000, 30000), std::nullopt, {});
    ADD_FAILURE() << "prepared";
  } catch (const PictureTooLarge& e) {
    EXPECT_STREQ(e.what(), "图片尺寸过大");
  }
  // Thumbnails and the viewer: a broken picture.
  EXPECT_TRUE(readImageAtMostWide(bomb, 240).isNull());
  // The print sheet: a white slot.
  const cv::Mat sheet = cv::imdecode(
      [&] {
        const QByteArray b = composePage({bomb}, specCatalogue()[0], paperCatalogue()[0]);
        return std::vector<uchar>(b.begin(), b.end());
      }(),
      cv::IMREAD_GRAYSCALE);
  const SheetGrid g = sheetGrid(specCatalogue()[0], paperCatalogue()[0]);
  EXPECT_GT(cv::mean(sheet(cv::Rect(g.slot(0), cv::Size(g.photoWidth, g.photoHeight))))[0], 250);

  EXPECT_LT(clock.elapsed(), 3000);
  EXPECT_LT(peakMb() - before, 150) << "no buffer sized for 30000 x 30000";
}

TEST(PrintSheet, SliversEmptyAndBrokenFilesLeaveWhiteSlots) {
  QTemporaryDir dir;
  const auto file = [&](const char* name) { return dir.filePath(name); };
  write(file("empty.jpg"), {});
  write(file("broken.jpg"), {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F'});
  cv::Mat strip(1, 19000, CV_8UC3, cv::Scalar(0, 0, 0));
  write(file("strip.jpg"), encode(strip, ".png"));  // a PNG named .jpg, 1 : 19000
  write(file("sliver.jpg"), encode(cv::Mat(400, 2, CV_8UC3, cv::Scalar(0, 0, 0)), ".jpg"));
  write(file("tall.jpg"), encode(cv::Mat(500, 10, CV_8UC3, cv::Scalar(0, 0, 0)), ".jpg"));  // 1 : 50
  const QStringList paths{file("empty.jpg"), file("broken.jpg"), file("strip.jpg"), file("sliver.jpg"),
                          file("tall.jpg")};
  const double before = peakMb();
  QElapsedTimer clock;
  clock.start();
  const QByteArray bytes = composePage(paths, specCatalogue()[0], paperCatalogue()[0]);
  EXPECT_LT(clock.elapsed(), 3000);
  EXPECT_LT(peakMb() - before, 150);
  const cv::Mat sheet = cv::imdecode(std::vector<uchar>(bytes.begin(), bytes.end()), cv::IMREAD_GRAYSCALE);
  const SheetGrid g = sheetGrid(specCatalogue()[0], paperCatalogue()[0]);
  for (int i = 0; i < 5; ++i) {
    const double mean = cv::mean(sheet(cv::Rect(g.slot(i), cv::Size(g.photoWidth, g.photoHeight))))[0];
    if (i < 4)
      EXPECT_GT(mean, 250) << paths[i].toStdString() << ": white";
    else
      EXPECT_LT(mean, 30) << "1 : 50 still fills its slot";
    // Every slot keeps its cut guide.
    EXPECT_LT(sheet.at<uchar>(g.slot(i).y - 1, g.slot(i).x + g.photoWidth / 2), 235) << i;
  }
  // A strip within the limits is cropped before it is scaled.
  const cv::Mat wide(3, 19000, CV_8UC3, cv::Scalar(20, 40, 60));
  clock.restart();
  const cv::Mat cropped = coverCrop(wide, 295, 413);
  EXPECT_EQ(cropped.size(), cv::Size(295, 413));
  EXPECT_EQ(cropped.at<cv::Vec3b>(200, 100), cv::Vec3b(20, 40, 60));
  EXPECT_LT(clock.elapsed(), 500);
}

TEST(CameraThread, FramesThatCannotBeUsedAreReportedNotFatal) {
  EXPECT_EQ(previewFrameOf(cv::Mat(1, 65000, CV_8UC3, cv::Scalar::all(9))).size(), cv::Size(640, 1));

  auto provider = std::make_shared<test::ScriptedProvider>(std::set<int>{0});
  // 0: reads that succeed with no picture, 1: strips, 2: good frames
  auto kind = std::make_shared<std::atomic<int>>(0);
  provider->reader = [kind](cv::Mat& frame) {
    QThread::msleep(5);
    if (*kind == 0) frame = cv::Mat();
    else if (*kind == 1) frame = cv::Mat(1, 65000, CV_8UC3, cv::Scalar::all(9));
    else frame = cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(9));
    return true;
  };
  CameraWorker worker(provider);
  QSignalSpy failed(&worker, &CameraWorker::startFailed);
  QSignalSpy ready(&worker, &CameraWorker::frameReady);
  worker.start();
  ASSERT_TRUE(test::waitUntil([&] { return failed.count() > 0; }));
  EXPECT_TRUE(failed[0][0].toString().startsWith(QStringLiteral("摄像头初始化失败：")));
  QTest::qWait(100);
  EXPECT_EQ(failed.count(), 1) << "reported once, not for every frame";
  *kind = 1;
  ASSERT_TRUE(test::waitUntil([&] { return ready.count() > 0; })) << "a strip makes a preview one row high";
  *kind = 2;
  auto grab = worker.grabFullFrame();
  ASSERT_TRUE(test::waitUntil([&] { return grab.isFinished(); }));
  EXPECT_EQ(grab.result().size(), cv::Size(64, 48)) << "the camera goes on";
  worker.stop();
}

TEST(CommandLineTools, HostileInputIsRefusedAtOnce) {
  QTemporaryDir dir;
  const QString bomb = dir.filePath("bomb.jpg");
  write(bomb, jpegDeclaring(30000, 30000));
  const auto run = [](const QString& tool, const QStringList& args) {
    QProcess p;
    QElapsedTimer clock;
    clock.start();
    p.start(QStringLiteral(BRISQUEL_BUILD_DIR "/bin/") + tool, args);
    EXPECT_TRUE(p.waitForFinished(20000));
    EXPECT_LT(clock.elapsed(), 10000) << tool.toStdString();
    return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAllStandardError() + p.readAllStandardOutput()));
  };
  const struct {
    const char* tool;
    QStringList args;
    const char* says;
  } cases[] = {
      {"brisquel-idphoto", {bomb, dir.filePath("a.jpg")}, "图片尺寸过大"},
      {"brisquel-idphoto", {"/dev/zero", dir.filePath("a.jpg")}, "不是普通文件"},
      {"brisquel-idphoto", {"--view", "0x600", bomb, dir.filePath("a.jpg")}, "--view"},
      {"brisquel-idphoto", {"--view", "800x99999", bomb, dir.filePath("a.jpg")}, "--view"},
      {"brisquel-roster-ocr", {bomb}, "图片尺寸过大"},
      {"brisquel-roster-ocr", {"/dev/zero"}, "不是普通文件"},
      {"brisquel-sheet", {dir.filePath("s.jpg"), "/dev/zero"}, "不是普通文件"},
  };
  for (const auto& c : cases) {
    const auto [code, output] = run(c.tool, c.args);
    EXPECT_NE(code, 0) << c.tool;
    EXPECT_TRUE(output.contains(QString::fromUtf8(c.says))) << c.tool << ": " << output.toStdString();
  }
  EXPECT_FALSE(QFile::exists(dir.filePath("a.jpg")));
  EXPECT_FALSE(QFile::exists(dir.filePath("s.jpg")));
}

}  // namespace
}  // namespace brisquel
