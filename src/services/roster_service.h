#pragma once
// The class roster: the pupils to photograph, kept in roster.json, plus the
// last class code entered, kept in settings.json. Both live in the app data
// folder.
#include "models/student.h"

#include <QByteArray>
#include <QFuture>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace brisquel {

// Everything is called on the UI thread. Files are read and written on one
// background worker, one job at a time in the order they were started, so
// two writes of a file never overlap and the later one always wins. The bytes
// to write are taken at the moment of the change. Each write replaces its
// file atomically (temporary file, flush to disk, rename), so a crash or a
// full disk leaves the previous file intact.
//
// Awaited operations throw std::runtime_error when a write fails (a
// FileWriteError when the file itself could not be written, which tells a
// full disk apart); the change in memory is kept.
class RosterService : public QObject {
  Q_OBJECT

 public:
  using FolderProvider = std::function<QString()>;

  static inline const QString kRosterFileName = QStringLiteral("roster.json");
  static inline const QString kSettingsFileName = QStringLiteral("settings.json");

  // The process-wide roster, created on first use, stored in the app data
  // folder (QStandardPaths::AppDataLocation).
  static RosterService& instance();

  // A roster stored in the folder `folder()` returns. The folder is asked
  // anew for every read and write, and created when missing.
  explicit RosterService(FolderProvider folder, QObject* parent = nullptr);
  ~RosterService() override;

  // Replaces the list with roster.json (in roster order) and picks up the
  // last class code from settings.json. A roster file that cannot be read
  // leaves the list empty without complaint; it is renamed aside to
  // "roster.json.unreadable-<yyyyMMdd-HHmmss>" before the next write so it
  // is never overwritten. A settings file that cannot be used (unreadable,
  // not JSON, not an object, nested too deep) is set aside the same way as
  // "settings.json.unreadable-<…>" and the defaults stay; takeStartNotice()
  // then says so. Entries with a seq below 1 (missing, or beyond
  // Student::kMaxSeq in the file) are numbered by their position in the
  // file, or by the next number free in their class when another entry of
  // the same class code holds that one.
  QCoro::Task<> load();

  // A copy of the list in roster order (see rosterOrder). Later additions
  // and removals do not show in it, but the records are shared:
  // markPhotoed() shows through.
  QList<std::shared_ptr<const Student>> students() const;
  QString lastClassCode() const;
  // The photos' background colour as "#RRGGBB" (settings.json's
  // "background"); empty for white, as in files that do not have it.
  QString background() const;
  // Remembers the colour and writes settings.json; throws std::runtime_error
  // when the write failed (the colour stays chosen for this session).
  QCoro::Task<> setBackground(QString colour);

  // How the models run, when settings.json says so: its "threads" object,
  // {"intraOp": N, "spinning": true|false}, each member optional. None (the
  // choice follows the machine) where the file, the object or the member is
  // missing or of another type. The station's own writes keep these two
  // members (of the right type) and drop anything else in the object.
  struct ModelThreadsSetting {
    std::optional<int> intraOp;
    std::optional<bool> spinning;
  };
  ModelThreadsSetting modelThreads() const;

  // What the last load() has to tell the operator once ("设置文件无法读取，
  // 已恢复默认设置"), then empty.
  QString takeStartNotice();
  // The seq the next pupil added to class `classCode` (trimmed, and written
  // the way class_code.h writes it) gets. Numbers count per class code: 1
  // when the class has no pupil yet, else its largest number + 1; when that
  // is Student::kMaxSeq, the smallest number no pupil of the class holds.
  int64_t nextSeq(const QString& classCode) const;

  // Appends one pupil per non-blank name with consecutive numbers from
  // nextSeq(classCode), all in class `classCode`: trimmed, and a text that
  // reads as a class code is stored the way classCodeOf() writes it ("1003"
  // -> "103"). So a class imported for the first time starts at 1, and
  // further names of a class carry on from its largest number. Invisible
  // characters go (see models/clean_name.h) and whitespace inside names is
  // removed ("张 三" -> "张三"); repeated names are added
  // again. Remembers the class code even when nothing was added. Returns how
  // many were added.
  QCoro::Task<int> addNames(QString classCode, QStringList names);

