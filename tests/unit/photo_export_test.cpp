// Copies of saved photos for registers and card printers: sizes, the crop
// from the top, the file-size limit, the 300 dpi header, names and cancel.
#include "photo/photo_export.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>

namespace brisquel {
namespace {

// A photo-like picture with enough detail that its size depends on the quality.
cv::Mat detailedPhoto(int w = 413, int h = 531) {
  cv::Mat image(h, w, CV_8UC3);
  // The fixed seed gives the same noise on each run, so the byte sizes compared in the tests below
  // don't vary.
  cv::RNG rng(17);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(image, image, cv::Size(5, 5), 1.2);
  cv::ellipse(image, cv::Point(w / 2, h / 2), cv::Size(w / 4, h / 4), 0, 0, 360, cv::Scalar(150, 185, 225),
              cv::FILLED);
  return image;
}

QString writePicture(const QString& path, const cv::Mat& image) {
  EXPECT_TRUE(cv::imwrite(path.toStdString(), image, {cv::IMWRITE_JPEG_QUALITY, 95}));
  return path;
}

TEST(PhotoExport, CropKeepsTheTopAndCutsTheSidesEvenly) {
  struct Row {
    cv::Size picture, target;
    cv::Rect crop;
  };
  // The crop takes the target's shape from the full width or the full height, whichever fits. For
  // 358 x 441 the width stays and 413 * 441 / 358 rounds to 509 rows. For 390 x 567 the height
  // stays, 531 * 390 / 567 rounds to 365 columns, and half of the 48 spare ones gives x = 24.
  const Row rows[] = {
      {{413, 531}, {413, 531}, {0, 0, 413, 531}},
      {{413, 531}, {358, 441}, {0, 0, 413, 509}},  // wider target: the bottom goes
      {{413, 531}, {390, 567}, {24, 0, 365, 531}},  // narrower target: both sides go
      {{413, 531}, {295, 413}, {17, 0, 379, 531}},
      {{1000, 500}, {100, 100}, {250, 0, 500, 500}},
      {{101, 300}, {100, 100}, {0, 0, 101, 101}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(topCropRect(row.picture, row.target), row.crop) << row.target.width << "x" << row.target.height;

  // The top row of the copy comes from the top of the photo.
  cv::Mat image(600, 400, CV_8UC3, cv::Scalar(255, 255, 255));
  image.rowRange(0, 60).setTo(cv::Scalar(0, 0, 255));
  // 400 x 300 keeps the full width and the top 300 rows at scale 1, so row 5 lies in the red
  // stripe. A centred crop would start at row 150, in white.
  const cv::Mat copy = exportImage(image, 400, 300);
  EXPECT_GT(copy.at<cv::Vec3b>(5, 200)[2], 240);
  // Pixels are BGR. White has a high red value too, so only the low blue value tells the stripe
  // from the white below it.
  EXPECT_LT(copy.at<cv::Vec3b>(5, 200)[0], 15);
}

TEST(PhotoExport, EveryPresetAndACustomSizeHaveExactPixelsAnd300Dpi) {
  QList<ExportPreset> sizes = exportPresets();
  // An assertion that stops the test, because the next line indexes the list.
  ASSERT_EQ(sizes.size(), 4);
  EXPECT_EQ(sizes[0].label, QStringLiteral("413 × 531（原尺寸）"));
  // The custom size is wider than the photo, so it must be enlarged. For 1 x 4000 the exact crop
  // would be about 0.13 columns wide, yet a picture of that size must still come out.
  sizes << ExportPreset{QStringLiteral("custom"), 600, 200} << ExportPreset{QStringLiteral("edge"), 1, 4000};
  const cv::Mat photo = detailedPhoto();
  for (const ExportPreset& size : sizes) {
    const QByteArray jpeg = encodeExportJpeg(exportImage(photo, size.width, size.height), 95);
    // The matrix only wraps the bytes of jpeg, without a copy, so jpeg must outlive the decoding.
    // The cast is needed because the constructor takes a non-const pointer.
    const cv::Mat back = cv::imdecode(cv::Mat(1, int(jpeg.size()), CV_8UC1, const_cast<char*>(jpeg.data())),
                                      cv::IMREAD_COLOR);
    EXPECT_EQ(back.cols, size.width) << size.label.toStdString();
    EXPECT_EQ(back.rows, size.height) << size.label.toStdString();
    // JFIF: units 1 (dots per inch), X and Y density 300 (0x012C).
    ASSERT_GE(jpeg.size(), 18);
    // The explicit length 5 keeps the closing zero byte, which is part of the JFIF identifier.
    EXPECT_EQ(jpeg.mid(6, 5), QByteArray("JFIF\0", 5));
    EXPECT_EQ(uchar(jpeg[13]), 1);
    EXPECT_EQ((uchar(jpeg[14]) << 8) | uchar(jpeg[15]), 300);
    EXPECT_EQ((uchar(jpeg[16]) << 8) | uchar(jpeg[17]), 300);
  }
}

TEST(PhotoExport, SizeLimitsAreKeptWithTheHighestQualityThatFits) {
  const cv::Mat copy = exportImage(detailedPhoto(), 413, 531);
  // Quality 95 has to exceed the largest limit in the loop. Otherwise that limit would be met at
  // once and the quality search would go untested.
  ASSERT_GT(encodeExportJpeg(copy, 95).size(), 80 * 1024) << "the test photo must need the limit";
  for (const int kb : {20, 40, 80}) {
    const auto encoded = encodeWithinLimit(copy, kb);
    ASSERT_TRUE(encoded) << kb;
    EXPECT_LE(encoded->bytes.size(), kb * 1024) << kb;
    ASSERT_GE(encoded->quality, kExportLowestQuality);
    // Staying below the best quality also keeps quality + 1, used next, within the range the
    // encoder is given.
    ASSERT_LT(encoded->quality, kExportBestQuality);
    // One quality step more must break the limit, which shows that the search did not stop too
    // low.
    EXPECT_GT(encodeExportJpeg(copy, encoded->quality + 1).size(), kb * 1024) << kb;
    EXPECT_EQ(encoded->bytes, encodeExportJpeg(copy, encoded->quality));
  }
  // No limit, or one that quality 95 already keeps: quality 95.
  EXPECT_EQ(encodeWithinLimit(copy, std::nullopt)->quality, 95);
  EXPECT_EQ(encodeWithinLimit(copy, 100000)->quality, 95);
  // Out of reach even at quality 10.
  EXPECT_FALSE(encodeWithinLimit(copy, 1));
  EXPECT_EQ(unreachableLimitMessage(QStringLiteral("012_张三.jpg"), 1),
            QStringLiteral("012_张三.jpg 即使最低质量也超过 1 KB"));
}

TEST(PhotoExport, NamesByPattern) {
  struct Row {
    const char* file;
    ExportNaming naming;
    const char* name;
  };
  // SeqName drops the first of three parts, Name keeps the last, and a name with two parts already
  // is SeqName. The names starting with 证件照 also have three parts but no leading number, and stay
  // whole. The extension becomes .jpg in each row, Original included.
  const Row rows[] = {
      {"712_012_张三.jpg", ExportNaming::SeqName, "012_张三.jpg"},
      {"712_012_张三.jpg", ExportNaming::Name, "张三.jpg"},
      {"712_012_张三.jpg", ExportNaming::Original, "712_012_张三.jpg"},
      {"003_李四.jpeg", ExportNaming::SeqName, "003_李四.jpg"},
      {"003_李四.JPG", ExportNaming::Name, "李四.jpg"},
      {"003_李四.jpeg", ExportNaming::Original, "003_李四.jpg"},
      {"证件照_20250305_090702.jpg", ExportNaming::SeqName, "证件照_20250305_090702.jpg"},
      {"证件照_20250305_090702.jpg", ExportNaming::Name, "证件照_20250305_090702.jpg"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(exportFileName(QString::fromUtf8(row.file), row.naming), QString::fromUtf8(row.name)) << row.file;
  EXPECT_EQ(exportNamingLabels(), QStringList({"序号_姓名", "姓名", "原文件名", "学号", "学籍号", "身份证号"}));
}

TEST(PhotoExport, NamesAreMadeSafeAndDistinct) {
  const QString longName = QString(100, QChar(u'王'));
  const QStringList names = resolveExportNames({
      QStringLiteral("张三.jpg"),
      QStringLiteral("张三.jpg"),
      QStringLiteral("张 三.JPG"),
      QStringLiteral("a/b.jpg"),
      QStringLiteral("012_") + longName + QStringLiteral(".jpg"),
      QStringLiteral("012_") + longName + QStringLiteral(".jpg"),
  });
  ASSERT_EQ(names.size(), 6);
  EXPECT_EQ(names[0], QStringLiteral("张三.jpg"));
  EXPECT_EQ(names[1], QStringLiteral("张三 (2).jpg"));
  // The blank is dropped from the name and the extension keeps its own case, yet the name still
  // counts as a duplicate of the first two.
  EXPECT_EQ(names[2], QStringLiteral("张三 (3).JPG"));  // equal but for case and blank
  EXPECT_EQ(names[3], QStringLiteral("a_b.jpg"));
  // The full name has 4 + 100 + 4 = 108 UTF-16 units. The cut falls on the long middle, leaving 72
  // of its characters, so number and extension survive.
  EXPECT_EQ(names[4].size(), 80);
  EXPECT_TRUE(names[4].startsWith(QStringLiteral("012_王")));
  EXPECT_TRUE(names[4].endsWith(QStringLiteral("王.jpg")));
  // The counter takes its 4 units from the middle as well: 4 + 68 + 4 + 4 = 80.
  EXPECT_EQ(names[5].size(), 80);
  EXPECT_TRUE(names[5].endsWith(QStringLiteral("王 (2).jpg")));
  // A surrogate pair is never split by the counter.
  const QString emoji = QStringLiteral("012_") + QString::fromUtf8("😀").repeated(40) + QStringLiteral(".jpg");
  // The input is exactly 80 units: 4, then 36 emoji of two units each, then 4. The counter " (12)"
  // needs 5, which leaves 67 units for emoji, an odd number. Only 33 whole ones fit, so the result
  // may be shorter than 80.
  const QString numbered = numberedName(emoji.left(76) + QStringLiteral(".jpg"), 12);
  EXPECT_LE(numbered.size(), 80);
  EXPECT_FALSE(numbered[numbered.indexOf(QStringLiteral(" (12)")) - 1].isHighSurrogate());
}

TEST(PhotoExport, WritesOnePhotoAtATimeReportsFailuresAndStopsOnCancel) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString in = dir.filePath("in"), out = dir.filePath("out");
  ASSERT_TRUE(QDir().mkpath(in) && QDir().mkpath(out));
  QList<ExportJob> jobs;
  for (int i = 0; i < 4; ++i) {
    // One arg() call fills both %1 marks, giving 001_学生1.jpg for the first photo.
    const QString name = QStringLiteral("00%1_学生%1.jpg").arg(i + 1);
    jobs << ExportJob{writePicture(in + "/" + name, detailedPhoto()), out + "/" + name};
  }
  QFile broken(in + "/broken.jpg");
  ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
  broken.write("not a picture");
  broken.close();
  // Placed second, so that good photos come both before and after the failure and the run has to
  // carry on past it.
  jobs.insert(1, ExportJob{broken.fileName(), out + "/broken.jpg"});

  QList<int> steps;
  ExportReport report = exportPhotos(jobs, 295, 413, 30, nullptr, [&](int done) { steps << done; });
  EXPECT_EQ(report.written, 4);
  EXPECT_FALSE(report.cancelled);
  EXPECT_EQ(report.failures, QStringList{QStringLiteral("broken.jpg 无法读取该图片")});
  // The count covers finished jobs, failed ones included: four written and one unreadable make
  // five steps.
  EXPECT_EQ(steps, (QList<int>{1, 2, 3, 4, 5}));
  for (const ExportJob& job : jobs) {
    if (job.source.endsWith("broken.jpg")) continue;
    EXPECT_LE(QFileInfo(job.target).size(), 30 * 1024);
    const cv::Mat back = cv::imread(job.target.toStdString());
    EXPECT_EQ(back.size(), cv::Size(295, 413));
  }

  // A limit out of reach: nothing written, the photo named.
  report = exportPhotos({jobs[0]}, 413, 531, 1);
  EXPECT_EQ(report.written, 0);
  EXPECT_EQ(report.failures, QStringList{QStringLiteral("001_学生1.jpg 即使最低质量也超过 1 KB")});

  // Cancelled while the second photo is written: it is finished, no more.
  QDir(out).removeRecursively();
  // Starting from an empty folder lets the file count at the end reflect this run alone.
  ASSERT_TRUE(QDir().mkpath(out));
  std::atomic<bool> cancel = false;
  report = exportPhotos(jobs, 413, 531, std::nullopt, &cancel, [&](int done) {
    // Job 2 is the unreadable picture, so at this point one photo is written and one has failed.
    // The flag is seen before job 3, and the last three photos are not begun.
    if (done == 2) cancel = true;
  });
  EXPECT_TRUE(report.cancelled);
  EXPECT_EQ(report.written, 1);
  EXPECT_EQ(report.failures.size(), 1);
  // The failed photo must leave no file behind in the target folder, not even an empty one.
  EXPECT_EQ(QDir(out).entryList(QDir::Files).size(), 1);
}

}  // namespace
}  // namespace brisquel
