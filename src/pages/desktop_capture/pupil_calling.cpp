// The capture state's calling of pupils: the roster batch in roster order
// (one class, every class or the pupils to retake), skipping a pupil who is
// not there, calling one back for a retake, and the roster picker.
#include "pages/desktop_capture/desktop_capture_page_state.h"

#include "models/batch_scope.h"
#include "services/roster_service.h"
#include "services/tts_service.h"

#include <QPointer>

namespace brisquel {

QCoro::Task<> DesktopCapturePageState::call(QString text) {
  QPointer<DesktopCapturePageState> self(this);
  ++callsSpeaking_;
  co_await services_.tts->speak(text);
  if (self) --callsSpeaking_;
}

std::optional<Student> DesktopCapturePageState::nextBatchPupil(const QString& leaving) {
  const auto records = services_.roster->students();
  std::optional<Student> first;
  // Pupils of the batch's class still to photograph (or to retake).
  auto waiting = [this](const Student& s) { return batchScope_.waiting(s) && !retaken_.contains(s.key()); };
  for (const auto& record : records) {
    if (!waiting(*record)) continue;
    if (!skipped_.contains(record->key())) return *record;
    if (!first && record->key() != leaving) first = *record;
  }
  // Only skipped pupils are left: they are offered again, in order.
  if (skipped_.isEmpty()) return std::nullopt;
  skipped_.clear();
  if (first) return first;
  for (const auto& record : records)
    if (waiting(*record)) return *record;
  return std::nullopt;
}

QCoro::Task<> DesktopCapturePageState::skipStudent() {
  if (!currentStudent_ || !batchMode_ || ui_.processing || disposed_) co_return;
  const QString leaving = currentStudent_->key();
  skipped_.insert(leaving);
  const std::optional<Student> next = nextBatchPupil(leaving);
  if (!next || next->key() == leaving) {
    skipped_.remove(leaving);
    co_return;  // nobody else is waiting
  }
  setStudent(next);
  passStreak_ = 0;
  lastFace_.reset();
  setFace(std::nullopt);
  holdCaptures();
  publishUi(ui_.idleOverSameCamera());
  co_await call(QStringLiteral("请拍摄 ") + next->name);
}

std::optional<Student> DesktopCapturePageState::pupilOfPhoto(const QString& path) const {
  if (!services_.roster) return std::nullopt;
  for (const auto& record : services_.roster->students())
    if (record->photoLabel && *record->photoLabel == path) return *record;
  return std::nullopt;
}

QCoro::Task<bool> DesktopCapturePageState::retake(Student pupil) {
  QPointer<DesktopCapturePageState> self(this);
  if (ui_.processing) co_return false;
  if (pupil.photoLabel && confirm_) {
    confirming_ = true;
    const bool yes = co_await confirm_(QStringLiteral("重拍 ") + pupil.name + QStringLiteral("？"),
                                       QStringLiteral("该学生已有照片，重拍后新照片将替换原照片。"));
    if (!self) co_return false;
    confirming_ = false;
    if (!yes) co_return false;
  }
  setViewing(std::nullopt);
  // A retake in the middle of a batch is one more photo of that batch: the
  // pupil is called back, and after the photo the batch calls the next
  // unphotographed pupil as it would have (those skipped stay skipped).
  if (batchMode_ && currentStudent_ && pupil.photoLabel) {
    const QString name = pupil.name;
    setStudent(std::move(pupil));
    passStreak_ = 0;
    lastFace_.reset();
    setFace(std::nullopt);
    holdCaptures();
    publishUi(ui_.idleOverSameCamera());
    co_await call(QStringLiteral("请拍摄 ") + name);
    co_return true;
  }
  co_await takeStudent(std::move(pupil), false);
  co_return true;
}

QCoro::Task<> DesktopCapturePageState::openRosterPicker() {
  if (ui_.processing || !rosterPicker_) co_return;
  QPointer<DesktopCapturePageState> self(this);
  const auto choice = co_await rosterPicker_();
  if (!self || disposed_ || !choice) co_return;
  if (!choice->batch) {
    co_await retake(choice->student);  // asks first when the pupil has a photo
    co_return;
  }
  co_await takeStudent(choice->student, choice->batch, choice->scope);
}

void DesktopCapturePageState::setRosterPicker(RosterPicker picker) {
  if (!picker) {
    rosterPicker_ = nullptr;
    return;
  }
  rosterPicker_ = [picker = std::move(picker)]() -> QCoro::Task<std::optional<RosterPick>> {
    auto picking = picker();
    const auto choice = co_await picking;
    if (!choice) co_return std::nullopt;
    co_return RosterPick{choice->first, choice->second, {}};
  };
}

QString DesktopCapturePageState::batchProgress() const {
  if (!currentStudent_ || !batchMode_ || !services_.roster) return {};
  if (batchScope_.retake) {
    int left = 0;
    for (const auto& record : services_.roster->students())
      if (batchScope_.waiting(*record) && !retaken_.contains(record->key())) ++left;
    return QStringLiteral("需要重拍 还剩 %1 人").arg(left);
  }
  if (!batchScope_.classCode) return {};
  int total = 0, shot = 0;
  for (const auto& record : services_.roster->students()) {
    if (!batchScope_.covers(*record)) continue;
    ++total;
    if (record->photoLabel) ++shot;
  }
  return QStringLiteral("%1 已拍 %2 / 共 %3 人").arg(classWords(*batchScope_.classCode)).arg(shot).arg(total);
}

QCoro::Task<> DesktopCapturePageState::takeStudent(Student student, bool batch, BatchScope scope) {
  if (disposed_) co_return;
  const QString name = student.name;
  batchScope_ = batch ? std::move(scope) : BatchScope{};
  retaken_.clear();
  batchMode_ = batch;  // before the pupil is published: the card shows both
  setStudent(std::move(student));
  pace_.wake(clock_.elapsed());
  if (batch) skipped_.clear();
  passStreak_ = 0;
  lastFace_.reset();
  setFace(std::nullopt);
  holdCaptures();
  publishUi(ui_.idleOverSameCamera());
  if (batch) co_await call(QStringLiteral("请拍摄 ") + name);
}

void DesktopCapturePageState::switchToFree() {
  if (!currentStudent_ || ui_.processing) return;
  services_.tts->stop();
  clearStudent();
}

void DesktopCapturePageState::clearStudent() {
  setStudent(std::nullopt);
  batchMode_ = false;
  passStreak_ = 0;
  lastFace_.reset();
  setFace(std::nullopt);
  publishUi(ui_.idleOverSameCamera());
}

}  // namespace brisquel
