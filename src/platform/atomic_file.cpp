/*
 * Writes a file by way of a temporary neighbour and turns failures into messages for the screens.
 * The constructor creates the temporary file, write() appends to it, and commit() flushes, closes
 * and renames it, in that order. Two members steer the clean-up: open_ says the handle still has
 * to be closed, and temporary_, when not empty, names a file to delete. Each failing step goes
 * through fail(), which discards first and then throws a FileWriteError whose disk-full flag
 * selects the wording in the message functions.
 */
#include "platform/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>

namespace brisquel {

namespace {

QString nativePath(const QString& path) { return QDir::toNativeSeparators(path); }

#ifdef Q_OS_WIN
bool isDiskFull(DWORD error) { return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL; }
HANDLE toHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
#else
bool isDiskFull(int error) { return error == ENOSPC || error == EDQUOT; }
#endif

}  // namespace

// The text passes through UTF-8 in what(), which is how the message functions below read it back.
// path_ keeps the path as given; only the displayed forms get native separators.
FileWriteError::FileWriteError(const QString& path, const QString& reason, bool diskFull)
    : std::runtime_error(
          (QStringLiteral("无法写入 %1：%2").arg(nativePath(path), reason)).toStdString()),
      path_(path),
      reason_(reason),
      diskFull_(diskFull) {}

QString FileWriteError::folder() const { return nativePath(QFileInfo(path_).absolutePath()); }

QString diskFullMessage(const QString& kind, const QString& folder) {
  return QStringLiteral("磁盘空间不足，%1未保存：%2").arg(kind, folder);
}

QString writeFailureMessage(const FileWriteError& error, const QString& kind) {
  if (error.diskFull()) return diskFullMessage(kind, error.folder());
  return QString::fromStdString(error.what());
}

QString failureMessage(const std::exception& error, const QString& kind, const QString& prefix) {
  // The cast finds a FileWriteError behind the general reference; an exception of another type
  // gives null and takes the prefix branch.
  if (const auto* write = dynamic_cast<const FileWriteError*>(&error); write && write->diskFull())
    return diskFullMessage(kind, write->folder());
  return prefix + QString::fromUtf8(error.what());
}

bool isDiskFullError(const std::exception& error) {
  const auto* write = dynamic_cast<const FileWriteError*>(&error);
  return write && write->diskFull();
}

// If write() or commit() throws, the writer's destructor still runs.
void writeFileAtomically(const QString& path, const QByteArray& bytes) {
  AtomicFileWriter writer(path);
  writer.write(bytes);
  writer.commit();
}

AtomicFileWriter::AtomicFileWriter(const QString& path) : path_(path) {
#ifdef Q_OS_WIN
  const QString base = path + QStringLiteral(".part-");
  // CREATE_NEW refuses an existing name, so another file is never opened by accident. Only such a
  // clash draws a new random suffix; another error ends the loop at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    temporary_ = base + QString::number(QRandomGenerator::system()->generate(), 16);
    const std::wstring name = nativePath(temporary_).toStdWString();
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      handle_ = reinterpret_cast<intptr_t>(h);
      open_ = true;
      return;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      // Cleared before fail(), because discard() deletes whatever temporary_ names and this writer
      // did not create that file.
      temporary_.clear();
      fail(qt_error_string(int(error)), isDiskFull(error));
    }
  }
  temporary_.clear();
  fail(QStringLiteral("cannot create a temporary file"), false);
#else
  QByteArray name = QFile::encodeName(path) + ".part-XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    // Copied at once, since building the message could change errno before the disk-full test
    // reads it.
    const int error = errno;
    fail(qt_error_string(error), isDiskFull(error));
  }
  handle_ = fd;
  open_ = true;
  temporary_ = QFile::decodeName(name);
  // mkostemp makes the file private; give it the target's mode, or that of a
  // file the user creates.
  struct stat old {};
  const mode_t mode = ::stat(QFile::encodeName(path).constData(), &old) == 0 ? (old.st_mode & 07777) : 0644;
  ::fchmod(fd, mode);
#endif
}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

