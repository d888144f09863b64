// One station per user profile: the real station program started twice for
// one profile, a station killed with its lock left behind, a station that
// holds the lock but does not answer, and the window a later start brings
// to the front.
#include "main/single_station.h"
#include "platform/window_manager.h"

#include "test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include <sys/time.h>
#include <utime.h>

#include <memory>

namespace brisquel {
namespace {

const QString kStation = QStringLiteral(BRISQUEL_BUILD_DIR "/bin/Vostrinel");
const QString kRaisedLine = QStringLiteral("已将窗口切到前面");

// A user profile of its own: data folder (where roster.json lives) and photo
// folder in a temporary folder; no camera.
class Profile {
 public:
  Profile() { EXPECT_TRUE(dir_.isValid()); }
  ~Profile() { QLocalServer::removeServer(SingleStation::serverNameFor(folder())); }

  QString folder() const { return dir_.path() + "/data/Brisquel/Brisquel"; }
  QString lockPath() const { return folder() + "/" + SingleStation::kLockFileName; }

  // The real station program for this profile, offscreen.
  std::unique_ptr<QProcess> start() const {
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", dir_.path() + "/data");
    env.insert("USERPROFILE", dir_.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("BRISQUEL_CAMERA");
    process->setProcessEnvironment(env);
    process->start(kStation, {});
    EXPECT_TRUE(process->waitForStarted(10000)) << process->errorString().toStdString();
    return process;
  }

  // The process id written in the lock file, 0 when there is none.
  qint64 lockHolder() const {
    qint64 pid = 0;
    QLockFile lock(lockPath());
    return lock.getLockInfo(&pid, nullptr, nullptr) ? pid : 0;
  }

  bool holdsTheLock(const QProcess& station) const {
    return test::waitUntil([&] { return lockHolder() == station.processId(); }, 20000);
  }

 private:
  QTemporaryDir dir_;
};

// Everything a running process has written on stderr so far.
struct Output {
  QProcess* process;
  QString text;
  bool has(const QString& part, int timeoutMs = 10000) {
    return test::waitUntil(
        [&] {
          text += QString::fromLocal8Bit(process->readAllStandardError());
          return text.contains(part);
        },
        timeoutMs);
  }
};

struct Finished {
  int exitCode = -1;
  bool normal = false;
  qint64 ms = 0;
  QString err;
};

// Runs a second start to its end, processing events meanwhile (the first
// station may live in this very process).
Finished finish(QProcess& process, int timeoutMs = 20000) {
  QElapsedTimer clock;
  clock.start();
  Finished f;
  const bool ended =
      test::waitUntil([&] { return process.state() == QProcess::NotRunning; }, timeoutMs);
  EXPECT_TRUE(ended) << "the second start did not end";
  if (!ended) {
    process.kill();
    process.waitForFinished();
  }
  f.ms = clock.elapsed();
  f.exitCode = process.exitCode();
  f.normal = process.exitStatus() == QProcess::NormalExit;
  f.err = QString::fromLocal8Bit(process.readAllStandardError());
  return f;
}

void stop(QProcess& process) {
  process.kill();
  process.waitForFinished(10000);
}

TEST(SingleStation, SecondStartBringsTheFirstToTheFrontAndEnds) {
  Profile profile;
  auto first = profile.start();
  ASSERT_TRUE(profile.holdsTheLock(*first));
  // Hours old: a running station's lock never goes stale by age.
  const QByteArray lock = QFile::encodeName(profile.lockPath());
  struct timeval old[2] = {{::time(nullptr) - 3 * 3600, 0}, {::time(nullptr) - 3 * 3600, 0}};
  ASSERT_EQ(::utimes(lock.constData(), old), 0);

  auto second = profile.start();
  const Finished ended = finish(*second);
  EXPECT_TRUE(ended.normal);
  EXPECT_EQ(ended.exitCode, 0) << ended.err.toStdString();
  EXPECT_TRUE(ended.err.contains(QStringLiteral("Brisquel 已在运行，已将其窗口切到前面")))
      << ended.err.toStdString();
  EXPECT_LT(ended.ms, 15000);

  Output firstSaid{first.get()};
  EXPECT_TRUE(firstSaid.has(kRaisedLine)) << firstSaid.text.toStdString();
  EXPECT_EQ(first->state(), QProcess::Running) << "the first station goes on";
  EXPECT_EQ(profile.lockHolder(), first->processId());
  EXPECT_FALSE(QFile::exists(profile.folder() + "/roster.json")) << "nobody wrote a roster";
  stop(*first);
}

TEST(SingleStation, LockOfAKilledStationIsTakenOver) {
  Profile profile;
  auto killed = profile.start();
  ASSERT_TRUE(profile.holdsTheLock(*killed));
  const qint64 deadPid = killed->processId();
  stop(*killed);
  ASSERT_TRUE(QFile::exists(profile.lockPath())) << "a killed station leaves its lock behind";
  ASSERT_EQ(profile.lockHolder(), deadPid);

  auto next = profile.start();
  ASSERT_TRUE(profile.holdsTheLock(*next)) << "the stale lock is recovered";
  QTest::qWait(300);
  EXPECT_EQ(next->state(), QProcess::Running);

  // And it is the station now: a further start hands over to it.
  auto further = profile.start();
  const Finished ended = finish(*further);
  EXPECT_EQ(ended.exitCode, 0) << ended.err.toStdString();
  Output nextSaid{next.get()};
  EXPECT_TRUE(nextSaid.has(kRaisedLine)) << nextSaid.text.toStdString();
  stop(*next);
}

TEST(SingleStation, HolderThatDoesNotAnswerOpensNoSecondStation) {
  Profile profile;
  ASSERT_TRUE(QDir().mkpath(profile.folder()));
  // This test process holds the lock, alive, but listens to nobody.
  QLockFile held(profile.lockPath());
  ASSERT_TRUE(held.tryLock(0));

  auto second = profile.start();
  const Finished ended = finish(*second);
  EXPECT_TRUE(ended.normal);
  EXPECT_EQ(ended.exitCode, 1);
  EXPECT_TRUE(ended.err.contains(QStringLiteral("Brisquel 已在运行，但没有响应；没有再打开一个")))
      << ended.err.toStdString();
  EXPECT_GE(ended.ms, 4000) << "it waits a while for the holder to answer";
  EXPECT_EQ(QDir(profile.folder()).entryList(QDir::Files), QStringList{SingleStation::kLockFileName});
}

TEST(SingleStation, RaiseRequestBringsAMinimisedWindowBack) {
  Profile profile;
  SingleStation first(profile.folder());
  ASSERT_EQ(first.claim(), SingleStation::Claim::First);
  EXPECT_EQ(first.problem(), QString());

  QWidget window;
  window.resize(400, 300);
  WindowManager windows(&window);
  QObject::connect(&first, &SingleStation::raiseRequested, &windows, &WindowManager::bringToFront);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  windows.minimize();
  ASSERT_TRUE(test::waitUntil([&] { return window.isMinimized(); }));

  auto second = profile.start();
  const Finished ended = finish(*second);
  EXPECT_EQ(ended.exitCode, 0) << ended.err.toStdString();
  EXPECT_FALSE(window.isMinimized());
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(test::waitUntil([&] { return window.isActiveWindow(); }));
}

TEST(SingleStation, ProfilesHaveSocketsOfTheirOwn) {
  QTemporaryDir dir;
  ASSERT_TRUE(QDir().mkpath(dir.path() + "/a/Brisquel"));
  ASSERT_TRUE(QDir().mkpath(dir.path() + "/b/Brisquel"));
  const QString a = SingleStation::serverNameFor(dir.path() + "/a/Brisquel");
  EXPECT_EQ(a, SingleStation::serverNameFor(dir.path() + "/b/../a/Brisquel/"));
  EXPECT_NE(a, SingleStation::serverNameFor(dir.path() + "/b/Brisquel"));
  EXPECT_TRUE(a.startsWith("Brisquel-station-"));
}

TEST(SingleStation, FolderThatCannotHoldALockLeavesTheStationUnguarded) {
  QTemporaryDir dir;
  QFile blocker(dir.filePath("blocker"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  SingleStation station(dir.filePath("blocker/data"));
  EXPECT_EQ(station.claim(500), SingleStation::Claim::Unguarded);
  EXPECT_FALSE(station.problem().isEmpty());
}

// What a start says, to the console and on the screen: a station that does
// not answer gets a message box as well, for a start from an icon has no
// console; a hand-over needs none (the running window comes to the front).
TEST(SingleStation, StartsAreToldOnTheConsoleAndANoAnswerInABox) {
  struct Case {
    SingleStation::Claim claim;
    QString problem;
    std::optional<int> exitCode;
    QStringList console, boxes;
  };
  const QString noAnswer = QStringLiteral("Brisquel 已在运行，但没有响应；没有再打开一个");
  const Case cases[] = {
      {SingleStation::Claim::First, {}, std::nullopt, {}, {}},
      {SingleStation::Claim::HandedOver, {}, 0, {"Brisquel 已在运行，已将其窗口切到前面"}, {}},
      {SingleStation::Claim::Unanswered, {}, 1, {noAnswer}, {"Brisquel 已在运行，但没有响应。请关闭它后再试。"}},
      {SingleStation::Claim::Unguarded, "无法创建文件夹 /x", std::nullopt, {"无法创建文件夹 /x"}, {}},
  };
  for (const Case& c : cases) {
    QStringList console, boxes;
    StartNotices notices{[&](const QString& t) { console << t; }, [&](const QString& t) { boxes << t; }};
    EXPECT_EQ(tellClaim(c.claim, c.problem, notices), c.exitCode) << int(c.claim);
    EXPECT_EQ(console, c.console) << int(c.claim);
    EXPECT_EQ(boxes, c.boxes) << int(c.claim);
  }
  // Without a screen to show a box on, the console line still goes out.
  QStringList console;
  EXPECT_EQ(tellClaim(SingleStation::Claim::Unanswered, {}, {[&](const QString& t) { console << t; }, {}}), 1);
  EXPECT_EQ(console, QStringList{noAnswer});
  EXPECT_FALSE(systemStartNotices().messageBox) << "offscreen: no box that nobody could close";
}

// A real held lock that nobody answers for, through the same telling.
TEST(SingleStation, HeldLockWithoutAnswerEndsInTheBox) {
  QTemporaryDir dir;
  const QString folder = dir.path() + "/data";
  ASSERT_TRUE(QDir().mkpath(folder));
  QLockFile held(folder + "/" + SingleStation::kLockFileName);
  ASSERT_TRUE(held.tryLock(0));
  SingleStation station(folder);
  const SingleStation::Claim claim = station.claim(300);
  EXPECT_EQ(claim, SingleStation::Claim::Unanswered);
  QStringList boxes;
  EXPECT_EQ(tellClaim(claim, station.problem(), {{}, [&](const QString& t) { boxes << t; }}), 1);
  EXPECT_EQ(boxes, QStringList{"Brisquel 已在运行，但没有响应。请关闭它后再试。"});
}

}  // namespace
}  // namespace brisquel
