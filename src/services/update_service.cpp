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
const char kRedirectRefused[] = "更新服务器转向了不安全的地址";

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
  bool timedOut = false;
  bool redirectRefused = false;
};

// Sends a GET whose redirects are followed only to trusted addresses.
QNetworkReply* get(QNetworkAccessManager& network, QNetworkRequest request,
                   const std::shared_ptr<Interruption>& interruption) {
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::UserVerifiedRedirectPolicy);
  QNetworkReply* reply = network.get(request);
  QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, interruption](const QUrl& to) {
    if (isTrustedUpdateUrl(reply->url().resolved(to))) {
      emit reply->redirectAllowed();
    } else {
      interruption->redirectRefused = true;
      reply->abort();
    }
  });
  return reply;
}

// Aborts `reply` when `limit` passes, unless the timer is stopped first.
void armTimeLimit(QTimer& timer, QNetworkReply* reply, std::chrono::milliseconds limit,
                  const std::shared_ptr<Interruption>& interruption) {
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, reply, [reply, interruption] {
    interruption->timedOut = true;
    reply->abort();
  });
  timer.start(limit);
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

QString transportError(QNetworkReply* reply, const Interruption& interruption) {
  if (interruption.timedOut) return QString::fromUtf8(kTimedOut);
  if (interruption.redirectRefused) return QString::fromUtf8(kRedirectRefused);
  return reply->errorString();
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

// Streams the package answer into `path`; throws with the user's message.
QCoro::Task<> receivePackage(QUrl url, QString path, std::chrono::milliseconds headerLimit,
                             std::function<void(double)> onProgress) {
  QNetworkAccessManager network;  // this download's own client, closed when it ends
  auto interruption = std::make_shared<Interruption>();
  QNetworkReply* reply = get(network, QNetworkRequest(url), interruption);
  QTimer headerTimer;
  armTimeLimit(headerTimer, reply, headerLimit, interruption);
  while (!reply->isFinished() && !hasFinalHeaders(reply)) co_await nextReplyEvent(reply);
  headerTimer.stop();
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid() || interruption->timedOut || interruption->redirectRefused)
    fail(transportError(reply, *interruption));
  if (status.toInt() != 200) fail(QStringLiteral("下载失败（HTTP %1）").arg(status.toInt()));

  const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
  const qint64 total = length.isValid() ? std::max<qint64>(0, length.toLongLong()) : 0;

  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) fail(path + QStringLiteral("：") + file.errorString());
  qint64 received = 0;
  for (;;) {
    if (reply->bytesAvailable() > 0) {
      const QByteArray chunk = reply->readAll();
      if (file.write(chunk) != chunk.size()) {
        const QString error = file.errorString();
        file.close();
        fail(path + QStringLiteral("：") + error);
      }
      received += chunk.size();
      if (total > 0 && onProgress) onProgress(double(received) / double(total));
      continue;
    }
    if (reply->isFinished()) break;
    co_await nextReplyEvent(reply);
  }
  if (reply->error() != QNetworkReply::NoError) {
    file.close();
    fail(transportError(reply, *interruption));
  }
  const bool flushed = file.flush();
  const QString error = file.errorString();
  file.close();
  if (!flushed || file.error() != QFileDevice::NoError) fail(path + QStringLiteral("：") + error);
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

UpdateService::UpdateService(QString baseUrl, TimeLimits limits)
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
  armTimeLimit(limit, reply, limits_.check, interruption);
  co_await reply;

  if (reply->error() != QNetworkReply::NoError) co_return std::nullopt;
  if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) co_return std::nullopt;
  const auto text = decodeBody(reply->readAll(), reply->rawHeader("Content-Type"));
  if (!text) co_return std::nullopt;
  co_return parseAnswer(*text);
}

QCoro::Task<QString> UpdateService::downloadInstaller(UpdateInfo info,
                                                      std::function<void(double)> onProgress) const {
  if (!isTrustedUpdateUrl(QUrl(baseUrl_))) fail(QString::fromUtf8(kInsecureServer));
  const QUrl url = endpoint(QStringLiteral("/api/update/package/") + QLatin1String(kUpdateSlug));
  // Qt gives no temporary folder at all when the configured one is missing.
  if (QDir::tempPath().isEmpty()) fail(QStringLiteral("找不到系统临时文件夹"));
  const QString path = installerPath(info.latest);

  QCoro::Task<> receiving = receivePackage(url, path, limits_.headers, std::move(onProgress));
  co_await receiving;

  if (info.packageSha256.isEmpty()) fail(QStringLiteral("更新包校验信息缺失"));
  const QString digest = co_await sha256File(path);
  // Character for character: a blank or any other stray character is a mismatch.
  if (digest != info.packageSha256.toLower()) fail(QStringLiteral("安装包校验失败"));
  co_return path;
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
