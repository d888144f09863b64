/*
 * Draws and runs the small controls and dialogs that the roster screens share. The buttons and the
 * chip paint themselves, so the sizes in their size hints must agree with the offsets used when
 * painting. Spinner is the common sign of work in progress, placed inside a busy RosterButton and
 * a BusyDialog. PictureView reads its image on a worker thread and repaints when it arrives.
 * RosterDialog provides a heading, a body to fill and a button row, and showNoTextDialog combines
 * it with a PictureView and waits for the answer.
 */
#include "pages/roster/roster_widgets.h"

#include "components/image_loading.h"
#include "components/progress_dialog.h"
#include "main/theme.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent>

#include <cmath>

namespace brisquel {
namespace {

void drawArc(QPainter& p, const QRectF& box, int angle, const QColor& colour, double width) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(colour, width);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // The stroke is centred on the arc's path, so the box shrinks by half the pen width to keep it
  // from being cut off: a width of 2.8 gives an inset of 1.9.
  const double inset = width / 2 + 0.5;
  // Qt counts angles in sixteenths of a degree, counterclockwise. The negated start makes a
  // growing angle turn clockwise, and the 270 degree sweep leaves a quarter open so that the
  // turning can be seen.
  p.drawArc(box.adjusted(inset, inset, -inset, -inset), -angle * 16, 270 * 16);
  p.restore();
}


}  // namespace

// --- Spinner ---

Spinner::Spinner(int diameter, QColor colour, QWidget* parent)
    : QWidget(parent), diameter_(diameter), colour_(colour) {
  setFixedSize(diameter, diameter);
  // Lets hover and clicks reach the widget beneath, such as the button the spinner sits on.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Spinner::setColour(const QColor& colour) {
  colour_ = colour;
  update();
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  drawArc(p, QRectF(rect()), angle_, colour_, std::max(2.0, diameter_ / 10.0));
}

void Spinner::timerEvent(QTimerEvent*) {
  // 12 degrees every 30 ms makes a full turn in 30 ticks, or 0.9 seconds.
  angle_ = (angle_ + 12) % 360;
  update();
}

void Spinner::showEvent(QShowEvent*) {
  // The timer runs only while the spinner is visible. The check keeps a repeated show event from
  // starting a second timer, whose id would replace the first; hideEvent resets the id to 0 so
  // that the next show starts again.
  if (!timer_) timer_ = startTimer(30);
}

void Spinner::hideEvent(QHideEvent*) {
  if (timer_) killTimer(timer_);
  timer_ = 0;
}

// --- RosterButton ---

RosterButton::RosterButton(RosterIcon icon, const QString& text, Look look, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), look_(look) {
  setText(text);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(look == Look::OnPrimary ? Qt::NoFocus : Qt::StrongFocus);
  switch (look_) {
    case Look::Filled: setFixedHeight(44); break;
    case Look::Text: setFixedHeight(36); break;
    case Look::OnPrimary: setFixedHeight(56); break;
    case Look::Floating: setFixedHeight(56); break;
  }
  connect(this, &QAbstractButton::pressed, this, qOverload<>(&QWidget::update));
  connect(this, &QAbstractButton::released, this, qOverload<>(&QWidget::update));
}

QColor RosterButton::foreground() const {
  switch (look_) {
    case Look::Filled: return Qt::white;
    case Look::Text: return theme::kPrimary;
    case Look::OnPrimary: return Qt::white;
    case Look::Floating: return QColor(0x0B, 0x2B, 0x6B);
  }
  return Qt::black;
}

void RosterButton::setBusy(bool busy) {
  // Without this return, a repeated setBusy(true) would create a second spinner and lose the
  // pointer to the first. Being busy changes only the look: the button is not disabled here, so a
  // caller that wants no clicks must see to that itself.
  if (busy == busy_) return;
  busy_ = busy;
  if (busy_) {
    spinner_ = new Spinner(18, foreground(), this);
    // The spinner takes the icon's place, and paintEvent leaves the icon out while `spinner_` is
    // set.
    const QPointF at = iconBox().topLeft();
    spinner_->move(int(at.x()), int(at.y()));
    spinner_->show();
  } else {
    delete spinner_;
    spinner_ = nullptr;
  }
  update();
}

