// Sheets of identity photos: catalogues, the grid, composition by pixels,
// cover cropping, export names, the photo listing and the command-line tool.
#include "photo/sheet_layout.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>

namespace brisquel {
namespace {

// Indices used throughout these tests: specs 0, 1 and 2 are 1寸, 2寸 and 小2寸, papers 0 and 1 are 6寸
// and A4. Both helpers return references, so the catalogues have to outlive the call.
const Spec& spec(int i) { return specCatalogue()[i]; }
const Paper& paper(int i) { return paperCatalogue()[i]; }

cv::Mat decode(const QByteArray& bytes) {
  // The matrix is only a one-row header over the existing bytes, without a copy. Its constructor
  // wants a mutable pointer, hence the cast; imdecode just reads. Data that cannot be decoded
  // gives an empty matrix, which the size checks of the callers catch.
  return cv::imdecode(cv::Mat(1, int(bytes.size()), CV_8UC1, const_cast<char*>(bytes.constData())),
                      cv::IMREAD_COLOR);
}

// Writes a JPEG of one flat colour and hands the path back for use in a list. With a flat colour
// the cover crop cannot be seen, so any pixel of a slot may be compared with the same value.
QString writeSolid(const QString& path, const cv::Scalar& bgr, int w = 413, int h = 531) {
  cv::Mat image(h, w, CV_8UC3, bgr);
  EXPECT_TRUE(cv::imwrite(path.toStdString(), image, {cv::IMWRITE_JPEG_QUALITY, 95}));
  return path;
}

// Within `tolerance` of `expected` on every channel (the sheet is a JPEG).
::testing::AssertionResult near(const cv::Mat& sheet, int x, int y, const cv::Scalar& expected,
                                int tolerance) {
  // The row comes first in at(), so y precedes x. Channels are in blue, green, red order, as in
  // the expected scalar. Both coordinates must lie inside the sheet, because release builds of
  // OpenCV do not check them.
  const cv::Vec3b px = sheet.at<cv::Vec3b>(y, x);
  for (int c = 0; c < 3; ++c)
    if (std::abs(px[c] - int(expected[c])) > tolerance)
      return ::testing::AssertionFailure()
             << "pixel (" << x << ", " << y << ") is " << int(px[0]) << "," << int(px[1]) << ","
             << int(px[2]) << ", expected about " << expected[0] << "," << expected[1] << ","
             << expected[2];
  return ::testing::AssertionSuccess();
}

// The guide is a one-pixel grey line: JPEG chroma subsampling tints it with
// the colour of the photo beside it, so it is judged by its brightness.
::testing::AssertionResult guide(const cv::Mat& sheet, int x, int y) {
  const cv::Vec3b px = sheet.at<cv::Vec3b>(y, x);
  // The usual luma weights, listed for blue, green and red in the order the channels are stored.
  const double luma = 0.114 * px[0] + 0.587 * px[1] + 0.299 * px[2];
  if (std::abs(luma - kCutGuideGrey) <= 14) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") has brightness " << luma
                                       << ", not the guide's grey";
}

// Pins the order of the catalogues, on which spec() and paper() rely, and the two ways of looking
// an entry up: by short name, which is the label up to the space, or by full label. An unknown
// name gives a null pointer.
TEST(SheetCatalogues, LabelsSizesAndShortNames) {
  ASSERT_EQ(specCatalogue().size(), 3);
  ASSERT_EQ(paperCatalogue().size(), 2);
  EXPECT_EQ(spec(0), (Spec{"1寸 25×35mm", 25, 35}));
  EXPECT_EQ(spec(1), (Spec{"2寸 35×49mm", 35, 49}));
  EXPECT_EQ(spec(2), (Spec{"小2寸 33×48mm", 33, 48}));
  EXPECT_EQ(paper(0), (Paper{"6寸 152×102mm", 152, 102}));
  EXPECT_EQ(paper(1), (Paper{"A4 210×297mm", 210, 297}));
  EXPECT_EQ(spec(2).shortName(), "小2寸");
  EXPECT_EQ(paper(1).shortName(), "A4");
  ASSERT_NE(findSpec("小2寸"), nullptr);
  EXPECT_EQ(*findSpec("小2寸"), spec(2));
  EXPECT_EQ(*findPaper("6寸 152×102mm"), paper(0));
  EXPECT_EQ(findSpec("3寸"), nullptr);
  // The values match 300 dots per inch, rounded to the nearest pixel: 25 / 25.4 * 300 = 295.3
  // gives 295, and 2 mm = 23.6 gives 24, the gap between photos used below.
  EXPECT_EQ(mm2px(25), 295);
  EXPECT_EQ(mm2px(102), 1205);  // 1204.72 rounds up
  EXPECT_EQ(mm2px(297), 3508);
  EXPECT_EQ(mm2px(2), 24);
  EXPECT_EQ(mm2px(3), 35);
}

TEST(SheetGrid, TheSixCombinations) {
  struct Case {
    int paper, spec;
    int W, H, w, h, cols, rows, perPage, x0, y0;
  };
  // The block of photos is centred and an odd remainder is rounded down. Four 2寸 photos on 6寸
  // paper take 4 * 413 + 3 * 24 = 1724 pixels, leaving 71, so x0 is 35. Two rows would need 2 *
  // 579 + 24 = 1182 of 1205 pixels, yet one is expected: space at the edges is reserved as well.
  const Case cases[] = {
      {0, 0, 1795, 1205, 295, 413, 5, 2, 10, 112, 177},
      {0, 1, 1795, 1205, 413, 579, 4, 1, 4, 35, 313},
      {0, 2, 1795, 1205, 390, 567, 4, 1, 4, 81, 319},
      {1, 0, 2480, 3508, 295, 413, 7, 7, 49, 135, 236},
      {1, 1, 2480, 3508, 413, 579, 5, 5, 25, 159, 258},
      {1, 2, 2480, 3508, 390, 567, 5, 5, 25, 217, 288},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((spec(c.spec).label + " / " + paper(c.paper).label).toStdString());
    const SheetGrid g = sheetGrid(spec(c.spec), paper(c.paper));
    EXPECT_EQ(g.paperWidth, c.W);
    EXPECT_EQ(g.paperHeight, c.H);
    EXPECT_EQ(g.photoWidth, c.w);
    EXPECT_EQ(g.photoHeight, c.h);
    EXPECT_EQ(g.cols, c.cols);
    EXPECT_EQ(g.rows, c.rows);
    EXPECT_EQ(g.perPage(), c.perPage);
    EXPECT_EQ(g.x0, c.x0);
    EXPECT_EQ(g.y0, c.y0);
    EXPECT_EQ(g.slot(0), cv::Point(c.x0, c.y0));
    // Row by row: the last slot of the first row, then the first of the second.
    EXPECT_EQ(g.slot(c.cols - 1), cv::Point(c.x0 + (c.cols - 1) * (c.w + 24), c.y0));
    // Paper with a single row has no slot below the first, so the step to the next row can only be
    // checked with two or more.
    if (c.rows > 1) EXPECT_EQ(g.slot(c.cols), cv::Point(c.x0, c.y0 + c.h + 24));
  }
  // A size larger than the paper fits nowhere, and the counts never go negative.
  const SheetGrid none = sheetGrid(Spec{"巨幅 100×100mm", 100, 100}, paper(0));
  EXPECT_EQ(none.cols, 1);
  EXPECT_EQ(none.rows, 0);
  EXPECT_EQ(none.perPage(), 0);
  // 400 mm exceed the paper in both directions, so both counts must be 0.
  EXPECT_EQ(sheetGrid(Spec{"x", 400, 400}, paper(0)).cols, 0);
  EXPECT_EQ(sheetGrid(Spec{"x", 400, 400}, paper(0)).rows, 0);
}

TEST(ComposePage, SixInchSheetByPixels) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const cv::Scalar colours[] = {{40, 90, 160}, {150, 60, 30}, {0, 0, 0}, {30, 140, 60},
                                {90, 40, 120}};
  QStringList paths;
  for (int i = 0; i < 5; ++i)
    paths << writeSolid(dir.filePath(QString("p%1.jpg").arg(i)), colours[i]);
  // Slot 2 gets a file that is not an image at all.
  QFile corrupt(dir.filePath("p2.jpg"));
  // Truncating replaces the valid JPEG written by the loop above. The path still exists and can be
  // opened, which sets this case apart from a missing file.
  ASSERT_TRUE(corrupt.open(QIODevice::WriteOnly | QIODevice::Truncate));
  corrupt.write("this is not a JPEG");
  corrupt.close();