// The constructor calls this too, and a constructor that throws gets no destructor call, so the
// clean-up has to happen here.
void AtomicFileWriter::fail(const QString& reason, bool diskFull) {
  discard();
  throw FileWriteError(path_, reason, diskFull);
}

// Safe to repeat: each part resets its own marker. Closing comes first because Windows will not
// delete a file held open without sharing.
void AtomicFileWriter::discard() {
  if (open_) {
#ifdef Q_OS_WIN
    CloseHandle(toHandle(handle_));
#else
    ::close(int(handle_));
#endif
    open_ = false;
  }
  if (!temporary_.isEmpty()) {
    QFile::remove(temporary_);
    temporary_.clear();
  }
}

void AtomicFileWriter::write(const char* data, int64_t size) {
  if (!open_) fail(QStringLiteral("the file is not open"), false);
  while (size > 0) {
#ifdef Q_OS_WIN
    // WriteFile takes a 32-bit count, so large data goes in pieces of at most 1 GiB: 2.5 GiB needs
    // at least three calls.
    const DWORD chunk = DWORD(std::min<int64_t>(size, int64_t(1) << 30));
    DWORD done = 0;
    if (!WriteFile(toHandle(handle_), data, chunk, &done, nullptr)) {
      const DWORD error = GetLastError();
      fail(qt_error_string(int(error)), isDiskFull(error));
    }
    if (done == 0) fail(qt_error_string(ERROR_DISK_FULL), true);
#else
    const ssize_t done = ::write(int(handle_), data, size_t(std::min<int64_t>(size, int64_t(1) << 30)));
    if (done < 0) {
      const int error = errno;
      // Interrupted before a byte was taken, so the same piece is tried again.
      if (error == EINTR) continue;
      fail(qt_error_string(error), isDiskFull(error));
    }
    // A regular file that takes nothing has no room left.
    if (done == 0) fail(qt_error_string(ENOSPC), true);
#endif
    // A call may take less than it was offered: if 60 of 100 bytes go out, the next pass offers
    // the remaining 40.
    data += done;
    size -= done;
    written_ += done;
  }
}

void AtomicFileWriter::commit() {
  if (!open_) fail(QStringLiteral("the file is not open"), false);
#ifdef Q_OS_WIN
  if (!FlushFileBuffers(toHandle(handle_))) {
    const DWORD error = GetLastError();
    fail(qt_error_string(int(error)), isDiskFull(error));
  }
  // Reset before closing, so that a failed close does not make discard() close the same handle
  // again.
  open_ = false;
  if (!CloseHandle(toHandle(handle_))) {
    const DWORD error = GetLastError();
    fail(qt_error_string(int(error)), isDiskFull(error));
  }
  const std::wstring from = nativePath(temporary_).toStdWString();
  const std::wstring to = nativePath(path_).toStdWString();
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    fail(qt_error_string(int(error)), isDiskFull(error));
  }
#else
  const int fd = int(handle_);
  // Synced before the rename; otherwise a crash could leave the target's name on content that
  // never reached the disk.
  if (::fsync(fd) != 0) {
    const int error = errno;
    fail(qt_error_string(error), isDiskFull(error));
  }
  open_ = false;
  if (::close(fd) != 0) {
    const int error = errno;
    // An interrupted close is accepted because fsync has already succeeded.
    if (error != EINTR) fail(qt_error_string(error), isDiskFull(error));
  }
  if (::rename(QFile::encodeName(temporary_).constData(), QFile::encodeName(path_).constData()) != 0) {
    const int error = errno;
    fail(qt_error_string(error), isDiskFull(error));
  }
  // The rename itself reaches the disk with the folder's next sync; ask for
  // it now where the system lets us.
  const int dir = ::open(QFile::encodeName(QFileInfo(path_).absolutePath()).constData(), O_RDONLY | O_CLOEXEC);
  // Failures from here on are ignored: the target already holds the new content, so an exception
  // would wrongly report it as unchanged.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
#endif
  // The temporary name is gone after the rename; clearing it leaves the destructor nothing to
  // delete.
  temporary_.clear();
}

}  // namespace brisquel
