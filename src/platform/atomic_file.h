#pragma once
// Files written whole or not at all. Every file the station and its tools
// write (roster, settings, photos, sheets, exported copies, reports, the
// downloaded installer) goes through here: the bytes go to a new temporary
// file beside the target, every write is checked, the file is synced to disk
// and closed, and only then renamed over the target. On any failure the
// temporary file is removed and the target keeps its old content (or stays
// absent). A full disk is told apart from other failures, since the screens
// say so in their own words.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <stdexcept>

namespace brisquel {

class FileWriteError : public std::runtime_error {
 public:
  // `reason` is the system's word for what failed (the text after the path).
  FileWriteError(const QString& path, const QString& reason, bool diskFull);

  const QString& path() const { return path_; }
  // The folder the file was to be written in, with native separators.
  QString folder() const;
  const QString& reason() const { return reason_; }
  // The disk (or the user's quota) was full.
  bool diskFull() const { return diskFull_; }

 private:
  QString path_;
  QString reason_;
  bool diskFull_;
};

// "磁盘空间不足，<kind>未保存：<folder>" — what the screens show when a file of
// kind `kind` (照片, 名单, 设置, 排版, 报告, 安装包 …) did not fit on the disk.
QString diskFullMessage(const QString& kind, const QString& folder);
// The message for any failed write of a file of kind `kind`: the one above for
// a full disk, else the error's own text.
QString writeFailureMessage(const FileWriteError& error, const QString& kind);
// What a screen shows for any failure `error` of an operation that writes a
// file of kind `kind`: the message above for a full disk, else `prefix`
// ("保存失败：" …) followed by the error's own text.
QString failureMessage(const std::exception& error, const QString& kind, const QString& prefix);
// True when `error` is a write that found the disk full.
bool isDiskFullError(const std::exception& error);

// Writes `bytes` to `path` whole or not at all; throws FileWriteError. The
// folder must exist.
void writeFileAtomically(const QString& path, const QByteArray& bytes);

// The same for a file written piece by piece (a download): nothing shows at
// `path` until commit() succeeds; an uncommitted writer removes its temporary
// file when destroyed. write() and commit() throw FileWriteError.
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(const QString& path);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  void write(const char* data, int64_t size);
  void write(const QByteArray& bytes) { write(bytes.constData(), bytes.size()); }
  // Bytes written so far.
  int64_t size() const { return written_; }
  // Syncs, closes and renames the file over the target.
  void commit();
  // Removes the temporary file; the target is left as it was.
  void discard();

 private:
  [[noreturn]] void fail(const QString& reason, bool diskFull);

  QString path_;
  QString temporary_;
  intptr_t handle_ = -1;  // a file descriptor, or a Windows HANDLE
  int64_t written_ = 0;
  bool open_ = false;
};

}  // namespace brisquel
