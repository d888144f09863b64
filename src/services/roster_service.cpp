#include "services/roster_service.h"

#include "models/class_code.h"
#include "models/clean_name.h"
#include "platform/atomic_file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace brisquel {

// State of the background worker. Jobs run one at a time, so no locking.
struct RosterService::WorkerState {
  // Files (roster.json, settings.json) that failed to load. Each is renamed
  // aside before the next write replaces it, so what it held is not lost.
  QStringList unreadable;
};

namespace {

// ECMAScript white space and line terminators: tab, line feed, vertical tab,
// form feed, carriage return, BOM, every space separator (incl. U+00A0 and
// U+3000), line separator and paragraph separator.
bool isWhiteSpace(QChar c) {
  switch (c.unicode()) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0xFEFF: case 0x2028: case 0x2029:
      return true;
    default:
      return c.category() == QChar::Separator_Space;
  }
}

QString trimWhiteSpace(const QString& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && isWhiteSpace(text[begin])) ++begin;
  while (end > begin && isWhiteSpace(text[end - 1])) --end;
  return text.mid(begin, end - begin);
}

QString removeWhiteSpace(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    if (!isWhiteSpace(c)) out.append(c);
  }
  return out;
}

template <typename List>
QByteArray serialize(const List& students) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& student : students) array.push_back(student->toJson());
  return QByteArray::fromStdString(array.dump());
}

struct LoadResult {
  QList<std::shared_ptr<Student>> students;
  RosterService::Settings settings;
  bool settingsUnreadable = false;
};

// Files above these sizes are not ours (a roster of 64 MB would hold close
// to a million pupils) and are treated as unreadable.
constexpr qint64 kMaxRosterBytes = 64ll << 20;
constexpr qint64 kMaxSettingsBytes = 1ll << 20;

// Reads `path` fully. Returns false when it cannot be read or is larger than
// `limit`.
bool readFile(const QString& path, qint64 limit, QByteArray& bytes) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  const qint64 size = file.size();
  if (size > limit) return false;
  // As much as the file holds: asking for the limit would set aside that
  // much memory on every load. A file that grew meanwhile is read on.
  bytes = file.read(size);
  if (!file.atEnd()) bytes += file.read(limit - bytes.size() + 1);
  return file.error() == QFileDevice::NoError && bytes.size() <= limit;
}

// Refuses JSON text nested deeper than RosterService::kMaxJsonDepth before
// the parser, which recurses per level, sees it. A loop over the bytes:
// brackets inside strings do not count.
void checkJsonDepth(const QByteArray& bytes) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : bytes) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[': case '{':
        if (++depth > RosterService::kMaxJsonDepth) throw std::runtime_error("JSON nested too deep");
        break;
      case ']': case '}': --depth; break;
      default: break;
    }
  }
}

nlohmann::json parseBoundedJson(const QByteArray& bytes) {
  checkJsonDepth(bytes);
  return nlohmann::json::parse(bytes.constBegin(), bytes.constEnd());
}

// The number a new pupil gets when `used` holds the numbers taken: one more
// than the largest, or, once the largest is Student::kMaxSeq, the smallest
// one not taken.
int64_t freeSeq(const std::set<int64_t>& used) {
  if (used.empty()) return 1;
  if (*used.rbegin() < Student::kMaxSeq) return std::max<int64_t>(*used.rbegin(), 0) + 1;
  int64_t candidate = 1;
  for (const int64_t seq : used) {
    if (seq > candidate) break;
    if (seq == candidate) ++candidate;
  }
  return candidate;
}

// The class code a batch is stored under: trimmed, and written the one way
// class_code.h writes it when it reads as a code.
QString storedClassCode(const QString& classCode) {
  const QString trimmed = trimWhiteSpace(classCode);
  return canonicalClassCode(trimmed).value_or(trimmed);
}

