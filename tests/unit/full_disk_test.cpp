// Every kind of file the station and its tools write, on a real filesystem
// that is full: the write is a failure that says the disk is full, the file
// that was there keeps its bytes, and no empty, partial or temporary file is
// left behind.
#include "photo/photo_batch.h"
#include "photo/photo_export.h"
#include "photo/photo_processor.h"
#include "platform/atomic_file.h"
#include "platform/folders.h"
#include "services/roster_service.h"
#include "services/storage_service.h"

#include "small_disk.h"
#include "task_runner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <functional>

namespace brisquel {
namespace {

const QString kBin = QStringLiteral(BRISQUEL_BUILD_DIR "/bin/");
const QString kAstronaut = QStringLiteral(BRISQUEL_BUILD_DIR "/third_party/testdata/astronaut.png");

QByteArray contentOf(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Makes the parent folders first, so a case can name copies/张三.jpg on a disk that has no such
// folder yet. Meant for `before`, while there is still room.
void put(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  writeFileAtomically(path, bytes);
}

// The exit code starts at -1 so that a tool that crashed differs from the 1 the cases expect after
// a refused write.
struct ToolRun {
  int exitCode = -1;
  QString error;
};

ToolRun runTool(const QString& tool, const QStringList& args) {
  QProcess p;
  p.start(kBin + tool, args);
  EXPECT_TRUE(p.waitForFinished(120000));
  // exitCode() means something only after a normal exit, so a crash becomes -1. Trimming drops the
  // final newline; without it, taking the last line in the cases below would give an empty string
  // instead of the last message.
  return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
          QString::fromUtf8(p.readAllStandardError()).trimmed()};
}

// Points USERPROFILE at a folder for the length of a scope and puts the old value back on the way
// out, also when a save throws. The variable belongs to the whole process, so a leaked value would
// reach later cases and the tools they start.
class ScopedProfile {
 public:
  explicit ScopedProfile(const QString& path) : old_(qgetenv("USERPROFILE")) {
    qputenv("USERPROFILE", QFile::encodeName(path));
  }
  ~ScopedProfile() {
    // qgetenv gives a null array for an unset variable, which is removed again rather than set to
    // an empty value.
    if (old_.isNull()) qunsetenv("USERPROFILE");
    else qputenv("USERPROFILE", old_);
  }

