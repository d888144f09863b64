// The 300 dpi every station JPEG declares, read back from the header bytes
// of each kind the station writes.
#include "photo/jpeg_density.h"
#include "photo/photo_export.h"
#include "photo/sheet_layout.h"

#include <QByteArray>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <vector>

namespace brisquel {
namespace {

// The bytes are copied, so a snapshot taken before setJfifDensity changes the vector in place
// keeps the old header for comparison.
QByteArray bytesOf(const std::vector<uchar>& v) {
  return QByteArray(reinterpret_cast<const char*>(v.data()), qsizetype(v.size()));
}

TEST(JpegDensity, OpenCvLeavesItUnsetAndThePatchSetsOnlyTheDensity) {
  const cv::Mat image(40, 30, CV_8UC3, cv::Scalar(10, 120, 240));
  std::vector<uchar> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", image, jpeg, {cv::IMWRITE_JPEG_QUALITY, 95}));
  const QByteArray before = bytesOf(jpeg);
  // Stops the test here if no density can be read, since the next line dereferences the result.
  ASSERT_TRUE(readJfifDensity(before));
  EXPECT_NE(readJfifDensity(before)->units, 1) << "the encoder sets no resolution";

  setJfifDensity(jpeg);
  const QByteArray after = bytesOf(jpeg);
  ASSERT_EQ(after.size(), before.size());
  // Offset 13 follows the start marker (2), APP0 marker (2), length (2), "JFIF\0" (5) and version
  // (2); 0x012C is 256 + 44 = 300, high byte first.
  EXPECT_EQ(after.mid(13, 5), QByteArray("\x01\x01\x2C\x01\x2C", 5));  // units 1, 300, 300
  EXPECT_EQ(after.left(13), before.left(13));
  EXPECT_EQ(after.mid(18), before.mid(18));
  EXPECT_EQ(readJfifDensity(after), (JfifDensity{1, 300, 300}));
  const cv::Mat back = cv::imdecode(jpeg, cv::IMREAD_COLOR);
  EXPECT_EQ(back.size(), image.size());
}

TEST(JpegDensity, AJpegWithoutJfifHeaderGetsOneAndOtherBytesAreLeft) {
  // Start marker followed directly by a table segment; the explicit length keeps the zero byte
  // from ending the array early.
  QByteArray bare("\xFF\xD8\xFF\xDB\x00\x02", 6);
  setJfifDensity(bare, 300);
  // The inserted APP0 segment takes 18 bytes, a 2-byte marker and 16 of content, so 6 becomes 24.
  ASSERT_EQ(bare.size(), 24);
  EXPECT_EQ(bare.mid(0, 4), QByteArray("\xFF\xD8\xFF\xE0", 4));
  EXPECT_EQ(bare.mid(6, 5), QByteArray("JFIF\0", 5));
  EXPECT_EQ(bare.mid(13, 5), QByteArray("\x01\x01\x2C\x01\x2C", 5));
  // The old bytes from offset 2 now start at 2 + 18 = 20.
  EXPECT_EQ(bare.mid(20), QByteArray("\xFF\xDB\x00\x02", 4));

  // None of these begins with the full FF D8 start marker, the lone FF being half of it.
  for (const QByteArray& other : {QByteArray(), QByteArray("\x89PNG", 4), QByteArray("\xFF", 1)}) {
    QByteArray copy = other;
    setJfifDensity(copy);
    EXPECT_EQ(copy, other);
    EXPECT_FALSE(readJfifDensity(copy));
  }
}

TEST(JpegDensity, SheetsAndExportedCopiesSay300Dpi) {
  // At 300 dpi, 413 x 531 pixels print as about 35 x 45 mm.
  const cv::Mat photo(531, 413, CV_8UC3, cv::Scalar(200, 150, 100));
  const struct {
    const char* what;
    QByteArray jpeg;
  } written[] = {
      {"empty 6寸 sheet", composePage({}, specCatalogue()[0], paperCatalogue()[0])},
      {"empty A4 sheet", composePage({}, specCatalogue()[1], paperCatalogue()[1])},
      {"exported copy", encodeExportJpeg(photo, 80)},
  };
  for (const auto& w : written) EXPECT_EQ(readJfifDensity(w.jpeg), (JfifDensity{1, 300, 300})) << w.what;
}

}  // namespace
}  // namespace brisquel
