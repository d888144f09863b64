#include "platform/installer.h"

#include <QFile>
#include <QProcess>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace brisquel {

namespace {

std::function<void(int)>& processEnder() {
  static std::function<void(int)> ender;
  return ender;
}

}  // namespace

QCoro::Task<> launchInstaller(const QString& path) {
#ifndef Q_OS_WIN
  QFile file(path);
  if (!file.setPermissions(file.permissions() | QFileDevice::ReadOwner | QFileDevice::ExeOwner))
    throw std::runtime_error(("无法启动安装程序：" + file.errorString()).toStdString());
#endif
  // The program and its arguments go to the system as a list: nothing in the
  // path is ever read by a shell.
  const QStringList arguments{QStringLiteral("/SILENT"), QStringLiteral("/CLOSEAPPLICATIONS")};
  if (!QProcess::startDetached(path, arguments))
    throw std::runtime_error(("无法启动安装程序：" + path).toStdString());
  co_return;
}

void endProcess(int exitCode) {
  if (const auto& ender = processEnder()) {
    ender(exitCode);
    return;
  }
  std::fflush(nullptr);
  std::_Exit(exitCode);
}

void setProcessEnder(std::function<void(int)> ender) { processEnder() = std::move(ender); }

}  // namespace brisquel
