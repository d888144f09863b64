#include "services/storage_service.h"

#include "platform/folders.h"

#include <QDateTime>
#include <QDir>
#include <QSaveFile>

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

QString StorageService::sanitize(const QString& name) {
  QString out;
  out.reserve(name.size());
  for (const QChar ch : name) {
    const char16_t c = ch.unicode();
    switch (c) {
      case u'\\': case u'/': case u':': case u'*': case u'?': case u'"': case u'<': case u'>':
      case u'|': case u'\r': case u'\n': case u'\t':
        out.append(QLatin1Char('_'));
        break;
      default:
        if (!isEcmaSpace(c)) out.append(ch);
    }
  }
  if (out.size() > 80) {
    out = out.right(80);
    // Never keep half of a character outside the BMP.
    if (out.front().isLowSurrogate()) out.remove(0, 1);
  }
  // "." and ".." would name the folder itself or its parent.
  if (out.isEmpty() || out == QLatin1String(".") || out == QLatin1String(".."))
    out = QStringLiteral("photo_") + QString::number(QDateTime::currentMSecsSinceEpoch());
  return out;
}

QString StorageService::saveImage(const QString& name, const QByteArray& bytes) const {
  const QString folder = photoFolder();
  if (!QDir().mkpath(folder))
    throw std::runtime_error(("无法创建文件夹 " + folder).toStdString());
  const QString path = folder + pathSeparator() + sanitize(name);
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error(file.errorString().toStdString());
  if (file.write(bytes) != bytes.size()) throw std::runtime_error(file.errorString().toStdString());
  if (!file.commit()) throw std::runtime_error(file.errorString().toStdString());
  return path;
}

}  // namespace brisquel
