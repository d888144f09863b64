/*
 * Provides the shared dialog panel and a progress dialog that separates asking to stop from
 * closing. The cancel button, Escape and the window's close all end in reject(), which records the
 * request once and emits cancelClicked() while the dialog stays open. The job's owner has to end
 * it with dismiss().
 */
#include "components/progress_dialog.h"

#include "main/theme.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace brisquel {

QVBoxLayout* dialogPanel(QDialog* dialog, const QString& title, int minWidth, int spacing) {
  dialog->setWindowTitle(title);
  dialog->setMinimumWidth(minWidth);
  dialog->setAutoFillBackground(true);
  QPalette pal = dialog->palette();
  pal.setColor(QPalette::Window, Qt::white);
  dialog->setPalette(pal);
  auto* column = new QVBoxLayout(dialog);
  column->setContentsMargins(24, 22, 24, 16);
  column->setSpacing(spacing);
  return column;
}

ProgressDialog::ProgressDialog(const QString& title, const QString& counting, int total, QWidget* parent)
    : QDialog(parent), counting_(counting), total_(total) {
  QVBoxLayout* column = dialogPanel(this, title, 340, 12);
  label_ = new QLabel(this);
  label_->setFont(theme::font(15));
  column->addWidget(label_);
  bar_ = new QProgressBar(this);
  // At least 1, because Qt shows a range of 0 to 0 as a busy indicator rather than an empty bar.
  bar_->setRange(0, std::max(1, total));
  bar_->setTextVisible(false);
  column->addWidget(bar_);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  cancel_ = new QPushButton(QStringLiteral("取消"), this);
  cancel_->setObjectName("progressCancel");
  row->addWidget(cancel_);
  column->addLayout(row);
  connect(cancel_, &QPushButton::clicked, this, &ProgressDialog::reject);
  setDone(0);
}

void ProgressDialog::setDone(int done) {
  bar_->setValue(done);
  // After a cancel request the bar may still move, but late progress does not overwrite the
  // cancelling text.
  label_->setText(cancelRequested_ ? QStringLiteral("正在取消…") : counting_.arg(done).arg(total_));
}

QString ProgressDialog::text() const { return label_->text(); }

// QDialog::reject() is not called, as it would hide the dialog while the job is still winding
// down.
void ProgressDialog::reject() {
  if (cancelRequested_) return;
  cancelRequested_ = true;
  cancel_->setEnabled(false);
  label_->setText(QStringLiteral("正在取消…"));
  emit cancelClicked();
}

void ProgressDialog::dismiss() {
  // Set first, so that closeEvent() lets a close through from here on.
  dismissing_ = true;
  done(QDialog::Accepted);
}

void ProgressDialog::closeEvent(QCloseEvent* event) {
  if (dismissing_) {
    QDialog::closeEvent(event);
  } else {
    event->ignore();
    reject();
  }
}

}  // namespace brisquel