template <typename List>
void sortInRosterOrder(List& students) {
  std::stable_sort(students.begin(), students.end(),
                   [](const auto& a, const auto& b) { return RosterService::rosterOrder(*a, *b); });
}

// Parses roster.json. Throws on anything that is not a readable roster.
QList<std::shared_ptr<Student>> parseRoster(const QByteArray& bytes) {
  const auto json = parseBoundedJson(bytes);
  if (!json.is_array()) throw std::runtime_error("roster file is not a JSON array");
  QList<std::shared_ptr<Student>> students;
  students.reserve(static_cast<qsizetype>(json.size()));
  for (const auto& entry : json) {
    if (!entry.is_object()) throw std::runtime_error("roster entry is not an object");
    students.append(std::make_shared<Student>(Student::fromJson(entry)));
  }
  // Entries without a usable number take their position in the file, or,
  // when another entry of the same class already holds that number, the
  // next one free in that class: two pupils never share a key because one
  // of them had no number.
  std::map<QString, std::set<int64_t>> used;
  for (const auto& student : students) {
    if (student->seq >= 1) used[student->classCode].insert(student->seq);
  }
  for (qsizetype i = 0; i < students.size(); ++i) {
    if (students[i]->seq >= 1) continue;
    std::set<int64_t>& taken = used[students[i]->classCode];
    const int64_t position = i + 1;
    students[i]->seq = taken.count(position) ? freeSeq(taken) : position;
    taken.insert(students[i]->seq);
  }
  return students;
}

// One text field of settings.json: empty when absent or null, none when of
// another type.
std::optional<QString> settingsField(const nlohmann::json& json, const char* name) {
  const auto it = json.find(name);
  if (it == json.end() || it->is_null()) return QString();
  if (!it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get_ref<const std::string&>());
}

// Parses settings.json. Throws when the file is not a JSON object.
RosterService::Settings parseSettings(const QByteArray& bytes) {
  const auto json = parseBoundedJson(bytes);
  if (!json.is_object()) throw std::runtime_error("settings file is not a JSON object");
  RosterService::Settings settings;
  settings.lastClassCode = settingsField(json, "lastClassCode");
  settings.background = settingsField(json, "background");
  // Only the members the station understands are kept: nothing else of the
  // object is held or written back.
  const auto threads = json.find("threads");
  if (threads != json.end() && threads->is_object()) {
    RosterService::Settings::Threads kept;
    const auto intraOp = threads->find("intraOp");
    if (intraOp != threads->end()) {
      if (intraOp->is_number_unsigned()) {
        if (intraOp->get<uint64_t>() <= uint64_t(INT64_MAX)) kept.intraOp = int64_t(intraOp->get<uint64_t>());
      } else if (intraOp->is_number_integer()) {
        kept.intraOp = intraOp->get<int64_t>();
      }
    }
    const auto spinning = threads->find("spinning");
    if (spinning != threads->end() && spinning->is_boolean()) kept.spinning = spinning->get<bool>();
    settings.threads = kept;
  }
  return settings;
}

RosterService::ModelThreadsSetting threadsSetting(const std::optional<RosterService::Settings::Threads>& threads) {
  RosterService::ModelThreadsSetting setting;
  if (!threads) return setting;
  if (threads->intraOp && *threads->intraOp >= 1) setting.intraOp = int(std::min<int64_t>(*threads->intraOp, 64));
  setting.spinning = threads->spinning;
  return setting;
}

QString moveAsideName(const QString& path) {
  const QString base = path + QStringLiteral(".unreadable-") +
                       QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
  QString candidate = base;
  for (int n = 2; QFileInfo::exists(candidate); ++n) candidate = base + QLatin1Char('-') + QString::number(n);
  return candidate;
}

// Waits for a queued write; throws its error.
QCoro::Task<> finish(QFuture<std::exception_ptr> write) {
  const std::exception_ptr error = co_await write;
  if (error) std::rethrow_exception(error);
}

}  // namespace

