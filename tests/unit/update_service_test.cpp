// The update service against a real HTTP server on 127.0.0.1: the check and
// its answers, the streamed download, verification and the installer launch.
#include "platform/installer.h"
#include "services/update_service.h"
#include "loopback_http_server.h"
#include "small_disk.h"
#include "temporary_folder.h"
#include "test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QRegularExpression>
#include <QStringEncoder>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>

namespace brisquel {
namespace {

using namespace std::chrono_literals;

using test::LoopbackServer;
using test::TemporaryFolder;

// Routes are given without a query. The check's request carries one after this path and still
// reaches the handler.
const QByteArray kCheckPath = "/api/update/check";
const QByteArray kPackagePath = "/api/update/package/rendavix";

// Gives the digest as lower-case hex, the form in which most tests pass it as the expected
// checksum.
QString sha256Of(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Fills the bytes with a fixed pattern, beginning 7, 138, 18, that repeats after 251 bytes. As 251
// is odd, the pattern does not line up with power-of-two buffers, so a block lost or written twice
// changes the content. The product stays within int up to about 16 million bytes; the largest
// package here has just over 3 million.
QByteArray package(int size) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (int i = 0; i < size; ++i) bytes[i] = char((i * 131 + 7) % 251);
  return bytes;
}

// Runs the check to its end on the calling thread. waitFor spins an event loop meanwhile, and it
// returns only when the coroutine is done, so the references captured by run remain valid
// throughout.
std::optional<UpdateInfo> runCheck(const UpdateService& service) {
  auto run = [&]() -> QCoro::Task<std::optional<UpdateInfo>> {
    QCoro::Task<std::optional<UpdateInfo>> checking = service.check();
    co_return co_await checking;
  };
  return QCoro::waitFor(run());
}

// A download ends in one of three ways: a path, an error message, or cancelled set. Tests take an
// empty error as success, so they look at cancelled separately.
struct Outcome {
  QString path;
  QString error;
  bool cancelled = false;
};

// Runs a download to its end; a failure comes back as its message.
Outcome runDownload(const UpdateService& service, const UpdateInfo& info,
                    std::function<void(double)> onProgress = {}, UpdateCancellation* cancellation = nullptr) {
  auto run = [&]() -> QCoro::Task<Outcome> {
    // The cancel handler comes first; a more general handler in front of it could turn a cancel
    // into an ordinary error message.
    try {
      QCoro::Task<QString> downloading = service.downloadInstaller(info, onProgress, cancellation);
      const QString path = co_await downloading;
      co_return Outcome{path, QString()};
    } catch (const UpdateCancelled&) {
      co_return Outcome{QString(), QString(), true};
    } catch (const std::exception& e) {
      co_return Outcome{QString(), QString::fromUtf8(e.what())};
    }
  };
  return QCoro::waitFor(run());
}

// Everything in the folder, files and folders, recursively, as paths
// relative to it: what a download left behind.
QStringList leftIn(const QString& root) {
  QStringList out;
  // A std::function, because the lambda has to call itself by name for subfolders.
  std::function<void(const QString&)> walk = [&](const QString& folder) {
    // Hidden and System are included so that dot files and dangling links count as leftovers too;
    // without these flags a test could miss them.
    for (const QFileInfo& info :
         QDir(folder).entryInfoList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
      out << QDir(root).relativeFilePath(info.filePath());
      // Links to folders are listed but not entered, which keeps the walk inside the root and free
      // of loops.
      if (info.isDir() && !info.isSymLink()) walk(info.filePath());
    }
  };
  walk(root);
  // Sorting makes the result comparable with a literal list. A folder sorts before its own
  // content, since its path is a prefix of theirs.
  out.sort();
  return out;
}
QStringList filesIn(const TemporaryFolder& folder) { return leftIn(folder.path()); }

// The download's own folder of a verified installer: directly in the
// temporary folder, private to this user, named "Brisquel-update-" and six
// characters nobody can foresee. Returns the folder's name, empty when it is
// not like that (the reason goes to the test's output).
QString privateFolderOf(const QString& installer, const QString& temp) {
  // The first absolutePath gives the folder that holds the installer; taking it again on that
  // folder gives its parent, which has to be the temporary folder itself.
  const QFileInfo folder(QFileInfo(installer).absolutePath());
  EXPECT_EQ(folder.absolutePath(), temp) << installer.toStdString();
  EXPECT_TRUE(folder.fileName().contains(QRegularExpression("^Brisquel-update-[A-Za-z0-9]{6}$")))
      << folder.fileName().toStdString();
  // The mask covers the owner, user, group and other bits. Only owner and user bits may be set,
  // which is mode 0700; a single group or other bit makes the comparison fail.
  EXPECT_EQ(folder.permissions() & 0x7777,
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadUser |
                QFileDevice::WriteUser | QFileDevice::ExeUser)
      << folder.filePath().toStdString();
  // EXPECT_ checks record a failure and carry on, so the name is returned whether or not they
  // held.
  return folder.fileName();
}

// The peak resident memory of this process in KiB (VmHWM).
qint64 peakMemoryKiB() {
  // Where this file cannot be read the result is -1. Callers subtract two readings, so they then
  // see a growth of 0.
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  // Files under /proc report a size of 0, so the content is read in one go and split afterwards. A
  // line such as "VmHWM:   5120 kB" loses its six-character label and gives 5120.
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
  return -1;
}

// Lowers the peak to the present resident size, where the kernel allows it.
void resetPeakMemory() {
  // Without the reset, an earlier test's higher peak would hide what the next step uses, since the
  // peak does not fall by itself. If the kernel refuses, the old peak simply stays.
  QFile clear(QStringLiteral("/proc/self/clear_refs"));
  if (clear.open(QIODevice::WriteOnly)) clear.write("5");
}

// Follows one successful check in both directions. Unknown members such as "extra" are ignored,
// and the checksum is handed on as the server wrote it, in upper case.
TEST(UpdateCheck, SendsTheProtocolRequestAndReadsTheAnswer) {
  LoopbackServer server;
  server.route(kCheckPath, [](QTcpSocket* s) {
    LoopbackServer::respond(s, 200, "application/json",
                            R"({"ok": true, "has_update": true, "latest": "1.38", "release_notes": "更快的抠图\n修复打印",
                                "package_sha256": "ABCDEF", "extra": [1, 2]})");
  });
  const auto info = runCheck(UpdateService(server.base()));
  // An ASSERT, because the lines below dereference the optional.
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->hasUpdate);
  EXPECT_EQ(info->latest, "1.38");
  EXPECT_EQ(info->releaseNotes, "更快的抠图\n修复打印");
  EXPECT_EQ(info->packageSha256, "ABCDEF");

