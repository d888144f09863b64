/*
 * Runs the roster screen: it shows the stored pupils, filters them, and starts the ways to add,
 * delete, export and photograph them. The roster store is the single source; after a change
 * rebuild() takes a fresh snapshot and renews the counts, the buttons and the rows. Longer actions
 * are coroutines that wait for dialogs, pickers or the store, and the page may be closed or
 * destroyed during a wait, so they hold a QPointer to it. The page ends once, guarded by closing_,
 * either without a value or with a RosterChoice naming the pupil to photograph.
 */
#include "pages/roster/roster_page.h"

#include "components/app_title_bar.h"
#include "components/notice.h"
#include "main/theme.h"
#include "pages/roster/roster_list_widgets.h"
#include "pages/roster/roster_review_page.h"
#include "pages/roster/roster_widgets.h"
#include "models/class_code.h"
#include "platform/atomic_file.h"
#include "services/class_report_service.h"
#include "services/roster_service.h"

#include <QCheckBox>
#include <QDir>
#include <QHBoxLayout>
#include <QPushButton>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <QLabel>
#include <QPainter>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace brisquel {
namespace {

// The 学号 a photographed list prints beside its names, as the review rows
// take them; empty where the list prints none.
QList<PupilNumbers> studentNumbersOf(const OcrRosterResult& result) {
  QList<PupilNumbers> numbers;
  // Only the first field is known from a photographed list; the other two stay empty. The order of
  // the result is kept.
  for (const QString& n : result.studentNumbers) numbers.append(PupilNumbers{n, {}, {}});
  return numbers;
}

const QString kNoTextAdvice = QStringLiteral(
    "没识别到任何文字元素。可能原因：\n• 照片太模糊或光线太暗\n• 名单文字太小/太密\n• 拍摄角度太倾斜\n\n"
    "建议：让文字占满画面，光线均匀，保持手机平稳对焦清晰后再拍。");

// Messages are taken as UTF-8, so Chinese texts such as the one pushPage() throws come out
// readable.
QString errorText(const std::exception& e) { return QString::fromUtf8(e.what()); }

// A painted icon of a fixed size.
class IconView : public QWidget {
 public:
  IconView(RosterIcon icon, int size, QColor colour, QWidget* parent)
      : QWidget(parent), icon_(icon), colour_(colour) {
    setFixedSize(size, size);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    drawRosterIcon(p, icon_, QRectF(rect()), colour_);
  }

 private:
  RosterIcon icon_;
  QColor colour_;
};

}  // namespace

// --- navigation helpers ---

Navigator* navigatorOf(const QWidget* page) {
  // The search starts at the parent and returns the nearest Navigator above the page, so a page
  // that is itself one does not find itself. A null page gives null.
  for (QWidget* w = page ? page->parentWidget() : nullptr; w; w = w->parentWidget())
    if (auto* navigator = qobject_cast<Navigator*>(w)) return navigator;
  return nullptr;
}

bool isStillShown(const QWidget* page) {
  if (!page) return false;
  const Navigator* navigator = navigatorOf(page);
  // A page under no Navigator counts as shown, because there is nothing that could have covered or
  // removed it from a stack.
  return navigator ? navigator->isShown(page) : true;
}

// --- RosterPageState ---

RosterSnapshot RosterPageState::visiblePupils(const RosterSnapshot& all) const {
  RosterSnapshot result;
  // An unset query and an empty one mean the same: no search, every pupil passes this test.
  const bool searching = query && !query->isEmpty();
  for (const auto& record : all) {
    // One matching field is enough. The padded number is searched as text, so "07" finds 007, and
    // the two school numbers ignore case because they may hold letters. The ID-card number is left
    // out of the search.
    if (searching && !record->name.contains(*query, Qt::CaseSensitive) &&
        !record->classCode.contains(*query, Qt::CaseSensitive) &&
        !record->seqPadded().contains(*query, Qt::CaseSensitive) &&
        !record->studentNumber.contains(*query, Qt::CaseInsensitive) &&
        !record->registryNumber.contains(*query, Qt::CaseInsensitive))
      continue;
    // This filter applies on top of the search, so with both active a pupil must match the text
    // and still lack a photo. The roster's order is kept.
    if (onlyPending && record->photoLabel) continue;
    result.append(record);
  }
  return result;
}

