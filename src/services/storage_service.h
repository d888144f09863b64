#pragma once
// Writes finished identity photos into the photo folder under safe names.
#include <QByteArray>
#include <QString>

namespace brisquel {

class StorageService {
 public:
  static StorageService& instance();

  // Writes `bytes` as `name` (made safe) into the photo folder, creating it
  // when missing and replacing a file of the same name; the bytes are on
  // disk when it returns. Returns the full path. Throws std::runtime_error
  // when the folder cannot be made, FileWriteError (see atomic_file.h) when
  // the file cannot be written; then no file of that name is left half
  // written and an earlier photo of that name stays as it was.
  QString saveImage(const QString& name, const QByteArray& bytes) const;

  // A file name without path characters, control characters, text-direction
  // overrides (each becomes "_") or white space, at most 80 UTF-16 code
  // units: a roster photo keeps its "NNN_" and extension and its name part
  // is shortened, any other name keeps its end; "photo_" and the current
  // milliseconds when nothing usable is left.
  static QString sanitize(const QString& name);

  // Sorts photo paths newest first by the time they were taken (the file's
  // modification time), free and roster photos together; photos of the same
  // moment by name, largest first.
  static void sortNewestFirst(QStringList& paths);
  // What a thumbnail says under a photo: the pupil's name for a roster photo
  // ("012_张三.jpg" or "712_012_张三.jpg" -> 张三), the time taken for a free one ("证件照_20240315_
  // 142530.jpg" -> 14:25), else the file name without its extension.
  static QString captionOf(const QString& path);
};

}  // namespace brisquel