  ASSERT_EQ(server.heads.size(), 1);
  const QList<QByteArray> lines = server.heads[0].split('\n');
  // Splitting at the line feed leaves a carriage return on each line. trimmed() removes it here,
  // while the User-Agent comparison below includes it.
  EXPECT_EQ(lines[0].trimmed(), "GET /api/update/check?slug=rendavix&version=1.37 HTTP/1.1");
  EXPECT_TRUE(lines.contains("User-Agent: rendavix/1.37\r")) << server.heads[0].toStdString();
}

// Only status 200 with "ok" as a real true counts as an answer. A has_update that is missing or no
// boolean reads as false, null texts read as empty, and a text member of any other type makes the
// whole answer unusable.
TEST(UpdateCheck, AnswersThatAreNotUsableYieldNothing) {
  struct Case {
    const char* name;
    int status;
    QByteArray body;
    std::optional<UpdateInfo> expected;
  };
  const Case cases[] = {
      {"ok false", 200, R"({"ok": false, "has_update": true})", std::nullopt},
      {"ok missing", 200, R"({"has_update": true})", std::nullopt},
      {"ok as text", 200, R"({"ok": "true", "has_update": true})", std::nullopt},
      {"has_update missing", 200, R"({"ok": true})", UpdateInfo{}},
      {"has_update as text", 200, R"({"ok": true, "has_update": "true", "latest": "2"})",
       UpdateInfo{false, "2", "", ""}},
      {"nulls", 200, R"({"ok": true, "has_update": false, "latest": null, "release_notes": null, "package_sha256": null})",
       UpdateInfo{false, "", "", ""}},
      // An offer must say of which release.
      {"offer with latest null", 200,
       R"({"ok": true, "has_update": true, "latest": null, "release_notes": null, "package_sha256": null})", std::nullopt},
      {"offer without latest", 200, R"({"ok": true, "has_update": true})", std::nullopt},
      {"latest a number", 200, R"({"ok": true, "has_update": true, "latest": 2})", std::nullopt},
      {"notes a list", 200, R"({"ok": true, "release_notes": ["a"]})", std::nullopt},
      {"checksum an object", 200, R"({"ok": true, "package_sha256": {}})", std::nullopt},
      {"not an object", 200, R"([{"ok": true}])", std::nullopt},
      {"not JSON", 200, "<html>maintenance</html>", std::nullopt},
      {"status 201", 201, R"({"ok": true, "has_update": true})", std::nullopt},
      {"status 500", 500, R"({"ok": true, "has_update": true})", std::nullopt},
  };
  for (const Case& c : cases) {
    LoopbackServer server;
    server.route(kCheckPath, [&c](QTcpSocket* s) { LoopbackServer::respond(s, c.status, "application/json", c.body); });
    const auto info = runCheck(UpdateService(server.base()));
    // Ends the test on a mismatch, so past the next line both optionals hold a value.
    ASSERT_EQ(info.has_value(), c.expected.has_value()) << c.name;
    if (!info) continue;
    EXPECT_EQ(info->hasUpdate, c.expected->hasUpdate) << c.name;
    EXPECT_EQ(info->latest, c.expected->latest) << c.name;
    EXPECT_EQ(info->releaseNotes, c.expected->releaseNotes) << c.name;
    EXPECT_EQ(info->packageSha256, c.expected->packageSha256) << c.name;
  }
}

// A named charset wins, quoted or not. Without one, JSON is read as UTF-8 and other types as
// ISO-8859-1, which is also the fallback for an unknown name.
TEST(UpdateCheck, DecodesTheBodyByItsCharset) {
  const QString chinese = QStringLiteral("版本二");
  // Splices the bytes in unchanged, so a case can hold notes that are not valid in the charset it
  // declares.
  auto body = [](const QByteArray& notes) { return R"({"ok": true, "release_notes": ")" + notes + R"("})"; };
  // Encodes the complete JSON text and not just the notes, because in UTF-16 the braces and quotes
  // take two bytes each as well.
  auto encoded = [](const char* charset, const QString& text) {
    QStringEncoder encoder(charset);
    return QByteArray(encoder.encode(text));
  };
  struct Case {
    const char* name;
    QByteArray contentType;
    QByteArray body;
    std::optional<QString> notes;
  };
  // The bytes C3 A9 are one letter in UTF-8 but two characters in ISO-8859-1, so the result shows
  // which decoder ran. A lone E9 is a letter in ISO-8859-1 and an error in UTF-8; there the answer
  // is dropped instead of shown with a replacement character.
  const Case cases[] = {
      {"json without charset is UTF-8", "application/json", body(chinese.toUtf8()), chinese},
      {"named UTF-16LE", "application/json; charset=utf-16le", encoded("UTF-16LE", QString::fromUtf8(body(chinese.toUtf8()))), chinese},
      {"named GBK, quoted", "application/json; charset=\"GBK\"", encoded("GBK", QString::fromUtf8(body(chinese.toUtf8()))), chinese},
      {"named ISO-8859-1", "application/json;charset=ISO-8859-1", body("caf\xE9"), QStringLiteral("café")},
      {"other type without charset is ISO-8859-1", "text/plain", body("caf\xC3\xA9"), QStringLiteral("cafÃ©")},
      {"no content type is ISO-8859-1", "", body("caf\xC3\xA9"), QStringLiteral("cafÃ©")},
      {"unknown charset falls back to ISO-8859-1", "application/json; charset=x-klingon", body("caf\xC3\xA9"),
       QStringLiteral("cafÃ©")},
      {"invalid UTF-8 yields nothing", "application/json", body("caf\xE9"), std::nullopt},
  };
  for (const Case& c : cases) {
    LoopbackServer server;
    server.route(kCheckPath, [&c](QTcpSocket* s) { LoopbackServer::respond(s, 200, c.contentType, c.body); });
    const auto info = runCheck(UpdateService(server.base()));
    ASSERT_EQ(info.has_value(), c.notes.has_value()) << c.name;
    if (info) {
      EXPECT_EQ(info->releaseNotes, *c.notes) << c.name;
    }
  }
}