// Meant for the whole roster, not the filtered rows: 30 pupils of whom 12 have a photo give 30, 12
// and 18, whatever is typed in the search field.
QString RosterPageState::countsLine(const RosterSnapshot& all) {
  const qsizetype total = all.size();
  const qsizetype shot = std::count_if(all.begin(), all.end(), [](const auto& s) { return s->photoLabel.has_value(); });
  return QStringLiteral("共 %1 人\u3000已拍 %2 人\u3000未拍 %3 人").arg(total).arg(shot).arg(total - shot);
}

// The first in roster order that the scope still wants, or null when none is left; callers must
// test for null before using it.
std::shared_ptr<const Student> RosterPageState::firstWaiting(const RosterSnapshot& all, const BatchScope& scope) {
  for (const auto& record : all)
    if (scope.waiting(*record)) return record;
  return nullptr;
}

// Each code once, in order of first appearance, so the class buttons follow the roster. Pupils
// without a class add an empty code as an entry of its own: 83, 84, 83 and an empty one give 83,
// 84 and the empty one.
QStringList RosterPageState::classCodes(const RosterSnapshot& all) {
  QStringList codes;
  for (const auto& record : all)
    if (!codes.contains(record->classCode)) codes << record->classCode;
  return codes;
}

std::shared_ptr<const Student> RosterPageState::firstPending(const RosterSnapshot& all) {
  for (const auto& record : all)
    if (!record->photoLabel) return record;
  return nullptr;
}

// --- RosterPage ---

RosterPage::RosterPage(RosterTools tools, QWidget* parent) : Page(parent), tools_(std::move(tools)) {
  // Checked before any widget is built, because rebuild() at the end of the constructor already
  // reads the store.
  if (!tools_.roster) throw std::invalid_argument("RosterPage needs a roster store");
  setObjectName("rosterPage");
  setAutoFillBackground(true);

  batch_ = new RosterButton(RosterIcon::Sparkle, QStringLiteral("连拍"), RosterButton::Look::OnPrimary);
  batch_->setObjectName("batch");
  clear_ = new BarIconButton(RosterIcon::Bin, QStringLiteral("清空名单"));
  clear_->setObjectName("clear");
  report_ = new RosterButton(RosterIcon::Table, QStringLiteral("导出名单"), RosterButton::Look::OnPrimary);
  report_->setObjectName("exportReports");
  report_->setToolTip(QStringLiteral("每个班级导出一份名单：已拍/未拍、学号、照片文件和照片提示"));
  titleBar_ = new AppTitleBar(QStringLiteral("Brisquel · 学生名单"), tools_.windows, true, {report_, batch_, clear_},
                              this);
  connect(report_, &QAbstractButton::clicked, this, [this] { exportReports(); });
  // Shares closing_ with close(), so Back pressed just after a row was tapped cannot finish the
  // page a second time. Here it ends without a value.
  connect(titleBar_, &AppTitleBar::backClicked, this, [this] {
    if (closing_) return;
    closing_ = true;
    finish();
  });
  // The returned task is dropped on purpose-built ground: a QCoro task starts at once and runs on
  // without its handle, so the coroutine has to report its own failures.
  connect(batch_, &QAbstractButton::clicked, this, [this] { startBatch(); });
  connect(clear_, &QAbstractButton::clicked, this, [this] { confirmClear(); });

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(titleBar_);
  body_ = new QStackedWidget(this);
  empty_ = buildEmpty();
  content_ = buildContent();
  body_->addWidget(empty_);
  body_->addWidget(content_);
  column->addWidget(body_, 1);

  // The button belongs to no layout, so it floats over the list; its size and place are set by
  // hand in rebuild() and placeFloatingButton().
  fab_ = new RosterButton(RosterIcon::Camera, QStringLiteral("拍照获取名单"), RosterButton::Look::Floating, this);
  fab_->setObjectName("addFloating");
  connect(fab_, &QAbstractButton::clicked, this, &RosterPage::showAddSheet);

  // Has to come last, since it touches the bar buttons, both views and the floating button.
  rebuild();
}

RosterPage::~RosterPage() = default;

