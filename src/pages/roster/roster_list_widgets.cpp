/*
 * Paints the roster's pupil rows and its bottom sheet and turns mouse and key input on them into
 * signals. A row keeps its sideways shift in offset_: the mouse handlers set it during a swipe,
 * the settle_ animation moves it after release, and the painter shifts all but the red band by it.
 * The release decides between a tap, a slide back and a dismissal. The sheet covers its whole
 * parent, follows the parent's size through an event filter, and hides and deletes itself on a
 * choice, on Escape or on a press outside its panel.
 */
#include "pages/roster/roster_list_widgets.h"

#include "main/theme.h"
#include "models/class_code.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace brisquel {
namespace {

const QColor kSwipeRed(0xE5, 0x39, 0x35);
const QColor kLightGreen(0xDC, 0xF3, 0xE4);
const QColor kBadgeBlue(0xE3, 0xEA, 0xFA);
const QColor kTitleInk(0x1B, 0x1B, 0x1F);
const QColor kGreyInk(0x5F, 0x63, 0x6E);

}  // namespace

// --- RosterRow ---

RosterRow::RosterRow(std::shared_ptr<const Student> student, QWidget* parent)
    : QWidget(parent), student_(std::move(student)) {
  setObjectName(student_->key());
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The height is worked out once, from whether the pupil has a second line, so student_ has to be
  // set before this. A row does not grow later; changed data needs a new row.
  setFixedHeight(sizeHint().height());
  settle_.setEasingCurve(QEasingCurve::OutCubic);
  // The animation writes the same offset_ as a drag does, so settle_ must be stopped before the
  // mouse takes over, or the two would fight over the position.
  connect(&settle_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    offset_ = v.toDouble();
    update();
  });
}

QString RosterRow::title() const { return student_->seqPadded() + QStringLiteral("  ") + student_->name; }

QString RosterRow::classWords() const { return classInWords(student_->classCode); }

QString RosterRow::subtitle() const {
  QString classLine;
  if (!student_->classCode.isEmpty()) {
    const QString words = classWords();
    // A code of an old roster that names no class is shown as it is.
    classLine = words.isEmpty() ? QStringLiteral("年班级 ") + student_->classCode
                                : words + QStringLiteral("  ") + student_->classCode;
  }
  const QString numbers = numbersLine();
  // The ideographic space goes in only between two non-empty halves, so a pupil with numbers but
  // no class gets no leading gap.
  if (numbers.isEmpty()) return classLine;
  return classLine.isEmpty() ? numbers : classLine + QStringLiteral("　") + numbers;
}

QString RosterRow::numbersLine() const {
  QStringList parts;
  if (!student_->studentNumber.isEmpty()) parts << QStringLiteral("学号 ") + student_->studentNumber;
  if (!student_->registryNumber.isEmpty()) parts << QStringLiteral("学籍号 ") + student_->registryNumber;
  // Never the whole number on screen.
  if (!student_->idCardNumber.isEmpty()) parts << QStringLiteral("身份证 ") + maskedIdCard(student_->idCardNumber);
  if (!student_->photoWarnings.isEmpty()) parts << QStringLiteral("需检查：") + student_->photoWarnings.join(QStringLiteral("；"));
  return parts.join(QStringLiteral("　"));
}

QString RosterRow::trailing() const {
  return photographed() ? QStringLiteral("已拍") : QStringLiteral("去拍照");
}

void RosterRow::setSeparatorAbove(bool on) {
  separator_ = on;
  update();
}

// The second line costs 10 pixels: 60 without it, 70 with it. The width is only a hint, since the
// size policy lets the row expand.
QSize RosterRow::sizeHint() const { return {360, subtitle().isEmpty() ? 60 : 70}; }

void RosterRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF full(rect());
  // Painted before the translation, so the band and the bin stay put while the row's own content
  // slides off them.
  if (offset_ < 0) {
    // The red band with the bin under the row, revealed from the end side.
    p.fillRect(full, kSwipeRed);
    drawRosterIcon(p, RosterIcon::Bin, QRectF(full.right() - 24 - 24, full.center().y() - 12, 24, 24), Qt::white);
  }
  p.translate(offset_, 0);
  // The fill must be opaque, because it is what hides the red band under the unswiped part. The
  // hover tint shows only at rest, so a moving row stays white.
  p.fillRect(full, hovered_ && offset_ == 0 ? QColor(0xF3, 0xF5, 0xFA) : QColor(Qt::white));
  if (separator_) p.fillRect(QRectF(16, 0, full.width() - 16, 1), QColor(0xE3, 0xE5, 0xEC));

  // Badge: person while pending, green check once photographed.
  const QRectF badge(16, full.center().y() - 20, 40, 40);
  p.setPen(Qt::NoPen);
  p.setBrush(photographed() ? kLightGreen : kBadgeBlue);
  p.drawEllipse(badge);
  drawRosterIcon(p, photographed() ? RosterIcon::Check : RosterIcon::Person, badge.adjusted(9, 9, -9, -9),
                 photographed() ? theme::kRosterGreen : theme::kPrimary);

  // Trailing state.
  const QString state = trailing();
  p.setFont(theme::font(14, QFont::Medium));
  const double stateW = p.fontMetrics().horizontalAdvance(state);
  p.setPen(photographed() ? theme::kRosterGreen : theme::kPrimary);
  p.drawText(QRectF(full.right() - 16 - stateW, 0, stateW + 1, full.height()), Qt::AlignVCenter, state);

  // Title and the class line.
  const double left = 72;
  // What is left after the badge column, the trailing state and the gaps. With a width of 360 and
  // a state 42 wide that is 360 - 72 - 42 - 32 = 214; the floor of 0 keeps a very narrow row from
  // getting a negative width.
  const double textW = std::max(0.0, full.width() - left - stateW - 32);
  const QString second = subtitle();
  p.setPen(kTitleInk);
  p.setFont(theme::font(16, QFont::DemiBold));
  const QString first = p.fontMetrics().elidedText(title(), Qt::ElideRight, int(textW));
  if (second.isEmpty()) {
    p.drawText(QRectF(left, 0, textW, full.height()), Qt::AlignVCenter | Qt::AlignLeft, first);
  } else {
    p.drawText(QRectF(left, 12, textW, 24), Qt::AlignVCenter | Qt::AlignLeft, first);
    p.setPen(kGreyInk);
    p.setFont(theme::font(13));
    const QString words = classWords();
    if (words.isEmpty()) {
      p.drawText(QRectF(left, 37, textW, 20), Qt::AlignVCenter | Qt::AlignLeft, second);
    } else {
      // The class in words, and beside it the code on a small light plate.
      p.drawText(QRectF(left, 37, textW, 20), Qt::AlignVCenter | Qt::AlignLeft, words);
      const double wordsW = p.fontMetrics().horizontalAdvance(words);
      p.setFont(theme::font(11, QFont::DemiBold));
      const QString code = student_->classCode;
      const double codeW = p.fontMetrics().horizontalAdvance(code) + 12;
      const QRectF plate(left + wordsW + 8, 38, codeW, 18);
      // The plate is left out altogether when it would run past the text column into the trailing
      // state; the class in words stays.
      if (plate.right() <= left + textW) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xEC, 0xEE, 0xF4));
        p.drawRoundedRect(plate, 9, 9);
        p.setPen(QColor(0x6E, 0x72, 0x80));
        p.drawText(plate, Qt::AlignCenter, code);
      }
    }
  }
}

void RosterRow::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || gone_) return;
  settle_.stop();
  pressed_ = true;
  swiping_ = false;
  // Storing the press point less the current shift lets a row be caught while it slides back
  // without a jump. Caught at x 200 with offset_ -50, the point is 250, so a move to 190 gives
  // -60.
  pressPos_ = e->position() - QPointF(offset_, 0);
}

void RosterRow::mouseMoveEvent(QMouseEvent* e) {
  if (!pressed_ || gone_) return;
  const QPointF d = e->position() - pressPos_;
  // A swipe begins only after the platform's drag distance and only when the move is more sideways
  // than vertical. Once begun it stays a swipe until release, even if the pointer then wanders up
  // or down.
  if (!swiping_ && std::abs(d.x()) >= QApplication::startDragDistance() && std::abs(d.x()) > std::abs(d.y()))
    swiping_ = true;
  if (swiping_) {
    // The upper bound of 0 means a drag to the right does not move the row, and the lower bound
    // stops it at its own width.
    offset_ = std::clamp(d.x(), -double(width()), 0.0);
    update();
  }
}

void RosterRow::mouseReleaseEvent(QMouseEvent* e) {
  if (!pressed_ || e->button() != Qt::LeftButton) return;
  pressed_ = false;
  // A swipe is never also a tap, even one to the right that left offset_ at 0. The second test
  // covers a row caught while sliding back and let go without a new swipe: it finishes its slide.
  if (swiping_ || offset_ < 0) {
    swiping_ = false;
    // offset_ is negative, hence the sign change. In a row 360 wide the limit is 0.4 * 360 = 144
    // pixels; exactly 144 already dismisses.
    if (-offset_ >= kDismissThreshold * width())
      settle(-width(), true);
    else
      settle(0, false);
    return;
  }
  if (rect().contains(e->position().toPoint())) emit tapped();
}

void RosterRow::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void RosterRow::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

// Runs the row from where it is now to `target`. With `dismiss` the row is finished for good:
// gone_ makes the press and move handlers ignore it, so no second dismissal can start and
// dismissed() is connected only once.
void RosterRow::settle(double target, bool dismiss) {
  settle_.stop();
  settle_.setStartValue(offset_);
  settle_.setEndValue(target);
  settle_.setDuration(dismiss ? 160 : 220);
  if (dismiss) {
    gone_ = true;
    // Connected just for this last run, so a slide back to 0 does not report a dismissal; the
    // signal comes when the row is fully out of sight.
    connect(&settle_, &QVariantAnimation::finished, this, &RosterRow::dismissed);
  }
  settle_.start();
}

// --- SheetEntry ---