 private:
  QByteArray old_;
};

// One kind of file: `before` puts the files that are there already (on a
// disk with room), `write` tries the station's write on the full disk and
// returns what the operator is told. Afterwards the disk holds exactly the
// files of `before`, byte for byte.
struct Case {
  const char* kind;
  std::function<void(test::SmallDisk&)> before;
  std::function<QString(test::SmallDisk&)> write;
  // What the message must hold; %1 is the disk's folder.
  QString expected;
};

// For each case: run `before`, record names and bytes, fill the disk, run `write`, compare the
// message, then record and compare again. The source photos stay in a separate temporary folder,
// off the full disk.
TEST(FullDisk, NoKindOfFileIsLostOrLeftHalfWritten) {
  QTemporaryDir source;
  ASSERT_TRUE(source.isValid());
  const QString photo = source.filePath("张三.png");
  ASSERT_TRUE(QFile::copy(kAstronaut, photo)) << "test photos missing: run scripts/setup";
  const QString sheetPhoto = source.filePath("one.jpg");
  ASSERT_TRUE(cv::imwrite(sheetPhoto.toStdString(), cv::Mat(531, 413, CV_8UC3, cv::Scalar(200, 180, 160))));

  // Null except while a roster case runs: rosterIn creates the service, that case's `write` uses
  // it, and the loop flushes and drops it. The null test at the end of the loop is how roster
  // cases are recognised.
  std::unique_ptr<RosterService> roster;
  const auto rosterIn = [&roster](test::SmallDisk& disk) {
    const QString folder = disk.path();
    roster = std::make_unique<RosterService>([folder] { return folder; });
    test::run(roster->load());
    QStringList names;
    for (int i = 0; i < 40; ++i) names << QStringLiteral("学生%1").arg(i + 1);
    test::run(roster->addNames(QStringLiteral("71"), names));
  };
  // Takes a function rather than a task so that the coroutine is both created and run inside the
  // try. A write that succeeds returns "written", which matches no expected message.
  const auto rosterFailure = [](const std::function<QCoro::Task<>()>& write) {
    try {
      test::run(write());
    } catch (const std::exception& e) {
      return RosterService::failureMessage(e, QStringLiteral("保存失败："));
    }
    return QStringLiteral("written");
  };

  const Case cases[] = {
      {"roster.json", rosterIn,
       [&](test::SmallDisk&) {
         return rosterFailure([&] { return roster->markPhotoed(*roster->students()[0], "/p/1.jpg"); });
       },
       QStringLiteral("磁盘空间不足，名单未保存：%1")},
      {"settings.json", rosterIn,
       [&](test::SmallDisk&) { return rosterFailure([&] { return roster->setBackground("#438EDB"); }); },
       QStringLiteral("磁盘空间不足，设置未保存：%1")},
      {"a photo",
       [](test::SmallDisk& disk) {
         ScopedProfile profile(disk.path());
         StorageService::instance().saveImage("71_001_张三.jpg", QByteArray(20000, 'p'));
       },
       [](test::SmallDisk& disk) {
         ScopedProfile profile(disk.path());
         QStringList said;
         for (const char* name : {"71_001_张三.jpg", "71_002_李四.jpg"}) {
           try {
             // 9000 bytes over an existing 20000: truncating the old photo first would free enough
             // room for the write to pass, and the changed bytes would show.
             StorageService::instance().saveImage(name, QByteArray(9000, 'q'));
             said << "written";
           } catch (const FileWriteError& e) {
             said << writeFailureMessage(e, QStringLiteral("照片"));
           }
         }
         // Replacing an old photo and creating a new one must give the same message. Equal texts
         // collapse to one; a success beside a failure would leave two joined by |, and the
         // comparison would fail.
         said.removeDuplicates();
         return said.join('|');
       },
       QStringLiteral("磁盘空间不足，照片未保存：%1/Pictures/Brisquel")},
      {"register copies",
       [](test::SmallDisk& disk) { put(disk.filePath("copies/张三.jpg"), "old copy"); },
       [&](test::SmallDisk& disk) {
         const ExportReport report = exportPhotos(
             {{photo, disk.filePath("copies/张三.jpg")}, {photo, disk.filePath("copies/李四.jpg")}}, 413, 531,
             std::nullopt);
         EXPECT_EQ(report.written, 0);
         EXPECT_EQ(report.failures.size(), 2);
         QStringList said = report.failures;
         said.removeDuplicates();
         return said.join('|');
       },
       QStringLiteral("张三.png（磁盘空间不足，照片未保存：%1/copies）")},
      {"the batch's photos",
       [](test::SmallDisk& disk) { QDir().mkpath(disk.filePath("batch")); },
       [&](test::SmallDisk& disk) {
         const QList<BatchItem> items = runPhotoBatch({photo}, disk.filePath("batch"), kWhiteBackground, 1);
         EXPECT_EQ(items.size(), 1);
         // value(0) returns a default item for an empty list, so a wrong count is reported without
         // indexing past the end.
         EXPECT_FALSE(items.value(0).done);
         return items.value(0).reason;
       },
       QStringLiteral("磁盘空间不足，照片未保存：%1/batch")},
      {"brisquel-idphoto --batch",
       [](test::SmallDisk& disk) { put(disk.filePath("out/report.csv"), "old report"); },
       [&](test::SmallDisk& disk) {
         const ToolRun run = runTool("brisquel-idphoto", {"--batch", source.path(), disk.filePath("out")});
         EXPECT_EQ(run.exitCode, 1);
         return run.error.split('\n').last();
       },
       QStringLiteral("磁盘空间不足，报告未保存：%1/out")},
      {"brisquel-idphoto",
       [](test::SmallDisk& disk) { put(disk.filePath("id.jpg"), "old photo"); },
       [&](test::SmallDisk& disk) {
         const ToolRun run = runTool("brisquel-idphoto", {photo, disk.filePath("id.jpg")});
         EXPECT_EQ(run.exitCode, 1);
         return run.error.split('\n').last();
       },
       QStringLiteral("磁盘空间不足，照片未保存：%1")},
      {"brisquel-sheet",
       [](test::SmallDisk& disk) { put(disk.filePath("sheet.jpg"), "old sheet"); },
       [&](test::SmallDisk& disk) {
         const ToolRun run =
             runTool("brisquel-sheet", {"--spec", "1寸", "--paper", "6寸", disk.filePath("sheet.jpg"), sheetPhoto});
         EXPECT_EQ(run.exitCode, 1);
         return run.error.split('\n').last();
       },
       QStringLiteral("磁盘空间不足，排版未保存：%1")},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    test::SmallDisk disk(512);
    // GTEST_SKIP returns from the whole test, so the remaining cases are not tried either.
    if (!disk.available()) GTEST_SKIP() << disk.skipReason();
    c.before(disk);
    QMap<QString, QByteArray> was;
    for (const QString& file : disk.files()) was.insert(file, contentOf(disk.filePath(file)));

    disk.fill(0);
    EXPECT_EQ(c.write(disk).toStdString(), c.expected.arg(disk.path()).toStdString());
    QMap<QString, QByteArray> is;
    for (const QString& file : disk.files()) is.insert(file, contentOf(disk.filePath(file)));
    EXPECT_EQ(is.keys(), was.keys()) << "no new, partial or temporary file";
    EXPECT_TRUE(is == was) << "the files that were there keep their bytes";
    if (roster) {
      // What is on disk is the whole class, as a restart reads it.
      auto again = std::make_unique<RosterService>([folder = disk.path()] { return folder; });
      test::run(again->load());
      EXPECT_EQ(again->students().size(), 40);
      // The service is declared outside the loop and would outlive this case's disk, so it is
      // flushed and destroyed here, while its folder still exists.
      test::run(roster->flush());
      roster.reset();
    }
  }
}

}  // namespace
}  // namespace brisquel