QWidget* RosterPage::buildEmpty() {
  auto* view = new QWidget(this);
  view->setObjectName("emptyView");
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(32, 32, 32, 96);
  column->setSpacing(0);
  column->addStretch(1);
  auto* icon = new IconView(RosterIcon::DocumentScan, 88, QColor(0x9A, 0xA9, 0xC8), view);
  column->addWidget(icon, 0, Qt::AlignHCenter);
  column->addSpacing(18);
  auto* heading = new QLabel(QStringLiteral("还没有学生名单"), view);
  heading->setObjectName("emptyHeading");
  heading->setFont(theme::font(20, QFont::DemiBold));
  heading->setStyleSheet(QStringLiteral("color: #1B1B1F;"));
  heading->setAlignment(Qt::AlignCenter);
  column->addWidget(heading);
  column->addSpacing(12);
  auto* text = new QLabel(QStringLiteral("名单用于批量拍摄：自动编号命名、语音叫号连拍\n"
                                         "直接拍摄纸质名单（印刷/手写均可），抬头年班级自动转换\n"
                                         "只想拍单张？返回首页点\"立即拍照\"，无需名单"),
                          view);
  text->setObjectName("emptyText");
  text->setFont(theme::font(14));
  text->setStyleSheet(QStringLiteral("color: #6E7280; line-height: 150%;"));
  text->setAlignment(Qt::AlignCenter);
  column->addWidget(text);
  column->addSpacing(28);
  // The two usual ways in, side by side: a photographed list (with the
  // picture library and typing in its sheet) and a spreadsheet.
  auto* ways = new QHBoxLayout();
  ways->setSpacing(16);
  ways->addStretch(1);
  emptyAdd_ = new RosterButton(RosterIcon::Camera, QStringLiteral("拍照获取名单"), RosterButton::Look::Filled, view);
  emptyAdd_->setObjectName("emptyAdd");
  emptyAdd_->setFixedWidth(emptyAdd_->sizeHint().width() + 24);
  connect(emptyAdd_, &QAbstractButton::clicked, this, &RosterPage::showAddSheet);
  ways->addWidget(emptyAdd_);
  emptyImport_ = new RosterButton(RosterIcon::Table, QStringLiteral("从表格导入"), RosterButton::Look::Filled, view);
  emptyImport_->setObjectName("emptyImport");
  // Takes the width just fixed on the first button, so the two stay equal although their labels
  // differ in length; the first must be sized before this.
  emptyImport_->setFixedWidth(emptyAdd_->width());
  connect(emptyImport_, &QAbstractButton::clicked, this, [this] { importSheet(); });
  ways->addWidget(emptyImport_);
  ways->addStretch(1);
  column->addLayout(ways);
  column->addStretch(1);
  return view;
}

QWidget* RosterPage::buildContent() {
  auto* view = new QWidget(this);
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  counts_ = new QLabel(view);
  counts_->setObjectName("counts");
  counts_->setFont(theme::font(15, QFont::Bold));
  counts_->setStyleSheet(QStringLiteral("background: #E3EAFA; color: #0B2B6B; padding: 12px 16px;"));
  column->addWidget(counts_);

  auto* searchRow = new QWidget(view);
  auto* row = new QHBoxLayout(searchRow);
  row->setContentsMargins(16, 12, 16, 10);
  row->setSpacing(12);
  search_ = new QLineEdit(searchRow);
  search_->setObjectName("search");
  search_->setPlaceholderText(QStringLiteral("搜索序号 / 姓名 / 年班级"));
  search_->setFixedHeight(44);
  search_->setClearButtonEnabled(true);
  search_->addAction(rosterIcon(RosterIcon::Search, QColor(0x5F, 0x63, 0x6E), 20), QLineEdit::LeadingPosition);
  search_->setStyleSheet(QStringLiteral(
      "QLineEdit { border: 1px solid #C4C6D0; border-radius: 22px; padding: 0 12px 0 6px;"
      " background: white; font-size: 15px; color: #1B1B1F; }"
      "QLineEdit:focus { border: 2px solid #1F5BC6; }"));
  row->addWidget(search_, 1);
  chip_ = new FilterChip(QStringLiteral("仅未拍"), searchRow);
  chip_->setObjectName("onlyPending");
  row->addWidget(chip_);
  column->addWidget(searchRow);

  // The filter lives in state_ and not in the rows, so it outlasts every rebuild, for example the
  // one after a deletion.
  connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
    state_.setSearchText(text);
    rebuild();
  });
  connect(chip_, &QAbstractButton::toggled, this, [this](bool on) {
    state_.onlyPending = on;
    rebuild();
  });

  scroll_ = new QScrollArea(view);
  scroll_->setObjectName("rosterList");
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Created without a parent; setWidget() below hands it to the scroll area, which then owns it.
  listBox_ = new QWidget;
  listBox_->setAutoFillBackground(true);
  QPalette pal = listBox_->palette();
  pal.setColor(QPalette::Window, Qt::white);
  listBox_->setPalette(pal);
  listLayout_ = new QVBoxLayout(listBox_);
  listLayout_->setContentsMargins(0, 0, 0, 96);  // room below the last row for the floating button
  listLayout_->setSpacing(0);
  // The stretch stays the last item and pushes a short list to the top. rebuildList() relies on it
  // when it inserts rows at count() - 1.
  listLayout_->addStretch(1);
  scroll_->setWidget(listBox_);
  column->addWidget(scroll_, 1);
  return view;
}

