#pragma once
// The title bar drawn at the top of every screen in place of the system's:
// optional back button, the title (drag area), the screen's own controls and
// the minimise, maximise/restore and close buttons.
#include <QAbstractButton>
#include <QList>
#include <QWidget>

class QLabel;

namespace brisquel {

class WindowManager;

class WindowButton : public QAbstractButton {
  Q_OBJECT
 public:
  enum class Icon { Back, Minimize, Maximize, Restore, Close, Menu };
  WindowButton(Icon icon, QColor highlight = Qt::white, QWidget* parent = nullptr);
  void setIcon(Icon icon);
  Icon icon() const { return icon_; }
  QSize sizeHint() const override { return {46, 56}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  Icon icon_;
  QColor highlight_;
  bool hovered_ = false;
};

class AppTitleBar : public QWidget {
  Q_OBJECT
 public:
  AppTitleBar(const QString& title, WindowManager* windows, bool showBack = false,
              const QList<QWidget*>& actions = {}, QWidget* parent = nullptr);

  // Whether the bar shows the window as maximised (restore icon).
  bool maximized() const { return maximized_; }
  QString title() const { return title_; }
  QWidget* dragArea() const { return dragArea_; }
  WindowButton* maximizeButton() const { return maxButton_; }

 signals:
  void backClicked();

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  // Takes the window's state as it is now.
  void followWindow();
  void setMaximized(bool maximized);

  QString title_;
  WindowManager* windows_;
  QWidget* dragArea_ = nullptr;
  WindowButton* maxButton_ = nullptr;
  bool maximized_ = false;
};

}  // namespace brisquel
