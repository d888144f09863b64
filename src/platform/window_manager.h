#pragma once
// Control of the frameless main window: the operations the title bar needs
// and the maximise / restore events it listens to.
//
// The events carry no bookkeeping of their own: each change of the window's
// state is told as the state the window is in after it (maximized or
// restored), so a listener that missed an earlier change, or came after it,
// is right again with the next one. Listeners read isMaximized() when they
// start listening.
//
// On Windows the window may be the content of another program's window (the
// program Vostrinel.exe re-parents it into its own top-level window): then
// every operation acts on that top-level window, and the program tells each
// change of its size through frameStateChanged().
#include <QObject>
#include <QPointer>
#include <QWidget>

namespace brisquel {

class WindowManager : public QObject {
  Q_OBJECT
 public:
  explicit WindowManager(QWidget* window, QObject* parent = nullptr);

  void minimize();
  void maximize();
  void restore();
  void close();
  // Brings the window back from the task bar if needed, above the others
  // and into the keyboard focus (as far as the system lets a program).
  void bringToFront();
  // Hands the window to the system's move loop, following the pointer until release.
  void startDrag();
  bool isMaximized() const;
  QWidget* window() const { return window_; }

  // The frame around an embedded window changed its state (maximised,
  // restored, minimised): tells it like a state change of the window itself.
  void frameStateChanged();

 signals:
  // After a change of the window's state that leaves it maximised (or
  // minimised from maximised), or not maximised. May repeat the same state.
  void maximized();
  void restored();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> window_;
};

// Lets the process `pid` bring its window to the front. On Windows only the
// process the user last acted in may change the foreground window, so the
// program the user just started hands that right on; elsewhere nothing.
void allowForegroundHandOver(qint64 pid);

}  // namespace brisquel
