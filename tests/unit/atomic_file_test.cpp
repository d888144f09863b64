// Files written whole or not at all, on a real filesystem that fills up.
#include "platform/atomic_file.h"
#include "small_disk.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace brisquel {
namespace {

QByteArray contentOf(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return "<missing>";
  return file.readAll();
}

TEST(AtomicFile, ReplacesTheFileWholeAndKeepsItsMode) {
  QTemporaryDir dir;
  const QString path = dir.filePath("roster.json");
  writeFileAtomically(path, "old");
  QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
  writeFileAtomically(path, "new content");
  EXPECT_EQ(contentOf(path), "new content");
  // Owner, group and others (the "user" bits only repeat the owner's).
  EXPECT_EQ(QFile::permissions(path) & 0x7077, QFile::ReadOwner | QFile::WriteOwner);
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"roster.json"});
}

TEST(AtomicFile, AMissingFolderIsAFailureThatNamesThePath) {
  QTemporaryDir dir;
  const QString path = dir.filePath("gone/photo.jpg");
  try {
    writeFileAtomically(path, "x");
    FAIL() << "no error";
  } catch (const FileWriteError& e) {
    EXPECT_FALSE(e.diskFull());
    EXPECT_TRUE(QString::fromStdString(e.what()).contains("photo.jpg"));
    EXPECT_EQ(writeFailureMessage(e, "照片"), QString::fromStdString(e.what()));
  }
}

// Small writes were the ones that slipped through: buffered, their failure
// showed only when the file was closed. Each size must fail on a full disk
// and leave the old file as it was, with no temporary file beside it.
TEST(AtomicFile, AFullDiskFailsEveryWriteAndKeepsTheOldFile) {
  test::SmallDisk disk(256);
  if (!disk.available()) GTEST_SKIP() << disk.skipReason();
  const QString path = disk.filePath("settings.json");
  writeFileAtomically(path, "{\"lastClassCode\":\"71\"}");
  disk.fill(0);
  for (const int size : {1, 100, 4096, 16 * 1024, 200 * 1024}) {
    SCOPED_TRACE(size);
    try {
      writeFileAtomically(path, QByteArray(size, 'a'));
      FAIL() << "a write to a full disk succeeded";
    } catch (const FileWriteError& e) {
      EXPECT_TRUE(e.diskFull()) << e.what();
      EXPECT_EQ(writeFailureMessage(e, "设置"), "磁盘空间不足，设置未保存：" + disk.path());
    }
    EXPECT_EQ(contentOf(path), "{\"lastClassCode\":\"71\"}");
    EXPECT_EQ(disk.files(), QStringList{"settings.json"});
  }
  disk.drain();
  writeFileAtomically(path, QByteArray(100 * 1024, 'b'));
  EXPECT_EQ(contentOf(path).size(), 100 * 1024);
}

TEST(AtomicFile, ADownloadThatDoesNotFitLeavesNothing) {
  test::SmallDisk disk(128);
  if (!disk.available()) GTEST_SKIP() << disk.skipReason();
  const QString path = disk.filePath("setup.exe");
  {
    AtomicFileWriter writer(path);
    const QByteArray chunk(64 * 1024, 'z');
    EXPECT_THROW(
        {
          for (int i = 0; i < 4; ++i) writer.write(chunk);
          writer.commit();
        },
        FileWriteError);
  }
  EXPECT_TRUE(disk.files().isEmpty()) << disk.files().join(", ").toStdString();
  {
    // Abandoned without commit: nothing shows at the target.
    AtomicFileWriter writer(path);
    writer.write("MZ", 2);
  }
  EXPECT_TRUE(disk.files().isEmpty());
}

}  // namespace
}  // namespace brisquel
