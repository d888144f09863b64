#pragma once
// Small widgets shared by the roster screens: buttons, the filter chip, the
// spinner, pictures, and the modal dialogs with their awaitable results.
#include "pages/roster/roster_icons.h"
#include "platform/image_picker.h"

#include <QAbstractButton>
#include <QDialog>
#include <QImage>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace brisquel {

// A turning arc, drawn while visible.
class Spinner : public QWidget {
  Q_OBJECT
 public:
  explicit Spinner(int diameter, QColor colour, QWidget* parent = nullptr);
  void setColour(const QColor& colour);
  QSize sizeHint() const override { return {diameter_, diameter_}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void timerEvent(QTimerEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  int diameter_;
  QColor colour_;
  int angle_ = 0;
  int timer_ = 0;
};

// A button with an icon and a text in one of the looks the screens use.
// While busy a small spinner stands in place of the icon.
class RosterButton : public QAbstractButton {
  Q_OBJECT
 public:
  enum class Look {
    Filled,     // theme colour, white text
    Text,       // no background, theme colour text
    OnPrimary,  // white text on the title bar
    Floating,   // raised pill at the bottom of a screen
  };
  RosterButton(RosterIcon icon, const QString& text, Look look, QWidget* parent = nullptr);
  void setBusy(bool busy);
  bool busy() const { return busy_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  QColor foreground() const;
  QRectF iconBox() const;
  RosterIcon icon_;
  Look look_;
  bool busy_ = false;
  bool hovered_ = false;
  Spinner* spinner_ = nullptr;
};

// An icon button of the title bar, the size of the window buttons.
class BarIconButton : public QAbstractButton {
  Q_OBJECT
 public:
  BarIconButton(RosterIcon icon, const QString& toolTip, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {46, 56}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  RosterIcon icon_;
  bool hovered_ = false;
};

// A checkable chip; a check mark shows while it is on.
class FilterChip : public QAbstractButton {
  Q_OBJECT
 public:
  explicit FilterChip(const QString& text, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
};

// An image drawn either to cover the widget (cropped) or to fit inside it.
class PictureView : public QWidget {
  Q_OBJECT
 public:
  enum class Mode { Cover, Fit };
  PictureView(Mode mode, QWidget* parent = nullptr);
  // Decodes `path` off the UI thread, at most `maxWidth` pixels wide.
  void load(const QString& path, int maxWidth);
  void setImage(const QImage& image);
  const QImage& image() const { return image_; }
  bool loaded() const { return loaded_; }

 signals:
  void imageLoaded();

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Mode mode_;
  QImage image_;
  bool loaded_ = false;
};

// A modal dialog: heading, body, buttons at the bottom right. The heading is
// also the window title.
class RosterDialog : public QDialog {
  Q_OBJECT
 public:
  RosterDialog(const QString& title, QWidget* parent);
  QString title() const;
  QVBoxLayout* body() const { return body_; }
  // A button that closes the dialog with `result`.
  QPushButton* addButton(const QString& text, bool filled, int result);

 private:
  QLabel* heading_;
  QVBoxLayout* body_;
  QWidget* buttons_;
};

// A dialog with a spinner and a text that the user cannot close; only
// dismiss() closes it.
class BusyDialog : public QDialog {
  Q_OBJECT
 public:
  BusyDialog(const QString& text, QWidget* parent);
  QString text() const;
  void dismiss();
  void reject() override {}

 protected:
  void closeEvent(QCloseEvent* event) override;
  void paintEvent(QPaintEvent*) override;

 private:
  QLabel* label_;
  bool dismissing_ = false;
};

// Text in small print that wraps and can be selected.
QLabel* smallText(const QString& text, QWidget* parent, const QColor& colour = QColor(0x44, 0x47, 0x4F));

// Tells that no text at all was found in the picture at `path`: the picture,
// `advice` in small print and an OK button. Completes once closed.
QCoro::Task<> showNoTextDialog(QWidget* parent, QString path, QString advice);

}  // namespace brisquel
