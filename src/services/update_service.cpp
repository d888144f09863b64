#include "services/update_service.h"

#include "platform/atomic_file.h"
#include "platform/folders.h"
#include "platform/installer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSet>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorosignal.h>

#include <memory>
#include <stdexcept>

namespace brisquel {

namespace {

const char kInsecureServer[] = "更新服务器地址不安全：安装包只能通过 HTTPS 下载";
const char kTimedOut[] = "连接更新服务器超时";
const char kStalled[] = "下载超时";
const char kRedirectRefused[] = "更新服务器转向了不安全的地址";
const char kTooLarge[] = "安装包过大";

// What the package reply may hold unread, and what is read from it at once:
// the body never gathers in memory, it goes on to the file.
constexpr qint64 kReadBufferBytes = 256 * 1024;
// The same for the check answer, which is small.
constexpr qint64 kCheckReadBufferBytes = 16 * 1024;
// The longest version text taken from the server.
constexpr qsizetype kVersionChars = 32;

[[noreturn]] void fail(const QString& message) { throw std::runtime_error(message.toStdString()); }

// Wakes a waiting coroutine at the next sign of life of a reply.
class ReplyWake : public QObject {
  Q_OBJECT
 signals:
  void woke();
};

// Completes when `reply` has received its headers or more body, or has
// finished. The caller checks the reply's state right before awaiting this.
QCoro::Task<> nextReplyEvent(QNetworkReply* reply) {
  ReplyWake wake;
  QObject::connect(reply, &QNetworkReply::metaDataChanged, &wake, &ReplyWake::woke);
  QObject::connect(reply, &QNetworkReply::readyRead, &wake, &ReplyWake::woke);
  QObject::connect(reply, &QNetworkReply::finished, &wake, &ReplyWake::woke);
  co_await qCoro(&wake, &ReplyWake::woke);
}

// Why a reply ended early, when it was this side that ended it.
struct Interruption {
  enum class Reason { None, TimedOut, Stalled, RedirectRefused, Cancelled };
  Reason reason = Reason::None;
};

// Ends `reply` for `reason`; the first reason given is the one that counts.
void interrupt(QNetworkReply* reply, Interruption& interruption, Interruption::Reason reason) {
  if (interruption.reason == Interruption::Reason::None) interruption.reason = reason;
  reply->abort();
}

// Sends a GET whose redirects are followed only to trusted addresses.
QNetworkReply* get(QNetworkAccessManager& network, QNetworkRequest request,
                   const std::shared_ptr<Interruption>& interruption) {
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::UserVerifiedRedirectPolicy);
  QNetworkReply* reply = network.get(request);
  QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, interruption](const QUrl& to) {
    if (isTrustedUpdateUrl(reply->url().resolved(to))) emit reply->redirectAllowed();
    else interrupt(reply, *interruption, Interruption::Reason::RedirectRefused);
  });
  return reply;
}

// Ends `reply` for `reason` when the timer runs out; start (or restart) the
// timer to arm it, stop it to disarm it.
void endOnTimeout(QTimer& timer, QNetworkReply* reply, const std::shared_ptr<Interruption>& interruption,
                  Interruption::Reason reason) {
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, reply,
                   [reply, interruption, reason] { interrupt(reply, *interruption, reason); });
}

// True once the answer that counts has its status and headers: a redirect
// that is about to be followed does not count.
bool hasFinalHeaders(QNetworkReply* reply) {
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) return false;
  const int code = status.toInt();
  const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
  return !(redirect && reply->hasRawHeader("Location"));
}

// Throws for a reply that ended early: UpdateCancelled when cancelled, else
// the message for the user.
[[noreturn]] void failInterrupted(QNetworkReply* reply, const Interruption& interruption) {
  switch (interruption.reason) {
    case Interruption::Reason::Cancelled: throw UpdateCancelled();
    case Interruption::Reason::TimedOut: fail(QString::fromUtf8(kTimedOut));
    case Interruption::Reason::Stalled: fail(QString::fromUtf8(kStalled));
    case Interruption::Reason::RedirectRefused: fail(QString::fromUtf8(kRedirectRefused));
    case Interruption::Reason::None: break;
  }
  fail(reply->errorString());
}

