/*
 * Builds an editable row for one pupil and turns what the operator does in it into signals; the
 * row changes no list itself. A pasted list fills the name field with its first name and passes
 * the rest on through morePasted(). The ID-card field keeps the real number apart from the masked
 * text, so it has to be read and set through value() and setValue(). Whether a row is skipped
 * follows from the visible mark and the tick box, with no separate flag. Mouse events of the grip
 * reach the row through an event filter and leave it as drag signals.
 */
#include "pages/roster/review_row.h"

#include "main/theme.h"
#include "pages/roster/roster_review_page_state.h"
#include "pages/roster/roster_widgets.h"

#include <QCheckBox>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

namespace brisquel {
namespace {

// The grey grip at the end of a row.
class DragHandle : public QWidget {
 public:
  explicit DragHandle(QWidget* parent) : QWidget(parent) {
    setFixedSize(40, 44);
    setCursor(Qt::SizeVerCursor);
    setToolTip(QStringLiteral("拖动调整顺序"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // The 24-unit icon is centred in the 40 x 44 widget: 8 free at each side, 10 above and below.
    drawRosterIcon(p, RosterIcon::DragHandle, QRectF(8, 10, 24, 24), QColor(0x9A, 0x9E, 0xA8));
  }
};

}  // namespace

// --- NameField ---

NameField::NameField(const QString& text, QWidget* parent) : QLineEdit(text, parent) {}

// Both paste routes, keys and context menu, end here. Text that is no list goes in whole; a list
// that splits into no names changes nothing, not even the selection. For a list of three names the
// first is inserted and morePasted() carries the other two, while a single name emits nothing.
void NameField::pasteText(const QString& text) {
  if (isReadOnly()) return;
  if (!RosterReviewPageState::isNameList(text)) {
    insert(text);
    return;
  }
  const QStringList names = RosterReviewPageState::splitNames(text);
  if (names.isEmpty()) return;
  insert(names.first());
  if (names.size() > 1) emit morePasted(names.mid(1));
}

void NameField::keyPressEvent(QKeyEvent* event) {
  // The base class must not see a paste key handled here, or the clipboard text would be inserted
  // a second time.
  if (event == QKeySequence::Paste && !isReadOnly()) {
    pasteText(QGuiApplication::clipboard()->text());
    event->accept();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

void NameField::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = createStandardContextMenu();
  // The caller owns the standard menu, and popup() returns while it is still open, so the menu has
  // to delete itself on closing.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // The toolkit's own paste entry: named "edit-paste" by newer Qt versions,
  // found by its (translated) text in older ones.
  QAction* paste = menu->findChild<QAction*>(QStringLiteral("edit-paste"));
  if (!paste) {
    const QString pasteText = QCoreApplication::translate("QLineEdit", "&Paste");
    // Compared by its beginning because the entry's text can carry the shortcut after the label.
    // Without a match the menu opens unchanged.
    for (QAction* action : menu->actions())
      if (!action->isSeparator() && action->text().startsWith(pasteText)) paste = action;
  }
  if (paste) {
    paste->setObjectName(QStringLiteral("edit-paste"));
    // The toolkit's own paste slot has to go first; left connected, it would insert the raw text
    // as well as the split names.
    disconnect(paste, &QAction::triggered, nullptr, nullptr);
    connect(paste, &QAction::triggered, this, [this] { pasteText(QGuiApplication::clipboard()->text()); });
  }
  menu->popup(event->globalPos());
  event->accept();
}

// --- ReviewRow ---

ReviewRow::ReviewRow(const QString& name, QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 5, 8, 5);
  row->setSpacing(10);
  printed_ = new QLabel(this);
  printed_->setObjectName("printedNumber");
  printed_->setFont(theme::font(11));
  printed_->setStyleSheet(QStringLiteral("color: #9AA0A6;"));
  printed_->setFixedWidth(26);
  printed_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  printed_->setToolTip(QStringLiteral("名单上印的序号"));
  row->addWidget(printed_);
  number_ = new QLabel(this);
  number_->setObjectName("number");
  number_->setFont(theme::font(16, QFont::Bold));
  number_->setStyleSheet(QStringLiteral("color: #1F5BC6;"));
  number_->setFixedWidth(30);
  number_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  row->addWidget(number_);
  editor_ = new NameField(name, this);
  editor_->setObjectName("name");
  editor_->setPlaceholderText(QStringLiteral("姓名（必填）"));
  editor_->setFixedHeight(44);
  editor_->setStyleSheet(kReviewFieldStyle);
  remove_ = editor_->addAction(rosterIcon(RosterIcon::Cross, QColor(0x5F, 0x63, 0x6E), 16),
                               QLineEdit::TrailingPosition);
  remove_->setToolTip(QStringLiteral("删除此行"));
  connect(remove_, &QAction::triggered, this, &ReviewRow::removeClicked);
  row->addWidget(editor_, 1);
  // A name the class has already: said so, skipped unless asked again.
  existing_ = new QLabel(QStringLiteral("已在名单中"), this);
  existing_->setObjectName("existing");
  existing_->setFont(theme::font(12, QFont::DemiBold));
  existing_->setStyleSheet(QStringLiteral(
      "color: #8A5300; background: #FFF1D6; border-radius: 10px; padding: 2px 8px;"));
  existing_->setToolTip(QStringLiteral("本班名单里已有这个姓名，保存时跳过"));
  existing_->hide();
  row->addWidget(existing_);
  again_ = new QCheckBox(QStringLiteral("再次添加"), this);
  again_->setObjectName("addAgain");
  again_->setFont(theme::font(12));
  again_->setToolTip(QStringLiteral("同名的另一位学生：勾选后照样加入名单"));
  again_->hide();
  // The colour is updated before the signal goes out, so a listener finds the row already in its
  // new state.
  connect(again_, &QCheckBox::toggled, this, [this] {
    showSkipped();
    emit againToggled();
  });
  row->addWidget(again_);
  numbersBox_ = new QWidget(this);
  numbersBox_->setObjectName("numbers");
  auto* numbersRow = new QHBoxLayout(numbersBox_);
  numbersRow->setContentsMargins(0, 0, 0, 0);
  numbersRow->setSpacing(6);
  auto numberField = [this, numbersRow](QLineEdit* field, const char* objectName, const QString& hint, int width) {
    field->setObjectName(objectName);
    field->setPlaceholderText(hint);
    field->setFixedSize(width, 44);
    field->setStyleSheet(kReviewFieldStyle);
    // Typed text may be eight characters longer than kMaxPupilNumberLength; numbers() takes out
    // white space only when the fields are read.
    field->setMaxLength(kMaxPupilNumberLength + 8);
    numbersRow->addWidget(field);
  };
  studentNumber_ = new QLineEdit(numbersBox_);
  registryNumber_ = new QLineEdit(numbersBox_);
  idCard_ = new IdCardField(numbersBox_);
  numberField(studentNumber_, "studentNumber", QStringLiteral("学号"), 130);
  numberField(registryNumber_, "registryNumber", QStringLiteral("学籍号"), 190);
  numberField(idCard_, "idCardNumber", QStringLiteral("身份证号"), 200);
  numbersBox_->hide();
  row->addWidget(numbersBox_);
  handle_ = new DragHandle(this);
  handle_->setObjectName("handle");
  // The grip handles no mouse input itself; eventFilter() below does it for the row.
  handle_->installEventFilter(this);
  row->addWidget(handle_);
}

QString ReviewRow::number() const { return number_->text(); }

// Reads the fields whether or not they are shown. The ID card comes from value(), as text() would
// give the masked form when the field is not being edited, and it is normalized after the white
// space is gone.
PupilNumbers ReviewRow::numbers() const {
  return PupilNumbers{RosterReviewPageState::squeeze(studentNumber_->text()),
                      RosterReviewPageState::squeeze(registryNumber_->text()),
                      normalizedIdCard(RosterReviewPageState::squeeze(idCard_->value()))};
}

void ReviewRow::setNumbers(const PupilNumbers& numbers) {
  studentNumber_->setText(numbers.studentNumber);
  registryNumber_->setText(numbers.registryNumber);
  idCard_->setValue(numbers.idCardNumber);
}

void ReviewRow::setNumbersShown(bool shown) { numbersBox_->setVisible(shown); }

// --- IdCardField ---

IdCardField::IdCardField(QWidget* parent) : QLineEdit(parent) {}

// During editing value_ is behind, since typing does not update it; focusOutEvent() brings it up
// to date.
QString IdCardField::value() const { return hasFocus() ? text() : value_; }

void IdCardField::setValue(const QString& value) {
  value_ = value;
  setText(hasFocus() ? value_ : maskedIdCard(value_));
}

void IdCardField::focusInEvent(QFocusEvent* event) {
  // The full number goes in before the base class runs, so a select-all on tabbing in covers the
  // real text and not the mask.
  setText(value_);
  QLineEdit::focusInEvent(event);
}

void IdCardField::focusOutEvent(QFocusEvent* event) {
  // The typed number must be saved before the mask replaces the text; in the other order the mask
  // would become the value.
  value_ = text();
  setText(maskedIdCard(value_));
  QLineEdit::focusOutEvent(event);
}

void ReviewRow::setNumber(int number) { number_->setText(QString::number(number)); }

QString ReviewRow::printedNumber() const { return printed_->text(); }

void ReviewRow::setPrintedNumber(const QString& number) { printed_->setText(number); }

void ReviewRow::setRemovable(bool removable) { remove_->setVisible(removable); }

void ReviewRow::setExisting(bool existing) {
  // isVisibleTo() asks whether the mark would show if the row did, so this also works before the
  // row is on screen. A repeated call with the same value returns here and keeps the operator's
  // tick.
  if (existing == existing_->isVisibleTo(this) && existing == again_->isVisibleTo(this)) return;
  existing_->setVisible(existing);
  again_->setVisible(existing);
  if (!existing) {
    // Clearing the tick is no choice of the operator, so againToggled() must stay silent. The
    // blocker also silences the lambda that recolours the name, which is why showSkipped() is
    // called directly below.
    const QSignalBlocker block(again_);
    again_->setChecked(false);
  }
  showSkipped();
}

bool ReviewRow::existing() const { return existing_->isVisibleTo(this); }

// A marked row is skipped until its box is ticked; an unmarked row is not skipped.
bool ReviewRow::skipped() const { return existing() && !again_->isChecked(); }

void ReviewRow::showSkipped() {
  // A skipped name is greyed: it stays for reading, it is not saved.
  editor_->setStyleSheet(skipped() ? kReviewFieldStyle + QStringLiteral("QLineEdit { color: #9AA0A6; }") : kReviewFieldStyle);
}

void ReviewRow::setLifted(bool lifted) {
  lifted_ = lifted;
  update();
}

void ReviewRow::paintEvent(QPaintEvent*) {
  if (!lifted_) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xE3, 0xEA, 0xFA));
  p.drawRoundedRect(QRectF(rect()).adjusted(4, 1, -4, -1), 10, 10);
}

// A drag runs from a left press on the grip to the left release. Moves without such a press, and
// other buttons, fall through to the base class, so releasing the right button midway does not end
// the drag.
bool ReviewRow::eventFilter(QObject* watched, QEvent* event) {
  if (watched != handle_) return QWidget::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* e = static_cast<QMouseEvent*>(event);
      if (e->button() != Qt::LeftButton) break;
      dragging_ = true;
      emit dragStarted();
      return true;
    }
    case QEvent::MouseMove: {
      if (!dragging_) break;
      // Global coordinates stay meaningful even if the row itself is moved during the drag.
      emit dragMoved(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
      return true;
    }
    case QEvent::MouseButtonRelease: {
      auto* e = static_cast<QMouseEvent*>(event);
      if (!dragging_ || e->button() != Qt::LeftButton) break;
      dragging_ = false;
      emit dragEnded(e->globalPosition().toPoint());
      return true;
    }
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace brisquel