QAbstractButton* RosterPage::batchButton() const { return batch_; }
QAbstractButton* RosterPage::reportButton() const { return report_; }
QAbstractButton* RosterPage::clearButton() const { return clear_; }
QAbstractButton* RosterPage::addButton() const { return fab_; }
QAbstractButton* RosterPage::emptyAddButton() const { return emptyAdd_; }
QAbstractButton* RosterPage::emptyImportButton() const { return emptyImport_; }
QAbstractButton* RosterPage::filterChip() const { return chip_; }
QString RosterPage::countsText() const { return counts_->text(); }
bool RosterPage::showsEmptyView() const { return body_->currentWidget() == empty_; }

// Call this after any change to the store or the filter. It always reads a new snapshot and does
// not patch the old rows.
void RosterPage::rebuild() {
  const RosterSnapshot all = tools_.roster->students();
  // Judged by the whole roster, not by the filtered rows. A search without hits therefore keeps
  // the list view and its search field, and the user can still clear the text.
  const bool empty = all.isEmpty();
  batch_->setVisible(!empty);
  clear_->setVisible(!empty);
  report_->setVisible(!empty);
  fab_->setText(empty ? QStringLiteral("拍照获取名单") : QStringLiteral("继续添加"));
  // The label has just changed and no layout resizes the button, so it is sized here, before the
  // placing below, which needs its final width.
  fab_->resize(fab_->sizeHint().width() + 8, fab_->height());
  placeFloatingButton();
  body_->setCurrentWidget(empty ? empty_ : content_);
  counts_->setText(RosterPageState::countsLine(all));
  rebuildList(empty ? RosterSnapshot{} : all);
}

void RosterPage::rebuildList(const RosterSnapshot& all) {
  // A row may be the very sender of the signal that led here, so it must not be deleted on the
  // spot. Hiding it takes it off the screen and out of the layout's space at once; deletion
  // follows from the event loop.
  for (RosterRow* row : rows_) {
    row->hide();
    row->deleteLater();
  }
  rows_.clear();
  const RosterSnapshot visible = state_.visiblePupils(all);
  // Painting is held back while the rows go in, so a long roster appears in one go. It must be
  // switched on again below or the list would stay frozen.
  listBox_->setUpdatesEnabled(false);
  for (const auto& record : visible) {
    auto* row = new RosterRow(record, listBox_);
    row->setSeparatorAbove(!rows_.isEmpty());
    // Goes in just before the trailing stretch. Old rows still awaiting deletion may sit in front,
    // which is why the place is counted from the end.
    listLayout_->insertWidget(listLayout_->count() - 1, row);
    // The handlers hold their own copy, so they depend neither on the row nor on this snapshot
    // being around when they run.
    const Student pupil = *record;
    connect(row, &RosterRow::tapped, this, [this, pupil] { openCamera(pupil); });
    connect(row, &RosterRow::dismissed, this, [this, pupil] { deleteStudent(pupil); });
    rows_.append(row);
  }
  listBox_->setUpdatesEnabled(true);
}

void RosterPage::resizeEvent(QResizeEvent* e) {
  Page::resizeEvent(e);
  placeFloatingButton();
}

void RosterPage::placeFloatingButton() {
  // Keeps 24 pixels from the right and bottom edges. On a page of 400 by 800 a button of 160 by 56
  // lands at 216, 720.
  fab_->move(width() - fab_->width() - 24, height() - fab_->height() - 24);
  fab_->raise();
  // Raising the button would otherwise put it above an open sheet, where it could be clicked
  // through the dimmed backdrop.
  if (sheet_) sheet_->raise();
}

// The first choice wins. A second tap, or a batch that starts while the page is already ending,
// finds closing_ set and does nothing.
void RosterPage::close(const RosterChoice& choice) {
  if (closing_) return;
  closing_ = true;
  finish(QVariant::fromValue(choice));
}

bool RosterPage::stillShown() const { return isStillShown(this); }

void RosterPage::openCamera(const Student& student) { close(RosterChoice{student, false}); }