  const SheetGrid g = sheetGrid(spec(0), paper(0));
  const cv::Mat sheet = decode(composePage(paths, spec(0), paper(0)));
  ASSERT_EQ(sheet.cols, 1795);
  ASSERT_EQ(sheet.rows, 1205);
  const cv::Scalar white(255, 255, 255), grey(kCutGuideGrey, kCutGuideGrey, kCutGuideGrey);

  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const cv::Point at = g.slot(i);
    // An undecodable file leaves its slot white instead of failing the sheet, and the slot keeps
    // its guide. The black entry in the colour list is therefore never expected on the sheet.
    const cv::Scalar inside = i == 2 ? white : colours[i];
    // The photo fills its slot corner to corner.
    EXPECT_TRUE(near(sheet, at.x + 2, at.y + 2, inside, 12));
    EXPECT_TRUE(near(sheet, at.x + g.photoWidth - 3, at.y + g.photoHeight - 3, inside, 12));
    EXPECT_TRUE(near(sheet, at.x + g.photoWidth / 2, at.y + g.photoHeight / 2, inside, 6));
    // The cut guide runs one pixel outside the photo, on all four sides.
    EXPECT_TRUE(guide(sheet, at.x - 1, at.y - 1));
    // Slot 0 starts at x = 112 and is 295 wide, so its photo covers 112 to 406 and the guide runs
    // at 111 and 407.
    EXPECT_TRUE(guide(sheet, at.x + g.photoWidth, at.y + g.photoHeight));
    EXPECT_TRUE(guide(sheet, at.x - 1, at.y + g.photoHeight / 2));
    EXPECT_TRUE(guide(sheet, at.x + g.photoWidth / 2, at.y + g.photoHeight));
    // Only the slot without a photo has no colour next to the line, so here the grey can be
    // compared channel by channel.
    if (i == 2) EXPECT_TRUE(near(sheet, at.x - 1, at.y + 100, grey, 8)) << "white on both sides";
    // Beyond the guide, the gap and the margin are white.
    EXPECT_TRUE(near(sheet, at.x - 4, at.y - 4, white, 8));
    // The middle of the 24-pixel gap, well away from the guides of both neighbours.
    EXPECT_TRUE(near(sheet, at.x + g.photoWidth + 12, at.y + g.photoHeight / 2, white, 4));
  }
  // Unused slots stay white without guides; so does the margin.
  for (int i = 5; i < 10; ++i) {
    const cv::Point at = g.slot(i);
    // Looks where the corner of a guide would be if the slot were in use. Slots 5 to 9 form the
    // second row.
    EXPECT_TRUE(near(sheet, at.x - 1, at.y - 1, white, 4)) << i;
    EXPECT_TRUE(near(sheet, at.x + 100, at.y + 100, white, 4)) << i;
  }
  EXPECT_TRUE(near(sheet, 10, 10, white, 2));
  EXPECT_TRUE(near(sheet, 1790, 1200, white, 2));
}