// A plain version has one to four groups of ASCII digits joined by single dots, then optionally a
// plus and a numeric build, in at most 32 characters. The two length cases sit on both sides of
// that limit: 30 + 2 characters pass and 31 + 2 do not.
TEST(UpdateCheck, OnlyPlainVersionsAreOffered) {
  struct Case {
    const char* name;
    QByteArray latest;  // as written in the JSON text
    bool offered;
  };
  // The full-width and Arabic-Indic cases are digits to Unicode, so a test by character class
  // alone would let them in. The NUL cases would look like plain "1.38" to code that stops at the
  // first zero byte.
  const Case cases[] = {
      {"one group", "\"2\"", true},
      {"two groups", "\"1.38\"", true},
      {"four groups", "\"10.0.1.2\"", true},
      {"leading zeros", "\"01.002\"", true},
      {"build number", "\"1.37.0+31\"", true},
      {"plus without a build", "\"1.37+\"", false},
      {"build with letters", "\"1.37+rc1\"", false},
      {"two pluses", "\"1.37+3+1\"", false},
      {"32 characters", "\"" + QByteArray(30, '1') + ".1\"", true},
      {"NUL inside", R"("1.38\u0000.exe")", false},
      {"NUL at the end", R"("1.38\u0000")", false},
      {"path", R"("../x")", false},
      {"backslash path", R"("..\\x")", false},
      {"five groups", R"("1.2.3.4.5")", false},
      {"letters", R"("1.38beta")", false},
      {"empty", R"("")", false},
      {"blank", R"(" 1.38")", false},
      {"dot first", R"(".1")", false},
      {"dot last", R"("1.")", false},
      {"two dots", R"("1..2")", false},
      {"33 characters", "\"" + QByteArray(31, '1') + ".1\"", false},
      {"full-width digits", "\"\xEF\xBC\x91.\xEF\xBC\x93\"", false},
      {"Arabic-Indic digits", "\"\xD9\xA1.\xD9\xA3\"", false},
  };
  for (const Case& c : cases) {
    LoopbackServer server;
    // The version carries its own quotes from the table, so its escapes, such as the one for NUL,
    // are resolved by the JSON parser under test.
    const QByteArray body = R"({"ok": true, "has_update": true, "package_sha256": "ab", "latest": )" + c.latest + "}";
    server.answer(kCheckPath, 200, "application/json", body);
    const auto info = runCheck(UpdateService(server.base()));
    ASSERT_EQ(info.has_value(), c.offered) << c.name;
    if (info) {
      EXPECT_TRUE(info->hasUpdate) << c.name;
    }
    // The same answer without an offer: a version that is not plain still
    // makes the answer unusable, an empty one is no version at all.
    QByteArray quiet = body;
    quiet.replace(R"("has_update": true)", R"("has_update": false)");
    // Calls the parser directly, without a server. "1.38beta" is refused even though nothing is
    // offered, while the empty string passes here and is refused only as part of an offer.
    EXPECT_EQ(UpdateService::parseCheckAnswer(quiet, "application/json").has_value(),
              c.offered || c.latest == R"("")")
        << c.name;
  }
}

// Two ways over the size cap are covered: a body of undeclared length that does not stop, and one
// whose length is known to be a single byte too much.
TEST(UpdateCheck, AnEndlessAnswerFailsAtTheCapWithoutGatheringIt) {
  {
    // Only the cap can end this check: the time limit is far off.
    LoopbackServer server;
    qint64 sent = 0;
    QPointer<QTcpSocket> connection;
    // The QPointer turns null when the socket is deleted, so the wait below can tell a vanished
    // connection from an open one.
    server.route(kCheckPath, [&](QTcpSocket* s) {
      connection = s;
      QObject::connect(s, &QTcpSocket::bytesWritten, s, [&sent](qint64 n) { sent += n; });
      LoopbackServer::pour(s, LoopbackServer::head(200, "application/json", std::nullopt));
    });
    // Done once the route is in place, so that the growth measured covers little more than the
    // check itself.
    resetPeakMemory();
    const qint64 before = peakMemoryKiB();
    EXPECT_FALSE(runCheck(UpdateService(server.base(), {.check = 60s})).has_value());
    const qint64 grown = peakMemoryKiB() - before;
    // The station hung up; what went through is what the socket buffers on
    // both sides hold, never the stream the server would go on pouring.
    EXPECT_TRUE(test::waitUntil([&] { return !connection || connection->state() != QAbstractSocket::ConnectedState; },
                                5000));
    // The bound is loose because socket buffers differ between systems; it only has to separate a
    // stopped transfer from one that runs on.
    EXPECT_LT(sent, 32LL * 1024 * 1024);
    // The growth is in KiB, so the limit is 16 MiB.
    EXPECT_LT(grown, 16 * 1024) << "peak memory grew by " << grown << " KiB";
  }

  // Declared above the cap: refused on the head. At the cap: taken.
  const QByteArray padded = R"({"ok": true, "has_update": false, "release_notes": ")";
  const qint64 cap = UpdateLimits().checkBytes;
  struct Size {
    qint64 size;
    bool taken;
  };
  for (const Size& size : {Size{cap, true}, Size{cap + 1, false}}) {
    // The two bytes taken off are the closing quote and brace added at the end, which makes the
    // body exactly size.size bytes long. The next line guards this sum.
    const QByteArray body = padded + QByteArray(size.size - padded.size() - 2, 'n') + "\"}";
    ASSERT_EQ(body.size(), size.size);
    LoopbackServer server;
    server.answer(kCheckPath, 200, "application/json", body);
    EXPECT_EQ(runCheck(UpdateService(server.base())).has_value(), size.taken) << size.size;
  }
}

