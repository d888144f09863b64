#pragma once
// A CUPS scheduler of the test's own: cupsd in the foreground with its
// configuration, spool, state and logs in a temporary folder, listening on a
// free port of 127.0.0.1, with one cups-pdf queue whose PDFs land in a folder
// of the test. The test process is pointed at it through CUPS_SERVER.
// Needs root (cupsd drops to the lp user; cups-pdf runs as root) and the
// packages cups-daemon and printer-driver-cups-pdf; otherwise `available()`
// is false and `skipReason()` says why, so the test can GTEST_SKIP() with it.
//
// cups-pdf reads its settings from /etc/cups/cups-pdf-<name>.conf when its
// device is cups-pdf:/<name>: the queue gets such a file of its own, named
// after this process, and it is removed again at the end.
#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <memory>

namespace brisquel::test {

class PrivateCups {
 public:
  PrivateCups() {
    const QString cupsd = QStringLiteral("/usr/sbin/cupsd");
    const QString backend = QStringLiteral("/usr/lib/cups/backend/cups-pdf");
    if (::geteuid() != 0) {
      reason_ = QStringLiteral("a private cupsd with a cups-pdf queue needs root; CUPS test skipped");
      return;
    }
    for (const QString& needed : {cupsd, backend, kPpd, QStringLiteral("/usr/sbin/lpadmin")})
      if (!QFileInfo::exists(needed)) {
        reason_ = needed + QStringLiteral(" missing (packages cups-daemon, printer-driver-cups-pdf); CUPS test skipped");
        return;
      }
    const passwd* lp = ::getpwnam("lp");
    if (!lp || !dir_.isValid()) {
      reason_ = QStringLiteral("no lp user or no temporary folder; CUPS test skipped");
      return;
    }
    const QString root = dir_.path();
    // cupsd checks that its folders are not open to everyone and drops to lp.
    QFile::setPermissions(root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                    QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    for (const char* sub : {"root/ppd", "spool/tmp", "cache", "state", "log", "out", "cups-pdf"}) QDir().mkpath(root + "/" + sub);
    for (const char* sub : {"spool", "spool/tmp", "cache", "state", "out"})
      if (::chown(QFile::encodeName(root + "/" + sub).constData(), lp->pw_uid, lp->pw_gid) != 0) {
        reason_ = QStringLiteral("cannot hand the spool to lp; CUPS test skipped");
        return;
      }
    port_ = freePort();
    writeText(root + "/cupsd.conf", QStringLiteral("Listen 127.0.0.1:%1\n"
                                                   "LogLevel warn\n"
                                                   "WebInterface No\n"
                                                   "Browsing No\n"
                                                   "DefaultAuthType None\n"
                                                   "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                                   "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n"
                                                   "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n"
                                                   "</Policy>\n")
                                        .arg(port_));
    writeText(root + "/cups-files.conf", QStringLiteral("ServerRoot %1/root\n"
                                                        "RequestRoot %1/spool\n"
                                                        "TempDir %1/spool/tmp\n"
                                                        "CacheDir %1/cache\n"
                                                        "StateDir %1/state\n"
                                                        "ErrorLog %1/log/error_log\n"
                                                        "AccessLog %1/log/access_log\n"
                                                        "PageLog %1/log/page_log\n"
                                                        "User lp\nGroup lp\nSystemGroup root\n")
                                             .arg(root));
    queue_ = QStringLiteral("brisquel_test_%1").arg(::getpid());
    cupsPdfConf_ = QStringLiteral("/etc/cups/cups-pdf-%1.conf").arg(queue_);
    if (!writeText(cupsPdfConf_, QStringLiteral("Out %1/out\nAnonDirName %1/out\nSpool %1/cups-pdf\nLog %1/log\n"
                                                "UserUMask 0000\nAnonUMask 0000\n")
                                     .arg(root))) {
      reason_ = QStringLiteral("cannot write %1; CUPS test skipped").arg(cupsPdfConf_);
      return;
    }

    daemon_ = std::make_unique<QProcess>();
    daemon_->setProcessChannelMode(QProcess::MergedChannels);
    daemon_->start(cupsd, {"-f", "-c", root + "/cupsd.conf", "-s", root + "/cups-files.conf"});
    if (!daemon_->waitForStarted(5000)) {
      reason_ = QStringLiteral("cupsd did not start: ") + daemon_->errorString();
      return;
    }
    server_ = QStringLiteral("127.0.0.1:%1").arg(port_);
    const QDeadlineTimer ready(20000);
    while (!run("lpstat", {"-r"}).contains("scheduler is running")) {
      if (ready.hasExpired() || daemon_->state() != QProcess::Running) {
        reason_ = QStringLiteral("cupsd did not come up: ") + QString::fromLocal8Bit(daemon_->readAll()) +
                  readText(root + "/log/error_log");
        return;
      }
      QThread::msleep(100);
    }
    run("lpadmin", {"-p", queue_, "-E", "-v", "cups-pdf:/" + queue_, "-P", kPpd});
    if (!run("lpstat", {"-p", queue_}).contains(queue_)) {
      reason_ = QStringLiteral("lpadmin could not add the cups-pdf queue: ") + readText(root + "/log/error_log");
      return;
    }
    available_ = true;
  }

  ~PrivateCups() {
    if (daemon_ && daemon_->state() != QProcess::NotRunning) {
      daemon_->terminate();
      if (!daemon_->waitForFinished(10000)) daemon_->kill();
      daemon_->waitForFinished(5000);
    }
    if (!cupsPdfConf_.isEmpty()) QFile::remove(cupsPdfConf_);
  }

  bool available() const { return available_; }
  QString skipReason() const { return reason_; }
  QString queue() const { return queue_; }
  // host:port for CUPS_SERVER.
  QString server() const { return server_; }
  QString outFolder() const { return dir_.path() + "/out"; }
  QString errorLog() const { return readText(dir_.path() + "/log/error_log"); }

  // Points this process's CUPS client at the private scheduler. libcups
  // keeps the server it found first; it is told to look again.
  void useInThisProcess() const {
    qputenv("CUPS_SERVER", server_.toUtf8());
    if (void* cups = ::dlopen("libcups.so.2", RTLD_LAZY | RTLD_NOLOAD)) {
      using SetServer = void (*)(const char*);
      if (auto set = reinterpret_cast<SetServer>(::dlsym(cups, "cupsSetServer"))) set(nullptr);
      ::dlclose(cups);
    }
  }

  // Waits until the queue has no job left and returns the PDFs written so far.
  QStringList finishedPdfs(int count, int timeoutMs = 90000) const {
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
      const QStringList pdfs = pdfsNow();
      if (pdfs.size() >= count && run("lpstat", {"-o", queue_}).trimmed().isEmpty()) return pdfs;
      if (deadline.hasExpired()) return pdfs;
      QThread::msleep(200);
    }
  }

  // stdout of a CUPS client program run against the private scheduler.
  QString run(const QString& program, const QStringList& arguments) const {
    QProcess process;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("CUPS_SERVER", server_);
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    if (!process.waitForFinished(20000)) {
      process.kill();
      process.waitForFinished(2000);
    }
    return QString::fromLocal8Bit(process.readAllStandardOutput());
  }

 private:
  static inline const QString kPpd = QStringLiteral("/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd");

  QStringList pdfsNow() const {
    QStringList pdfs;
    for (const QFileInfo& f : QDir(outFolder()).entryInfoList({"*.pdf"}, QDir::Files, QDir::Time | QDir::Reversed))
      if (f.size() > 0) pdfs << f.absoluteFilePath();
    return pdfs;
  }
  static int freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
  }
  static bool writeText(const QString& path, const QString& text) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text.toUtf8()) >= 0 &&
           file.flush();
  }
  static QString readText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.read(20000)) : QString();
  }

  QTemporaryDir dir_;
  std::unique_ptr<QProcess> daemon_;
  QString queue_, server_, cupsPdfConf_, reason_;
  int port_ = 0;
  bool available_ = false;
};

}  // namespace brisquel::test