TEST(ComposePage, ReadFailuresAndTheSheetCapacity) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QStringList paths;
  for (int i = 0; i < 4; ++i)
    paths << writeSolid(dir.filePath(QString("p%1.jpg").arg(i)), cv::Scalar(50, 60 * i, 200));
  const QString missing = dir.filePath("missing.jpg");

  // A missing file fails the whole sheet and names the file.
  try {
    // The first path is readable, so a sheet that is partly filled must not be returned either.
    composePage({paths[0], missing}, spec(0), paper(0));
    FAIL() << "a missing file must fail";
  } catch (const std::runtime_error& e) {
    const QString message = QString::fromUtf8(e.what());
    EXPECT_TRUE(message.contains(missing)) << e.what();
    EXPECT_TRUE(message.startsWith("无法读取照片")) << e.what();
  }

  // 2寸 on 6寸 paper holds 4: the fifth path is never read.
  const QByteArray four = composePage(paths + QStringList{missing}, spec(1), paper(0));
  // Comparing the encoded bytes shows that the surplus path changes nothing at all. It names a
  // missing file, so opening it would throw as in the case above.
  EXPECT_EQ(four, composePage(paths, spec(1), paper(0)));

  // Nothing to place: a blank white sheet of the paper's size.
  const cv::Mat blank = decode(composePage({}, spec(0), paper(1)));
  ASSERT_EQ(blank.size(), cv::Size(2480, 3508));
  double lowest = 0;
  // minMaxLoc takes a single channel, so the three channels are laid out as one. The lowest value
  // over the whole sheet then proves that no pixel is dark; 250 leaves a little room for JPEG.
  cv::minMaxLoc(blank.reshape(1), &lowest);
  EXPECT_GE(lowest, 250);
}

