#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for the tests of the update check
// and download.
#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

namespace brisquel::test {

// Each request goes to the handler registered for its path (without the
// query); the handler writes the answer on the socket as it pleases — all at
// once, in pieces, or never. Unknown paths get 404.
class LoopbackServer {
 public:
  using Handler = std::function<void(QTcpSocket*)>;

  LoopbackServer() {
    EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        auto* buffer = new QByteArray;
        QObject::connect(socket, &QObject::destroyed, [buffer] { delete buffer; });
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
          *buffer += socket->readAll();
          const qsizetype end = buffer->indexOf("\r\n\r\n");
          if (end < 0 || buffer->isEmpty()) return;
          const QByteArray head = buffer->left(end);
          buffer->clear();
          heads.append(head);
          const QByteArray target = head.split('\r').value(0).split(' ').value(1);
          paths.append(target);
          const QByteArray path = target.split('?').value(0);
          if (auto it = routes_.find(path); it != routes_.end()) it.value()(socket);
          else respond(socket, 404, "text/plain", "no such thing");
        });
      }
    });
  }

  QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }
  void route(const QByteArray& path, Handler handler) { routes_[path] = std::move(handler); }
  // Answers every request for `path` with `body`, all at once.
  void answer(const QByteArray& path, int status, const QByteArray& contentType, const QByteArray& body) {
    route(path, [status, contentType, body](QTcpSocket* s) { respond(s, status, contentType, body); });
  }

  static QByteArray head(int status, const QByteArray& contentType, std::optional<qint64> length,
                         bool chunked = false) {
    QByteArray h = "HTTP/1.1 " + QByteArray::number(status) + " Status\r\nConnection: close\r\n";
    if (!contentType.isEmpty()) h += "Content-Type: " + contentType + "\r\n";
    if (length) h += "Content-Length: " + QByteArray::number(*length) + "\r\n";
    if (chunked) h += "Transfer-Encoding: chunked\r\n";
    return h + "\r\n";
  }
  static void respond(QTcpSocket* socket, int status, const QByteArray& contentType, const QByteArray& body) {
    socket->write(head(status, contentType, body.size()) + body);
    socket->disconnectFromHost();
  }
  // Writes `pieces` `interval` apart, then runs `last` (by default: closes).
  static void trickle(QTcpSocket* socket, QList<QByteArray> pieces, std::function<void()> last = {},
                      std::chrono::milliseconds interval = std::chrono::milliseconds(30)) {
    if (pieces.isEmpty()) {
      if (last) last();
      else socket->disconnectFromHost();
      return;
    }
    socket->write(pieces.takeFirst());
    socket->flush();
    QTimer::singleShot(interval, socket,
                       [socket, pieces, last, interval] { trickle(socket, pieces, last, interval); });
  }
  // Writes `head`, then a body without end as fast as the client takes it,
  // never holding more than a few pieces unsent: the server's own memory
  // stays flat however much goes through. Stops when the client goes away.
  static void pour(QTcpSocket* socket, const QByteArray& head) {
    socket->write(head);
    const QByteArray piece(64 * 1024, 'p');
    auto refill = [socket, piece] {
      while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < 4 * piece.size())
        socket->write(piece);
    };
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, refill);
    refill();
  }

  QList<QByteArray> heads;  // request line and headers of every request, in order
  QList<QByteArray> paths;  // request target (path and query) of every request, in order

 private:
  QTcpServer server_;
  QHash<QByteArray, Handler> routes_;
};

}  // namespace brisquel::test
