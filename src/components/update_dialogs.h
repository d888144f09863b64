#pragma once
// The user's side of updating: the offer made at start-up, the confirmation,
// the download progress and the hand-over to the installer.
#include "services/update_service.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <optional>

class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;

namespace brisquel {

// A modal dialog of the update flow, drawn over the whole window of the
// screen that opened it: the window beneath takes no clicks while it shows.
// It deletes itself once answered.
class UpdateDialog : public QWidget {
  Q_OBJECT
 public:
  enum class Kind { Offer, Confirmation, Progress };

  // The start-up offer: "稍后" / "一键更新". Clicking beside it does nothing.
  static UpdateDialog* showOffer(QWidget* screen, const UpdateInfo& info);
  // The last question before downloading: "取消" / "立即更新". Clicking
  // beside it closes it without an answer, which counts as "取消".
  static UpdateDialog* showConfirmation(QWidget* screen, const UpdateInfo& info);
  // The download progress with one button, "取消": it, or Escape, asks to
  // stop the download (cancelRequested) and closes the dialog. A click
  // beside it does nothing; otherwise only the flow closes it.
  static UpdateDialog* showProgress(QWidget* screen, const QString& latest);

  Kind kind() const { return kind_; }
  QString title() const;
  // The texts of the content, top to bottom, one a line (for the progress
  // dialog: the status line).
  QString contentText() const;
  // The card in the overlay's coordinates (everything else is "beside").
  QRect cardGeometry() const;

  // Progress dialog: none while nothing can be told, else received ÷ total.
  void setProgress(std::optional<double> progress);
  std::optional<double> progress() const { return progress_; }
  QString statusText() const;
  // Progress dialog: whether "取消" and Escape still stop the download; off
  // once the installer is being started, when there is nothing left to stop.
  void setCancellable(bool cancellable);
  bool isCancellable() const;
  // Progress dialog: what "取消" and Escape do.
  void requestCancel();

  // Closes the dialog with an answer: true only for the filled button.
  void answer(bool accepted);
  // The answer once the dialog has closed; false also when it went away
  // with its window.
  QCoro::Task<bool> result();

 signals:
  void answered(bool accepted);
  // Progress dialog: the user asked to stop the download.
  void cancelRequested();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  UpdateDialog(QWidget* screen, Kind kind, const QString& title);
  void addContent(const UpdateInfo& info, const QString& versionLine, const QString& closingLine);
  void addButtons(const QString& dismissText, const QString& acceptText);
  void open();
  void place();

  Kind kind_;
  QFrame* card_;
  QLabel* title_;
  QScrollArea* scroll_ = nullptr;
  QWidget* content_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPointer<QWidget> focusBefore_;
  std::optional<double> progress_;
  std::optional<bool> answer_;
};

// The topmost update dialog shown over `screen`'s window, if any.
UpdateDialog* currentUpdateDialog(QWidget* screen);

// The progress dialog's status line for a progress value.
QString updateProgressText(std::optional<double> progress);

// The start-up offer, run once by the capture screen one second after it
// opened: checks silently and, when a newer release exists and `screen` is
// still there, offers it; "一键更新" starts showAutoUpdateFlow without
// waiting for it.
QCoro::Task<> startupUpdateOffer(QWidget* screen, UpdateService& service = UpdateService::instance());

// Offers the release of `info` over `screen` ("稍后" / "一键更新"); "一键
// 更新" starts showAutoUpdateFlow without waiting for it.
QCoro::Task<> offerUpdate(QWidget* screen, UpdateInfo info, UpdateService& service = UpdateService::instance());

// The update flow started from `context`: checks first unless `info` is
// given, reports a failed check or an up-to-date station, asks for
// confirmation, shows the download progress, and on success starts the
// installer and ends the process with exit code 0 half a second later.
// Returns when the flow ends without updating; failures end in a notice.
// "取消" in the progress dialog stops the download quietly: no notice, and
// no file is left behind.
QCoro::Task<> showAutoUpdateFlow(QWidget* context, std::optional<UpdateInfo> info = std::nullopt,
                                 UpdateService& service = UpdateService::instance());

}  // namespace brisquel