// Neither a limit on silence nor one on size would end this exchange, so the check needs a limit
// on its total duration.
TEST(UpdateCheck, ADripThatNeverEndsFailsAtTheWholeExchangeLimit) {
  LoopbackServer server;
  int pieces = 0;
  QPointer<QTcpSocket> connection;
  server.route(kCheckPath, [&](QTcpSocket* s) {
    connection = s;
    s->write(LoopbackServer::head(200, "application/json", std::nullopt) + R"({"ok": true, "release_notes": ")");
    // One byte every 20 ms, for ever: each arrives well within any wait for
    // the next one, and the cap is never reached.
    auto* drip = new QTimer(s);
    // The socket is the timer's parent and also the context of the connection, so no tick can
    // write to a deleted socket.
    QObject::connect(drip, &QTimer::timeout, s, [s, &pieces] {
      s->write("n");
      ++pieces;
    });
    drip->start(20);
  });
  EXPECT_FALSE(runCheck(UpdateService(server.base(), {.check = 600ms})).has_value());
  // About 30 pieces fit into 600 ms. Asking for more than three proves that the body was arriving,
  // and leaves room for a slow machine.
  EXPECT_GT(pieces, 3);
  // The station hung up on the server.
  EXPECT_TRUE(
      test::waitUntil([&] { return !connection || connection->state() != QAbstractSocket::ConnectedState; }, 3000));
}

// Plain HTTP is accepted for literal loopback addresses, the whole 127 range and ::1. The name
// localhost is refused, as are private network addresses and a URL without a scheme.
TEST(UpdateService, OnlyHttpsOrLoopbackServersAreTrusted) {
  const std::pair<const char*, bool> cases[] = {
      {"https://update.example.com", true},   {"https://203.0.113.5:8443", true},
      {"http://127.0.0.1:8080", true},        {"http://127.23.4.5", true},
      {"http://[::1]:9000", true},            {"http://update.example.com", false},
      {"http://localhost:8080", false},       {"http://10.0.0.1", false},
      {"ftp://update.example.com", false},    {"update.example.com", false},
  };
  for (const auto& [url, trusted] : cases) EXPECT_EQ(isTrustedUpdateUrl(QUrl(url)), trusted) << url;

  // Refused before anything is sent.
  const UpdateService plain(QStringLiteral("http://update.example.com"));
  EXPECT_FALSE(runCheck(plain).has_value());
  // The version is plain, so the address is what stops this download. The checksum "00" is a
  // filler that is not reached.
  const Outcome download = runDownload(plain, UpdateInfo{true, "2.0", "", "00"});
  EXPECT_EQ(download.error, "更新服务器地址不安全：安装包只能通过 HTTPS 下载");
}

// First pins the default limits, then uses much shorter ones to show which limit ends which kind
// of silence, without waiting 30 seconds.
TEST(UpdateService, LimitsCoverTheCheckThePackageHeadersAndStalls) {
  const UpdateLimits defaults = UpdateService::instance().limits();
  EXPECT_EQ(defaults.check, 8000ms);
  EXPECT_EQ(defaults.headers, 30000ms);
  EXPECT_EQ(defaults.stall, 30000ms);
  EXPECT_EQ(defaults.packageBytes, 512LL * 1024 * 1024);
  EXPECT_EQ(UpdateService::instance().baseUrl(), QStringLiteral(BRISQUEL_UPDATE_BASE_URL));

  const UpdateLimits limits{.check = 200ms, .headers = 200ms, .stall = 1500ms};
  {
    // The check sends its headers and then nothing.
    LoopbackServer server;
    // 100 bytes are announced and none follow, so the check's limit has to cover the body as well
    // as the headers.
    server.route(kCheckPath, [](QTcpSocket* s) { s->write(LoopbackServer::head(200, "application/json", 100)); });
    EXPECT_FALSE(runCheck(UpdateService(server.base(), limits)).has_value());
  }

  const QByteArray bytes = package(2000);
  const QByteArray head = LoopbackServer::head(200, "application/octet-stream", bytes.size());
  struct Case {
    const char* name;
    LoopbackServer::Handler handler;
    QString error;  // "" for success
  };
  const Case cases[] = {
      {"no headers at all", [](QTcpSocket*) {}, "连接更新服务器超时"},
      // Each pause is longer than the header limit and shorter than the stall
      // limit; together they are longer than the stall limit.
      {"pauses mid-body",
       [&](QTcpSocket* s) {
         // Four pieces have three pauses of 600 ms between them, 1800 ms in total. The download
         // still succeeds, so the stall limit of 1500 ms must start anew with each arrival, and
         // the header limit of 200 ms must end with the headers.
         LoopbackServer::trickle(s, {head + bytes.left(500), bytes.mid(500, 500), bytes.mid(1000, 500), bytes.mid(1500)},
                                 {}, 600ms);
       },
       ""},
      {"the body stops mid-way",
       [&](QTcpSocket* s) {
         // 500 of the 2000 announced bytes arrive and the connection stays open, so nothing but
         // the stall limit can end the wait. Its message differs from that of missing headers.
         s->write(head + bytes.left(500));
         s->flush();
       },
       "下载超时"},
  };
  for (const Case& c : cases) {
    TemporaryFolder temp;
    LoopbackServer server;
    server.route(kPackagePath, c.handler);
    const Outcome outcome = runDownload(UpdateService(server.base(), limits), UpdateInfo{true, "3.0", "", sha256Of(bytes)});
    EXPECT_EQ(outcome.error, c.error) << c.name;
    if (c.error.isEmpty()) {
      EXPECT_EQ(QFileInfo(outcome.path).size(), bytes.size()) << c.name;
    } else {
      // By the time the body stalls, a part of the file may exist; it has to be gone together with
      // its folder.
      EXPECT_EQ(filesIn(temp), QStringList()) << c.name;
    }
  }
}