SheetEntry::SheetEntry(RosterIcon icon, const QString& text, const QString& secondLine, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), secondLine_(secondLine) {
  setText(text);
  setCursor(Qt::PointingHandCursor);
  setFixedHeight(secondLine.isEmpty() ? 56 : 68);
}

// Returns the height fixed in the constructor, so the sheet's layout and the panel height computed
// in place() agree with it.
QSize SheetEntry::sizeHint() const { return {360, height()}; }

void SheetEntry::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void SheetEntry::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

void SheetEntry::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (hovered_ || isDown()) p.fillRect(rect(), QColor(0, 0, 0, isDown() ? 20 : 10));
  drawRosterIcon(p, icon_, QRectF(24, height() / 2.0 - 12, 24, 24), QColor(0x44, 0x47, 0x4F));
  const double left = 72;
  p.setPen(kTitleInk);
  p.setFont(theme::font(16));
  if (secondLine_.isEmpty()) {
    p.drawText(QRectF(left, 0, width() - left - 16, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    return;
  }
  p.drawText(QRectF(left, 10, width() - left - 16, 26), Qt::AlignVCenter | Qt::AlignLeft, text());
  p.setPen(kGreyInk);
  p.setFont(theme::font(13));
  p.drawText(QRectF(left, 36, width() - left - 16, 20), Qt::AlignVCenter | Qt::AlignLeft,
             p.fontMetrics().elidedText(secondLine_, Qt::ElideRight, width() - int(left) - 16));
}

// --- AddSheet ---

AddSheet::AddSheet(QWidget* screen) : QWidget(screen) {
  setObjectName("addSheet");
  setFocusPolicy(Qt::StrongFocus);
  panel_ = new QWidget(this);
  panel_->setObjectName("addSheetPanel");
  auto* column = new QVBoxLayout(panel_);
  column->setContentsMargins(0, 22, 0, 16);
  column->setSpacing(0);
  // The order must match the Entry enum, because the position in this list is both what entry()
  // looks up and what chosen() reports.
  entries_ = {
      new SheetEntry(RosterIcon::Camera, QStringLiteral("拍照识别名单"),
                     QStringLiteral("拍摄纸质名单，印刷体/手写体均可，离线识别"), panel_),
      new SheetEntry(RosterIcon::Photo, QStringLiteral("从相册选图识别"), QString(), panel_),
      new SheetEntry(RosterIcon::NotePen, QStringLiteral("手动录入"), QStringLiteral("不拍照，直接逐行填写姓名"),
                     panel_),
      new SheetEntry(RosterIcon::Table, QStringLiteral("从表格导入"),
#if BRISQUEL_SPREADSHEETS
                     QStringLiteral("Excel 表格（.xlsx / .xls）或 CSV 文件，读出姓名和年班级"),
#else
                     QStringLiteral("CSV 文件，读出姓名和年班级"),
#endif
                     panel_),
  };
  for (int i = 0; i < entries_.size(); ++i) {
    column->addWidget(entries_[i]);
    // The sheet is hidden first, so whatever the receiver opens is not covered by it.
    // deleteLater() keeps the object alive until control is back in the event loop, which makes
    // the emit after it valid.
    connect(entries_[i], &QAbstractButton::clicked, this, [this, i] {
      hide();
      deleteLater();
      emit chosen(i);
    });
  }
  screen->installEventFilter(this);
  place();
  raise();
}

// Covers the parent and puts the panel at the bottom centre, at most 640 wide. On a parent 1000
// wide the panel starts at (1000 - 640) / 2 = 180.
void AddSheet::place() {
  QWidget* screen = parentWidget();
  setGeometry(screen->rect());
  const int width = std::min(screen->width(), 640);
  const int height = panel_->sizeHint().height();
  panel_->setGeometry((screen->width() - width) / 2, screen->height() - height, width, height);
}

// The sheet is in no layout of its parent, so it has to watch for the resize itself. The event is
// only observed and still reaches the parent.
bool AddSheet::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  return QWidget::eventFilter(watched, event);
}

void AddSheet::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), QColor(0, 0, 0, 82));
  const QRectF panel(panel_->geometry());
  QPainterPath path;
  // The shape reaches 28 pixels below the panel, which is flush with the bottom edge, so the lower
  // rounded corners are cut off and only the upper ones show.
  path.addRoundedRect(panel.adjusted(0, 0, 0, 28), 28, 28);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xF7, 0xF8, 0xFD));
  p.drawPath(path);
  p.setBrush(QColor(0x79, 0x7C, 0x86));
  p.drawRoundedRect(QRectF(panel.center().x() - 16, panel.top() + 10, 32, 4), 2, 2);
}

void AddSheet::keyPressEvent(QKeyEvent* e) {
  if (e->key() != Qt::Key_Escape) return QWidget::keyPressEvent(e);
  hide();
  deleteLater();
}

void AddSheet::mousePressEvent(QMouseEvent* e) {
  // A press on a bare part of the panel does nothing, and it is not passed on to the page
  // underneath either.
  if (!panel_->geometry().contains(e->position().toPoint())) {
    hide();
    deleteLater();
  }
}

}  // namespace brisquel
