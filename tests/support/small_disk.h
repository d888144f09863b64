#pragma once
// A real, small filesystem for tests of what happens when the disk fills: a
// tmpfs of a few hundred KB mounted on a fresh folder. Mounting needs root;
// elsewhere `available()` is false and `skipReason()` says why, so the test
// can GTEST_SKIP() with it.
#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace brisquel::test {

class SmallDisk {
 public:
  explicit SmallDisk(int kilobytes = 256) {
    if (::geteuid() != 0) {
      reason_ = QStringLiteral("a small tmpfs needs root to mount; full-disk test skipped");
      return;
    }
    const QByteArray options = "size=" + QByteArray::number(kilobytes) + "k,mode=0755";
    if (::mount("tmpfs", QFile::encodeName(dir_.path()).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                options.constData()) != 0) {
      reason_ = QStringLiteral("cannot mount a tmpfs (%1); full-disk test skipped")
                    .arg(QString::fromLocal8Bit(std::strerror(errno)));
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(QFile::encodeName(dir_.path()).constData(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool available() const { return mounted_; }
  std::string skipReason() const { return reason_.toStdString(); }
  QString path() const { return dir_.path(); }
  QString filePath(const QString& name) const { return QDir(dir_.path()).filePath(name); }

  // Bytes still free for files.
  qint64 freeBytes() const {
    struct statvfs s {};
    if (::statvfs(QFile::encodeName(dir_.path()).constData(), &s) != 0) return -1;
    return qint64(s.f_bavail) * qint64(s.f_frsize);
  }

  // Fills the disk with a ballast file until at most `leave` bytes stay free
  // (tmpfs counts whole pages, so what is left is below one page more).
  void fill(qint64 leave = 0) {
    QFile ballast(filePath(QStringLiteral(".ballast")));
    if (!ballast.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) return;
    const QByteArray page(4096, 'x');
    while (freeBytes() > leave) {
      const qint64 chunk = std::min<qint64>(page.size(), freeBytes() - leave);
      if (ballast.write(page.constData(), chunk) <= 0) break;
    }
  }
  // Makes room again.
  void drain() { QFile::remove(filePath(QStringLiteral(".ballast"))); }

  // Every file in the folder (recursively), so a test can check no temporary
  // or partial file stayed behind.
  QStringList files() const {
    QStringList out;
    std::function<void(const QString&)> walk = [&](const QString& folder) {
      for (const QFileInfo& info : QDir(folder).entryInfoList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
        if (info.isDir()) walk(info.filePath());
        else if (info.fileName() != QStringLiteral(".ballast")) out << QDir(path()).relativeFilePath(info.filePath());
      }
    };
    walk(path());
    out.sort();
    return out;
  }

 private:
  QTemporaryDir dir_;
  QString reason_;
  bool mounted_ = false;
};

}  // namespace brisquel::test
