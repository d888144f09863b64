/*
 * Puts the update dialogs over the station's window and runs the update as coroutines.
 * startupUpdateOffer() checks quietly, offerUpdate() asks once, and showAutoUpdateFlow() asks for
 * confirmation, downloads behind a progress dialog, launches the installer and ends the process.
 * An UpdateDialog is an overlay widget built by one of three static functions; it takes one
 * answer, which result() hands to the waiting coroutine, and then deletes itself. Since the screen
 * can vanish during a co_await, the coroutines hold it by QPointer and test it before going on.
 */
#include "components/update_dialogs.h"

#include "components/notice.h"
#include "main/theme.h"
#include "platform/installer.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <cmath>

namespace brisquel {

namespace {

using namespace std::chrono_literals;

constexpr int kPadding = 24;
// Twice showNotice's default of 4000 ms, as this notice carries a reason and an address to read.
constexpr int kFailureNoticeMs = 8000;

// Hands a dialog's answer to the coroutine waiting for it; it lives in that
// coroutine, so the answer arrives even when the dialog is already gone.
class AnswerRelay : public QObject {
  Q_OBJECT
 signals:
  void fired(bool accepted);
};

QString versionText() { return QString::fromLatin1(kAppVersion); }

QPushButton* textButton(const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(QStringLiteral(
      "QPushButton { color: %1; background: transparent; border: none; border-radius: 20px;"
      " font-size: 15px; font-weight: 600; padding: 10px 18px; }"
      "QPushButton:hover, QPushButton:focus { background: #E8EEFB; }"
      "QPushButton:disabled { color: #A9AEB8; }")
                            .arg(theme::kPrimary.name()));
  return button;
}

QLabel* textLabel(const QString& text, QWidget* parent, QFont::Weight weight = QFont::Normal) {
  auto* label = new QLabel(text, parent);
  // QLabel would otherwise guess the format, and release notes that look like markup would be
  // rendered instead of shown as written.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(theme::font(15, weight));
  label->setStyleSheet(QStringLiteral("color: #3A3D44;"));
  return label;
}

}  // namespace

// The parent is the screen's top-level window, not the screen, so the overlay covers the title bar
// too; the event filter on that same window keeps it covering after a resize. Nothing is visible
// until open().
UpdateDialog::UpdateDialog(QWidget* screen, Kind kind, const QString& title)
    : QWidget(screen->window()), kind_(kind) {
  setObjectName(kind == Kind::Offer          ? QStringLiteral("updateOfferDialog")
                : kind == Kind::Confirmation ? QStringLiteral("updateConfirmationDialog")
                                             : QStringLiteral("updateProgressDialog"));
  setFocusPolicy(Qt::StrongFocus);

  card_ = new QFrame(this);
  card_->setObjectName(QStringLiteral("updateDialogCard"));
  // The card's own rules win over whatever the screen beneath sets for its children.
  card_->setStyleSheet(QStringLiteral("#updateDialogCard { background: #FFFFFF; border-radius: 20px; }"
                                      "#updateDialogCard QLabel { background: transparent; }"));
  auto* column = new QVBoxLayout(card_);
  column->setContentsMargins(kPadding, kPadding, kPadding, kPadding - 6);
  column->setSpacing(16);
  title_ = new QLabel(title, card_);
  title_->setTextFormat(Qt::PlainText);
  title_->setWordWrap(true);
  title_->setFont(theme::font(22, QFont::Medium));
  title_->setStyleSheet(QStringLiteral("color: #1B1C20;"));
  column->addWidget(title_);

  parentWidget()->installEventFilter(this);
}

UpdateDialog* UpdateDialog::showOffer(QWidget* screen, const UpdateInfo& info) {
  auto* dialog = new UpdateDialog(screen, Kind::Offer, QStringLiteral("发现新版本 ") + info.latest);
  dialog->addContent(info, QStringLiteral("当前版本：") + versionText(), QString());
  dialog->addButtons(QStringLiteral("稍后"), QStringLiteral("一键更新"));
  dialog->open();
  return dialog;
}

UpdateDialog* UpdateDialog::showConfirmation(QWidget* screen, const UpdateInfo& info) {
  auto* dialog = new UpdateDialog(screen, Kind::Confirmation, QStringLiteral("发现新版本 ") + info.latest);
  dialog->addContent(info, QStringLiteral("当前版本：v") + versionText(),
                     QStringLiteral("单击\"立即更新\"后将自动完成下载与安装，无需其他操作。"));
  dialog->addButtons(QStringLiteral("取消"), QStringLiteral("立即更新"));
  dialog->open();
  return dialog;
}

// The progress kind has bar_, status_ and cancel_ but no scroll_ or content_; the other two kinds
// are the reverse. place(), contentText(), setProgress() and isCancellable() tell them apart by
// testing these pointers.
UpdateDialog* UpdateDialog::showProgress(QWidget* screen, const QString& latest) {
  auto* dialog = new UpdateDialog(screen, Kind::Progress, QStringLiteral("正在更新到 ") + latest);
  auto* column = static_cast<QVBoxLayout*>(dialog->card_->layout());
  dialog->bar_ = new QProgressBar(dialog->card_);
  dialog->bar_->setTextVisible(false);
  dialog->bar_->setFixedHeight(6);
  dialog->bar_->setStyleSheet(
      QStringLiteral("QProgressBar { background: #DCE3F5; border: none; border-radius: 3px; }"
                     "QProgressBar::chunk { background: %1; border-radius: 3px; }")
          .arg(theme::kPrimary.name()));
  column->addWidget(dialog->bar_);
  dialog->status_ = textLabel(QString(), dialog->card_);
  dialog->status_->setObjectName(QStringLiteral("updateProgressStatus"));
  dialog->status_->setStyleSheet(QStringLiteral("color: #5A5E68;"));
  column->addWidget(dialog->status_);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  dialog->cancel_ = textButton(QStringLiteral("取消"), dialog->card_);
  row->addWidget(dialog->cancel_);
  column->addLayout(row);
  connect(dialog->cancel_, &QPushButton::clicked, dialog, &UpdateDialog::requestCancel);
  // Fills the status label before open(), so the card is measured with its text in place.
  dialog->setProgress(std::nullopt);
  dialog->open();
  return dialog;
}

void UpdateDialog::addContent(const UpdateInfo& info, const QString& versionLine, const QString& closingLine) {
  scroll_ = new QScrollArea(card_);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  // Created without a parent; scroll_ takes ownership in setWidget() below, once the lines are in.
  content_ = new QWidget;
  auto* lines = new QVBoxLayout(content_);
  lines->setContentsMargins(0, 0, 0, 0);
  lines->setSpacing(8);
  lines->addWidget(textLabel(versionLine, content_));
  if (!info.releaseNotes.isEmpty()) {
    lines->addSpacing(4);
    lines->addWidget(textLabel(QStringLiteral("更新内容："), content_, QFont::DemiBold));
    QLabel* notes = textLabel(info.releaseNotes, content_);
    notes->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lines->addWidget(notes);
  }
  if (!closingLine.isEmpty()) {
    lines->addSpacing(4);
    lines->addWidget(textLabel(closingLine, content_));
  }
  // Takes up spare height, so short content stays at the top instead of spreading out.
  lines->addStretch(1);
  scroll_->setWidget(content_);
  card_->layout()->addWidget(scroll_);
}

void UpdateDialog::addButtons(const QString& dismissText, const QString& acceptText) {
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  row->addStretch(1);
  // Must be created before the accept button: open() finds the accept button as the second
  // QPushButton among the card's children.
  QPushButton* dismiss = textButton(dismissText, card_);
  auto* accept = new QPushButton(acceptText, card_);
  accept->setCursor(Qt::PointingHandCursor);
  accept->setDefault(true);
  accept->setStyleSheet(QStringLiteral(
      "QPushButton { color: white; background: %1; border: none; border-radius: 20px;"
      " font-size: 15px; font-weight: 600; padding: 10px 24px; }"
      "QPushButton:hover, QPushButton:focus { background: %2; }")
                            .arg(theme::kPrimary.name(), theme::kPrimary.darker(115).name()));
  row->addWidget(dismiss);
  row->addWidget(accept);
  static_cast<QVBoxLayout*>(card_->layout())->addLayout(row);
  connect(dismiss, &QPushButton::clicked, this, [this] { answer(false); });
  connect(accept, &QPushButton::clicked, this, [this] { answer(true); });
}

void UpdateDialog::open() {
  // Read before the dialog takes focus, so answer() can give it back.
  focusBefore_ = QApplication::focusWidget();
  place();
  show();
  raise();
  // The progress dialog has a single button, so value(1) is null there and the dialog itself takes
  // focus, which lets Escape reach keyPressEvent().
  if (auto* accept = card_->findChildren<QPushButton*>().value(1)) accept->setFocus();
  else setFocus();
}

void UpdateDialog::place() {
  QWidget* window = parentWidget();
  setGeometry(window->rect());
  // A window 1000 wide gives 520, or 440 for progress; one 500 wide gives 436; one 300 wide gives
  // 280, the lower limit.
  const int width = std::clamp(window->width() - 64, 280, kind_ == Kind::Progress ? 440 : 520);
  card_->setFixedWidth(width);
  if (scroll_) {
    const int inner = width - 2 * kPadding;
    const int needed = content_->layout()->hasHeightForWidth() ? content_->layout()->totalHeightForWidth(inner)
                                                                 : content_->sizeHint().height();
    // The text gets at most 55% of the window's height and scrolls beyond that: 440 px in a window
    // 800 high, but never less than 80 px of room.
    const int room = std::max(80, window->height() * 11 / 20);
    scroll_->setFixedHeight(std::min(needed, room));
  }
  // Only now are the width and the scroll height fixed, so the card's height can be settled and
  // the card centred with it.
  card_->adjustSize();
  card_->move((this->width() - card_->width()) / 2, (this->height() - card_->height()) / 2);
}

QString UpdateDialog::title() const { return title_->text(); }

QString UpdateDialog::contentText() const {
  if (status_) return status_->text();
  QStringList lines;
  // Searches content_ rather than the card, which leaves out the title and the button texts.
  for (QLabel* label : content_->findChildren<QLabel*>()) lines << label->text();
  return lines.join(QLatin1Char('\n'));
}

QRect UpdateDialog::cardGeometry() const { return card_->geometry(); }

void UpdateDialog::setProgress(std::optional<double> progress) {
  progress_ = progress;
  if (!bar_) return;
  if (!progress) {
    bar_->setRange(0, 0);  // runs without a fixed position
  } else {
    bar_->setRange(0, 1000);
    // NaN is caught first because std::clamp would pass it through to lround. A progress of 0.5
    // becomes 500 on the 0 to 1000 scale.
    const double value = std::isnan(*progress) ? 0.0 : std::clamp(*progress, 0.0, 1.0);
    bar_->setValue(int(std::lround(value * 1000)));
  }
  status_->setText(updateProgressText(progress));
}

QString UpdateDialog::statusText() const { return status_ ? status_->text() : QString(); }

// Disabling the button also turns off Escape, since requestCancel() asks isCancellable() first.
void UpdateDialog::setCancellable(bool cancellable) {
  if (cancel_) cancel_->setEnabled(cancellable);
}

bool UpdateDialog::isCancellable() const { return cancel_ && cancel_->isEnabled(); }

void UpdateDialog::requestCancel() {
  if (!isCancellable() || answer_) return;
  // Emitted before answer(), so the download's cancellation is set before the dialog hides and
  // goes.
  emit cancelRequested();
  answer(false);
}

// The first answer counts and later ones are ignored, so a click and Escape cannot both be
// reported. Deletion is deferred with deleteLater() because the call often comes from a handler of
// this dialog or one of its buttons, which still has to return.
void UpdateDialog::answer(bool accepted) {
  if (answer_) return;
  answer_ = accepted;
  hide();
  if (focusBefore_) focusBefore_->setFocus();
  emit answered(accepted);
  deleteLater();
}

QCoro::Task<bool> UpdateDialog::result() {
  // An answer given before anyone waited would otherwise be missed, as answered() has already been
  // emitted.
  if (answer_) co_return *answer_;
  AnswerRelay relay;
  connect(this, &UpdateDialog::answered, &relay, &AnswerRelay::fired);
  // A dialog destroyed unanswered, for instance along with its window, counts as a no; without
  // this the coroutine would wait for ever.
  connect(this, &QObject::destroyed, &relay, [&relay] { emit relay.fired(false); });
  // No member may be used after this point, as the dialog can be gone when the coroutine resumes.
  const bool accepted = co_await qCoro(&relay, &AnswerRelay::fired);
  co_return accepted;
}

void UpdateDialog::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0, 0, 0, 115));
}

