/*
 * Holds the choices of the print layout screen and turns them into finished sheets for preview,
 * printing and export. The setters that affect the layout change a value, emit changed and restart
 * a single-shot timer; when it fires, compose() builds the sheets on a worker thread and stores
 * the encoded bytes beside half-size images. print() and exportSheet() work from those stored
 * bytes, so they do nothing until a compose has succeeded. After dispose() these setters have no
 * effect and results of running work are dropped.
 */
#include "pages/print_layout/print_layout_page_state.h"

#include "platform/atomic_file.h"
#include "platform/folders.h"
#include "platform/sheet_printing.h"
#include "models/class_code.h"
#include "services/roster_service.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QPointer>
#include <QPrinter>
#include <QtConcurrent/QtConcurrent>
#include <qcoro/qcorofuture.h>

#include <opencv2/imgcodecs.hpp>

#include <exception>
#include <stdexcept>

namespace brisquel {

namespace {

// sheets and images run in parallel, one entry per page. When error is set, both are empty.
struct ComposeOutcome {
  QList<QByteArray> sheets;
  QList<QImage> images;  // the sheets at half size, for the preview box
  QString error;
};

// Runs on a worker thread, so it takes values only and touches no members. Standard exceptions
// become text in the outcome, which compose() then shows as an error.
ComposeOutcome composeForPreview(const QList<QStringList>& pages, const QList<QStringList>& captions,
                                 const Spec& spec, const Paper& paper) {
  ComposeOutcome outcome;
  try {
    for (int i = 0; i < pages.size(); ++i) {
      // value(i) yields an empty list when there is no such entry. That is how a run without names
      // works: captions is then empty as a whole.
      QByteArray bytes = composePage(pages[i], spec, paper, captions.value(i));
      // The Mat only wraps the encoded bytes without copying them, so bytes must stay alive during
      // the decode. The cast is needed because the constructor takes a non-const pointer; decoding
      // only reads.
      const cv::Mat half = cv::imdecode(
          cv::Mat(1, int(bytes.size()), CV_8UC1, const_cast<char*>(bytes.constData())), cv::IMREAD_REDUCED_COLOR_2);
      // The QImage borrows the pixels of half, which is freed at the end of this round, so copy()
      // is essential. BGR888 matches OpenCV's channel order. An undecodable sheet adds a null
      // image and keeps the two lists aligned.
      outcome.images << (half.empty() ? QImage()
                                      : QImage(half.data, half.cols, half.rows, int(half.step),
                                               QImage::Format_BGR888)
                                            .copy());
      outcome.sheets << bytes;
    }
  } catch (const std::exception& e) {
    outcome.error = QString::fromUtf8(e.what());
    // All or nothing: if the third page fails, the first two are thrown away as well.
    outcome.sheets.clear();
    outcome.images.clear();
  }
  return outcome;
}

// The roster's pupils by the path of their saved photo.
QHash<QString, QString> rosterNamesByPhoto() {
  QHash<QString, QString> names;
  for (const auto& student : RosterService::instance().students())
    if (student->photoLabel && !student->photoLabel->isEmpty()) names.insert(*student->photoLabel, student->name);
  return names;
}

QHash<QString, PupilOfPhoto> rosterPupilsByPhoto() {
  QHash<QString, PupilOfPhoto> pupils;
  for (const auto& student : RosterService::instance().students())
    if (student->photoLabel && !student->photoLabel->isEmpty())
      pupils.insert(*student->photoLabel, PupilOfPhoto{student->name, student->classCode});
  return pupils;
}

QString nameWithClass(const QString& name, const QString& classCode) {
  const QString words = classInWords(classCode);
  return words.isEmpty() ? name : name + QStringLiteral(" · ") + words;
}


}  // namespace

// Tries the roster first, by exact path, and then reads the file name, from the most specific
// pattern to the loosest. If nothing matches, the base name is the caption.
QString photoCaption(const QString& path, const QHash<QString, PupilOfPhoto>& pupils) {
  if (const auto it = pupils.constFind(path); it != pupils.constEnd()) return nameWithClass(it->name, it->classCode);
  const QString base = QFileInfo(path).completeBaseName();
  // Has no end anchor, so a suffix after the seconds is accepted. Month and day go through toInt()
  // and lose a leading zero, 03 becoming 3, while hour and minute stay as two-digit text.
  static const QRegularExpression free(QStringLiteral("^证件照_\\d{4}(\\d{2})(\\d{2})_(\\d{2})(\\d{2})\\d{2}"));
  if (const auto m = free.match(base); m.hasMatch())
    return QStringLiteral("%1月%2日 %3:%4")
        .arg(m.captured(1).toInt())
        .arg(m.captured(2).toInt())
        .arg(m.captured(3), m.captured(4));
  // "83_012_张三" (class, number, name) or "012_张三".
  static const QRegularExpression withClass(QStringLiteral("^(\\d{2,4})_\\d+_(.+)$"));
  // Must be tried before the looser pattern below. "83_012_张三" gives class 83 and the name 张三
  // here, whereas the other would return "012_张三".
  if (const auto m = withClass.match(base); m.hasMatch()) return nameWithClass(m.captured(2), m.captured(1));
  static const QRegularExpression numbered(QStringLiteral("^\\d+_(.+)$"));
  if (const auto m = numbered.match(base); m.hasMatch()) return m.captured(1);
  return base;
}

// Takes both roster lookups once, so later roster changes are not seen. The first spec and paper
// are the defaults, which requires that neither catalogue is empty.
PrintLayoutPageState::PrintLayoutPageState(QObject* parent)
    : QObject(parent),
      rosterNames_(rosterNamesByPhoto()),
      rosterPupils_(rosterPupilsByPhoto()),
      spec_(specCatalogue().front()),
      paper_(paperCatalogue().front()),
      hasPrinter_(hasConfiguredPrinter),
      openFolder_([](const QString& folder) { openFolder(folder); }) {
  // Each change restarts the timer, so a burst of clicks leads to one compose after a pause of
  // kDebounceMs.
  debounce_.setSingleShot(true);
  debounce_.setInterval(kDebounceMs);
  connect(&debounce_, &QTimer::timeout, this, [this] { compose(); });
}

PrintLayoutPageState::~PrintLayoutPageState() { dispose(); }

PrintLayoutChoices PrintLayoutPageState::choices() const {
  return PrintLayoutChoices{selected_, copies_, spec_, paper_, names_};
}

// Takes over the choices of an earlier visit, ignoring a spec or paper the catalogues do not
// contain. It schedules no compose; that follows from loadFiles(), once it is known which photos
// exist.
void PrintLayoutPageState::restore(const PrintLayoutChoices& choices) {
  if (disposed_) return;
  selected_ = choices.selected;
  copies_.clear();
  // Only counts above 1 are stored, since copies() returns 1 for a selected photo without an
  // entry. Larger counts are cut to kMaxCopies.
  for (auto it = choices.copies.constBegin(); it != choices.copies.constEnd(); ++it)
    if (selected_.contains(it.key()) && it.value() > 1) copies_.insert(it.key(), std::min(it.value(), kMaxCopies));
  if (choices.spec && specCatalogue().contains(*choices.spec)) spec_ = *choices.spec;
  if (choices.paper && paperCatalogue().contains(*choices.paper)) paper_ = *choices.paper;
  names_ = choices.names;
  emit changed();
}

// Work already on a worker thread is not interrupted; its coroutine sees the flag on resuming and
// drops the result. Calling this again is harmless.
void PrintLayoutPageState::dispose() {
  disposed_ = true;
  debounce_.stop();
}

QCoro::Task<> PrintLayoutPageState::loadFiles() {
  QPointer<PrintLayoutPageState> self(this);
  const QString folder = photoFolder();
  auto listing = QtConcurrent::run([folder] { return listLayoutPhotos(folder); });
  QStringList found = co_await listing;
  // self comes first: if the object was deleted during the wait, disposed_ must not be read.
  if (!self || disposed_) co_return;
  files_ = found;
  QStringList kept;
  for (const QString& path : std::as_const(selected_))
    if (files_.contains(path)) kept << path;
  selected_ = kept;
  // erase() returns the next entry, so the iterator moves on exactly once in either case.
  for (auto it = copies_.begin(); it != copies_.end();)
    it = selected_.contains(it.key()) ? std::next(it) : copies_.erase(it);
  loaded_ = true;
  // The selection is already pruned here, so listeners that rebuild from this signal see matching
  // files and choices.
  emit filesChanged();
  emit changed();
  scheduleCompose();
}

// Selecting is limited to what one page holds, counted in copies. With 8 per page, a new photo is
// accepted at 7 and refused at 8.
void PrintLayoutPageState::toggle(const QString& path) {
  if (disposed_) return;
  const int perPage = grid().perPage();
  if (selected_.contains(path)) {
    selected_.removeAll(path);
    // Forgets the count, so a photo ticked again starts at one copy.
    copies_.remove(path);
  } else if (selectedCount() < perPage) {
    selected_ << path;
  } else {
    emit message(QStringLiteral("当前一页最多排 %1 张，先取消勾选再换").arg(perPage));
  }
  // Also emitted after a refusal, so the view is drawn again from the unchanged selection.
  emit changed();
  scheduleCompose();
}

void PrintLayoutPageState::setCopies(const QString& path, int copies) {
  if (disposed_ || !selected_.contains(path)) return;
  const int now = this->copies(path);
  copies = std::clamp(copies, 1, kMaxCopies);
  if (copies == now) return;
  const int perPage = grid().perPage();
  // Compares the total after the change. With 8 per page and 7 used, raising one photo from 3 to 4
  // gives 8 and passes; raising it to 5 gives 9 and is refused. Lowering is always possible, even
  // when the total is over the limit.
  if (copies > now && selectedCount() - now + copies > perPage) {
    emit message(QStringLiteral("当前一页最多排 %1 张，先取消勾选再换").arg(perPage));
    return;
  }
  if (copies == 1)
    copies_.remove(path);
  else
    copies_.insert(path, copies);
  emit changed();
  scheduleCompose();
}

// 0 means not selected; a selected photo has at least one copy.
int PrintLayoutPageState::copies(const QString& path) const {
  return selected_.contains(path) ? copies_.value(path, 1) : 0;
}

int PrintLayoutPageState::selectedCount() const {
  int n = 0;
  for (const QString& path : selected_) n += copies(path);
  return n;
}

void PrintLayoutPageState::setNames(bool on) {
  if (disposed_ || on == names_) return;
  names_ = on;
  emit changed();
  scheduleCompose();
}

// Turns the page without composing, since all sheets are already stored.
void PrintLayoutPageState::showSheet(int index) {
  if (index < 0 || index >= sheets_.size() || index == shownSheet_) return;
  shownSheet_ = index;
  emit changed();
}

// Does not trim the selection. If a page now holds fewer photos, compose() puts the rest on
// further sheets.
void PrintLayoutPageState::setSpec(const Spec& spec) {
  if (disposed_) return;
  spec_ = spec;
  emit changed();
  scheduleCompose();
}

void PrintLayoutPageState::setPaper(const Paper& paper) {
  if (disposed_) return;
  paper_ = paper;
  emit changed();
  scheduleCompose();
}

void PrintLayoutPageState::scheduleCompose() {
  if (disposed_) return;
  debounce_.start();  // restarting cancels the pending run
}

// Follows the order of files_, not of ticking, with copies side by side: two of A and one of C
// give A, A, C.
QStringList PrintLayoutPageState::chosen() const {
  QStringList result;
  for (const QString& path : files_)
    for (int i = copies(path); i > 0; --i) result << path;
  return result;
}

QStringList PrintLayoutPageState::captionsFor(const QStringList& paths) const {
  QStringList captions;
  for (const QString& path : paths) captions << nameUnderPhoto(path, rosterNames_);
  return captions;
}

QString PrintLayoutPageState::figures() const {
  const SheetGrid g = grid();
  // Also protects the division below from a zero.
  if (g.perPage() < 1) return QStringLiteral("当前规格超出相纸尺寸，无法排版");
  const int count = selectedCount();
  QString text = QStringLiteral("每页 %1 列 × %2 行 = %3 张 · 已选 %4 张")
                     .arg(g.cols)
                     .arg(g.rows)
                     .arg(g.perPage())
                     .arg(count);
  // Rounds up: 9 photos at 8 per page give (9 + 7) / 8 = 2 sheets, and 0 photos give 0.
  const int sheets = (count + g.perPage() - 1) / g.perPage();
  if (sheets > 1) text += QStringLiteral(" · 共 %1 页").arg(sheets);
  return text;
}

QCoro::Task<> PrintLayoutPageState::compose() {
  if (disposed_) co_return;
  QPointer<PrintLayoutPageState> self(this);
  // Each run takes a new generation; only the latest run's result is kept,
  // so the preview and busy always follow the latest selection and settings.
  const quint64 generation = ++generation_;
  const QStringList paths = chosen();
  const QList<QStringList> pages = splitIntoSheets(paths, grid().perPage());
  // With nothing to lay out, everything is reset at once. The new generation taken above also
  // makes a run still in progress drop its result.
  if (pages.isEmpty()) {
    sheets_.clear();
    sheetImages_.clear();
    shownSheet_ = 0;
    announcedOverflow_ = 0;
    error_.reset();
    busy_ = false;
    emit changed();
    co_return;
  }
  busy_ = true;
  error_.reset();
  ++composeRuns_;
  lastComposed_ = paths;
  emit changed();

  QList<QStringList> captions;
  if (names_)
    for (const QStringList& page : pages) captions << captionsFor(page);
  // Local copies for the worker, as the members may change while it runs.
  const Spec spec = spec_;
  const Paper paper = paper_;
  auto running = QtConcurrent::run(
      [pages, captions, spec, paper] { return composeForPreview(pages, captions, spec, paper); });
  ComposeOutcome outcome = co_await running;
  // A stale run also leaves busy_ alone, because the newer run that replaced it will clear the
  // flag itself.
  if (!self || disposed_ || generation != generation_) co_return;
  busy_ = false;
  if (outcome.error.isEmpty()) {
    sheets_ = outcome.sheets;
    sheetImages_ = outcome.images;
    // Stays on the shown sheet if it still exists: from index 2, a result of two sheets moves back
    // to index 1.
    shownSheet_ = std::min(shownSheet_, int(sheets_.size()) - 1);
  } else {
    error_ = QStringLiteral("排版失败：") + outcome.error;
  }
  emit changed();
  if (!outcome.error.isEmpty()) co_return;
  // Photos beyond the first sheet are not dropped: they go on the next sheets.
  const int overflow = int(paths.size() - pages.front().size());
  if (overflow > 0 && overflow != announcedOverflow_)
    emit message(pages.size() == 2
                     ? QStringLiteral("第 1 页放不下 %1 张，已排到第 2 页").arg(overflow)
                     : QStringLiteral("第 1 页放不下 %1 张，已排到第 2–%2 页").arg(overflow).arg(pages.size()));
  announcedOverflow_ = overflow;
}

// The dialog needs both a runner and a configured printer; otherwise the sheets go to the system's
// own print handling.
QCoro::Task<> PrintLayoutPageState::print() {
  if (disposed_ || sheets_.isEmpty()) co_return;
  if (runDialog_ && hasPrinter_ && hasPrinter_()) {
    co_await printWithDialog();
  } else {
    co_await printWithShell();
  }
}

QCoro::Task<> PrintLayoutPageState::printWithDialog() {
  QPointer<PrintLayoutPageState> self(this);
  // A compose may replace sheets_ while the dialog is open; the copy keeps the sheets that were
  // current when printing was asked for.
  const QList<QByteArray> sheets = sheets_;
  auto printer = std::make_shared<QPrinter>(QPrinter::HighResolution);
  presetSheetPrinter(*printer, paper_.widthMm, paper_.heightMm);
  // Copied into this frame because a lambda coroutine reads its captures from the lambda object,
  // which must therefore live until the dialog is answered.
  const PrintDialogRunner ask = runDialog_;
  const bool go = co_await ask(*printer);
  if (!self || disposed_ || !go) co_return;
  try {
    // The printer chosen in the dialog comes with its own default paper.
    fitSheetPaper(*printer, paper_.widthMm, paper_.heightMm);
    const QMarginsF cut = paintSheets(*printer, sheets, kSheetDpi);
    // An empty notice means there is nothing to tell the user about the margins returned by the
    // painting.
    if (const QString notice = sheetCutNotice(cut); !notice.isEmpty()) emit message(notice);
  } catch (const std::exception& e) {
    emit message(QStringLiteral("打印失败：") + QString::fromUtf8(e.what()));
  }
}

QCoro::Task<> PrintLayoutPageState::printWithShell() {
  QPointer<PrintLayoutPageState> self(this);
  const QList<QByteArray> sheets = sheets_;
  const Printer printer = printer_;
  QString failure;
  try {
    // The millisecond time in the name keeps the files of separate print runs apart.
    const QString stem = QDir::toNativeSeparators(QDir::tempPath()) + pathSeparator() +
                         QStringLiteral("Brisquel_排版_") + QString::number(QDateTime::currentMSecsSinceEpoch());
    for (int i = 0; i < sheets.size(); ++i) {
      // A single sheet gets no number; two become _1.jpg and _2.jpg.
      const QString path =
          stem + (sheets.size() > 1 ? QStringLiteral("_%1").arg(i + 1) : QString()) + QStringLiteral(".jpg");
      writeFileAtomically(path, sheets[i]);
      auto printing = printFile(path, printer);
      // Waiting before the next file keeps the sheets in order, and a failure stops the remaining
      // ones.
      co_await printing;
    }
  } catch (const std::exception& e) {
    // Only stored here and emitted after the check below, as the object may have gone during the
    // wait.
    failure = failureMessage(e, QStringLiteral("排版"), QStringLiteral("打印失败：没有配置打印机，系统打印也未成功："));
  }
  if (!self || disposed_) co_return;
  if (!failure.isEmpty())
    emit message(failure);
  else
    emit message(QStringLiteral("没有配置打印机，无法打开打印对话框：已交给系统默认的打印程序"));
}

// Never suspends, so it finishes within the call and sheets_ cannot change between two files.
QCoro::Task<> PrintLayoutPageState::exportSheet() {
  if (disposed_ || sheets_.isEmpty()) co_return;
  try {
    const QString folder = photoFolder(QStringLiteral("排版"));
    if (!QDir().mkpath(folder))
      throw std::runtime_error(QStringLiteral("无法创建文件夹 %1").arg(folder).toStdString());
    // Taken once, so all sheets of one export carry the same time in their names.
    const QDateTime now = QDateTime::currentDateTime();
    QStringList written;
    for (int i = 0; i < sheets_.size(); ++i) {
      const QString path = folder + pathSeparator() + outName(spec_, paper_, now, i + 1, int(sheets_.size()));
      writeFileAtomically(path, sheets_[i]);
      written << path;
    }
    // Reached only when all sheets are written; a failure goes straight to the message in the
    // handler.
    if (openFolder_) openFolder_(folder);
    emit message(QStringLiteral("已导出：") + written.join(QStringLiteral("；")));
  } catch (const std::exception& e) {
    emit message(failureMessage(e, QStringLiteral("排版"), QStringLiteral("导出失败：")));
  }
  co_return;
}

}  // namespace brisquel