// The body as text: UTF-8 for application/json without a charset, the named
// charset when Qt knows it, ISO-8859-1 otherwise. Nothing when the bytes are
// not valid in that charset.
std::optional<QString> decodeBody(const QByteArray& body, const QByteArray& contentType) {
  const QList<QByteArray> parts = contentType.split(';');
  const QByteArray mediaType = parts.value(0).trimmed().toLower();
  std::optional<QByteArray> charset;
  for (qsizetype i = 1; i < parts.size(); ++i) {
    const qsizetype eq = parts[i].indexOf('=');
    if (eq < 0 || parts[i].left(eq).trimmed().toLower() != "charset") continue;
    QByteArray value = parts[i].mid(eq + 1).trimmed();
    if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) value = value.mid(1, value.size() - 2);
    charset = value;
  }
  QStringDecoder decoder(QStringConverter::Latin1);
  if (!charset && mediaType == "application/json") {
    decoder = QStringDecoder(QStringConverter::Utf8);
  } else if (charset && !charset->isEmpty()) {
    QStringDecoder named(charset->constData());
    if (named.isValid()) decoder = std::move(named);
  }
  QString text = decoder.decode(body);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

// A text key of the check answer: missing or null gives empty text; any
// other type than a string makes the whole answer unusable.
std::optional<QString> textField(const QJsonObject& object, const QString& key) {
  const QJsonValue value = object.value(key);
  if (value.isUndefined() || value.isNull()) return QString();
  if (!value.isString()) return std::nullopt;
  return value.toString();
}

std::optional<UpdateInfo> parseAnswer(const QString& text) {
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  const QJsonObject object = document.object();
  const QJsonValue ok = object.value(QStringLiteral("ok"));
  if (!ok.isBool() || !ok.toBool()) return std::nullopt;
  const QJsonValue hasUpdate = object.value(QStringLiteral("has_update"));
  const auto latest = textField(object, QStringLiteral("latest"));
  const auto notes = textField(object, QStringLiteral("release_notes"));
  const auto sha256 = textField(object, QStringLiteral("package_sha256"));
  if (!latest || !notes || !sha256) return std::nullopt;
  // The version becomes part of a file name and is shown to the user: only a
  // plain version is taken, and an offer must name one.
  const bool offered = hasUpdate.isBool() && hasUpdate.toBool();
  if (!latest->isEmpty() && !UpdateService::isVersionText(*latest)) return std::nullopt;
  if (offered && latest->isEmpty()) return std::nullopt;
  return UpdateInfo{.hasUpdate = offered,
                    .latest = *latest,
                    .releaseNotes = *notes,
                    .packageSha256 = *sha256};
}

struct HashResult {
  QString digest;
  QString error;
};

HashResult hashFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {QString(), file.errorString()};
  QCryptographicHash hash(QCryptographicHash::Sha256);
  QByteArray buffer(256 * 1024, Qt::Uninitialized);
  for (;;) {
    const qint64 n = file.read(buffer.data(), buffer.size());
    if (n < 0) return {QString(), file.errorString()};
    if (n == 0) break;
    hash.addData(QByteArrayView(buffer.constData(), n));
  }
  return {QString::fromLatin1(hash.result().toHex()), QString()};
}

// The private folder one download is written into: created afresh under the
// temporary folder with a name nobody can foresee and for this user only. It
// is removed with everything in it unless keep() is called once the
// installer has been verified: whatever else ends the download — a failure,
// a cancel, or the task being dropped — leaves nothing behind.
class InstallerFolder {
 public:
  InstallerFolder() : dir_(QDir::tempPath() + QStringLiteral("/Brisquel-update-XXXXXX")) {
    if (!dir_.isValid()) fail(QStringLiteral("无法创建临时文件夹：") + dir_.errorString());
    // QTemporaryDir makes it 0700 already; say so rather than rely on it.
    if (!QFile::setPermissions(dir_.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ExeOwner))
      fail(QStringLiteral("无法创建临时文件夹：") + QDir::toNativeSeparators(dir_.path()));
  }
  InstallerFolder(const InstallerFolder&) = delete;
  InstallerFolder& operator=(const InstallerFolder&) = delete;

  QString filePath(const QString& name) const {
    return QDir::toNativeSeparators(dir_.path()) + pathSeparator() + name;
  }
  // Keeps the folder and its installer; returns the folder's path.
  QString keep() {
    dir_.setAutoRemove(false);
    return QFileInfo(dir_.path()).absoluteFilePath();
  }

 private:
  QTemporaryDir dir_;
};

// The message for a failed write of the installer: a full disk names the
// temporary folder (the download's own folder is gone by then).
[[noreturn]] void failWrite(const FileWriteError& error) {
  if (error.diskFull())
    fail(diskFullMessage(QStringLiteral("安装包"), QDir::toNativeSeparators(QDir::tempPath())));
  fail(writeFailureMessage(error, QStringLiteral("安装包")));
}

