#pragma once
// The station's updates: asks the update server whether a newer release
// exists, downloads its installer into a private folder of its own under the
// temporary folder with progress, verifies it against the server's SHA-256
// value and starts it.
#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>

namespace brisquel {

// The version of this build, as the update server and the dialogs name it.
inline constexpr char kAppVersion[] = "1.37";
// The build number of this release, shown beside the version.
inline constexpr int kAppBuild = BRISQUEL_BUILD_NUMBER;
// The product's name on the update server.
inline constexpr char kUpdateSlug[] = "rendavix";

// Result of a successful update check.
struct UpdateInfo {
  bool hasUpdate = false;
  QString latest;         // the newest release as the server names it; empty when none given
  QString releaseNotes;   // empty when none
  QString packageSha256;  // hexadecimal digits in either case; empty when none
};

// True for a base address the station may talk to: https, or plain http to a
// loopback address (127.0.0.0/8, ::1). The checksum comes from the same
// server as the installer, so anything else could be forged on the way.
bool isTrustedUpdateUrl(const QUrl& url);

// How long the service waits for the server, and how much it takes from it.
struct UpdateLimits {
  std::chrono::milliseconds check{8000};     // the whole check exchange, body included
  qint64 checkBytes = 64 * 1024;             // largest check answer taken; more is a failed check
  std::chrono::milliseconds headers{30000};  // package request until status and headers
  std::chrono::milliseconds stall{30000};    // package body: longest wait for the next byte
  qint64 packageBytes = qint64(512) * 1024 * 1024;  // largest installer taken, declared or received
};

// Lets the one who started a download stop it. cancel() aborts the transfer
// at once; the download then ends with UpdateCancelled.
class UpdateCancellation : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  void cancel();
  bool isCancelled() const { return cancelled_; }

 signals:
  void cancelled();

 private:
  bool cancelled_ = false;
};

// How downloadInstaller ends when it was cancelled: not a failure, nothing
// to tell the user. Its file is already gone.
class UpdateCancelled : public std::runtime_error {
 public:
  UpdateCancelled() : std::runtime_error("下载已取消") {}
};

class UpdateService {
 public:
  using Limits = UpdateLimits;

  // The process-wide service on the build's update server (BRISQUEL_UPDATE_BASE_URL).
  static UpdateService& instance();

  // A service on another server (scheme, host and port, no trailing path).
  explicit UpdateService(QString baseUrl = QStringLiteral(BRISQUEL_UPDATE_BASE_URL),
                         Limits limits = Limits());

  const QString& baseUrl() const { return baseUrl_; }
  const Limits& limits() const { return limits_; }

  // Asks the server for the newest release. Nothing on any failure: no
  // network, the time limit (limits().check, for the whole exchange), status
  // other than 200, an answer larger than limits().checkBytes (read as it
  // arrives, never held beyond that), an answer parseCheckAnswer refuses, or
  // an untrusted base address.
  QCoro::Task<std::optional<UpdateInfo>> check() const;

  // The check answer's body as the server sent it with its Content-Type
  // header: nothing when it is not the expected JSON object, "ok" is not
  // true, a text key has another type, "latest" is not a version
  // (isVersionText), or "has_update" is true without a "latest".
  static std::optional<UpdateInfo> parseCheckAnswer(const QByteArray& body, const QByteArray& contentType);

  // True for a release version as the station takes it from the server:
  // one to four groups of ASCII digits joined by dots, optionally followed by
  // "+" and the build number's digits ("1.37.0+31"), 32 characters at most.
  static bool isVersionText(const QString& text);

  // Downloads the installer of `info` into a new private folder (mode 0700,
  // a name nobody can foresee) under the temporary folder as
  // installerFileName(latest), calling `onProgress` with received ÷ total
  // after each chunk when the server gives a length, and verifies it against
  // info.packageSha256. Returns the file's full path. The body goes straight
  // to the file through a small read buffer and a checked writer that never
  // opens an existing file; it ends with "下载超时" when no byte arrives for
  // limits().stall, with "安装包过大" when the declared or received size
  // passes limits().packageBytes, and with "磁盘空间不足，安装包未保存：" and
  // the temporary folder when the disk is full. Throws std::runtime_error
  // with a message for the user, or UpdateCancelled once `cancellation` is
  // cancelled. Only a verified file stays, in its folder, until it is
  // started: a partial or rejected one is removed with its folder, whatever
  // ended the download.
  QCoro::Task<QString> downloadInstaller(UpdateInfo info, std::function<void(double)> onProgress = {},
                                         UpdateCancellation* cancellation = nullptr) const;

  // Starts the installer at `path` (see platform/installer.h); completes
  // once it has started. Throws std::runtime_error when it cannot be started;
  // an installer this process downloaded is then removed with its folder.
  QCoro::Task<> launchInstaller(const QString& path) const;

  // SHA-256 of the file's contents as 64 lower-case hexadecimal digits, read
  // in chunks off the UI thread. Throws std::runtime_error when unreadable.
  static QCoro::Task<QString> sha256File(const QString& path);

  // The name downloadInstaller gives the installer of release `latest` (a
  // version text): "Brisquel-" + latest + "-setup.exe".
  static QString installerFileName(const QString& latest);

 private:
  QUrl endpoint(const QString& pathAndQuery) const;

  QString baseUrl_;
  Limits limits_;
  // Folders of installers this service downloaded and kept, so that one that
  // then cannot be started is removed with its folder. UI thread only.
  mutable QSet<QString> keptFolders_;
};

}  // namespace brisquel