TEST(CoverCrop, ScalesToCoverAndCutsTheMiddle) {
  // Columns (or rows) numbered 0, 1, 2, … by their blue value; scale 1 so
  // the cut can be read off the surviving numbers.
  cv::Mat wide(2, 7, CV_8UC3), tall(7, 2, CV_8UC3);
  for (int i = 0; i < 7; ++i) {
    wide.col(i).setTo(cv::Scalar(i * 30, 0, 0));
    tall.row(i).setTo(cv::Scalar(i * 30, 0, 0));
  }
  // 7 → 4 leaves 3: one pixel is cut on the left or top, two on the right or bottom.
  const cv::Mat across = coverCrop(wide, 4, 2);
  ASSERT_EQ(across.size(), cv::Size(4, 2));
  // The blue value tells which source column survived: output 0 to 3 must show columns 1 to 4,
  // that is 30, 60, 90 and 120.
  for (int x = 0; x < 4; ++x) EXPECT_EQ(across.at<cv::Vec3b>(1, x)[0], (x + 1) * 30) << x;
  const cv::Mat down = coverCrop(tall, 2, 4);
  ASSERT_EQ(down.size(), cv::Size(2, 4));
  for (int y = 0; y < 4; ++y) EXPECT_EQ(down.at<cv::Vec3b>(y, 0)[0], (y + 1) * 30) << y;

  struct Case {
    int c, r, w, h;
  };
  // The larger of the two scale factors decides. 800 x 400 into 295 x 413 scales by 413 / 400 to
  // 826 x 413 and loses width; 826 x 1062 halves exactly into 413 x 531 and loses nothing; 3 x 1
  // grows to 1239 x 413 before the cut.
  const Case sizes[] = {{413, 531, 295, 413}, {800, 400, 295, 413}, {100, 90, 390, 567},
                        {826, 1062, 413, 531}, {3, 1, 295, 413}};
  for (const Case& s : sizes) {
    cv::Mat image(s.r, s.c, CV_8UC3, cv::Scalar(10, 20, 30));
    const cv::Mat out = coverCrop(image, s.w, s.h);
    EXPECT_EQ(out.size(), cv::Size(s.w, s.h)) << s.c << "x" << s.r;
    EXPECT_EQ(out.type(), CV_8UC3);
    // A view cut out of a wider matrix has gaps between its rows, so the result has to own rows
    // that follow each other directly.
    EXPECT_TRUE(out.isContinuous());
    // The last pixel would show a border left unfilled by rounding the scaled size down.
    EXPECT_EQ(out.at<cv::Vec3b>(s.h - 1, s.w - 1), cv::Vec3b(10, 20, 30));
  }
  EXPECT_THROW(coverCrop(cv::Mat(), 10, 10), std::invalid_argument);
}

