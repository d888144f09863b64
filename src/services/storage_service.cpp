#include "services/storage_service.h"

#include "platform/atomic_file.h"
#include "platform/folders.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <stdexcept>

namespace brisquel {
namespace {

// White space as ECMAScript regular expressions know it (\s).
bool isEcmaSpace(char16_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

StorageService& StorageService::instance() {
  static StorageService service;
  return service;
}

namespace {

// Characters a file name must not hold: invalid on Windows, or able to
// spoof a name by turning the text around.
bool forbidden(char16_t c) {
  switch (c) {
    case u'\\': case u'/': case u':': case u'*': case u'?': case u'"': case u'<': case u'>':
    case u'|':
      return true;
    default:
      return c <= 0x1F || c == 0x7F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
  }
}

// Cuts `name` to `limit` UTF-16 code units: a roster photo's "NNN_" and its
// extension stay and the part between is shortened from its end; any other
// name keeps its end. A character outside the BMP is never cut in half.
QString cutTo(const QString& name, qsizetype limit) {
  if (name.size() <= limit) return name;
  static const QRegularExpression numbered(QStringLiteral("^(\\d+_)(.*?)(\\.[^.]*)?$"),
                                           QRegularExpression::DotMatchesEverythingOption);
  const QRegularExpressionMatch m = numbered.match(name);
  if (m.hasMatch() && m.capturedLength(1) + m.capturedLength(3) < limit) {
    QString middle = m.captured(2).left(limit - m.capturedLength(1) - m.capturedLength(3));
    if (!middle.isEmpty() && middle.back().isHighSurrogate()) middle.chop(1);
    return m.captured(1) + middle + m.captured(3);
  }
  QString out = name.right(limit);
  if (out.front().isLowSurrogate()) out.remove(0, 1);
  return out;
}

}  // namespace

QString StorageService::sanitize(const QString& name) {
  QString out;
  out.reserve(name.size());
  for (const QChar ch : name) {
    const char16_t c = ch.unicode();
    if (forbidden(c))
      out.append(QLatin1Char('_'));
    else if (!isEcmaSpace(c))
      out.append(ch);
  }
  out = cutTo(out, 80);
  // "." and ".." would name the folder itself or its parent.
  if (out.isEmpty() || out == QLatin1String(".") || out == QLatin1String(".."))
    out = QStringLiteral("photo_") + QString::number(QDateTime::currentMSecsSinceEpoch());
  return out;
}

void StorageService::sortNewestFirst(QStringList& paths) {
  QList<QPair<QDateTime, QString>> keyed;
  keyed.reserve(paths.size());
  for (const QString& path : paths) keyed.append({QFileInfo(path).lastModified(), path});
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second > b.second;
  });
  for (qsizetype i = 0; i < keyed.size(); ++i) paths[i] = keyed[i].second;
}

QString StorageService::captionOf(const QString& path) {
  const QString name = QFileInfo(path).completeBaseName();
  // "012_张三" or, with the class in front, "712_012_张三".
  static const QRegularExpression roster(QStringLiteral("^(?:\\d+_){1,2}(.+)$"));
  static const QRegularExpression free(QStringLiteral("^证件照_\\d{8}_(\\d{2})(\\d{2})\\d{2}$"));
  if (const auto m = free.match(name); m.hasMatch()) return m.captured(1) + QLatin1Char(':') + m.captured(2);
  if (const auto m = roster.match(name); m.hasMatch()) return m.captured(1);
  return name;
}

QString StorageService::saveImage(const QString& name, const QByteArray& bytes) const {
  const QString folder = photoFolder();
  if (!QDir().mkpath(folder))
    throw std::runtime_error(("无法创建文件夹 " + folder).toStdString());
  const QString path = folder + pathSeparator() + sanitize(name);
  // Whole or not at all: a full disk leaves no empty or cut-off photo.
  writeFileAtomically(path, bytes);
  return path;
}

}  // namespace brisquel