TEST(UpdateDownload, StreamsTheInstallerWithProgressAndVerifiesIt) {
  TemporaryFolder temp;
  const QByteArray bytes = package(300000);
  LoopbackServer server;
  server.route(kPackagePath, [&](QTcpSocket* s) {
    // Three separate pieces give the progress callback several arrivals to report; sent at once,
    // the body might be reported in fewer steps than the test asks for.
    LoopbackServer::trickle(s, {LoopbackServer::head(200, "application/octet-stream", bytes.size()) + bytes.left(100000),
                                bytes.mid(100000, 100000), bytes.mid(200000)});
  });
  QList<double> progress;
  // The server's checksum in upper case matches the lower-case digest.
  const UpdateInfo info{true, "1.38", "", sha256Of(bytes).toUpper()};
  const Outcome outcome = runDownload(UpdateService(server.base()), info, [&](double p) { progress << p; });

  // An ASSERT, since a failed download leaves no path to examine.
  ASSERT_EQ(outcome.error, "");
  const QString folder = privateFolderOf(outcome.path, temp.path());
  EXPECT_EQ(outcome.path, temp.path() + "/" + folder + "/Brisquel-1.38-setup.exe");
  EXPECT_EQ(filesIn(temp), (QStringList{folder, folder + "/Brisquel-1.38-setup.exe"}));
  QFile file(outcome.path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), bytes);
  ASSERT_GE(progress.size(), 3);
  // Equal neighbours are allowed, but a step backwards is not. The last value has to be the full
  // 1.0.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_GT(progress.front(), 0.0);
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  ASSERT_EQ(server.heads.size(), 1);
  EXPECT_TRUE(server.heads[0].startsWith("GET /api/update/package/rendavix HTTP/1.1\r\n"));
}

// Runs one download for each way a transfer can end and checks message, progress and remaining
// files together. The order of the steps shows in the table: a bad version is refused before any
// request, and the checksum is judged after the body has come in.
TEST(UpdateDownload, FailuresAndFileNames) {
  const QByteArray bytes = package(1000);
  const QString sha = sha256Of(bytes);
  auto whole = [&](QTcpSocket* s) { LoopbackServer::respond(s, 200, "application/octet-stream", bytes); };
  auto chunked = [&](QTcpSocket* s) {
    // A chunk is its size in hex, a line break, the data and another line break: 400 bytes are
    // announced as "190" and 600 as "258". A chunk of size 0 ends the body.
    auto chunk = [](const QByteArray& b) { return QByteArray::number(b.size(), 16) + "\r\n" + b + "\r\n"; };
    LoopbackServer::trickle(s, {LoopbackServer::head(200, "application/octet-stream", std::nullopt, true),
                                chunk(bytes.left(400)), chunk(bytes.mid(400)), "0\r\n\r\n"});
  };
  // Closes hard after 300 of 1000 announced bytes. The shortfall must count as a failure and not
  // as a short file.
  auto cutOff = [&](QTcpSocket* s) {
    LoopbackServer::trickle(s, {LoopbackServer::head(200, "application/octet-stream", bytes.size()) + bytes.left(300)},
                            [s] { s->abort(); });
  };
  auto missing = [](QTcpSocket* s) { LoopbackServer::respond(s, 404, "text/html", "<h1>Not found</h1>"); };
  struct Case {
    const char* name;
    LoopbackServer::Handler handler;
    UpdateInfo info;
    QString fileName;  // the file left in the temporary folder: the verified installer, or none
    QString error;     // "" for success; "*" for the transport's own message
    bool progressCalled;
  };
  // The blank after the checksum is not trimmed, so the comparison fails. Without a declared
  // length no fraction can be worked out, which is why the chunked case expects no progress call.
  const Case cases[] = {
      // Only a plain version names the file; anything else is refused before
      // the server is asked.
      {"latest empty", whole, {true, "", "", sha}, "", "更新版本号无效", false},
      {"path characters in latest", whole, {true, "../../x:y\\z", "", sha}, "", "更新版本号无效", false},
      {"NUL in latest", whole, {true, QStringLiteral("2") + QChar(0) + "/x", "", sha}, "", "更新版本号无效", false},
      {"plain version", whole, {true, "2.0.1", "", sha}, "Brisquel-2.0.1-setup.exe", "", true},
      {"trailing blank in checksum", whole, {true, "2", "", sha + " "}, "", "安装包校验失败", true},
      {"no checksum", whole, {true, "2", "", ""}, "", "更新包校验信息缺失", true},
      {"chunked without length", chunked, {true, "2", "", sha}, "Brisquel-2-setup.exe", "", false},
      {"status 404", missing, {true, "2", "", sha}, "", "下载失败（HTTP 404）", false},
      {"cut off mid-body", cutOff, {true, "2", "", sha}, "", "*", true},
  };
  for (const Case& c : cases) {
    TemporaryFolder temp;
    LoopbackServer server;
    server.route(kPackagePath, c.handler);
    int calls = 0;
    const Outcome outcome = runDownload(UpdateService(server.base()), c.info, [&](double) { ++calls; });
    if (c.error == "*") {
      // The text comes from the network layer and is not fixed here, so it is only required to
      // exist and to differ from the message for an HTTP status.
      EXPECT_FALSE(outcome.error.isEmpty()) << c.name;
      EXPECT_FALSE(outcome.error.startsWith("下载失败")) << c.name << ": " << outcome.error.toStdString();
    } else {
      EXPECT_EQ(outcome.error, c.error) << c.name;
    }
    EXPECT_EQ(calls > 0, c.progressCalled) << c.name;
    // An empty list of heads means that the request was not sent at all, not merely that its
    // answer was ignored.
    if (c.error == "更新版本号无效") {
      EXPECT_TRUE(server.heads.isEmpty()) << c.name;
    }
    // A rejected or partial file is gone with its folder; the verified one
    // lies alone in the download's private folder.
    if (c.fileName.isEmpty()) {
      EXPECT_EQ(filesIn(temp), QStringList()) << c.name;
      continue;
    }
    const QString folder = privateFolderOf(outcome.path, temp.path());
    EXPECT_EQ(filesIn(temp), (QStringList{folder, folder + "/" + c.fileName})) << c.name;
    EXPECT_EQ(outcome.path, temp.path() + "/" + folder + "/" + c.fileName) << c.name;
    EXPECT_EQ(QFileInfo(outcome.path).size(), bytes.size()) << c.name;
  }
}

