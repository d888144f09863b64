#pragma once
// The station's updates: asks the update server whether a newer release
// exists, downloads its installer to the temporary folder with progress,
// verifies it against the server's SHA-256 value and starts it.
#include <QByteArray>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

namespace brisquel {

// The version of this build, as the update server and the dialogs name it.
inline constexpr char kAppVersion[] = "1.37";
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

// How long the service waits for the server.
struct UpdateTimeLimits {
  std::chrono::milliseconds check{8000};     // the whole check exchange, body included
  std::chrono::milliseconds headers{30000};  // package request until status and headers
};

class UpdateService {
 public:
  using TimeLimits = UpdateTimeLimits;

  // The process-wide service on the build's update server (BRISQUEL_UPDATE_BASE_URL).
  static UpdateService& instance();

  // A service on another server (scheme, host and port, no trailing path).
  explicit UpdateService(QString baseUrl = QStringLiteral(BRISQUEL_UPDATE_BASE_URL),
                         TimeLimits limits = TimeLimits());

  const QString& baseUrl() const { return baseUrl_; }
  const TimeLimits& timeLimits() const { return limits_; }

  // Asks the server for the newest release. Nothing on any failure: no
  // network, time limit, status other than 200, a body that is not the
  // expected JSON object, "ok" not true, or an untrusted base address.
  QCoro::Task<std::optional<UpdateInfo>> check() const;

  // Downloads the installer of `info` into the temporary folder as
  // "Brisquel-" + latest + ".exe", calling `onProgress` with received ÷ total
  // after each chunk when the server gives a length, and verifies it against
  // info.packageSha256. Returns the file's full path. Throws
  // std::runtime_error with a message for the user; a partial or rejected
  // file is left in place.
  QCoro::Task<QString> downloadInstaller(UpdateInfo info,
                                         std::function<void(double)> onProgress = {}) const;

  // Starts the installer at `path` (see platform/installer.h); completes
  // once it has started. Throws std::runtime_error when it cannot be started.
  QCoro::Task<> launchInstaller(const QString& path) const;

  // SHA-256 of the file's contents as 64 lower-case hexadecimal digits, read
  // in chunks off the UI thread. Throws std::runtime_error when unreadable.
  static QCoro::Task<QString> sha256File(const QString& path);

  // Where downloadInstaller stores the installer of release `latest`.
  static QString installerPath(const QString& latest);

 private:
  QUrl endpoint(const QString& pathAndQuery) const;

  QString baseUrl_;
  TimeLimits limits_;
};

}  // namespace brisquel