void UpdateDialog::mousePressEvent(QMouseEvent* event) {
  // Accepted wherever it lands, so a click on the dimmed area does not pass to the window beneath.
  // Outside the card it means no for a confirmation, while an offer or a running download stays.
  event->accept();
  if (kind_ == Kind::Confirmation && !card_->geometry().contains(event->position().toPoint())) answer(false);
}

void UpdateDialog::keyPressEvent(QKeyEvent* event) {
  // Accepting each key that arrives here stops it from travelling on to the parent window and its
  // shortcuts handled by key events.
  event->accept();
  if (event->key() != Qt::Key_Escape) return;
  if (kind_ == Kind::Progress) requestCancel();
  else answer(false);
}

bool UpdateDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  return QWidget::eventFilter(watched, event);
}

bool UpdateDialog::focusNextPrevChild(bool next) {
  // Keyboard focus cycles through the dialog's buttons only.
  const QList<QPushButton*> buttons = card_->findChildren<QPushButton*>();
  if (buttons.isEmpty()) return true;
  const qsizetype at = buttons.indexOf(qobject_cast<QPushButton*>(focusWidget()));
  const qsizetype n = buttons.size();
  // With two buttons, Tab from index 1 gives (1 + 1) % 2 = 0 and Shift+Tab from index 0 gives (0 +
  // 1) % 2 = 1. When no button has focus, counting starts from index 0.
  buttons[((at < 0 ? 0 : at) + (next ? 1 : n - 1)) % n]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

UpdateDialog* currentUpdateDialog(QWidget* screen) {
  if (!screen) return nullptr;
  const QList<UpdateDialog*> dialogs =
      screen->window()->findChildren<UpdateDialog*>(QString(), Qt::FindDirectChildrenOnly);
  // Walked from the end because raise() moves a widget last among its siblings, so the topmost
  // dialog is found first. Answered dialogs awaiting deletion are hidden and passed over.
  for (auto it = dialogs.rbegin(); it != dialogs.rend(); ++it)
    if ((*it)->isVisible()) return *it;
  return nullptr;
}

QString updateProgressText(std::optional<double> progress) {
  if (!progress) return QStringLiteral("正在连接服务器…");
  if (*progress >= 1) return QStringLiteral("校验完成，正在启动安装…");
  // Rounds half up: 0.426 reads 43%, and 0.996 already reads 100% although the text for a finished
  // download needs a full 1.
  const double percent = std::isnan(*progress) ? 0.0 : std::clamp(*progress * 100.0, 0.0, 100.0);
  return QStringLiteral("正在下载… %1%").arg(qint64(std::floor(percent + 0.5)));
}

QCoro::Task<> startupUpdateOffer(QWidget* screen, UpdateService& service) {
  QPointer<QWidget> guard(screen);
  const std::optional<UpdateInfo> info = co_await service.check();
  // Silent: a failed check or an up-to-date station is not worth a word here.
  if (!guard || !info || !info->hasUpdate) co_return;
  co_await offerUpdate(guard, *info, service);
}

// info is taken by value, so the coroutine keeps its own copy while it is suspended on the dialog.
QCoro::Task<> offerUpdate(QWidget* screen, UpdateInfo info, UpdateService& service) {
  QPointer<QWidget> guard(screen);
  if (!guard) co_return;
  UpdateDialog* offer = UpdateDialog::showOffer(guard, info);
  const bool update = co_await offer->result();
  if (!update || !guard) co_return;
  // The flow asks once more and runs on by itself.
  showAutoUpdateFlow(guard, info, service);
}

// Runs from check to restart in one coroutine. A caller that already holds an UpdateInfo passes it
// and skips the check; without one, a failed check and an up-to-date station are each reported in
// a notice, unlike at start-up.
QCoro::Task<> showAutoUpdateFlow(QWidget* context, std::optional<UpdateInfo> info, UpdateService& service) {
  QPointer<QWidget> screen(context);
  if (!info) info = co_await service.check();
  if (!screen) co_return;
  if (!info) {
    showNotice(screen, QStringLiteral("检查更新失败，请检查网络后重试"), 4000);
    co_return;
  }
  if (!info->hasUpdate) {
    showNotice(screen, QStringLiteral("当前已是最新版本 v") + versionText());
    co_return;
  }

  UpdateDialog* confirmation = UpdateDialog::showConfirmation(screen, *info);
  const bool confirmed = co_await confirmation->result();
  if (!confirmed || !screen) co_return;

  // A QPointer, because cancelling deletes the dialog while the download is still unwinding and
  // may report progress once more.
  QPointer<UpdateDialog> progress = UpdateDialog::showProgress(screen, info->latest);
  std::function<void(double)> onProgress = [progress](double value) {
    if (progress) progress->setProgress(value);
  };
  // Lives in the coroutine's frame together with onProgress, so both outlast the awaited download
  // that uses them.
  UpdateCancellation cancellation;
  QObject::connect(progress, &UpdateDialog::cancelRequested, &cancellation, &UpdateCancellation::cancel);
  QString failure;
  try {
    QCoro::Task<QString> downloading = service.downloadInstaller(*info, onProgress, &cancellation);
    const QString installer = co_await downloading;
    // The installer is verified and about to start: there is nothing left to stop.
    if (progress) {
      progress->setCancellable(false);
      progress->setProgress(1.0);
    }
    // Awaited before endProcess(), so an exception from the launch is reported below and the
    // station keeps running.
    QCoro::Task<> launching = service.launchInstaller(installer);
    co_await launching;
    co_await QCoro::sleepFor(500ms);
    endProcess(0);
    co_return;
  } catch (const UpdateCancelled&) {
    // The user stopped it: the dialog has closed and the file is gone.
    co_return;
  } catch (const std::exception& e) {
    // Copied out because the exception ends with this handler and the notice is shown after it.
    failure = QString::fromUtf8(e.what());
  }
  // Closes the dialog through answer() rather than requestCancel(), so no cancellation is
  // signalled for a download that has already failed.
  if (progress) progress->answer(false);
  if (!screen) co_return;
  showNotice(screen,
             QStringLiteral("自动更新失败：") + failure + QLatin1Char('\n') + QStringLiteral("请到 ") +
                 QStringLiteral(BRISQUEL_WEBSITE_URL) + QStringLiteral(" 手动下载安装"),
             kFailureNoticeMs);
}

}  // namespace brisquel

#include "update_dialogs.moc"