// Picks the range of pupils to call, asking only when there is something to choose, and then
// closes the page with the first of them. The scope goes along in the choice, so the receiver
// knows which pupils come next.
QCoro::Task<> RosterPage::startBatch() {
  QPointer<RosterPage> self(this);
  const RosterSnapshot all = tools_.roster->students();
  const QStringList codes = RosterPageState::classCodes(all);
  const BatchScope retakes{std::nullopt, true};
  const auto count = [&all](const BatchScope& scope) {
    return std::count_if(all.begin(), all.end(), [&scope](const auto& s) { return scope.waiting(*s); });
  };
  const auto toRetake = count(retakes);
  BatchScope scope;
  // With one class and no photos to retake there is nothing to ask, and the default scope is used
  // directly.
  if (codes.size() > 1 || toRetake > 0) {
    // Which pupils to call: one class, every class, or the photos to retake.
    auto* dialog = new RosterDialog(QStringLiteral("连拍哪个班级？"), this);
    dialog->setObjectName("batchScope");
    dialog->body()->addWidget(smallText(QStringLiteral("按名单顺序叫号，只叫所选范围内未拍的学生。"), dialog));
    QList<BatchScope> choices;
    // One choice a line: a school has many classes.
    auto choiceButton = [dialog](const QString& text, int result, bool filled) {
      auto* button = new QPushButton(text, dialog);
      button->setMinimumHeight(40);
      button->setCursor(Qt::PointingHandCursor);
      button->setStyleSheet(filled ? QStringLiteral("QPushButton { background: #1F5BC6; color: white; border: none;"
                                                    " border-radius: 8px; font-size: 15px; padding: 0 16px; }")
                                   : QStringLiteral("QPushButton { background: #E3EAFA; color: #0B2B6B; border: none;"
                                                    " border-radius: 8px; font-size: 15px; padding: 0 16px; }"));
      QObject::connect(button, &QPushButton::clicked, dialog, [dialog, result] { dialog->done(result); });
      dialog->body()->addWidget(button);
      return button;
    };
    for (const QString& code : codes) {
      const BatchScope one{code, false};
      const auto pending = count(one);
      // A finished class gets no button and no place in `choices`, so positions count only the
      // classes offered.
      if (pending == 0) continue;
      QString words = classInWords(code);
      if (words.isEmpty()) words = code.isEmpty() ? QStringLiteral("未分班") : code;
      // The result is 100 plus the position in `choices`, which keeps class answers clear of the
      // dialog's own 0 and 1 and of the 2 and 3 used below. The third class offered returns 102
      // and is read back as choices[2]. The button must therefore be made before its scope is
      // appended.
      auto* button = choiceButton(QStringLiteral("%1（未拍 %2 人）").arg(words).arg(pending),
                                  int(100 + choices.size()), false);
      button->setObjectName(QStringLiteral("batchClass_") + code);
      choices << one;
    }
    // Offered only when it differs from a single class, and only while somebody is still without a
    // photo.
    if (codes.size() > 1 && count(BatchScope{}) > 0) {
      choiceButton(QStringLiteral("全部班级（未拍 %1 人）").arg(count(BatchScope{})), 2, true)
          ->setObjectName("batchAll");
    }
    if (toRetake > 0)
      choiceButton(QStringLiteral("需要重拍（%1 人，照片需检查）").arg(toRetake), 3, false)->setObjectName("batchRetake");
    // Several classes, but nobody left in any of them. The dialog has not been opened yet, so it
    // can be deleted directly.
    if (choices.isEmpty() && toRetake == 0) {
      delete dialog;
      showNotice(this, QStringLiteral("全部学生已拍摄完毕"), 4000);
      co_return;
    }
    dialog->addButton(QStringLiteral("取消"), false, QDialog::Rejected)->setObjectName("batchCancel");
    dialog->setMinimumWidth(420);
    auto asking = awaitDialog(dialog);
    const int answer = co_await asking;
    // While the dialog was open the page may have been destroyed or covered. `self` is tested
    // first, because stillShown() is a member call and needs a living page.
    if (!self || !stillShown()) co_return;
    // Any other answer, such as the 0 of a cancelled dialog, falls through to the last branch and
    // starts nothing.
    if (answer == 2)
      scope = BatchScope{};
    else if (answer == 3)
      scope = retakes;
    else if (answer >= 100 && answer - 100 < choices.size())
      scope = choices[answer - 100];
    else
      co_return;
  }
  // The store is read again because the roster may have changed while the dialog was open; `all`
  // dates from before it.
  const auto next = RosterPageState::firstWaiting(tools_.roster->students(), scope);
  if (next)
    close(RosterChoice{*next, true, scope});
  else
    showNotice(this, QStringLiteral("全部学生已拍摄完毕"), 4000);
}

