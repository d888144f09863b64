#pragma once
// One station per user profile. The station of a profile holds a lock file in
// the profile's data folder (where roster.json lives) for as long as it runs
// and listens on a local socket named after that folder. A station started
// while the lock is held asks the running one to come to the front and ends,
// instead of becoming a second writer of the same roster. A lock left behind
// by a station that died is taken over.
#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QLocalServer;
class QLocalSocket;
class QLockFile;

namespace brisquel {

class SingleStation : public QObject {
  Q_OBJECT
 public:
  enum class Claim {
    First,       // this process is the profile's station and holds the lock
    HandedOver,  // a station was running and has come to the front
    Unanswered,  // a station holds the lock but did not answer in time
    Unguarded,   // no lock file can be made in the folder; nothing is held
  };

  static inline const QString kLockFileName = QStringLiteral("station.lock");

  explicit SingleStation(QString folder, QObject* parent = nullptr);
  ~SingleStation() override;

  // Takes the profile's lock, or asks the station holding it to come to the
  // front. Waits at most `waitMs` for the running station to answer (it may
  // still be starting). Blocking; call it once, before any window exists.
  Claim claim(int waitMs = 5000);

  // What went wrong: why nothing could be locked (Unguarded), or why later
  // starts cannot reach this station (First without a listening socket).
  QString problem() const { return problem_; }
  QString folder() const { return folder_; }
  QString lockPath() const;

  // The local socket name of the profile whose data folder is `folder`: the
  // same for every start of that profile, another one for other profiles.
  static QString serverNameFor(const QString& folder);

 signals:
  // A later start asks this station's window to come to the front.
  void raiseRequested();

 private:
  void listen();
  bool askToRaise(const QDeadlineTimer& deadline);
  void serve(QLocalSocket* socket);

  QString folder_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer* server_ = nullptr;
  QString problem_;
};

// How a start tells the operator what became of it.
struct StartNotices {
  // A line on the console (stderr).
  std::function<void(const QString&)> console;
  // A message box on the screen; empty where no box can be seen.
  std::function<void(const QString&)> messageBox;
};

// stderr, and a warning box unless the toolkit runs without a screen
// (offscreen, minimal).
StartNotices systemStartNotices();

// Says what claim() decided: a console line for every outcome but a quiet
// First, and for a running station that does not answer also a message box
// (a start from an icon has no console to read). Returns the exit code when
// this process must end: 0 handed over, 1 no answer.
std::optional<int> tellClaim(SingleStation::Claim claim, const QString& problem, const StartNotices& notices);

}  // namespace brisquel
