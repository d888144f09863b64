#pragma once
// What the command-line tools accept as input files: regular files of at
// most 200 MB. A device such as /dev/zero or a huge file is refused at once
// instead of being read into memory.
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <stdexcept>

namespace brisquel::cli {

inline constexpr qint64 kMaxInputBytes = 200LL * 1024 * 1024;

// Throws std::runtime_error with the reason when `path` is not acceptable.
inline void checkInputFile(const QString& path) {
  const QFileInfo info(path);
  if (!info.exists())
    throw std::runtime_error(QStringLiteral("找不到文件 %1").arg(path).toStdString());
  if (!info.isFile())
    throw std::runtime_error(QStringLiteral("%1 不是普通文件").arg(path).toStdString());
  if (info.size() > kMaxInputBytes)
    throw std::runtime_error(QStringLiteral("%1 超过 200 MB，不予读取").arg(path).toStdString());
}

// The whole file, after checkInputFile; never more than the limit, even if
// the file grows while it is read.
inline QByteArray readInputFile(const QString& path) {
  checkInputFile(path);
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw std::runtime_error(QStringLiteral("无法读取 %1：%2").arg(path, file.errorString()).toStdString());
  QByteArray bytes = file.read(kMaxInputBytes + 1);
  if (bytes.size() > kMaxInputBytes)
    throw std::runtime_error(QStringLiteral("%1 超过 200 MB，不予读取").arg(path).toStdString());
  return bytes;
}

}  // namespace brisquel::cli