RosterService& RosterService::instance() {
  static RosterService service(
      [] { return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation); });
  return service;
}

RosterService::RosterService(FolderProvider folder, QObject* parent)
    : QObject(parent), folder_(std::move(folder)), workerState_(std::make_shared<WorkerState>()) {
  worker_.setMaxThreadCount(1);
  // Keep the thread between jobs; it is cheap and keeps writes snappy.
  worker_.setExpiryTimeout(-1);
}

RosterService::~RosterService() {
  worker_.waitForDone();
}

QCoro::Task<> RosterService::load() {
  studentList_.clear();
  const QString folder = folder_();
  auto state = workerState_;
  // Kept out of the co_await expression: GCC 12 destroys lambda captures
  // in an awaited full-expression twice.
  QFuture<LoadResult> reading = QtConcurrent::run(&worker_, [folder, state]() {
    LoadResult result;
    state->unreadable.clear();
    if (folder.isEmpty()) return result;
    const QString rosterPath = QDir(folder).filePath(kRosterFileName);
    if (QFileInfo::exists(rosterPath)) {
      QByteArray bytes;
      RosterParse parsed;
      if (!readFile(rosterPath, kMaxRosterBytes, bytes))
        parsed.error = QStringLiteral("roster file cannot be read");
      else
        parsed = parseRosterBytes(bytes);
      if (parsed.error.isEmpty()) result.students = std::move(parsed.students);
      else state->unreadable << rosterPath;
    }
    // Stable, so entries with equal keys stay in file order.
    sortInRosterOrder(result.students);

    const QString settingsPath = QDir(folder).filePath(kSettingsFileName);
    if (QFileInfo::exists(settingsPath)) {
      QByteArray bytes;
      SettingsParse parsed;
      if (!readFile(settingsPath, kMaxSettingsBytes, bytes))
        parsed.error = QStringLiteral("settings file cannot be read");
      else
        parsed = parseSettingsBytes(bytes);
      if (parsed.error.isEmpty()) {
        result.settings = std::move(parsed.settings);
      } else {
        result.settingsUnreadable = true;
        state->unreadable << settingsPath;
      }
    }
    return result;
  });
  LoadResult result = co_await reading;
  studentList_ = std::move(result.students);
  if (result.settings.lastClassCode) lastClassCode_ = *result.settings.lastClassCode;
  if (result.settings.background) background_ = *result.settings.background;
  threads_ = result.settings.threads;
  modelThreads_ = threadsSetting(threads_);
  if (result.settingsUnreadable) startNotice_ = QStringLiteral("设置文件无法读取，已恢复默认设置");
}

QString RosterService::takeStartNotice() { return std::exchange(startNotice_, QString()); }

RosterService::RosterParse RosterService::parseRosterBytes(const QByteArray& bytes) noexcept {
  RosterParse out;
  try {
    out.students = parseRoster(bytes);
  } catch (const std::exception& e) {
    out.students.clear();
    out.error = QString::fromUtf8(e.what());
    if (out.error.isEmpty()) out.error = QStringLiteral("roster file cannot be read");
  } catch (...) {
    out.students.clear();
    out.error = QStringLiteral("roster file cannot be read");
  }
  return out;
}

RosterService::SettingsParse RosterService::parseSettingsBytes(const QByteArray& bytes) noexcept {
  SettingsParse out;
  try {
    out.settings = parseSettings(bytes);
  } catch (const std::exception& e) {
    out.settings = {};
    out.error = QString::fromUtf8(e.what());
    if (out.error.isEmpty()) out.error = QStringLiteral("settings file cannot be read");
  } catch (...) {
    out.settings = {};
    out.error = QStringLiteral("settings file cannot be read");
  }
  return out;
}

QString RosterService::failureMessage(const std::exception& error, const QString& prefix) {
  const auto* write = dynamic_cast<const FileWriteError*>(&error);
  if (!write || !write->diskFull()) return prefix + QString::fromUtf8(error.what());
  const bool settings = QFileInfo(write->path()).fileName() == kSettingsFileName;
  return diskFullMessage(settings ? QStringLiteral("设置") : QStringLiteral("名单"), write->folder());
}

