// Fuzzes the reading of the roster's files through the store itself: the
// input up to its first NUL byte is roster.json, the rest settings.json, in
// a folder of their own. Whatever the files hold, loading never crashes,
// every pupil ends up with a number the store can count on from, and the
// roster the store would write reads back as the same roster.
// libFuzzer options: -max_len=16384
#include "services/roster_service.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <qcoro/qcorotask.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

QTemporaryDir* folder = nullptr;

void put(const QString& name, const QByteArray& bytes) {
  const QString path = QDir(folder->path()).filePath(name);
  QFile::remove(path);
  QFile file(path);
  require(file.open(QIODevice::WriteOnly));
  require(file.write(bytes) == bytes.size());
}

QList<std::shared_ptr<const brisquel::Student>> load(brisquel::RosterService& store) {
  QCoro::waitFor(store.load());
  return store.students();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication application(*argc, *argv);
  static QTemporaryDir files;  // removed when the run ends
  require(files.isValid());
  folder = &files;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using brisquel::Student;
  const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
  const qsizetype nul = input.indexOf('\0');
  put(brisquel::RosterService::kRosterFileName, nul < 0 ? input : input.left(nul));
  put(brisquel::RosterService::kSettingsFileName, nul < 0 ? QByteArray() : input.mid(nul + 1));

  static brisquel::RosterService store([] { return folder->path(); });
  const auto students = load(store);
  (void)store.lastClassCode();
  (void)store.background();
  const auto threads = store.modelThreads();
  if (threads.intraOp) require(*threads.intraOp >= 1 && *threads.intraOp <= 64);
  for (const auto& student : students) require(student->seq >= 1 && student->seq <= Student::kMaxSeq);

  // What the store writes reads back as the same roster.
  const QByteArray written = brisquel::RosterService::rosterBytes(students);
  put(brisquel::RosterService::kRosterFileName, written);
  const auto again = load(store);
  require(again.size() == students.size());
  for (qsizetype i = 0; i < students.size(); ++i)
    require(again[i]->toJson().dump() == students[i]->toJson().dump());
  return 0;
}