QCoro::Task<> RosterPage::exportReports() {
  QPointer<RosterPage> self(this);
  // This one snapshot feeds the class count in the dialog, the files and the closing message, so
  // the three agree even if the roster changes in between.
  const RosterSnapshot all = tools_.roster->students();
  if (all.isEmpty()) co_return;
  const bool xlsxOffered = ClassReportService::xlsxAvailable();
  auto* dialog = new RosterDialog(QStringLiteral("导出名单"), this);
  dialog->setObjectName("exportReportsDialog");
  const int classes = int(ClassReportService::byClass(all).size());
  dialog->body()->addWidget(smallText(
      QStringLiteral("每个班级一份名单（共 %1 个班级），列出序号、姓名、学号、学籍号、身份证号（部分隐藏）、"
                     "已拍/未拍、照片文件名和照片提示。")
          .arg(classes),
      dialog));
  QCheckBox* xlsx = nullptr;
  if (xlsxOffered) {
    xlsx = new QCheckBox(QStringLiteral("Excel 表格（.xlsx），同时导出 .csv"), dialog);
    xlsx->setObjectName("reportXlsx");
    xlsx->setChecked(true);
    dialog->body()->addWidget(xlsx);
  } else {
    dialog->body()->addWidget(smallText(QStringLiteral("导出为 .csv 文件。"), dialog));
  }
  dialog->addButton(QStringLiteral("取消"), false, QDialog::Rejected);
  dialog->addButton(QStringLiteral("选择文件夹并导出"), true, QDialog::Accepted)->setObjectName("reportChooseFolder");
  auto asking = awaitDialog(dialog);
  const bool withXlsx = xlsx && xlsx->isChecked();
  const int answer = co_await asking;
  if (!self || answer != QDialog::Accepted) co_return;

  std::optional<QString> folder;
  // A chooser set on the page takes the place of the folder dialog; both give an optional path.
  if (chooseReportFolder_) {
    auto choosing = chooseReportFolder_(this);
    folder = co_await choosing;
  } else {
    auto choosing = pickExistingFile(this, QStringLiteral("选择导出文件夹"), QStandardPaths::DocumentsLocation,
                                     QString(), QStringLiteral("reportFolderDialog"), true);
    folder = co_await choosing;
  }
  // No folder or an empty path counts as a cancel and ends without a message.
  if (!self || !folder || folder->isEmpty()) co_return;
  const QString dir = *folder;
  // A whole school's reports are written off the UI thread; each workbook is
  // the writer's own, so nothing is shared with the screen meanwhile.
  auto writing = QtConcurrent::run([dir, all, withXlsx]() -> QString {
    try {
      ClassReportService::writeReports(dir, all, withXlsx);
    } catch (const std::exception& e) {
      return failureMessage(e, QStringLiteral("名单"), QStringLiteral("导出失败："));
    }
    return {};
  });
  const QString failure = co_await writing;
  // Leaving the page does not stop the writing; the reports are finished and only the notice is
  // dropped.
  if (!self) co_return;
  if (!failure.isEmpty()) {
    showNotice(this, failure, 8000);
    co_return;
  }
  showNotice(this,
             QStringLiteral("已导出 %1 个班级的名单到 %2").arg(classes).arg(QDir::toNativeSeparators(dir)), 6000);
}

// The pupil comes by value, so the coroutine owns its copy and stays valid after the row that
// asked for the deletion is gone.
QCoro::Task<> RosterPage::deleteStudent(Student student) {
  QPointer<RosterPage> self(this);
  QString failure;
  // The error is kept as text and shown only after the list has been rebuilt, so the notice comes
  // up over the new state.
  try {
    auto deleting = tools_.roster->deleteStudent(student);
    co_await deleting;
  } catch (const std::exception& e) {
    failure = RosterService::failureMessage(e, QStringLiteral("操作失败："));
  }
  if (!self || !stillShown()) co_return;
  // Runs after a failure too, and replaces the row that was left pushed aside by the swipe.
  rebuild();
  // The pupil is gone from the list already; a failed write must not go unnoticed.
  if (!failure.isEmpty()) showNotice(this, failure);
}