// Streams the package answer into `target`; throws with the user's message,
// or UpdateCancelled once `cancellation` is cancelled.
QCoro::Task<> receivePackage(QUrl url, AtomicFileWriter& target, UpdateLimits limits,
                             std::function<void(double)> onProgress, QPointer<UpdateCancellation> cancellation) {
  QNetworkAccessManager network;  // this download's own client, closed when it ends
  auto interruption = std::make_shared<Interruption>();
  QNetworkRequest request(url);
  // HTTP/1.1, where the read buffer limit below holds the socket back.
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  QNetworkReply* reply = get(network, request, interruption);
  reply->setReadBufferSize(kReadBufferBytes);
  if (cancellation) {
    QObject::connect(cancellation, &UpdateCancellation::cancelled, reply,
                     [reply, interruption] { interrupt(reply, *interruption, Interruption::Reason::Cancelled); });
  }
  QTimer headerTimer;
  endOnTimeout(headerTimer, reply, interruption, Interruption::Reason::TimedOut);
  headerTimer.start(limits.headers);
  while (!reply->isFinished() && !hasFinalHeaders(reply)) co_await nextReplyEvent(reply);
  headerTimer.stop();
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid() || interruption->reason != Interruption::Reason::None) failInterrupted(reply, *interruption);
  if (status.toInt() != 200) fail(QStringLiteral("下载失败（HTTP %1）").arg(status.toInt()));

  const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
  const qint64 total = length.isValid() ? std::max<qint64>(0, length.toLongLong()) : 0;
  if (total > limits.packageBytes) {
    reply->abort();  // refused before the body
    fail(QString::fromUtf8(kTooLarge));
  }

  QTimer stallTimer;  // restarted by every piece of the body
  endOnTimeout(stallTimer, reply, interruption, Interruption::Reason::Stalled);
  stallTimer.start(limits.stall);
  QByteArray buffer(kReadBufferBytes, Qt::Uninitialized);
  qint64 received = 0;
  for (;;) {
    if (interruption->reason != Interruption::Reason::None) break;
    if (reply->bytesAvailable() > 0) {
      const qint64 n = reply->read(buffer.data(), buffer.size());
      if (n <= 0) break;
      if (n > limits.packageBytes - received) {
        reply->abort();
        fail(QString::fromUtf8(kTooLarge));
      }
      stallTimer.start(limits.stall);
      target.write(buffer.constData(), n);
      received += n;
      if (total > 0 && onProgress) onProgress(double(received) / double(total));
      continue;
    }
    if (reply->isFinished()) break;
    co_await nextReplyEvent(reply);
  }
  stallTimer.stop();
  // Checked before the reply's own error: a cancel that came after the last
  // byte still counts.
  if (interruption->reason != Interruption::Reason::None || reply->error() != QNetworkReply::NoError)
    failInterrupted(reply, *interruption);
}

}  // namespace

bool isTrustedUpdateUrl(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("https")) return true;
  if (scheme != QLatin1String("http")) return false;
  // Only a literal loopback address: a name could resolve anywhere.
  QHostAddress address;
  return address.setAddress(url.host()) && address.isLoopback();
}

UpdateService& UpdateService::instance() {
  static UpdateService service;
  return service;
}

void UpdateCancellation::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  emit cancelled();
}

UpdateService::UpdateService(QString baseUrl, Limits limits)
    : baseUrl_(std::move(baseUrl)), limits_(limits) {
  while (baseUrl_.endsWith(QLatin1Char('/'))) baseUrl_.chop(1);
}

QUrl UpdateService::endpoint(const QString& pathAndQuery) const {
  return QUrl(baseUrl_ + pathAndQuery, QUrl::StrictMode);
}

QCoro::Task<std::optional<UpdateInfo>> UpdateService::check() const {
  if (!isTrustedUpdateUrl(QUrl(baseUrl_))) co_return std::nullopt;
  const QUrl url = endpoint(QStringLiteral("/api/update/check?slug=") + QLatin1String(kUpdateSlug) +
                            QStringLiteral("&version=") +
                            QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(kAppVersion))));
  if (!url.isValid()) co_return std::nullopt;
  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::UserAgentHeader,
                    QByteArray(kUpdateSlug) + '/' + QByteArray(kAppVersion));
  // HTTP/1.1, where the read buffer limit below holds the socket back.
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);

  QNetworkAccessManager network;  // deletes the reply when the check ends
  auto interruption = std::make_shared<Interruption>();
  QNetworkReply* reply = get(network, request, interruption);
  reply->setReadBufferSize(kCheckReadBufferBytes);
  QTimer limit;  // the whole exchange, body included
  endOnTimeout(limit, reply, interruption, Interruption::Reason::TimedOut);
  limit.start(limits_.check);
  // The timer may be late on a busy thread; the clock is asked after every event.
  QElapsedTimer clock;
  clock.start();
  const auto refuse = [reply]() -> std::optional<UpdateInfo> {
    reply->abort();
    return std::nullopt;
  };

  // The body is taken as it arrives and never beyond the cap.
  QByteArray body;
  bool headersSeen = false;
  for (;;) {
    if (interruption->reason != Interruption::Reason::None) co_return refuse();
    if (clock.elapsed() >= limits_.check.count()) co_return refuse();
    if (!headersSeen && hasFinalHeaders(reply)) {
      headersSeen = true;
      if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) co_return refuse();
      const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
      if (length.isValid() && length.toLongLong() > limits_.checkBytes) co_return refuse();
    }
    if (reply->bytesAvailable() > 0) {
      const qint64 room = limits_.checkBytes - body.size();
      body += reply->read(std::min<qint64>(reply->bytesAvailable(), room + 1));
      if (body.size() > limits_.checkBytes) co_return refuse();
      continue;
    }
    if (reply->isFinished()) break;
    co_await nextReplyEvent(reply);
  }

  if (reply->error() != QNetworkReply::NoError) co_return std::nullopt;
  if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) co_return std::nullopt;
  co_return parseCheckAnswer(body, reply->rawHeader("Content-Type"));
}