TEST(OutName, ShortNamesAndTheLocalClock) {
  // Month, day and hour have one digit, which shows that each part of the stamp is padded to two.
  const QDateTime at(QDate(2025, 3, 5), QTime(9, 7, 2));
  EXPECT_EQ(outName(spec(0), paper(0), at), "1寸_6寸_20250305_090702.jpg");
  const QString name = outName(spec(2), paper(1), QDateTime(QDate(2024, 12, 31), QTime(23, 59, 8)));
  EXPECT_EQ(name, "小2寸_A4_20241231_235908.jpg");
  EXPECT_TRUE(name.startsWith("小2寸_A4_"));
  // Without a time the current clock is used, so only the part before the stamp can be predicted.
  EXPECT_TRUE(outName(spec(2), paper(1)).startsWith("小2寸_A4_"));
}

TEST(OutName, EachSheetOfSeveralIsNumbered) {
  const QDateTime at(QDate(2025, 3, 5), QTime(9, 7, 2));
  // The last two arguments are the number of the sheet, counted from 1, and the total. The total
  // decides about the suffix: sheet 1 of 1 has none, sheet 1 of 2 gets _1.
  EXPECT_EQ(outName(spec(0), paper(0), at, 1, 1), "1寸_6寸_20250305_090702.jpg");
  EXPECT_EQ(outName(spec(0), paper(0), at, 1, 2), "1寸_6寸_20250305_090702_1.jpg");
  EXPECT_EQ(outName(spec(1), paper(1), at, 3, 3), "2寸_A4_20250305_090702_3.jpg");
}

TEST(SplitIntoSheets, PerPageInOrderNothingDropped) {
  const QStringList items{"a", "b", "c", "d", "e", "f", "g"};
  EXPECT_EQ(splitIntoSheets(items, 3), (QList<QStringList>{{"a", "b", "c"}, {"d", "e", "f"}, {"g"}}));
  EXPECT_EQ(splitIntoSheets(items, 10), (QList<QStringList>{items}));
  EXPECT_TRUE(splitIntoSheets({}, 10).isEmpty());
  // SheetGrid::perPage() is 0 when a photo does not fit on the paper, so 0 is a real input here
  // and must give an empty list.
  EXPECT_TRUE(splitIntoSheets(items, 0).isEmpty());
}

TEST(NameUnderPhoto, RosterNameElseTheFileNameWithoutStampOrNumbers) {
  // The roster is keyed by full path. An entry of nothing but blanks counts as missing, so
  // blank.jpg falls back to its file name.
  const QHash<QString, QString> roster{{"/p/712_003_王小明.jpg", "王晓明"}, {"/p/blank.jpg", " "}};
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"/p/712_003_王小明.jpg", "王晓明"},  // the roster's spelling wins
      {"/p/712_012_张三.jpg", "张三"},
      {"/p/012_张_三.jpg", "张_三"},
      {"/p/证件照_20250305_090702.jpg", "证件照"},
      {"/p/证件照_20250305_090702_2.jpeg", "证件照_2"},
      {"/p/20250305_090702.jpg", "20250305_090702"},
      {"/p/holiday.JPG", "holiday"},
      {"/p/blank.jpg", "blank"},
  };
  // Number groups are removed only in front, so 012_张_三 keeps its inner underscore. A time stamp
  // goes as well, but a sheet or copy number after it stays, as in 证件照_2. A name made of the stamp
  // alone is kept whole, since nothing would be left to print.
  for (const auto& c : cases) EXPECT_EQ(nameUnderPhoto(QString::fromUtf8(c.path), roster), QString::fromUtf8(c.name)) << c.path;
}

