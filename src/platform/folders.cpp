/*
 * Builds the photo folder's path as text and hands folders to the system's file manager. Path and
 * operator hint both take their separator from pathSeparator(), so they agree on each platform,
 * and photoFolder() leaves it to its caller to create the folder.
 */
#include "platform/folders.h"

#include <QDesktopServices>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

namespace brisquel {

QChar pathSeparator() {
#ifdef Q_OS_WIN
  return QLatin1Char('\\');
#else
  return QLatin1Char('/');
#endif
}

QString photoFolder(const QString& sub) {
  const QChar sep = pathSeparator();
  QString root = qEnvironmentVariable("USERPROFILE");
#ifndef Q_OS_WIN
  if (root.isEmpty()) root = QDir::homePath();
#endif
  QString folder;
  if (!root.isEmpty()) {
    while (root.size() > 1 && root.endsWith(sep)) root.chop(1);
    folder = root + sep + QStringLiteral("Pictures") + sep + QStringLiteral("Brisquel");
  } else {
    folder = QDir::toNativeSeparators(
                 QStandardPaths::writableLocation(QStandardPaths::PicturesLocation)) +
             sep + QStringLiteral("Brisquel");
  }
  if (!sub.isEmpty()) folder += sep + sub;
  return folder;
}

bool openFolder(const QString& folder) {
#ifdef Q_OS_WIN
  return QProcess::startDetached(QStringLiteral("explorer.exe"), {folder});
#else
  return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
#endif
}

QString photoFolderHint() { return QStringLiteral("图片") + pathSeparator() + QStringLiteral("Brisquel"); }

}  // namespace brisquel
