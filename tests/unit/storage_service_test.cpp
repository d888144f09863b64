// Saving photos under safe names, the photo folder and its scan.
#include "pages/desktop_capture/desktop_capture_page_state.h"
#include "photo/photo_road.h"
#include "platform/folders.h"
#include "services/storage_service.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace brisquel {
namespace {

// Blanks of several kinds (space, U+3000, U+00A0, U+2009, U+FEFF) and the paragraph separator
// U+2029 are dropped without trace, while forbidden characters and controls each become one
// underscore, so CR LF gives two. U+2065 stays as it is, although it lies next to the direction
// controls that are replaced.
TEST(Sanitize, NamesBecomeSafe) {
  struct Case {
    QString in, out;
  };
  const Case cases[] = {
      {"012_张 三.jpg", "012_张三.jpg"},
      {QString("012_张") + QChar(0x3000) + "三.jpg", "012_张三.jpg"},
      {"证件照_20240315_142530.jpg", "证件照_20240315_142530.jpg"},
      {"x a/b:c.jpg", "xa_b_c.jpg"},
      {"a\tb.jpg", "a_b.jpg"},
      {"a\r\nb.jpg", "a__b.jpg"},
      {"*?\"<>|\\", "_______"},
      {QString("a") + QChar(0x00A0) + QChar(0x2009) + QChar(0xFEFF) + "b", "ab"},
      // Control characters and text-direction overrides: invalid or spoofing.
      {QString("012_") + QChar(0x0000) + QChar(0x0001) + QChar(0x001F) + QChar(0x007F) + ".jpg", "012_____.jpg"},
      {QString("a\vb\fc.jpg"), "a_b_c.jpg"},
      {QString("012_") + QChar(0x202E) + "gpj.exe", "012__gpj.exe"},
      {QString("x") + QChar(0x202A) + QChar(0x202D) + QChar(0x2066) + QChar(0x2069) + "y", "x____y"},
      {QString("x") + QChar(0x2029) + QChar(0x2065) + "y", QString("x") + QChar(0x2065) + "y"},
  };
  // The table holds what sanitize returns for the whole name, so a row fails on a lost underscore
  // as well as on a kept character.
  for (const auto& c : cases) EXPECT_EQ(StorageService::sanitize(c.in), c.out) << c.in.toStdString();
}

// The limit is 80 UTF-16 code units. A name that starts with a number and an underscore is cut in
// its middle part: of 4 + 100 + 4 units here, 72 of the 100 remain between number and extension.
TEST(Sanitize, LongNamesKeepTheirNumberAndExtension) {
  // Two long names that differ only at their start no longer collide.
  const QString a = StorageService::sanitize("001_" + QString(100, QChar(u'名')) + ".jpg");
  const QString b = StorageService::sanitize("002_" + QString(100, QChar(u'名')) + ".jpg");
  EXPECT_EQ(a.size(), 80);
  EXPECT_TRUE(a.startsWith("001_名"));
  EXPECT_TRUE(a.endsWith("名.jpg"));
  EXPECT_NE(a, b);
  // A character outside the BMP is never cut in half.
  QString astral;
  for (int i = 0; i < 50; ++i) astral += QString::fromUcs4(U"𠀋");
  // The number and extension take 5 + 4 units, which leaves 71 for the middle. Each astral
  // character needs two, so 35 of them fit and the result is 79 units, not 80.
  const QString numbered = StorageService::sanitize("0003_" + astral + ".jpg");
  EXPECT_EQ(numbered.size(), 79);
  EXPECT_TRUE(numbered.startsWith("0003_") && numbered.endsWith(".jpg"));
  // The unit just before the four of ".jpg" must be the second half of a pair; a high surrogate
  // there would mean a split character.
  EXPECT_TRUE(numbered.at(numbered.size() - 5).isLowSurrogate());
  // Other names keep their end, as before.
  astral.chop(18);  // 82 code units
  // Without a leading number the front is cut: 82 units lose exactly one surrogate pair, so the
  // remaining 80 begin with a whole character.
  const QString cut = StorageService::sanitize(astral);
  EXPECT_EQ(cut.size(), 80);
  EXPECT_TRUE(cut.front().isHighSurrogate());
  // 90 + 4 units are 14 too many, and all 14 go from the front.
  const QString free = StorageService::sanitize(QString(90, QChar(u'x')) + ".jpg");
  EXPECT_EQ(free, QString(76, QChar(u'x')) + ".jpg");
}

// The fallback is "photo_" and a number. An empty rest would fail toLongLong, so at least one
// digit has to follow the six characters that mid(6) skips.
TEST(Sanitize, NothingUsableLeftGivesAFallbackWithoutExtension) {
  for (const QString& name : {QString("   "), QString(QChar(0x3000)), QString("."), QString("..")}) {
    const QString safe = StorageService::sanitize(name);
    EXPECT_TRUE(safe.startsWith("photo_")) << name.toStdString();
    bool ok = false;
    safe.mid(6).toLongLong(&ok);
    EXPECT_TRUE(ok) << safe.toStdString();
  }
}

// Redirects USERPROFILE to a temporary folder for each test, so that photos are written there and
// not into the real profile. Tests may change the variable freely, because TearDown puts the old
// state back.
class PhotoFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.isValid());
    old_ = qgetenv("USERPROFILE");
    qputenv("USERPROFILE", home_.path().toUtf8());
  }
  void TearDown() override {
    // qgetenv returns a null array for an unset variable and an empty one for a variable set to
    // nothing, so the two states are restored differently.
    if (old_.isNull())
      qunsetenv("USERPROFILE");
    else
      qputenv("USERPROFILE", old_);
  }
  QTemporaryDir home_;
  QByteArray old_;
};