RosterService::ModelThreadsSetting RosterService::modelThreads() const { return modelThreads_; }

QList<std::shared_ptr<const Student>> RosterService::students() const {
  QList<std::shared_ptr<const Student>> out;
  out.reserve(studentList_.size());
  for (const auto& student : studentList_) out.append(student);
  return out;
}

QString RosterService::lastClassCode() const { return lastClassCode_; }

QString RosterService::background() const { return background_; }

QCoro::Task<> RosterService::setBackground(QString colour) {
  background_ = std::move(colour);
  QFuture<std::exception_ptr> settingsWrite = startPersistSettings();
  co_await finish(settingsWrite);
}

int64_t RosterService::nextSeq(const QString& classCode) const {
  const QString code = storedClassCode(classCode);
  std::set<int64_t> used;
  for (const auto& student : studentList_)
    if (student->classCode == code) used.insert(student->seq);
  return freeSeq(used);
}

QCoro::Task<int> RosterService::addNames(QString classCode, QStringList names) {
  QList<NewPupil> pupils;
  pupils.reserve(names.size());
  for (QString& name : names) pupils.append(NewPupil{std::move(name), {}, {}, {}});
  auto adding = addPupils(std::move(classCode), std::move(pupils));
  co_return co_await adding;
}

QCoro::Task<int> RosterService::addPupils(QString classCode, QList<NewPupil> pupils) {
  const QString code = storedClassCode(classCode);
  // Consecutive numbers from nextSeq(code), as long as they fit.
  std::set<int64_t> used;
  for (const auto& student : studentList_)
    if (student->classCode == code) used.insert(student->seq);
  int added = 0;
  for (const NewPupil& pupil : pupils) {
    // Nothing invisible is stored, spoken or written into a file name.
    const QString name = trimWhiteSpace(removeWhiteSpace(cleanName(pupil.name)));
    if (name.isEmpty()) continue;
    const int64_t seq = freeSeq(used);
    used.insert(seq);
    auto student = std::make_shared<Student>(Student{seq, name, code, std::nullopt});
    student->studentNumber = removeWhiteSpace(cleanName(pupil.studentNumber));
    student->registryNumber = removeWhiteSpace(cleanName(pupil.registryNumber));
    student->idCardNumber = normalizedIdCard(removeWhiteSpace(cleanName(pupil.idCardNumber)));
    studentList_.append(std::move(student));
    ++added;
  }
  sortRoster();
  lastClassCode_ = code;
  QFuture<std::exception_ptr> rosterWrite = startPersist();
  co_await finish(rosterWrite);
  QFuture<std::exception_ptr> settingsWrite = startPersistSettings();
  co_await finish(settingsWrite);
  co_return added;
}

QCoro::Task<> RosterService::deleteStudent(const Student& student) {
  const QString key = student.key();
  studentList_.removeIf([&key](const auto& s) { return s->key() == key; });
  QFuture<std::exception_ptr> rosterWrite = startPersist();
  co_await finish(rosterWrite);
}

QCoro::Task<> RosterService::clear() {
  studentList_.clear();
  QFuture<std::exception_ptr> rosterWrite = startPersist();
  co_await finish(rosterWrite);
}

QCoro::Task<> RosterService::markPhotoed(const Student& student, QString label, QStringList warnings) {
  const QString key = student.key();
  const auto it = std::find_if(studentList_.begin(), studentList_.end(),
                               [&key](const auto& s) { return s->key() == key; });
  if (it == studentList_.end()) co_return;
  (*it)->photoLabel = std::move(label);
  (*it)->photoWarnings = std::move(warnings);
  // Queued before the first suspension, so the write is under way (and in
  // order with later ones) even when nobody awaits the task.
  QFuture<std::exception_ptr> rosterWrite = startPersist();
  co_await finish(rosterWrite);
}