QSize RosterButton::sizeHint() const {
  QFont f = theme::font(look_ == Look::Floating ? 15 : 14, QFont::DemiBold);
  const int textW = QFontMetrics(f).horizontalAdvance(text());
  const int pad = look_ == Look::Text ? 10 : look_ == Look::Floating ? 20 : 18;
  // Padding, icon, gap, text, padding and 2 px to spare: a filled button with a 56 px text asks
  // for 18 + 18 + 8 + 56 + 18 + 2 = 120. The paddings and the font must match those in iconBox.
  return {pad + 18 + 8 + textW + pad + 2, height()};
}

void RosterButton::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void RosterButton::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

void RosterButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const bool down = isDown();
  switch (look_) {
    case Look::Filled: {
      QColor fill = isEnabled() ? theme::kPrimary : QColor(0xB8, 0xC3, 0xDA);
      if (down) fill = fill.darker(115);
      else if (hovered_) fill = fill.lighter(110);
      p.setPen(Qt::NoPen);
      p.setBrush(fill);
      p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
      break;
    }
    case Look::Floating: {
      // Leaves room around the pill for its shadow, most of it below. At the fixed height of 56
      // the pill runs from 1.5 to 50.5, so its middle is at 26.
      box.adjust(3, 1, -3, -5);
      // Four faint layers, the widest first, overlap into a shadow that darkens towards the pill.
      // The widest reaches 4.4 px below the pill, to 54.9, and so stays inside the widget.
      for (int i = 4; i >= 1; --i) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 10));
        p.drawRoundedRect(box.adjusted(-i * 0.6, i * 0.7, i * 0.6, i * 1.1), 16 + i, 16 + i);
      }
      QColor fill(0xD8, 0xE2, 0xFF);
      if (down) fill = fill.darker(108);
      else if (hovered_) fill = fill.darker(104);
      p.setBrush(fill);
      p.drawRoundedRect(box, 16, 16);
      break;
    }
    case Look::Text:
    case Look::OnPrimary:
      // These two looks have no background at rest. Hovering or pressing lays a thin tint of the
      // text colour over the button, with pressing taking precedence.
      if (hovered_ || down) {
        QColor tint = foreground();
        tint.setAlphaF(down ? 0.24 : look_ == Look::OnPrimary ? 0.2 : 0.08);
        p.setPen(Qt::NoPen);
        p.setBrush(tint);
        if (look_ == Look::Text)
          p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
        else
          p.drawRect(box);
      }
      break;
  }
  const QColor fg = isEnabled() ? foreground() : QColor(0x9A, 0x9E, 0xA8);
  const QRectF icon = iconBox();
  if (!spinner_) drawRosterIcon(p, icon_, icon, fg);
  const QFont f = theme::font(look_ == Look::Floating ? 15 : 14, QFont::DemiBold);
  p.setPen(fg);
  p.setFont(f);
  // The text box is twice as high as the icon's centre is deep, so vertical centring puts the text
  // level with the icon. For the floating button that is 2 * 26 = 52 of its 56 px.
  p.drawText(QRectF(icon.right() + 8, 0, width() - icon.right() - 8, 2 * icon.center().y()),
             Qt::AlignVCenter | Qt::AlignLeft, text());
}

QRectF RosterButton::iconBox() const {
  const int pad = look_ == Look::Text ? 10 : look_ == Look::Floating ? 20 : 18;
  const QFont f = theme::font(look_ == Look::Floating ? 15 : 14, QFont::DemiBold);
  const double content = 18 + 8 + QFontMetrics(f).horizontalAdvance(text());
  // Icon and text are centred when the button is wider than they need.
  const double left = std::max<double>(pad, (width() - content) / 2);
  // The floating button's pill sits 2 px above the middle (room for its shadow).
  const double mid = look_ == Look::Floating ? height() / 2.0 - 2 : height() / 2.0;
  return {left, mid - 9, 18, 18};
}

// --- BarIconButton ---

BarIconButton::BarIconButton(RosterIcon icon, const QString& toolTip, QWidget* parent)
    : QAbstractButton(parent), icon_(icon) {
  setFixedSize(46, 56);
  setToolTip(toolTip);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
}