TEST_F(PhotoFolderTest, SavesIntoPicturesBrisquelAndOverwrites) {
  EXPECT_EQ(photoFolder(), home_.path() + "/Pictures/Brisquel");
  EXPECT_EQ(photoFolder("排版"), home_.path() + "/Pictures/Brisquel/排版");
  const QString path = StorageService::instance().saveImage("012_张 三.jpg", "first");
  // The space is gone from the stored name, so the next save, which is given the name without it,
  // lands on the same path.
  EXPECT_EQ(path, home_.path() + "/Pictures/Brisquel/012_张三.jpg");
  // Two saves in the same second: the second replaces the first.
  StorageService::instance().saveImage("012_张三.jpg", "second");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("second"));
}

TEST_F(PhotoFolderTest, ProfileFolderWinsOverHome) {
  qunsetenv("USERPROFILE");
  EXPECT_EQ(photoFolder(), QDir::homePath() + "/Pictures/Brisquel");
}

// A folder cannot be created where a file of that name exists, so the save has to fail, and it
// must do so as an exception, not as an empty path.
TEST_F(PhotoFolderTest, FailureToWriteReachesTheCaller) {
  // The photo folder's place is taken by a file.
  QDir(home_.path()).mkpath("Pictures");
  QFile blocker(home_.path() + "/Pictures/Brisquel");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  EXPECT_THROW(StorageService::instance().saveImage("a.jpg", "x"), std::runtime_error);
}

// Matching ignores the case of ".jpg" and leaves out ".jpeg", ".png", the subfolder and the link,
// even though the link's name ends in ".jpg".
TEST_F(PhotoFolderTest, ScanCountsJpgOnlyNewestNameFirst) {
  const QString folder = photoFolder();
  QDir().mkpath(folder);
  // Taken in the same second: by name, largest first.
  const QDateTime taken(QDate(2024, 3, 15), QTime(14, 25, 30));
  for (const char* name : {"a.jpg", "B.JPG", "c.jpeg", "d.png", "证件照_20240315_142530.jpg",
                           "证件照_20240315_142531.jpg", "001_张三.jpg", "012_李四.jpg"}) {
    QFile f(folder + "/" + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Equal times force the comparison by name. It goes by character code in descending order: the
    // Chinese names first, then "a" before "B", then the digits.
    ASSERT_TRUE(f.setFileTime(taken, QFileDevice::FileModificationTime));
  }
  QDir().mkpath(folder + "/排版");
  QFile::link(folder + "/a.jpg", folder + "/link.jpg");
  const QStringList paths = listSavedPhotos(folder);
  QStringList names;
  for (const auto& p : paths) names << p.mid(folder.size() + 1);
  EXPECT_EQ(names, (QStringList{"证件照_20240315_142531.jpg", "证件照_20240315_142530.jpg", "a.jpg",
                                "B.JPG", "012_李四.jpg", "001_张三.jpg"}));
  EXPECT_TRUE(listSavedPhotos(folder + "/missing").isEmpty());

  // Otherwise newest first by the time taken, free and roster photos
  // together: a retake of 001 comes before the photos taken since.
  QFile retaken(folder + "/001_张三.jpg");
  // The file has to be open for setFileTime, and ReadWrite opens it without emptying it.
  ASSERT_TRUE(retaken.open(QIODevice::ReadWrite));
  ASSERT_TRUE(retaken.setFileTime(taken.addSecs(60), QFileDevice::FileModificationTime));
  QFile free(folder + "/证件照_20240315_142530.jpg");
  ASSERT_TRUE(free.open(QIODevice::ReadWrite));
  ASSERT_TRUE(free.setFileTime(taken.addSecs(30), QFileDevice::FileModificationTime));
  names.clear();
  for (const auto& p : listSavedPhotos(folder)) names << p.mid(folder.size() + 1);
  // The times are now +60 s, +30 s and +0 s; the third place goes to the largest name among the
  // photos still at +0 s.
  EXPECT_EQ(names.mid(0, 3), (QStringList{"001_张三.jpg", "证件照_20240315_142530.jpg", "证件照_20240315_142531.jpg"}));
}

// One or two leading number groups are stripped, but an underscore inside the name stays. A free
// photo shows hour and minute from its file name, and any other name appears without its
// extension.
TEST(PhotoCaption, NameOrTimeTaken) {
  EXPECT_EQ(StorageService::captionOf("/p/012_张三.jpg"), "张三");
  EXPECT_EQ(StorageService::captionOf("/p/712_012_张三.jpg"), "张三");
  EXPECT_EQ(StorageService::captionOf("/p/001_张_三.jpg"), "张_三");
  EXPECT_EQ(StorageService::captionOf("/p/证件照_20240315_142530.jpg"), "14:25");
  EXPECT_EQ(StorageService::captionOf("/p/holiday.jpg"), "holiday");
}

TEST(TimeStamp, LocalDateAndTime) {
  EXPECT_EQ(timeStamp(QDateTime(QDate(2024, 3, 15), QTime(14, 25, 30))), "20240315_142530");
  // The year is not padded to four digits, so 987 gives a date part of seven characters. two()
  // sets a minimum width and does not cut longer numbers.
  EXPECT_EQ(timeStamp(QDateTime(QDate(987, 1, 2), QTime(3, 4, 5))), "9870102_030405");
  EXPECT_EQ(two(7), "07");
  EXPECT_EQ(two(123), "123");
}

}  // namespace
}  // namespace brisquel
