#include "services/update_service.h"

#include "platform/folders.h"
#include "platform/installer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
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
  return UpdateInfo{.hasUpdate = hasUpdate.isBool() && hasUpdate.toBool(),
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

// The installer file being written. It is removed again unless keep() is
// called once it has been verified: whatever else ends the download — a
// failure, a cancel, or the task being dropped — leaves nothing behind.
class InstallerFile {
 public:
  explicit InstallerFile(const QString& path) : file_(path) {}
  ~InstallerFile() {
    file_.close();
    if (created_ && !kept_) QFile::remove(file_.fileName());
  }
  InstallerFile(const InstallerFile&) = delete;
  InstallerFile& operator=(const InstallerFile&) = delete;

  // Creates or truncates the file; throws with the file error.
  void open() {
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate)) failWith(file_.errorString());
    created_ = true;
  }
  void write(const char* data, qint64 size) {
    if (file_.write(data, size) != size) failWith(file_.errorString());
  }
  void finish() {
    const bool flushed = file_.flush();
    const QString error = file_.errorString();
    file_.close();
    if (!flushed || file_.error() != QFileDevice::NoError) failWith(error);
  }
  void keep() { kept_ = true; }
  QString path() const { return file_.fileName(); }

 private:
  [[noreturn]] void failWith(const QString& error) {
    file_.close();
    fail(file_.fileName() + QStringLiteral("：") + error);
  }

  QFile file_;
  bool created_ = false;
  bool kept_ = false;
};

// Streams the package answer into `target`; throws with the user's message,
// or UpdateCancelled once `cancellation` is cancelled.
QCoro::Task<> receivePackage(QUrl url, InstallerFile& target, UpdateLimits limits,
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

  target.open();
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
  target.finish();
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

  QNetworkAccessManager network;
  auto interruption = std::make_shared<Interruption>();
  QNetworkReply* reply = get(network, request, interruption);
  QTimer limit;  // the whole exchange, body included
  endOnTimeout(limit, reply, interruption, Interruption::Reason::TimedOut);
  limit.start(limits_.check);
  co_await reply;

  if (reply->error() != QNetworkReply::NoError) co_return std::nullopt;
  if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) co_return std::nullopt;
  const auto text = decodeBody(reply->readAll(), reply->rawHeader("Content-Type"));
  if (!text) co_return std::nullopt;
  co_return parseAnswer(*text);
}

QCoro::Task<QString> UpdateService::downloadInstaller(UpdateInfo info, std::function<void(double)> onProgress,
                                                      UpdateCancellation* cancellation) const {
  const QPointer<UpdateCancellation> cancel(cancellation);
  const auto cancelled = [&cancel] { return cancel && cancel->isCancelled(); };
  if (cancelled()) throw UpdateCancelled();
  if (!isTrustedUpdateUrl(QUrl(baseUrl_))) fail(QString::fromUtf8(kInsecureServer));
  const QUrl url = endpoint(QStringLiteral("/api/update/package/") + QLatin1String(kUpdateSlug));
  // Qt gives no temporary folder at all when the configured one is missing.
  if (QDir::tempPath().isEmpty()) fail(QStringLiteral("找不到系统临时文件夹"));
  InstallerFile target(installerPath(info.latest));

  QCoro::Task<> receiving = receivePackage(url, target, limits_, std::move(onProgress), cancel);
  co_await receiving;

  if (info.packageSha256.isEmpty()) fail(QStringLiteral("更新包校验信息缺失"));
  const QString digest = co_await sha256File(target.path());
  // A cancel while the file was being read back still stops the update.
  if (cancelled()) throw UpdateCancelled();
  // Character for character: a blank or any other stray character is a mismatch.
  if (digest != info.packageSha256.toLower()) fail(QStringLiteral("安装包校验失败"));
  target.keep();
  co_return target.path();
}

QCoro::Task<> UpdateService::launchInstaller(const QString& path) const {
  const QString program = path;
  co_await brisquel::launchInstaller(program);
}

QCoro::Task<QString> UpdateService::sha256File(const QString& path) {
  const QString file = path;
  auto hashing = QtConcurrent::run(hashFile, file);
  const HashResult result = co_await hashing;
  if (!result.error.isEmpty()) fail(file + QStringLiteral("：") + result.error);
  co_return result.digest;
}

QString UpdateService::installerPath(const QString& latest) {
  // `latest` comes from the server: it may name a file, never a folder.
  QString name = latest;
  name.replace(QLatin1String(".."), QLatin1String("_"));
  name.replace(QLatin1Char('\\'), QLatin1Char('_'));
  name.replace(QLatin1Char('/'), QLatin1Char('_'));
  name.replace(QLatin1Char(':'), QLatin1Char('_'));
  return QDir::toNativeSeparators(QDir::tempPath()) + pathSeparator() + QStringLiteral("Brisquel-") + name +
         QStringLiteral(".exe");
}

}  // namespace brisquel

#include "update_service.moc"
