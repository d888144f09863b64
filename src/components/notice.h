#pragma once
// Short transient notices at the bottom of a screen, optionally with one
// action; a new notice replaces the one shown.
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace brisquel {

class Notice : public QWidget {
  Q_OBJECT
 public:
  QString text() const;
  QString actionText() const;
  // Runs the action (as a click on it would) and closes the notice.
  void triggerAction();

 signals:
  void closed();

 protected:
  void paintEvent(QPaintEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend Notice* showNotice(QWidget*, const QString&, int, const QString&, std::function<void()>);
  explicit Notice(QWidget* screen);
  void place();

  QLabel* label_;
  QPushButton* action_ = nullptr;
  std::function<void()> onAction_;
};

// Shows `text` at the bottom of `screen` for `durationMs` (0: until the
// action is used or the notice is dismissed by a later one).
Notice* showNotice(QWidget* screen, const QString& text, int durationMs = 4000,
                   const QString& actionText = QString(), std::function<void()> action = {});

// The notice currently shown on `screen`, if any.
Notice* currentNotice(QWidget* screen);

}  // namespace brisquel
