/*
 * Creates the artifact folder on demand, and waits by running the calling thread's events between
 * checks.
 */
#include "test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>

namespace brisquel::test {

QString artifactPath(const QString& fileName) {
  QDir().mkpath(QStringLiteral(BRISQUEL_TEST_ARTIFACTS));
  return QStringLiteral(BRISQUEL_TEST_ARTIFACTS) + QLatin1Char('/') + fileName;
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    // Checks once more, so a condition met during the last pause still counts.
    if (timer.elapsed() > timeoutMs) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

}  // namespace brisquel::test