QCoro::Task<> RosterPage::confirmClear() {
  QPointer<RosterPage> self(this);
  auto* dialog = new RosterDialog(QStringLiteral("清空名单？"), this);
  dialog->setObjectName("confirmClear");
  dialog->body()->addWidget(smallText(QStringLiteral("仅清空本机名单记录，不会删除已保存的照片。"), dialog));
  dialog->addButton(QStringLiteral("取消"), false, QDialog::Rejected);
  dialog->addButton(QStringLiteral("清空"), true, QDialog::Accepted);
  auto asking = awaitDialog(dialog);
  const int answer = co_await asking;
  // Anything but the confirming button leaves the roster untouched.
  if (!self || answer != QDialog::Accepted) co_return;
  QString failure;
  try {
    auto clearing = tools_.roster->clear();
    co_await clearing;
  } catch (const std::exception& e) {
    failure = RosterService::failureMessage(e, QStringLiteral("操作失败："));
  }
  // The store has been cleared by now whether or not the page is still there; only the refresh of
  // the screen is skipped.
  if (!self || !stillShown()) co_return;
  rebuild();
  if (!failure.isEmpty()) showNotice(this, failure);
}

void RosterPage::showAddSheet() {
  // One sheet at a time: a second click on an add button while it is open has no effect.
  if (addSheet()) return;
  sheet_ = new AddSheet(this);
  // The sheet has hidden itself by the time this runs, so the picker or dialog opened here is not
  // under its backdrop.
  connect(sheet_, &AddSheet::chosen, this, [this](int entry) {
    switch (entry) {
      case AddSheet::TakePhoto: pickRosterImage(ImageSource::Camera); break;
      case AddSheet::FromLibrary: pickRosterImage(ImageSource::Library); break;
      case AddSheet::TypeIn: manualInput(); break;
      case AddSheet::FromSheet: importSheet(); break;
    }
  });
  sheet_->show();
  // Without the focus the sheet would not receive the Escape key that closes it.
  sheet_->setFocus();
}

// Shows a page and returns the value it ends with. A push function from the tools goes first;
// otherwise the Navigator around this page is used.
QCoro::Task<QVariant> RosterPage::pushPage(Page* page) {
  if (tools_.push) {
    auto pushing = tools_.push(page);
    co_return co_await pushing;
  }
  Navigator* navigator = navigatorOf(this);
  if (!navigator) {
    // Nobody has taken the new page over at this point, so it is freed here. Callers must not
    // touch it after the exception, which reaches them where they await the task.
    delete page;
    throw std::runtime_error("学生名单不在页面栈中");
  }
  auto pushing = navigator->push(page);
  co_return co_await pushing;
}

// Shared end of the photo and spreadsheet ways. It catches nothing itself: an error from
// pushPage() travels on to the caller, which turns it into a notice. `review` must not be used
// after the wait, as the page may be gone.
QCoro::Task<> RosterPage::reviewNames(RosterReviewPage* review) {
  QPointer<RosterPage> self(this);
  auto reviewing = pushPage(review);
  const QVariant added = co_await reviewing;
  if (!self || !stillShown()) co_return;
  rebuild();
  // The review ends with the number of pupils added. With 3 the notice says so; a cancelled review
  // gives no int, and then only the list is refreshed.
  if (added.typeId() == QMetaType::Int && added.toInt() >= 1)
    showNotice(this, QStringLiteral("已新增 %1 人，序号自动顺延").arg(added.toInt()));
}

QCoro::Task<> RosterPage::manualInput() {
  QPointer<RosterPage> self(this);
  QString failure;
  try {
    // An empty review: no names, no picture, no class code, no recognised text, so the user starts
    // from blank rows.
    auto* review = new RosterReviewPage({}, std::nullopt, QString(), QString(), 0, tools_);
    auto reviewing = pushPage(review);
    const QVariant added = co_await reviewing;
    if (!self) co_return;
    // An invalid value means the review ended without a result, and the list can stay as it is.
    if (added.isValid() && stillShown()) rebuild();
  } catch (const std::exception& e) {
    failure = errorText(e);
  }
  if (self && !failure.isEmpty()) showNotice(this, QStringLiteral("操作失败：") + failure);
}

