#pragma once
// The progress of a long job the operator may stop: "<counting> i / n" with a
// bar and 取消. 取消 (or Escape, or closing) only asks the job to stop and
// says "正在取消…": the dialog stays until dismiss().
#include <QDialog>
#include <QString>

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace brisquel {

// The station's dialog look: `title`, a white panel at least `minWidth`
// wide, and the column its content goes in (with `spacing` between rows).
QVBoxLayout* dialogPanel(QDialog* dialog, const QString& title, int minWidth, int spacing);

class ProgressDialog : public QDialog {
  Q_OBJECT
 public:
  // `counting` holds %1 for the number done and %2 for the total.
  ProgressDialog(const QString& title, const QString& counting, int total, QWidget* parent);
  void setDone(int done);
  void dismiss();
  bool cancelRequested() const { return cancelRequested_; }
  QString text() const;
  QPushButton* cancelButton() const { return cancel_; }
  void reject() override;

 signals:
  void cancelClicked();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QString counting_;
  int total_;
  QLabel* label_;
  QProgressBar* bar_;
  QPushButton* cancel_;
  bool cancelRequested_ = false;
  bool dismissing_ = false;
};

}  // namespace brisquel
