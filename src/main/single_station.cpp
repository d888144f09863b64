#include "main/single_station.h"

#include "platform/window_manager.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QMessageBox>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace brisquel {

namespace {

// The exchange on the socket: one line each way.
constexpr char kRaise[] = "raise\n";
constexpr char kRaised[] = "raised\n";
// A client that has not said its line by then is dropped.
constexpr int kClientMs = 5000;

int remainingMs(const QDeadlineTimer& deadline) {
  return int(std::clamp<qint64>(deadline.remainingTime(), 1, 60'000));
}

}  // namespace

SingleStation::SingleStation(QString folder, QObject* parent)
    : QObject(parent), folder_(std::move(folder)) {}

SingleStation::~SingleStation() {
  if (server_) server_->close();
  // The lock goes with lock_.
}

QString SingleStation::lockPath() const { return QDir(folder_).filePath(kLockFileName); }

QString SingleStation::serverNameFor(const QString& folder) {
  QString path = QFileInfo(folder).canonicalFilePath();
  if (path.isEmpty()) path = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
#ifdef Q_OS_WIN
  path = path.toLower();  // one folder, however its name is spelled
#endif
  const QByteArray digest =
      QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha256).toHex().left(24);
  return QStringLiteral("Brisquel-station-") + QString::fromLatin1(digest);
}

SingleStation::Claim SingleStation::claim(int waitMs) {
  if (folder_.isEmpty() || !QDir().mkpath(folder_)) {
    problem_ = QStringLiteral("无法创建文件夹 %1").arg(QDir::toNativeSeparators(folder_));
    return Claim::Unguarded;
  }
  lock_ = std::make_unique<QLockFile>(lockPath());
  // Only a lock whose process has ended is stale. A station runs for hours,
  // so the age of its lock says nothing.
  lock_->setStaleLockTime(0);
  const QDeadlineTimer deadline(waitMs);
  for (;;) {
    if (lock_->tryLock(0)) {
      listen();
      return Claim::First;
    }
    if (lock_->error() != QLockFile::LockFailedError) {
      problem_ = QStringLiteral("无法建立锁文件 %1").arg(QDir::toNativeSeparators(lockPath()));
      lock_.reset();
      return Claim::Unguarded;
    }
    // Held by a live station: it may not be listening yet, or may have just
    // ended, so both are tried again until the deadline.
    if (askToRaise(deadline)) return Claim::HandedOver;
    if (deadline.hasExpired()) return Claim::Unanswered;
    QThread::msleep(100);
  }
}

void SingleStation::listen() {
  const QString name = serverNameFor(folder_);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // A station that died may have left its socket behind; holding the lock
  // means nobody else listens on it.
  QLocalServer::removeServer(name);
  if (!server_->listen(name)) {
    problem_ = QStringLiteral("无法监听 %1：%2").arg(name, server_->errorString());
    return;
  }
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) serve(socket);
  });
}

void SingleStation::serve(QLocalSocket* socket) {
  connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  QTimer::singleShot(kClientMs, socket, [socket] { socket->abort(); });
  auto* line = new QByteArray;
  connect(socket, &QObject::destroyed, [line] { delete line; });
  connect(socket, &QLocalSocket::readyRead, socket, [this, socket, line] {
    *line += socket->readAll();
    if (!line->contains('\n')) {
      if (line->size() > 64) socket->abort();
      return;
    }
    if (*line == kRaise) {
      emit raiseRequested();
      socket->write(kRaised);
    }
    socket->disconnectFromServer();  // after what was written has gone out
  });
}

bool SingleStation::askToRaise(const QDeadlineTimer& deadline) {
  qint64 pid = 0;
  if (lock_->getLockInfo(&pid, nullptr, nullptr) && pid > 0) allowForegroundHandOver(pid);

  QLocalSocket socket;
  socket.connectToServer(serverNameFor(folder_));
  if (!socket.waitForConnected(std::min(remainingMs(deadline), 1000))) return false;
  socket.write(kRaise);
  if (!socket.waitForBytesWritten(remainingMs(deadline))) return false;
  QByteArray answer;
  while (!answer.contains('\n') && !deadline.hasExpired()) {
    if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(remainingMs(deadline))) break;
    answer += socket.readAll();
  }
  answer += socket.readAll();
  return answer == kRaised;
}

StartNotices systemStartNotices() {
  StartNotices notices;
  notices.console = [](const QString& text) {
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
  };
  const QString platform = QGuiApplication::platformName();
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) && platform != QLatin1String("offscreen") &&
      platform != QLatin1String("minimal"))
    notices.messageBox = [](const QString& text) {
      QMessageBox::warning(nullptr, QStringLiteral("Brisquel"), text);
    };
  return notices;
}

std::optional<int> tellClaim(SingleStation::Claim claim, const QString& problem, const StartNotices& notices) {
  const auto console = [&](const QString& text) {
    if (notices.console) notices.console(text);
  };
  switch (claim) {
    case SingleStation::Claim::First:
      if (!problem.isEmpty()) console(problem);
      return std::nullopt;
    case SingleStation::Claim::HandedOver:
      // The running station's window is in front now: that says it all.
      console(QStringLiteral("Brisquel 已在运行，已将其窗口切到前面"));
      return 0;
    case SingleStation::Claim::Unanswered:
      console(QStringLiteral("Brisquel 已在运行，但没有响应；没有再打开一个"));
      if (notices.messageBox)
        notices.messageBox(QStringLiteral("Brisquel 已在运行，但没有响应。请关闭它后再试。"));
      return 1;
    case SingleStation::Claim::Unguarded:
      // The roster cannot be written there either; the station still opens.
      console(problem);
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace brisquel