TEST(LayoutPhotos, JpegFilesOfAnyCaseLargestPathFirst) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString root = dir.path();
  for (const char* name : {"001_a.jpg", "003_c.JPG", "002_b.jpeg", "004_d.JpEg", "005_e.png",
                           "notes.txt", "006_f.jpg.bak"}) {
    // The files are created empty. They are still expected in the listing, so it goes by name and
    // kind of entry and does not look at the content.
    QFile f(root + "/" + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  ASSERT_TRUE(QDir(root).mkpath("排版"));
  // Creates a sheet in a subfolder, which the listing must not descend into. The temporary object
  // closes the file at the end of the statement.
  QFile(root + "/排版/1寸_6寸_20250305_090702.jpg").open(QIODevice::WriteOnly);
  // A folder whose name ends in .jpg, a working link and a link without a target: of these three,
  // only the working link may be listed.
  ASSERT_TRUE(QDir(root).mkpath("folder.jpg"));
  ASSERT_TRUE(QFile::link(root + "/001_a.jpg", root + "/007_link.jpg"));
  ASSERT_TRUE(QFile::link(root + "/gone.jpg", root + "/008_broken.jpg"));

  const QDateTime taken(QDate(2025, 3, 5), QTime(9, 7, 2));
  for (const char* name : {"001_a.jpg", "003_c.JPG", "002_b.jpeg", "004_d.JpEg"}) {
    QFile f(root + "/" + name);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // Files created one after another may get different times, which would decide the order before
    // the name does. Setting one time for all of them makes the name the only difference.
    ASSERT_TRUE(f.setFileTime(taken, QFileDevice::FileModificationTime));
  }
  // Taken in the same second: by name, largest first (the link shows its
  // target's time).
  EXPECT_EQ(listLayoutPhotos(root),
            (QStringList{root + "/007_link.jpg", root + "/004_d.JpEg", root + "/003_c.JPG",
                         root + "/002_b.jpeg", root + "/001_a.jpg"}));
  // A folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(listLayoutPhotos(root + "/nowhere").isEmpty());
}

// The command-line tool writes the very sheet the screen composes.
TEST(SheetCommand, WritesTheSameSheetAsComposePage) {
  const QString tool = QStringLiteral(BRISQUEL_BUILD_DIR) + "/bin/brisquel-sheet";
  ASSERT_TRUE(QFile::exists(tool)) << tool.toStdString();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QStringList photos;
  for (int i = 0; i < 6; ++i)
    photos << writeSolid(dir.filePath(QString("照片%1.jpg").arg(i)), cv::Scalar(30 * i, 100, 200));
  const QString out = dir.filePath("1寸_A4.jpg");

  QProcess run;
  // Six photos fit on one sheet, as A4 holds 49 of the 1寸 size, so a single output file is enough.
  run.start(tool, QStringList{"--spec", "1寸", "--paper", "A4", out} + photos);
  // Also false when the tool cannot be started, so the exit code below belongs to a run that
  // really ended.
  ASSERT_TRUE(run.waitForFinished(20000));
  EXPECT_EQ(run.exitCode(), 0) << run.readAllStandardError().toStdString();
  QFile written(out);
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  // A comparison byte by byte, so the tool must use the same encoder settings and may not add
  // anything of its own, such as a time.
  EXPECT_EQ(written.readAll(), composePage(photos, spec(0), paper(1)));

  QProcess bad;
  // The unknown size has to be refused even though the output path and the photo are valid; the
  // exact exit code is left open.
  bad.start(tool, {"--spec", "3寸", out, photos[0]});
  ASSERT_TRUE(bad.waitForFinished(20000));
  EXPECT_NE(bad.exitCode(), 0);
  QProcess missing;
  // Without options the tool falls back to a default size and paper, so this run gets as far as
  // composing. The missing photo must then end in exit code 1 and a message, where composePage
  // would throw.
  missing.start(tool, {out, dir.filePath("nobody.jpg")});
  ASSERT_TRUE(missing.waitForFinished(20000));
  EXPECT_EQ(missing.exitCode(), 1);
  EXPECT_TRUE(QString::fromLocal8Bit(missing.readAllStandardError()).contains("排版失败："));
}

}  // namespace
}  // namespace brisquel