void BarIconButton::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void BarIconButton::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

void BarIconButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (hovered_ || isDown()) p.fillRect(rect(), QColor(255, 255, 255, isDown() ? 70 : 51));
  // Centres the 20 px icon in the fixed 46 by 56 button, with 13 px at the sides and 18 px above
  // and below.
  drawRosterIcon(p, icon_, QRectF(13, 18, 20, 20), Qt::white);
}

// --- FilterChip ---

FilterChip::FilterChip(const QString& text, QWidget* parent) : QAbstractButton(parent) {
  setText(text);
  setCheckable(true);
  setFixedHeight(36);
  setCursor(Qt::PointingHandCursor);
  // A checked chip is wider because of its check mark, so the layout has to ask for the size hint
  // again at each toggle.
  connect(this, &QAbstractButton::toggled, this, [this] { updateGeometry(); });
}

QSize FilterChip::sizeHint() const {
  const int textW = QFontMetrics(theme::font(14, QFont::Medium)).horizontalAdvance(text());
  // The part before the text equals `x` in paintEvent. A 40 px text gives 16 + 40 + 16 = 72
  // unchecked and 36 + 40 + 16 = 92 checked.
  return {(isChecked() ? 12 + 18 + 6 : 16) + textW + 16, 36};
}

void FilterChip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  if (isChecked()) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xD8, 0xE2, 0xFF));
  } else {
    p.setPen(QPen(QColor(0x74, 0x77, 0x7F), 1));
    p.setBrush(underMouse() ? QColor(0, 0, 0, 10) : QColor(Qt::transparent));
  }
  p.drawRoundedRect(box, 8, 8);
  double x = 16;
  const QColor fg = isChecked() ? QColor(0x0B, 0x2B, 0x6B) : QColor(0x44, 0x47, 0x4F);
  if (isChecked()) {
    drawRosterIcon(p, RosterIcon::Check, QRectF(12, (height() - 18) / 2.0, 18, 18), fg);
    x = 12 + 18 + 6;
  }
  p.setPen(fg);
  p.setFont(theme::font(14, QFont::Medium));
  p.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

// --- PictureView ---

PictureView::PictureView(Mode mode, QWidget* parent) : QWidget(parent), mode_(mode) {}

void PictureView::load(const QString& path, int maxWidth) {
  // The watcher is a child of the view, so if the view is destroyed during the read, no result is
  // delivered to it.
  auto* watcher = new QFutureWatcher<QImage>(this);
  connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher] {
    setImage(watcher->result());
    watcher->deleteLater();
  });
  // The future is set after the signal is connected, so that a read that finishes at once is not
  // missed. The result is handled on the view's own thread, where touching the widget is allowed.
  watcher->setFuture(QtConcurrent::run(readImageAtMostWide, path, maxWidth));
}

void PictureView::setImage(const QImage& image) {
  image_ = image;
  // Set for a null image as well, and the signal follows too: imageLoaded means that loading has
  // ended, not that there is a picture to show.
  loaded_ = true;
  update();
  emit imageLoaded();
}

void PictureView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF box(rect());
  if (mode_ == Mode::Cover) p.fillRect(box, QColor(0xE4, 0xE7, 0xEE));
  // Without an image, Cover shows just its grey ground and Fit paints nothing. The return also
  // keeps the divisions below from dividing by zero.
  if (image_.isNull()) return;
  const double sx = box.width() / image_.width();
  const double sy = box.height() / image_.height();
  // Cover takes the larger scale and fills the box, Fit the smaller and shows the whole picture. A
  // 400 by 300 image in a 200 by 200 box has scales 0.5 and 0.667: Cover draws about 267 by 200
  // and loses the sides, Fit draws 200 by 150.
  const double s = mode_ == Mode::Cover ? std::max(sx, sy) : std::min(sx, sy);
  const QSizeF drawn(image_.width() * s, image_.height() * s);
  p.setClipRect(box);
  p.drawImage(QRectF(box.center() - QPointF(drawn.width() / 2, drawn.height() / 2), drawn), image_);
}

// --- RosterDialog ---