// The cap itself is still allowed: 1000 bytes pass with a cap of 1000 and fail with 999. A
// declared length is judged from the head, an undeclared one by what has arrived.
TEST(UpdateDownload, PackagesAboveTheSizeCapAreRefused) {
  const QByteArray bytes = package(1000);
  // Large enough that holding the body in memory stands out far beyond what
  // a busy machine keeps in flight between the network thread and the reader.
  const qint64 endlessCap = 64 * 1024 * 1024;
  auto whole = [&](QTcpSocket* s) { LoopbackServer::respond(s, 200, "application/octet-stream", bytes); };
  struct Case {
    const char* name;
    qint64 cap;
    LoopbackServer::Handler handler;
    QString error;  // "" for success
  };
  const Case cases[] = {
      {"exactly the cap", 1000, whole, ""},
      {"declared one byte above the cap", 999, whole, "安装包过大"},
      // Only the head comes: refused on the declared length, without waiting for a body.
      {"declared far above the cap, refused before the body", endlessCap,
       [](QTcpSocket* s) { s->write(LoopbackServer::head(200, "application/octet-stream", 10LL << 30)); },
       "安装包过大"},
      {"a body without length and without end", endlessCap,
       [](QTcpSocket* s) { LoopbackServer::pour(s, LoopbackServer::head(200, "application/octet-stream", std::nullopt)); },
       "安装包过大"},
  };
  for (const Case& c : cases) {
    TemporaryFolder temp;
    LoopbackServer server;
    server.route(kPackagePath, c.handler);
    // The stall limit is far off: only the cap can end these downloads early.
    const UpdateService service(server.base(), {.stall = 20s, .packageBytes = c.cap});
    resetPeakMemory();
    const qint64 before = peakMemoryKiB();
    const Outcome outcome = runDownload(service, UpdateInfo{true, "4.0", "", sha256Of(bytes)});
    // Compared below with a quarter of the 64 MiB cap, 16384 KiB. A body gathered in memory up to
    // the cap would grow the peak by about four times that.
    const qint64 grown = peakMemoryKiB() - before;
    EXPECT_EQ(outcome.error, c.error) << c.name;
    // The two entries are the private folder and the installer in it.
    EXPECT_EQ(filesIn(temp).size(), c.error.isEmpty() ? 2 : 0) << c.name;
    if (c.error.isEmpty()) {
      EXPECT_EQ(QFileInfo(outcome.path).fileName(), "Brisquel-4.0-setup.exe") << c.name;
    }
    // The body goes to the file through a small buffer, never into memory as a whole.
    EXPECT_LT(grown, endlessCap / 1024 / 4) << c.name << ": peak memory grew by " << grown << " KiB";
  }
}

// A cancel has to win at each stage, even after the last byte has arrived, and has to be reported
// as a cancel and not as a network error.
TEST(UpdateDownload, CancellingStopsTheTransferAndLeavesNoFile) {
  const QByteArray bytes = package(1000);
  const QByteArray head = LoopbackServer::head(200, "application/octet-stream", bytes.size());
  enum class When { BeforeStart, WaitingForHeaders, MidBody, AtTheLastByte };
  struct Case {
    const char* name;
    When when;
    LoopbackServer::Handler handler;
  };
  // The first and last cases would deliver the complete package, so without the cancel they would
  // succeed.
  const Case cases[] = {
      {"before the start", When::BeforeStart, [&](QTcpSocket* s) { s->write(head + bytes); }},
      {"waiting for the headers", When::WaitingForHeaders, [](QTcpSocket*) {}},
      {"mid-body", When::MidBody, [&](QTcpSocket* s) { s->write(head + bytes.left(400)); }},
      {"at the last byte", When::AtTheLastByte, [&](QTcpSocket* s) { s->write(head + bytes); }},
  };
  for (const Case& c : cases) {
    TemporaryFolder temp;
    LoopbackServer server;
    QPointer<QTcpSocket> connection;
    // Wraps the case's handler to keep hold of the connection, which is examined after the
    // download has ended.
    server.route(kPackagePath, [&](QTcpSocket* s) {
      connection = s;
      c.handler(s);
    });
    // Far-off limits: only the cancel can end these downloads early.
    const UpdateService service(server.base(), {.headers = 20s, .stall = 20s});
    UpdateCancellation cancellation;
    // Cancelled before the download exists, so the object has to remember its state; a mere signal
    // would be missed.
    if (c.when == When::BeforeStart) cancellation.cancel();
    // Fires inside the event loop that waitFor runs, while the download is still waiting.
    if (c.when == When::WaitingForHeaders) QTimer::singleShot(200ms, &cancellation, &UpdateCancellation::cancel);
    // These cancels come from within the progress callback, so the download must cope with being
    // cancelled in the middle of its own call. At p = 1.0 the whole body is there and the checksum
    // would match, yet no path may be returned.
    auto onProgress = [&](double p) {
      if (c.when == When::MidBody || (c.when == When::AtTheLastByte && p >= 1.0)) cancellation.cancel();
    };
    const Outcome outcome = runDownload(service, UpdateInfo{true, "5.0", "", sha256Of(bytes)}, onProgress, &cancellation);
    EXPECT_TRUE(outcome.cancelled) << c.name << ": " << outcome.error.toStdString();
    EXPECT_EQ(outcome.path, "") << c.name;
    EXPECT_EQ(filesIn(temp), QStringList()) << c.name;
    if (c.when == When::BeforeStart) {
      EXPECT_TRUE(server.heads.isEmpty()) << c.name;
    } else {
      // The station hung up.
      EXPECT_TRUE(test::waitUntil([&] { return !connection || connection->state() != QAbstractSocket::ConnectedState; }, 3000))
          << c.name;
    }
  }
}

