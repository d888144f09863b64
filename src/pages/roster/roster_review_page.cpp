/*
 * Lets the operator correct a list of names, extend it and save it as pupils of one class. Names
 * from the constructor, further pictures, multi-name pastes and the add button all become rows
 * through insertRow, which keeps state_.rows, the record of their order, in step with the column
 * layout. Edits to a name or the class code go through markExisting, which marks names the class
 * already holds, and refreshRows, which renumbers rows and rewrites the save button. save() checks
 * code, names and numbers before calling the store, while leave() asks before dropping unsaved
 * names; the saving, asking_ and closing_ flags keep the two from finishing the page twice.
 */
#include "pages/roster/roster_review_page.h"

#include "components/app_title_bar.h"
#include "components/notice.h"
#include "models/clean_name.h"
#include "main/theme.h"
#include "models/class_code.h"
#include "pages/roster/roster_page.h"
#include "pages/roster/roster_widgets.h"
#include "services/roster_service.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTimer>
#include <QValidator>
#include <QVBoxLayout>

#include <exception>
#include <stdexcept>

namespace brisquel {
namespace {

const QString kNoTextAdvice =
    QStringLiteral("没识别到任何文字元素。建议：\n让文字占满画面，光线均匀，保持手机平稳对焦清晰后再拍。");

// The longest class code: grade 10-12 and a two-digit class ("1212").
constexpr int kMaxCodeLength = 4;

// Lets only the digits 0 to 9 into the class code, at most four of them;
// anything else typed or pasted is dropped as it comes in. Whether the
// digits make a code is checked on saving (validateCode).
class ClassCodeFilter : public QValidator {
 public:
  using QValidator::QValidator;
  // Rewrites the input in place and reports Acceptable whatever is left, so an edit is trimmed
  // rather than refused. Typing or pasting "7a1" with the cursor at 3 leaves "71" with the cursor
  // at 2; "12345" is cut to "1234" and the cursor comes back from 5 to 4. An empty field passes
  // too, which is why save() has to check the code itself.
  State validate(QString& input, int& pos) const override {
    QString kept;
    int keptPos = 0;
    for (int i = 0; i < input.size(); ++i) {
      const QChar c = input[i];
      if (c < QLatin1Char('0') || c > QLatin1Char('9')) continue;
      kept.append(c);
      // Counting only the kept characters left of the cursor holds it behind the same digit when
      // something before it is dropped.
      if (i < pos) ++keptPos;
    }
    if (kept.size() > kMaxCodeLength) kept.truncate(kMaxCodeLength);
    input = kept;
    pos = std::min<int>(keptPos, int(kept.size()));
    return Acceptable;
  }
};

QString errorText(const std::exception& e) { return QString::fromUtf8(e.what()); }

QLabel* sectionLabel(const QString& text, QWidget* parent, int px, const QString& colour) {
  auto* label = new QLabel(text, parent);
  label->setFont(theme::font(px));
  label->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
  label->setWordWrap(true);
  return label;
}

}  // namespace

// --- RosterReviewPage ---

RosterReviewPage::RosterReviewPage(QStringList initialNames, std::optional<QString> imagePath, QString classCode,
                                   QString rawText, int elementCount, RosterTools tools, QWidget* parent)
    : Page(parent),
      initialNames_(std::move(initialNames)),
      imagePath_(std::move(imagePath)),
      classCode_(std::move(classCode)),
      rawText_(std::move(rawText)),
      elementCount_(elementCount),
      tools_(std::move(tools)) {
  // The store is used below without further checks (lastClassCode, students, addPupils), so a page
  // without one must fail here, before any widget is built.
  if (!tools_.roster) throw std::invalid_argument("RosterReviewPage needs a roster store");
  setObjectName("rosterReviewPage");
  setAutoFillBackground(true);

  QList<QWidget*> actions;
  // The button exists only when recognition left something to show; for names that came without
  // raw text or an element count the title bar has no action.
  if (!rawText_.isEmpty() || elementCount_ > 0) {
    diagnostics_ = new BarIconButton(RosterIcon::Diagnostics, QStringLiteral("查看原始识别结果"));
    diagnostics_->setObjectName("diagnostics");
    connect(diagnostics_, &QAbstractButton::clicked, this, &RosterReviewPage::showRawTextDialog);
    actions.append(diagnostics_);
  }
  titleBar_ = new AppTitleBar(QStringLiteral("校对名单"), tools_.windows, true, actions, this);
  connect(titleBar_, &AppTitleBar::backClicked, this, [this] { leave(); });

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(titleBar_);

  if (imagePath_) {
    strip_ = new PictureView(PictureView::Mode::Cover, this);
    strip_->setObjectName("imageStrip");
    strip_->setFixedHeight(96);
    strip_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    strip_->load(*imagePath_, 1600);
    column->addWidget(strip_);
  }

  // The class code of the batch.
  auto* codeBox = new QWidget(this);
  auto* codeColumn = new QVBoxLayout(codeBox);
  codeColumn->setContentsMargins(16, 14, 16, 4);
  codeColumn->setSpacing(6);
  auto* codeLabel = sectionLabel(QStringLiteral("年班级（必填）"), codeBox, 13, QStringLiteral("#44474F"));
  codeLabel->setObjectName("classLabel");
  codeColumn->addWidget(codeLabel);
  auto* classField = new QLineEdit(codeBox);
  classField->setObjectName("classCode");
  classField->setPlaceholderText(QStringLiteral("如 71、712、103"));
  classField->setFixedHeight(46);
  classField->setMaximumWidth(420);
  classField->setStyleSheet(kReviewFieldStyle);
  classField->addAction(rosterIcon(RosterIcon::School, QColor(0x44, 0x47, 0x4F), 20), QLineEdit::LeadingPosition);
  // The start value is taken as it is; the filter applies to what is typed.
  classField->setText(RosterReviewPageState::startClassCode(classCode_, tools_.roster->lastClassCode()));
  classField->setValidator(new ClassCodeFilter(classField));
  codeColumn->addWidget(classField);
  codeReading_ = sectionLabel(QString(), codeBox, 12, QStringLiteral("#1F5BC6"));
  codeReading_->setObjectName("classReading");
  codeReading_->setMinimumHeight(QFontMetrics(codeReading_->font()).height());
  codeColumn->addWidget(codeReading_);
  auto showReading = [this](const QString& text) { codeReading_->setText(RosterReviewPageState::codeReading(text)); };
  connect(classField, &QLineEdit::textChanged, this, showReading);
  // The field was filled before textChanged was connected, so the first reading has to be shown by
  // hand.
  showReading(classField->text());
  connect(classField, &QLineEdit::textChanged, this, [this] { markExisting(); });
  auto* help = sectionLabel(QStringLiteral("71=七年级1班，712=七年级12班，103=高一3班；本批共用，自动记忆"), codeBox,
                            12, QStringLiteral("#6E7280"));
  help->setObjectName("classHelp");
  codeColumn->addWidget(help);
  column->addWidget(codeBox);
  // markExisting does nothing until this is set, and save() reads the code through it, so it must
  // be assigned before the first addRow below.
  state_.classCtrl = classField;

  // The hint and the ways to add more names.
  auto* toolBar = new QWidget(this);
  auto* toolRow = new QHBoxLayout(toolBar);
  toolRow->setContentsMargins(16, 6, 10, 6);
  toolRow->setSpacing(4);
  auto* hint = sectionLabel(QStringLiteral("按顺序编号，同名靠序号区分；可多次拍照、改错字"), toolBar, 12,
                            QStringLiteral("#6E7280"));
  hint->setObjectName("orderHint");
  toolRow->addWidget(hint, 1);
  camera_ = new RosterButton(RosterIcon::Camera, QStringLiteral("继续拍照"), RosterButton::Look::Text, toolBar);
  camera_->setObjectName("appendCamera");
  library_ = new RosterButton(RosterIcon::Photo, QStringLiteral("相册"), RosterButton::Look::Text, toolBar);
  library_->setObjectName("appendLibrary");
  addRow_ = new RosterButton(RosterIcon::Plus, QStringLiteral("手动添加"), RosterButton::Look::Text, toolBar);
  addRow_->setObjectName("addRow");
  numbersButton_ = new RosterButton(RosterIcon::Plus, QStringLiteral("学号/证件号"), RosterButton::Look::Text, toolBar);
  numbersButton_->setObjectName("showNumbers");
  numbersButton_->setToolTip(QStringLiteral("显示或隐藏学号、学籍号和身份证号"));
  for (QAbstractButton* b : {camera_, library_, addRow_, numbersButton_}) toolRow->addWidget(b);
  connect(numbersButton_, &QAbstractButton::clicked, this, [this] { setNumbersShown(!numbersShown_); });
  connect(camera_, &QAbstractButton::clicked, this, [this] { appendFromSource(ImageSource::Camera); });
  connect(library_, &QAbstractButton::clicked, this, [this] { appendFromSource(ImageSource::Library); });
  connect(addRow_, &QAbstractButton::clicked, this, [this] { addRow(); });
  column->addWidget(toolBar);

  // The rows.
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName("reviewRows");
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  rowsBox_ = new QWidget;
  rowsLayout_ = new QVBoxLayout(rowsBox_);
  rowsLayout_->setContentsMargins(0, 4, 0, 12);
  rowsLayout_->setSpacing(0);
  // The stretch must stay the last item so that a few rows keep to the top; relayoutRows inserts
  // the rows ahead of it.
  rowsLayout_->addStretch(1);
  scroll_->setWidget(rowsBox_);
  column->addWidget(scroll_, 1);
  // A child of the rows' box but not part of its layout: onDragMoved places it by hand, and it
  // scrolls along with the rows.
  dropLine_ = new QWidget(rowsBox_);
  dropLine_->setObjectName("dropLine");
  dropLine_->setAutoFillBackground(true);
  QPalette linePalette = dropLine_->palette();
  linePalette.setColor(QPalette::Window, theme::kPrimary);
  dropLine_->setPalette(linePalette);
  dropLine_->hide();

  // Saving.
  auto* bottom = new QWidget(this);
  bottom->setObjectName("saveBar");
  bottom->setAutoFillBackground(true);
  QPalette bottomPalette = bottom->palette();
  bottomPalette.setColor(QPalette::Window, Qt::white);
  bottom->setPalette(bottomPalette);
  auto* bottomRow = new QHBoxLayout(bottom);
  bottomRow->setContentsMargins(16, 10, 16, 14);
  // Built without text because refreshRows writes the label, with the row count, whenever rows
  // change.
  save_ = new RosterButton(RosterIcon::Check, QString(), RosterButton::Look::Filled, bottom);
  save_->setObjectName("save");
  save_->setFixedHeight(48);
  bottomRow->addWidget(save_);
  connect(save_, &QAbstractButton::clicked, this, [this] { save(); });
  column->addWidget(bottom);

  // Names read off a picture or a sheet come in without what cannot be seen,
  // and the operator is told which rows lost anything.
  const QStringList start = RosterReviewPageState::startNames(initialNames_);
  // Taken from the names before they are cleaned, since afterwards nothing would show which rows
  // had lost characters.
  cleanedRows_ = namesNeedingCleaning(start);
  for (const QString& name : start) addRow(cleanName(name));
  // Remembers for each row which initial name it came from, as blank names get no row. Names "A",
  // "", "B" give the indexes 0 and 2, so the second row later takes the numbers at index 2. This
  // holds only while startNames yields the non-blank names in their given order.
  for (int i = 0; i < initialNames_.size(); ++i)
    if (!trimBlank(initialNames_[i]).isEmpty()) startIndex_.append(i);
  if (!cleanedRows_.isEmpty()) {
    const QString text = QStringLiteral("已删除姓名中的不可见字符：") + rowList(cleanedRows_);
    // Put off until the event loop runs again, so that the constructor has finished before the
    // notice is placed on the page. With this as context the timer is dropped if the page goes
    // first.
    QTimer::singleShot(0, this, [this, text] { showNotice(this, text, 8000); });
  }
}

RosterReviewPage::~RosterReviewPage() = default;

QAbstractButton* RosterReviewPage::saveButton() const { return save_; }

QStringList RosterReviewPage::rowTexts() const {
  QStringList texts;
  for (const ReviewRow* row : state_.rows) texts.append(row->editor()->text());
  return texts;
}

bool RosterReviewPage::stillShown() const { return isStillShown(this); }

void RosterReviewPage::addRow(const QString& name) { insertRow(int(state_.rows.size()), name); }

// The list runs parallel to the initial names, blanks included, and startIndex_ translates it to
// rows. Rows are matched by their present position, so call this before any are moved, removed or
// inserted. A list shorter than the names leaves the remaining rows as they are, and the number
// fields are opened only if some entry holds a number.
void RosterReviewPage::setStartNumbers(const QList<PupilNumbers>& numbers) {
  bool any = false;
  for (qsizetype r = 0; r < startIndex_.size() && r < state_.rows.size(); ++r) {
    const int i = startIndex_[r];
    if (i >= numbers.size()) continue;
    state_.rows[r]->setNumbers(numbers[i]);
    any = any || !numbers[i].isEmpty();
  }
  if (any) setNumbersShown(true);
}

// The choice is kept in numbersShown_ because insertRow applies it to rows made later. The
// button's two captions differ in width, hence updateGeometry.
void RosterReviewPage::setNumbersShown(bool shown) {
  numbersShown_ = shown;
  for (ReviewRow* row : state_.rows) row->setNumbersShown(shown);
  numbersButton_->setText(shown ? QStringLiteral("隐藏学号/证件号") : QStringLiteral("学号/证件号"));
  numbersButton_->updateGeometry();
}

// Unlike setStartNumbers this goes by row position: entry 0 belongs to the first row, with no
// allowance for blank names. Surplus entries are ignored.
void RosterReviewPage::showPrintedNumbers(const QStringList& numbers) {
  for (qsizetype i = 0; i < numbers.size() && i < state_.rows.size(); ++i)
    state_.rows[i]->setPrintedNumber(numbers[i]);
}

// The one place where rows are made and wired. The handlers capture the row itself and look up its
// index when they fire, because an index stored here would be wrong after the next move, removal
// or insertion. The row must be in state_.rows before the layout and the marks are refreshed, as
// both walk that list.
ReviewRow* RosterReviewPage::insertRow(int position, const QString& name) {
  auto* row = new ReviewRow(name, rowsBox_);
  connect(row, &ReviewRow::removeClicked, this, [this, row] {
    const int index = int(state_.rows.indexOf(row));
    if (index >= 0) removeRow(index);
  });
  connect(row, &ReviewRow::dragStarted, this, [this, row] {
    row->setLifted(true);
    dropLine_->raise();
  });
  connect(row, &ReviewRow::dragMoved, this, [this, row](QPoint pos) { onDragMoved(row, pos); });
  connect(row, &ReviewRow::dragEnded, this, [this, row](QPoint pos) { onDragEnded(row, pos); });
  connect(row->nameField(), &NameField::morePasted, this, [this, row](const QStringList& names) {
    // Each further pasted name goes directly below the one before it: three names pasted in the
    // row at index 2 land at 3, 4 and 5, and whatever stood there moves down. The last of them
    // gets the focus.
    int at = int(state_.rows.indexOf(row));
    if (at < 0 || names.isEmpty()) return;
    ReviewRow* last = nullptr;
    for (const QString& name : names) last = insertRow(++at, name);
    focusRow(last);
  });
  connect(row->nameField(), &QLineEdit::returnPressed, this, [this, row] { onNameEntered(row); });
  connect(row->nameField(), &QLineEdit::textChanged, this, [this] { markExisting(); });
  // Ticking a row changes how many names will be skipped, and the save button states that number.
  connect(row, &ReviewRow::againToggled, this, [this] { refreshRows(); });
  row->setNumbersShown(numbersShown_);
  state_.rows.insert(std::clamp<qsizetype>(position, 0, state_.rows.size()), row);
  relayoutRows();
  markExisting();
  refreshRows();
  return row;
}

// Runs on each change to a name or the code, so the class's names are fetched from the store only
// when the code text differs from the one last looked up; otherwise existingNames_ is reused. It
// ends in refreshRows because a changed mark alters the skipped count.
void RosterReviewPage::markExisting() {
  // Only once the class field is ready (it is made before the first rows).
  if (!state_.classCtrl) return;
  const QString code = state_.classCtrl->text();
  if (code != existingCode_) {
    existingCode_ = code;
    existingNames_ = RosterReviewPageState::namesInClass(tools_.roster->students(), code);
  }
  for (ReviewRow* row : state_.rows)
    row->setExisting(existingNames_.contains(RosterReviewPageState::squeeze(row->editor()->text())));
  refreshRows();
}

// Does nothing while the question is already open or the page is closing, so repeated presses of
// back cannot stack dialogs. Leaving during a save is refused without a question, since save()
// will finish the page itself or report the failure.
QCoro::Task<> RosterReviewPage::leave() {
  if (closing_ || asking_) co_return;
  QPointer<RosterReviewPage> self(this);
  const int unsaved = int(state_.names().size());
  if (unsaved > 0 && !state_.saving) {
    asking_ = true;
    auto* dialog = new RosterDialog(QStringLiteral("放弃未保存的名单？"), this);
    dialog->setObjectName("discardNames");
    dialog->body()->addWidget(
        smallText(QStringLiteral("还有 %1 个姓名没有保存，返回后它们不会加入名单。").arg(unsaved), dialog));
    dialog->addButton(QStringLiteral("继续校对"), false, QDialog::Rejected);
    dialog->addButton(QStringLiteral("放弃"), true, QDialog::Accepted);
    auto asking = awaitDialog(dialog);
    const int answer = co_await asking;
    // The page may have been destroyed while the dialog was up, so no member may be touched before
    // this test.
    if (!self) co_return;
    asking_ = false;
    if (answer != QDialog::Accepted) co_return;
  }
  // Checked again because the state may have changed while the question was open.
  if (closing_ || state_.saving) co_return;
  closing_ = true;
  finish();
}

// Enter walks down the list like a column in a sheet: from the second of three rows it goes to the
// third, and from the third it adds a fourth, empty one.
void RosterReviewPage::onNameEntered(ReviewRow* row) {
  const qsizetype index = state_.rows.indexOf(row);
  if (index < 0) return;
  if (index + 1 < state_.rows.size())
    focusRow(state_.rows[index + 1]);
  else
    focusRow(insertRow(int(state_.rows.size())));
}

void RosterReviewPage::focusRow(ReviewRow* row) {
  if (!row) return;
  row->editor()->setFocus(Qt::OtherFocusReason);
  row->editor()->end(false);
  // Once the column has been laid out anew.
  QPointer<ReviewRow> target(row);
  // The row may be removed before the timer fires, hence the guarded pointer. Scrolling at once
  // would use the position the row had before the layout ran, which for a new row is no real
  // position yet.
  QTimer::singleShot(0, this, [this, target] {
    if (target) scroll_->ensureWidgetVisible(target, 0, 12);
  });
}

// Called from the row's own removeClicked signal, so the row must outlive this call: it is hidden
// now and deleted later by the event loop. It leaves state_.rows first so that the numbers and
// counts are right without it.
void RosterReviewPage::removeRow(int index) {
  if (index < 0 || index >= state_.rows.size()) return;
  ReviewRow* row = state_.rows.takeAt(index);
  rowsLayout_->removeWidget(row);
  row->hide();
  row->deleteLater();
  refreshRows();
}

// Here from is a row index but to is a gap, from 0 above the first row to the row count below the
// last, counted with the row still in place. moveTarget turns it into an insertion index for the
// list without that row. The upper bound is the size less one because after takeAt that index
// means the end.
void RosterReviewPage::moveRow(int from, int to) {
  if (from < 0 || from >= state_.rows.size()) return;
  const int target = std::clamp(RosterReviewPageState::moveTarget(from, to), 0, int(state_.rows.size()) - 1);
  ReviewRow* row = state_.rows.takeAt(from);
  state_.rows.insert(target, row);
  relayoutRows();
  refreshRows();
}

void RosterReviewPage::relayoutRows() {
  // The editors stay; only their places in the column change.
  for (ReviewRow* row : state_.rows) rowsLayout_->removeWidget(row);
  // With all rows taken out, the stretch is the only item left; inserting at 0, 1, 2 and so on
  // pushes it to the end again.
  for (int i = 0; i < state_.rows.size(); ++i) rowsLayout_->insertWidget(i, state_.rows[i]);
}

// Call after any change to the rows or their marks. Numbers shown start at 1, and a single
// remaining row loses its remove control, though removeRow itself would accept it. Five rows, two
// of them skipped, give "保存名单（5 行，跳过 2 个已有姓名）"; with none skipped it is "保存名单（5 行）".
void RosterReviewPage::refreshRows() {
  const bool removable = state_.rows.size() >= 2;
  for (int i = 0; i < state_.rows.size(); ++i) {
    state_.rows[i]->setNumber(i + 1);
    state_.rows[i]->setRemovable(removable);
  }
  const int skipped = state_.skippedCount();
  save_->setText(skipped > 0 ? QStringLiteral("保存名单（%1 行，跳过 %2 个已有姓名）").arg(state_.rows.size()).arg(skipped)
                             : QStringLiteral("保存名单（%1 行）").arg(state_.rows.size()));
  save_->update();
}

// Counts the rows whose middle lies above y, which is the index of the gap a drop there falls
// into. With rows 50 high starting at 4, the middles are at 28, 78 and 128, so y = 80 gives 2, the
// gap between the second and third row. The dragged row is counted as well, as moveRow expects.
int RosterReviewPage::gapAt(int y) const {
  int gap = 0;
  for (const ReviewRow* row : state_.rows)
    if (row->geometry().center().y() < y) ++gap;
  return gap;
}

void RosterReviewPage::onDragMoved(ReviewRow* row, QPoint globalPos) {
  Q_UNUSED(row);
  // rowsBox_ is the scrolled widget, so this mapping already accounts for the scroll position and
  // matches the rows' geometry.
  const QPoint pos = rowsBox_->mapFromGlobal(globalPos);
  const int gap = gapAt(pos.y());
  int lineY = 0;
  if (state_.rows.isEmpty())
    lineY = 0;
  else if (gap < state_.rows.size())
    lineY = state_.rows[gap]->geometry().top();
  else
    lineY = state_.rows.last()->geometry().bottom() + 1;
  // Three pixels high and centred on the edge; it starts at 40 and ends 16 short of the right side
  // (40 + width - 56).
  dropLine_->setGeometry(40, lineY - 1, rowsBox_->width() - 56, 3);
  dropLine_->show();
  dropLine_->raise();
  // Scrolls once the pointer comes within 36 pixels of the upper or lower edge, so a row can be
  // dragged beyond the visible part.
  scroll_->ensureVisible(pos.x(), pos.y(), 0, 36);
}

// Uses the same gapAt as the line drawn during the drag, so the row lands where the line was. The
// index is looked up only now, and a row no longer in the list is left alone.
void RosterReviewPage::onDragEnded(ReviewRow* row, QPoint globalPos) {
  row->setLifted(false);
  dropLine_->hide();
  const int from = int(state_.rows.indexOf(row));
  if (from < 0) return;
  moveRow(from, gapAt(rowsBox_->mapFromGlobal(globalPos).y()));
}

// The checks run from code to names to numbers, each ending in a notice with nothing stored and
// the rows untouched. Only when all pass is saving set, which turns away a second press and makes
// leave() wait.
QCoro::Task<> RosterReviewPage::save() {
  if (state_.saving) co_return;
  const QString code = trimBlank(state_.classCtrl->text());
  if (const auto message = RosterReviewPageState::validateCode(code)) {
    showNotice(this, QStringLiteral("年班级：") + *message);
    co_return;
  }
  // Brings the marks up to date with the code and names first, because pupils() and skippedCount()
  // are read next.
  markExisting();
  const QList<RosterService::NewPupil> pupils = state_.pupils();
  if (pupils.isEmpty()) {
    showNotice(this,
               state_.skippedCount() > 0
                   ? QStringLiteral("这些姓名都已在本班名单中；确是另一位同名学生时，请勾选“再次添加”")
                   : QStringLiteral("请至少填写一个姓名"),
               4000);
    co_return;
  }
  if (const auto problem = state_.numbersProblem()) {
    // The fields may be hidden, and the operator has to see them to correct the number the notice
    // speaks of.
    setNumbersShown(true);
    showNotice(this, *problem, 6000);
    co_return;
  }
  state_.saving = true;
  save_->setBusy(true);
  QPointer<RosterReviewPage> self(this);
  QString failure;
  int added = 0;
  try {
    auto adding = tools_.roster->addPupils(code, pupils);
    added = co_await adding;
  } catch (const std::exception& e) {
    failure = RosterService::failureMessage(e, QStringLiteral("保存失败："));
  }
  // The page may have been deleted or taken off its stack while the store was working. The pointer
  // is tested first because stillShown() is itself a member call.
  if (!self || !stillShown()) co_return;
  if (failure.isEmpty()) {
    if (closing_) co_return;
    closing_ = true;
    // The opener receives the number of pupils added; leaving without saving finishes with no
    // value.
    finish(QVariant(added));
    co_return;
  }
  // After a failure the page stays open with its rows, and clearing both flags lets the operator
  // try again.
  state_.saving = false;
  save_->setBusy(false);
  showNotice(this, failure);
}

// Adds the names of one more picture below the present rows. Nothing picked ends quietly, a
// recognition error opens the diagnosis dialog, and a picture without text gets advice; in these
// cases the rows stay as they are.
QCoro::Task<> RosterReviewPage::appendFromSource(ImageSource source) {
  QPointer<RosterReviewPage> self(this);
  QString failure;
  try {
    auto reading = pickAndRecognize(this, tools_, source, QStringLiteral("OcrBusy"));
    const std::optional<RecognizedRoster> read = co_await reading;
    if (!read) co_return;
    const OcrRosterResult& result = read->result;

    if (result.error) {
      auto showing = showDebugDialog(*result.error, QString(), result.elementCount);
      co_await showing;
      co_return;
    }
    if (result.elementCount == 0) {
      auto showing = showNoTextDialog(read->path);
      co_await showing;
      co_return;
    }
    // Names already on the page are left out, so overlapping photographs of one list do not double
    // it. With rows A and B, reading B, C, C adds a single C, because each added name joins the
    // set at once. A namesake therefore has to be added by hand.
    QSet<QString> present;
    for (const ReviewRow* row : state_.rows) {
      const QString name = RosterReviewPageState::squeeze(row->editor()->text());
      if (!name.isEmpty()) present.insert(name);
    }
    int added = 0;
    QList<int> cleaned;
    for (qsizetype k = 0; k < result.names.size(); ++k) {
      const QString name = cleanName(result.names[k]);
      if (name.isEmpty() || present.contains(name)) continue;
      present.insert(name);
      addRow(name);
      // addRow appends, so the size just after it is the new row's number as shown on screen: a
      // fifth row is reported as 5.
      if (name != result.names[k]) cleaned.append(int(state_.rows.size()));
      // The number lists run parallel to result.names, so k is used, which also counts names that
      // were skipped; either list may be shorter.
      if (k < result.numbers.size()) state_.rows.last()->setPrintedNumber(result.numbers[k]);
      if (k < result.studentNumbers.size() && !result.studentNumbers[k].isEmpty()) {
        state_.rows.last()->setNumbers(PupilNumbers{result.studentNumbers[k], {}, {}});
        if (!numbersShown_) setNumbersShown(true);
      }
      ++added;
    }
    QString message = added == 0 ? QStringLiteral("没有识别到新姓名，可手动添加")
                                  : QStringLiteral("已追加 %1 个姓名").arg(added);
    if (!cleaned.isEmpty()) message += QStringLiteral("；已删除姓名中的不可见字符：") + rowList(cleaned);
    if (result.names.isEmpty()) {
      // Copied because the notice's button may be pressed after this coroutine has ended and its
      // result is gone.
      const QString raw = result.rawText;
      const int count = result.elementCount;
      showNotice(this, message, 0, QStringLiteral("查看原始结果"), [self, raw, count] {
        if (self) self->showDebugDialog(QString(), raw, count);
      });
    } else {
      showNotice(this, message);
    }
  } catch (const std::exception& e) {
    failure = errorText(e);
  } catch (...) {
    failure = QStringLiteral("未知错误");
  }
  if (!failure.isEmpty() && self) showNotice(this, QStringLiteral("识别失败：") + failure);
}

QCoro::Task<> RosterReviewPage::showDebugDialog(QString error, QString rawText, int count) {
  auto* dialog = new RosterDialog(QStringLiteral("识别诊断"), this);
  dialog->setObjectName("ocrDebug");
  auto* scroll = new QScrollArea(dialog);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  auto* content = new QWidget(scroll);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 8, 0);
  column->setSpacing(8);
  if (!error.isEmpty()) {
    auto* errorLabel = smallText(QStringLiteral("错误：") + error, content, theme::kDanger);
    errorLabel->setObjectName("debugError");
    column->addWidget(errorLabel);
  }
  auto* countLabel = smallText(QStringLiteral("识别到文字元素数：") + QString::number(count), content);
  countLabel->setObjectName("debugCount");
  column->addWidget(countLabel);
  auto* rawLabel = smallText(tools_.engineName + QStringLiteral(" 原始识别文本："), content);
  rawLabel->setObjectName("debugRawLabel");
  column->addWidget(rawLabel);
  auto* raw = new QPlainTextEdit(content);
  raw->setObjectName("debugRawText");
  raw->setReadOnly(true);
  raw->setFixedHeight(200);
  // An empty text is shown as "(空)" so that the box does not look unfilled; this is also what the
  // error case shows, as it passes no raw text.
  raw->setPlainText(rawText.isEmpty() ? QStringLiteral("(空)") : rawText);
  raw->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid #C4C6D0; border-radius: 6px;"
                                    " background: #F7F8FC; font-size: 13px; color: #1B1B1F; padding: 4px; }"));
  column->addWidget(raw);
  column->addStretch(1);
  scroll->setWidget(content);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Must come after the content is filled, since its size hint is read here. A hint of 300 gives a
  // minimum of 324; from 456 upwards it stays at 480 and the rest is scrolled.
  scroll->setMinimumHeight(std::min(480, content->sizeHint().height() + 24));
  dialog->body()->addWidget(scroll);
  dialog->addButton(QStringLiteral("确定"), false, QDialog::Accepted);
  dialog->resize(480, dialog->sizeHint().height());
  auto showing = awaitDialog(dialog);
  co_await showing;
}

// A QCoro task starts running when called and carries on after the returned object is dropped, so
// nothing needs to await the dialog here.
void RosterReviewPage::showRawTextDialog() { showDebugDialog(QString(), rawText_, elementCount_); }

QCoro::Task<> RosterReviewPage::showNoTextDialog(QString path) {
  // The qualified name is needed: inside the class the plain one would find this member and not
  // the free function that shows the dialog. The advice is prefixed with the name of the engine in
  // use.
  return brisquel::showNoTextDialog(this, std::move(path), tools_.engineName + QStringLiteral(" ") + kNoTextAdvice);
}

}  // namespace brisquel