QCoro::Task<int> RosterService::forgetPhoto(QString label) {
  int forgotten = 0;
  for (const auto& s : studentList_) {
    if (s->photoLabel && *s->photoLabel == label) {
      s->photoLabel.reset();
      s->photoWarnings.clear();
      ++forgotten;
    }
  }
  if (forgotten == 0) co_return 0;
  QFuture<std::exception_ptr> rosterWrite = startPersist();
  co_await finish(rosterWrite);
  co_return forgotten;
}

QCoro::Task<> RosterService::flush() {
  QFuture<void> marker = QtConcurrent::run(&worker_, [] {});
  co_await marker;
}

QByteArray RosterService::rosterBytes(const QList<std::shared_ptr<const Student>>& students) {
  return serialize(students);
}

QString RosterService::writeFileAtomically(const QString& path, const QByteArray& bytes) {
  try {
    brisquel::writeFileAtomically(path, bytes);
  } catch (const FileWriteError& e) {
    return QString::fromUtf8(e.what());
  }
  return {};
}

void RosterService::sortRoster() { sortInRosterOrder(studentList_); }

bool RosterService::rosterOrder(const Student& a, const Student& b) {
  // (group, grade, class): codes that read, then other texts, then no code.
  auto rank = [](const QString& code) {
    if (const auto c = readClassCode(code)) return std::tuple(0, c->grade, c->number);
    return std::tuple(code.isEmpty() ? 2 : 1, 0, 0);
  };
  const auto ra = rank(a.classCode);
  const auto rb = rank(b.classCode);
  if (ra != rb) return ra < rb;
  if (a.classCode != b.classCode) return a.classCode < b.classCode;
  return a.seq < b.seq;
}

QFuture<std::exception_ptr> RosterService::startPersist() {
  return startWrite(kRosterFileName, serialize(studentList_));
}

QFuture<std::exception_ptr> RosterService::startPersistSettings() {
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
  settings["lastClassCode"] = lastClassCode_.toStdString();
  // Written only once chosen: older stations read the file as before.
  if (!background_.isEmpty()) settings["background"] = background_.toStdString();
  if (threads_) {
    nlohmann::ordered_json threads = nlohmann::ordered_json::object();
    if (threads_->intraOp) threads["intraOp"] = *threads_->intraOp;
    if (threads_->spinning) threads["spinning"] = *threads_->spinning;
    settings["threads"] = std::move(threads);
  }
  return startWrite(kSettingsFileName, QByteArray::fromStdString(settings.dump()));
}

QFuture<std::exception_ptr> RosterService::startWrite(const QString& fileName, const QByteArray& bytes) {
  const QString folder = folder_();
  auto state = workerState_;
  return QtConcurrent::run(&worker_, [folder, fileName, bytes, state]() -> std::exception_ptr {
    auto failure = [](const QString& text) { return std::make_exception_ptr(std::runtime_error(text.toStdString())); };
    if (folder.isEmpty()) return failure(QStringLiteral("No folder to save %1 in").arg(fileName));
    if (!QDir().mkpath(folder))
      return failure(QStringLiteral("Cannot create folder %1").arg(QDir::toNativeSeparators(folder)));
    const QString path = QDir(folder).filePath(fileName);
    if (state->unreadable.contains(path)) {
      if (QFileInfo::exists(path)) {
        const QString aside = moveAsideName(path);
        if (!QFile::rename(path, aside))
          return failure(QStringLiteral("Cannot move the unreadable %1 aside; not overwriting it")
                             .arg(QDir::toNativeSeparators(path)));
      }
      state->unreadable.removeAll(path);
    }
    try {
      brisquel::writeFileAtomically(path, bytes);
    } catch (const FileWriteError&) {
      return std::current_exception();
    }
    return {};
  });
}

}  // namespace brisquel