RosterDialog::RosterDialog(const QString& title, QWidget* parent) : QDialog(parent) {
  QVBoxLayout* column = dialogPanel(this, title, 380, 14);
  heading_ = new QLabel(title, this);
  heading_->setObjectName("dialogTitle");
  heading_->setFont(theme::font(19, QFont::DemiBold));
  heading_->setStyleSheet(QStringLiteral("color: #1B1B1F;"));
  column->addWidget(heading_);
  body_ = new QVBoxLayout;
  body_->setSpacing(10);
  column->addLayout(body_, 1);
  buttons_ = new QWidget(this);
  auto* row = new QHBoxLayout(buttons_);
  row->setContentsMargins(0, 6, 0, 0);
  row->setSpacing(8);
  // The stretch comes first, so buttons added later gather at the right in the order of the
  // addButton calls.
  row->addStretch(1);
  column->addWidget(buttons_);
}

QString RosterDialog::title() const { return heading_->text(); }

QPushButton* RosterDialog::addButton(const QString& text, bool filled, int result) {
  auto* button = new QPushButton(text, buttons_);
  button->setCursor(Qt::PointingHandCursor);
  button->setMinimumHeight(38);
  button->setStyleSheet(
      filled ? QStringLiteral("QPushButton { background: #1F5BC6; color: white; border: none;"
                              " border-radius: 19px; padding: 0 22px; font-size: 14px; font-weight: 600; }"
                              "QPushButton:hover { background: #2D6CDF; }")
             : QStringLiteral("QPushButton { background: transparent; color: #1F5BC6; border: none;"
                              " border-radius: 19px; padding: 0 16px; font-size: 14px; font-weight: 600; }"
                              "QPushButton:hover { background: rgba(31, 91, 198, 20); }"));
  // A click closes the dialog with the button's own result code, which is how a caller tells the
  // buttons apart.
  connect(button, &QPushButton::clicked, this, [this, result] { done(result); });
  buttons_->layout()->addWidget(button);
  return button;
}

// --- BusyDialog ---

BusyDialog::BusyDialog(const QString& text, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
  // With neither frame nor background, the window's visible shape is the rounded white panel drawn
  // in paintEvent.
  setAttribute(Qt::WA_TranslucentBackground);
  setWindowTitle(text);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(28, 24, 32, 24);
  row->setSpacing(18);
  row->addWidget(new Spinner(28, theme::kPrimary, this));
  label_ = new QLabel(text, this);
  label_->setFont(theme::font(15));
  label_->setStyleSheet(QStringLiteral("color: #1B1B1F;"));
  row->addWidget(label_);
}

QString BusyDialog::text() const { return label_->text(); }

void BusyDialog::dismiss() {
  // Must be set before done(), so that a close event arising from it is let through by closeEvent.
  // The dialog is not deleted here; pickAndRecognize does that after dismissing it.
  dismissing_ = true;
  done(QDialog::Accepted);
}

void BusyDialog::closeEvent(QCloseEvent* event) {
  if (dismissing_)
    QDialog::closeEvent(event);
  else
    event->ignore();
}

void BusyDialog::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0, 0, 0, 30), 1));
  p.setBrush(Qt::white);
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
}

QLabel* smallText(const QString& text, QWidget* parent, const QColor& colour) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  // Keeps markup characters in the text from being interpreted, so they appear as written.
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setFont(theme::font(13));
  label->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name()));
  return label;
}

QCoro::Task<> showNoTextDialog(QWidget* parent, QString path, QString advice) {
  auto* dialog = new RosterDialog(QStringLiteral("没识别到任何文字"), parent);
  dialog->setObjectName("noText");
  auto* picture = new PictureView(PictureView::Mode::Fit, dialog);
  picture->setObjectName("pickedImage");
  // The picture arrives after the dialog is laid out; the fixed height keeps the layout from
  // depending on it.
  picture->setFixedHeight(160);
  picture->load(path, 800);
  dialog->body()->addWidget(picture);
  dialog->body()->addWidget(smallText(advice, dialog));
  dialog->addButton(QStringLiteral("确定"), false, QDialog::Accepted);
  auto showing = awaitDialog(dialog);
  co_await showing;
}

}  // namespace brisquel