// A redirect is held to the same address rule as the server itself: a relative target stays on the
// loopback server, while plain HTTP to another host ends the download.
TEST(UpdateDownload, RedirectsAreFollowedOnlyToTrustedAddresses) {
  TemporaryFolder temp;
  const QByteArray bytes = package(500);
  LoopbackServer server;
  auto redirect = [](const QByteArray& location) {
    // Captures the location by value, because the handler runs long after redirect() has returned.
    return [location](QTcpSocket* s) {
      s->write("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      s->disconnectFromHost();
    };
  };
  server.route(kPackagePath, redirect("/mirror/installer"));
  server.route("/mirror/installer", [&](QTcpSocket* s) { LoopbackServer::respond(s, 200, "application/octet-stream", bytes); });
  const UpdateInfo info{true, "2", "", sha256Of(bytes)};
  const Outcome followed = runDownload(UpdateService(server.base()), info);
  EXPECT_EQ(followed.error, "");
  EXPECT_EQ(QFileInfo(followed.path).size(), bytes.size());

  // Replaces the route for the same path; the service is built anew but asks exactly as before.
  server.route(kPackagePath, redirect("http://update.example.com/installer"));
  EXPECT_EQ(runDownload(UpdateService(server.base()), info).error, "更新服务器转向了不安全的地址");
}

// Two downloads of the same version must not meet: the file name is the same in both, and the
// folder's random part keeps them apart.
TEST(UpdateDownload, EachDownloadGoesIntoAFreshPrivateFolder) {
  TemporaryFolder temp;
  const QByteArray bytes = package(1000);
  // What another user of the shared temporary folder may have put there
  // beforehand, under every name the installer could once be foreseen by: a
  // link to a file of ours. None of it is opened.
  const QString victim = temp.path() + "/victim.txt";
  QFile file(victim);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("precious");
  file.close();
  for (const char* name : {"Brisquel-2.exe", "Brisquel-2-setup.exe", "Brisquel-update-2"})
    ASSERT_TRUE(QFile::link(victim, temp.path() + "/" + name)) << name;
  // Taken with the links in place, so the final comparison also shows that none of them was
  // removed or replaced.
  const QStringList before = filesIn(temp);

  LoopbackServer server;
  server.answer(kPackagePath, 200, "application/octet-stream", bytes);
  const UpdateInfo info{true, "2", "", sha256Of(bytes)};
  const Outcome first = runDownload(UpdateService(server.base()), info);
  const Outcome second = runDownload(UpdateService(server.base()), info);
  ASSERT_EQ(first.error, "");
  ASSERT_EQ(second.error, "");
  const QString a = privateFolderOf(first.path, temp.path());
  const QString b = privateFolderOf(second.path, temp.path());
  EXPECT_NE(a, b);
  EXPECT_EQ(QFileInfo(first.path).fileName(), "Brisquel-2-setup.exe");
  EXPECT_EQ(QFileInfo(second.path).fileName(), "Brisquel-2-setup.exe");
  QStringList expected = before;
  expected << a << a + "/Brisquel-2-setup.exe" << b << b + "/Brisquel-2-setup.exe";
  expected.sort();
  EXPECT_EQ(filesIn(temp), expected);
  // Writing through one of the links would have changed this file, so its old content shows that
  // they were left alone.
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), "precious");
}

// The package of 600 KiB is meant not to fit, so writing fails part of the way through, and the
// partial file must not keep the little space there is.
TEST(UpdateDownload, AFullDiskFailsWithTheMessageAndLeavesNothing) {
  test::SmallDisk disk(256);
  if (!disk.available()) GTEST_SKIP() << disk.skipReason();
  const QByteArray bytes = package(600 * 1024);
  LoopbackServer server;
  server.answer(kPackagePath, 200, "application/octet-stream", bytes);
  const QByteArray oldTemp = qgetenv("TMPDIR");
  // On Unix the system's temporary path is taken from TMPDIR, which is how the download is steered
  // onto the small disk. The old value is back before the results are checked.
  qputenv("TMPDIR", QFile::encodeName(disk.path()));
  const Outcome outcome = runDownload(UpdateService(server.base()), UpdateInfo{true, "2", "", sha256Of(bytes)});
  qputenv("TMPDIR", oldTemp);
  EXPECT_EQ(outcome.error, "磁盘空间不足，安装包未保存：" + disk.path());
  EXPECT_EQ(leftIn(disk.path()), QStringList());
  // Asks the disk helper for its own listing as well, beside the walk through the folder above.
  EXPECT_EQ(disk.files(), QStringList());
}