// Takes a picture from the camera or the library through recognition to the review page. The
// checks go from no result, to a recognition error, to a picture without text, and only then is a
// review page made.
QCoro::Task<> RosterPage::pickRosterImage(ImageSource source) {
  QPointer<RosterPage> self(this);
  QString failure;
  try {
    auto reading = pickAndRecognize(this, tools_, source, QStringLiteral("OcrProgress"));
    const std::optional<RecognizedRoster> read = co_await reading;
    // Without a result there is nothing to review, and the action ends without a message of its
    // own.
    if (!read) co_return;
    // A reference into `read`, which lives in the coroutine until its end, so it stays valid
    // across the waits below.
    const OcrRosterResult& result = read->result;

    if (result.error) {
      auto showing = showOcrError(*result.error);
      co_await showing;
      co_return;
    }
    // Only a picture without any text element gets the advice. When text was found but no names,
    // the review still opens and is given the raw text and the element count.
    if (result.elementCount == 0) {
      auto showing = showNoTextDialog(read->path);
      co_await showing;
      co_return;
    }
    auto* review = new RosterReviewPage(result.names, read->path, result.classCode.value_or(QString()),
                                        result.rawText, result.elementCount, tools_);
    review->showPrintedNumbers(result.numbers);
    review->setStartNumbers(studentNumbersOf(result));
    auto reviewing = reviewNames(review);
    co_await reviewing;
  } catch (const std::exception& e) {
    failure = errorText(e);
  } catch (...) {
    failure = QStringLiteral("未知错误");
  }
  if (!failure.isEmpty() && self) showNotice(this, QStringLiteral("操作失败：") + failure);
}

// Reads a spreadsheet into a review page, with a busy dialog up while the file is read. Errors are
// gathered in `failure` and shown once, after the busy dialog is gone.
QCoro::Task<> RosterPage::importSheet() {
  QPointer<RosterPage> self(this);
  QString failure;
  // A QPointer turns null when the dialog is destroyed, so the cleanup at the end can test it on
  // every path, including those where it was never made.
  QPointer<BusyDialog> busy;
  try {
    // Both functions are optional in the tools. Throwing here leads to the same notice as any
    // other failure.
    if (!tools_.pickSheet || !tools_.readSheet) throw std::runtime_error("没有表格读取工具");
    auto picking = tools_.pickSheet();
    const std::optional<QString> path = co_await picking;
    if (!path || !self || !stillShown()) co_return;

    busy = new BusyDialog(QStringLiteral("正在读取表格…"), this);
    busy->setObjectName("SheetProgress");
    busy->open();
    auto reading = tools_.readSheet(*path);
    const SheetRosterResult result = co_await reading;
    if (!self) co_return;
    // The dialog comes down before any outcome is shown, so it covers neither a notice nor the
    // review page.
    if (busy) {
      busy->dismiss();
      busy->deleteLater();
    }
    if (!stillShown()) co_return;
    if (result.error) {
      showNotice(this, *result.error, 6000);
      co_return;
    }

    auto* review = new RosterReviewPage(result.names, std::nullopt, result.classCode.value_or(QString()),
                                        QString(), 0, tools_);
    // Numbers read from the sheet go to the review before it is pushed, so its rows have them from
    // the start.
    review->setStartNumbers(result.numbers);
    if (result.notice) {
      QPointer<RosterReviewPage> shown(review);
      const QString text = *result.notice;
      // The review is not on screen yet, so its notice waits for the event loop, which runs after
      // the push below has begun. With `review` as context the call is dropped if that page is
      // destroyed first, and the text is copied so it does not depend on `result`.
      QTimer::singleShot(0, review, [shown, text] {
        if (shown) showNotice(shown, text, 8000);
      });
    }
    auto reviewing = reviewNames(review);
    co_await reviewing;
  } catch (const std::exception& e) {
    failure = errorText(e);
  } catch (...) {
    failure = QStringLiteral("未知错误");
  }
  // Reached with the dialog still up when reading the sheet threw; without this it would stay over
  // the page.
  if (busy) {
    busy->dismiss();
    busy->deleteLater();
  }
  if (!failure.isEmpty() && self) showNotice(this, QStringLiteral("操作失败：") + failure);
}

QCoro::Task<> RosterPage::showOcrError(QString text) {
  auto* dialog = new RosterDialog(QStringLiteral("识别失败"), this);
  dialog->setObjectName("ocrError");
  auto* scroll = new QScrollArea(dialog);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  // A long error text scrolls inside 320 pixels and does not push the button off the screen.
  scroll->setMaximumHeight(320);
  scroll->setWidget(smallText(text, scroll));
  dialog->body()->addWidget(scroll);
  dialog->addButton(QStringLiteral("确定"), false, QDialog::Accepted);
  dialog->resize(460, dialog->sizeHint().height());
  auto showing = awaitDialog(dialog);
  co_await showing;
}

QCoro::Task<> RosterPage::showNoTextDialog(QString path) {
  // Not a coroutine itself; it passes on the task of the free function. The namespace has to be
  // spelled out because this member hides the function of the same name, and the engine's name is
  // put in front of the advice.
  return brisquel::showNoTextDialog(this, std::move(path), tools_.engineName + QStringLiteral(" ") + kNoTextAdvice);
}

}  // namespace brisquel