  // One pupil to add: the name and the numbers known for it (empty when not).
  struct NewPupil {
    QString name;
    QString studentNumber;
    QString registryNumber;
    QString idCardNumber;
  };
  // addNames with the numbers of each pupil: white space is removed from
  // the numbers and an ID-card number's x is written X. The numbers are not
  // checked here; the review screen lets only valid ones through.
  QCoro::Task<int> addPupils(QString classCode, QList<NewPupil> pupils);

  // Removes every record with the key of `student`. Numbers are not closed up.
  QCoro::Task<> deleteStudent(const Student& student);

  // Empties the roster; the last class code stays.
  QCoro::Task<> clear();

  // Records the saved photo on the first record with the key of `student`
  // and starts saving the roster at once; the task completes when that write
  // has finished and throws std::runtime_error when it failed. The mark stays
  // in memory either way, so the next successful write stores it. Does
  // nothing (and writes nothing) when no record matches.
  // `warnings` are what the photo checks found in the photo that was kept;
  // they replace those of an earlier photo.
  QCoro::Task<> markPhotoed(const Student& student, QString label, QStringList warnings = {});

  // Forgets the photo `label` (and its warnings) on every record that holds
  // it (the photo was deleted) and writes the roster; the task completes when the write has
  // finished and throws std::runtime_error when it failed. Returns how many
  // records held it; nothing is written when none did.
  QCoro::Task<int> forgetPhoto(QString label);

  // Completes when every read and write started so far has finished.
  QCoro::Task<> flush();

  // JSON nested deeper than this (arrays and objects) is refused unread.
  static constexpr int kMaxJsonDepth = 64;

  // roster.json's bytes read: the pupils in file order with missing numbers
  // filled in, or an error (and no pupil) when the bytes are not a roster.
  // Never throws; safe for any input.
  struct RosterParse {
    QList<std::shared_ptr<Student>> students;
    QString error;
  };
  static RosterParse parseRosterBytes(const QByteArray& bytes) noexcept;

  // settings.json's bytes read. A member of another type is none (the old
  // value stays); a missing or null text member is the empty text.
  struct Settings {
    std::optional<QString> lastClassCode;
    std::optional<QString> background;
    // The "threads" object's understood members, as written in the file.
    struct Threads {
      std::optional<int64_t> intraOp;
      std::optional<bool> spinning;
    };
    std::optional<Threads> threads;
  };
  struct SettingsParse {
    Settings settings;
    QString error;  // set when the bytes are not a usable settings file
  };
  // Never throws; safe for any input.
  static SettingsParse parseSettingsBytes(const QByteArray& bytes) noexcept;

  // The text a screen shows for a failed roster or settings write: "磁盘空间
  // 不足，名单未保存：<folder>" (设置 for settings.json) when the disk is
  // full, else `prefix` followed by the error's text.
  static QString failureMessage(const std::exception& error, const QString& prefix);

  // The bytes of roster.json for `students`: one compact JSON array, UTF-8.
  static QByteArray rosterBytes(const QList<std::shared_ptr<const Student>>& students);
  // Writes `bytes` to `path` through a temporary file in the same folder that
  // is flushed to disk and renamed over `path`. Returns an error message, or
  // an empty string on success. Blocking; the worker uses it for every write.
  static QString writeFileAtomically(const QString& path, const QByteArray& bytes);

  // Roster order: pupils grouped by class, each class by ascending seq. The
  // classes by grade and class number (71, 72, 712, 81, 103, 1012), then any
  // other code text from an older file in text order, then the pupils
  // without a class code. True when `a` comes before `b`.
  static bool rosterOrder(const Student& a, const Student& b);

 private:
  struct WorkerState;

  // Puts the list in roster order; pupils that compare equal keep their order.
  void sortRoster();
  // Queue a write of the list / the last class code as they are now. The
  // future holds an error message, empty on success.
  QFuture<std::exception_ptr> startPersist();
  QFuture<std::exception_ptr> startPersistSettings();
  QFuture<std::exception_ptr> startWrite(const QString& fileName, const QByteArray& bytes);

  FolderProvider folder_;
  QList<std::shared_ptr<Student>> studentList_;
  QString lastClassCode_;
  QString background_;
  // settings.json's "threads" members as read, written back.
  std::optional<Settings::Threads> threads_;
  QString startNotice_;
  ModelThreadsSetting modelThreads_;
  // Only ever touched by jobs on worker_.
  std::shared_ptr<WorkerState> workerState_;
  // Declared last so it is destroyed first, waiting for pending jobs.
  QThreadPool worker_;
};

}  // namespace brisquel