// The folder is created before the request goes out, so a failure costs no transfer; the empty
// list of heads below confirms this order.
TEST(UpdateDownload, AFolderThatCannotBeMadeFailsWithItsError) {
  TemporaryFolder temp;
  LoopbackServer server;
  server.route(kPackagePath, [](QTcpSocket* s) { LoopbackServer::respond(s, 200, "application/octet-stream", "x"); });
  // A file where the temporary folder should be.
  const QString notAFolder = temp.path() + "/file";
  QFile file(notAFolder);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  qputenv("TMPDIR", QFile::encodeName(notAFolder));
  const Outcome outcome = runDownload(UpdateService(server.base()), UpdateInfo{true, "2", "", "00"});
  EXPECT_TRUE(outcome.error.startsWith("无法创建临时文件夹：")) << outcome.error.toStdString();
  // More than the fixed prefix has to be there: the cause of the failure follows it.
  EXPECT_GT(outcome.error.size(), QStringLiteral("无法创建临时文件夹：").size());
  EXPECT_TRUE(server.heads.isEmpty());

  // A temporary folder that does not exist: nothing is written anywhere else.
  qputenv("TMPDIR", (temp.path() + "/missing").toLocal8Bit());
  EXPECT_EQ(runDownload(UpdateService(server.base()), UpdateInfo{true, "2", "", "00"}).error, "找不到系统临时文件夹");
  // The blocking file is all that remains, so no fallback folder was created beside it.
  EXPECT_EQ(leftIn(temp.path()), QStringList{"file"});
}

// A failed start ends the installer's use, so launchInstaller itself has to clear the private
// folder.
TEST(UpdateDownload, AnInstallerThatCannotStartIsRemovedWithItsFolder) {
  TemporaryFolder temp;
  const QByteArray bytes = package(1000);
  LoopbackServer server;
  server.answer(kPackagePath, 200, "application/octet-stream", bytes);
  const UpdateService service(server.base());
  const Outcome outcome = runDownload(service, UpdateInfo{true, "2", "", sha256Of(bytes)});
  ASSERT_EQ(outcome.error, "");
  const QString folder = privateFolderOf(outcome.path, temp.path());
  // Something took the file away before it could start.
  ASSERT_TRUE(QFile::remove(outcome.path));
  // The additional file keeps the folder from being empty. A plain removal of an empty folder
  // would fail here, so the cleanup has to delete the content too.
  QFile stray(temp.path() + "/" + folder + "/stray");
  ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
  stray.close();
  // Turns the exception into its message, so an empty string means that the installer was started.
  auto launch = [&]() -> QCoro::Task<QString> {
    try {
      QCoro::Task<> launching = service.launchInstaller(outcome.path);
      co_await launching;
      co_return QString();
    } catch (const std::exception& e) {
      co_return QString::fromUtf8(e.what());
    }
  };
  EXPECT_TRUE(QCoro::waitFor(launch()).startsWith("无法启动安装程序："));
  EXPECT_EQ(filesIn(temp), QStringList());
}

// The digest has to equal that of the bytes hashed in one call. The first two cases are known
// SHA-256 values, so they do not depend on the test's own helper.
TEST(UpdateService, Sha256FileStreamsTheWholeFile) {
  QTemporaryDir dir;
  auto digestOf = [](const QString& path) {
    auto run = [&]() -> QCoro::Task<QString> {
      try {
        QCoro::Task<QString> hashing = UpdateService::sha256File(path);
        co_return co_await hashing;
      } catch (const std::exception& e) {
        co_return QStringLiteral("error: ") + QString::fromUtf8(e.what());
      }
    };
    return QCoro::waitFor(run());
  };
  // The extra 17 bytes past 3 MiB leave a short last block. Skipping it, or hashing a full buffer
  // in its place, would give another digest.
  const std::pair<QByteArray, QString> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {package(3 * 1024 * 1024 + 17), sha256Of(package(3 * 1024 * 1024 + 17))},
  };
  for (const auto& [bytes, digest] : cases) {
    QFile file(dir.filePath("f.bin"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    file.close();
    EXPECT_EQ(digestOf(file.fileName()), digest);
  }
  // A missing file has to throw; returning the digest of no bytes would look like a valid result.
  EXPECT_TRUE(digestOf(dir.filePath("none.bin")).startsWith("error: "));
}

// A small script stands in for the installer and records how it was called. It shows the exact
// arguments, and its awkward folder name shows whether a shell took part.
TEST(Installer, StartsTheFileWithTheTwoArgumentsAndNoShell) {
  QTemporaryDir dir;
  // Shell characters in the path stay part of the file name.
  const QString folder = dir.filePath("set up; $(touch pwned) 'x'");
  ASSERT_TRUE(QDir().mkpath(folder));
  const QString path = folder + "/Brisquel-2.exe";
  QFile script(path);
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  // Writes each argument on a line of its own to a file named after the script's path, so an
  // argument that was split or joined would show.
  script.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n");
  script.close();
  // The file starts out without the execute permission, so the launch has to set it, as it must
  // for a file fresh from a download.
  ASSERT_FALSE(QFileInfo(path).isExecutable());

  auto launch = [](const QString& file) {
    auto run = [&]() -> QCoro::Task<QString> {
      try {
        QCoro::Task<> launching = UpdateService::instance().launchInstaller(file);
        co_await launching;
        co_return QString();
      } catch (const std::exception& e) {
        co_return QString::fromUtf8(e.what());
      }
    };
    return QCoro::waitFor(run());
  };
  EXPECT_EQ(launch(path), "");
  EXPECT_TRUE(QFileInfo(path).isExecutable());
  // The launch does not wait for the started program to finish, so its output is awaited here.
  // Testing the size and not mere existence avoids reading the file between its creation and the
  // write.
  ASSERT_TRUE(test::waitUntil([&] { return QFileInfo(path + ".args").size() > 0; }, 5000));
  QFile args(path + ".args");
  ASSERT_TRUE(args.open(QIODevice::ReadOnly));
  EXPECT_EQ(args.readAll(), "/SILENT\n/CLOSEAPPLICATIONS\n");
  EXPECT_FALSE(QFileInfo::exists(dir.filePath("pwned")));
  // The relative path looks in the test's own working directory, where a shell inheriting it would
  // have left the file.
  EXPECT_FALSE(QFileInfo::exists("pwned"));

  EXPECT_TRUE(launch(dir.filePath("nothing-here.exe")).startsWith("无法启动安装程序："));
}

}  // namespace
}  // namespace brisquel