std::optional<UpdateInfo> UpdateService::parseCheckAnswer(const QByteArray& body, const QByteArray& contentType) {
  const auto text = decodeBody(body, contentType);
  if (!text) return std::nullopt;
  return parseAnswer(*text);
}

bool UpdateService::isVersionText(const QString& text) {
  if (text.isEmpty() || text.size() > kVersionChars) return false;
  // The release, then optionally its build number after a plus, as the
  // station names its own version ("1.37.0+31").
  const qsizetype plus = text.indexOf(QLatin1Char('+'));
  const QString release = plus < 0 ? text : text.left(plus);
  if (plus >= 0) {
    const QString build = text.mid(plus + 1);
    if (build.isEmpty()) return false;
    for (const QChar c : build)
      if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  }
  int groups = 1;
  bool digitBefore = false;
  for (const QChar c : release) {
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
      digitBefore = true;
    } else if (c == QLatin1Char('.') && digitBefore && groups < 4) {
      ++groups;
      digitBefore = false;
    } else {
      return false;
    }
  }
  return digitBefore;
}

QCoro::Task<QString> UpdateService::downloadInstaller(UpdateInfo info, std::function<void(double)> onProgress,
                                                      UpdateCancellation* cancellation) const {
  const QPointer<UpdateCancellation> cancel(cancellation);
  const auto cancelled = [&cancel] { return cancel && cancel->isCancelled(); };
  if (cancelled()) throw UpdateCancelled();
  if (!isTrustedUpdateUrl(QUrl(baseUrl_))) fail(QString::fromUtf8(kInsecureServer));
  const QUrl url = endpoint(QStringLiteral("/api/update/package/") + QLatin1String(kUpdateSlug));
  // The version names the file: nothing but a plain version is taken.
  if (!isVersionText(info.latest)) fail(QStringLiteral("更新版本号无效"));
  // Qt gives no temporary folder at all when the configured one is missing.
  if (QDir::tempPath().isEmpty()) fail(QStringLiteral("找不到系统临时文件夹"));
  InstallerFolder folder;
  const QString path = folder.filePath(installerFileName(info.latest));

  try {
    // Written beside its final name under a fresh name of its own and renamed
    // once complete; dropped unless committed.
    AtomicFileWriter target(path);
    QCoro::Task<> receiving = receivePackage(url, target, limits_, std::move(onProgress), cancel);
    co_await receiving;
    target.commit();
  } catch (const FileWriteError& error) {
    failWrite(error);
  }

  if (info.packageSha256.isEmpty()) fail(QStringLiteral("更新包校验信息缺失"));
  const QString digest = co_await sha256File(path);
  // A cancel while the file was being read back still stops the update.
  if (cancelled()) throw UpdateCancelled();
  // Character for character: a blank or any other stray character is a mismatch.
  if (digest != info.packageSha256.toLower()) fail(QStringLiteral("安装包校验失败"));
  keptFolders_.insert(folder.keep());
  co_return path;
}

QCoro::Task<> UpdateService::launchInstaller(const QString& path) const {
  const QString program = path;
  try {
    co_await brisquel::launchInstaller(program);
  } catch (const std::exception&) {
    // An installer of ours that cannot start is of no further use.
    const QString folder = QFileInfo(program).absolutePath();
    if (keptFolders_.remove(folder)) QDir(folder).removeRecursively();
    throw;
  }
}

QCoro::Task<QString> UpdateService::sha256File(const QString& path) {
  const QString file = path;
  auto hashing = QtConcurrent::run(hashFile, file);
  const HashResult result = co_await hashing;
  if (!result.error.isEmpty()) fail(file + QStringLiteral("：") + result.error);
  co_return result.digest;
}

QString UpdateService::installerFileName(const QString& latest) {
  return QStringLiteral("Brisquel-") + latest + QStringLiteral("-setup.exe");
}

}  // namespace brisquel

#include "update_service.moc"
