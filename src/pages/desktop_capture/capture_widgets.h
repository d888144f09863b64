#pragma once
// Small drawing units of the capture screen: the saved-photo tile, the mode
// cards and the side panel's buttons.
#include <QAbstractButton>
#include <QColor>
#include <QImage>
#include <QVariantAnimation>
#include <QWidget>

namespace brisquel {

// One saved photo as a 3:4 thumbnail with rounded corners; the image is
// decoded at 240 px wide off the UI thread. `stamp` is when the file was
// written; a photo written again under the same name is read again.
class ThumbTile : public QAbstractButton {
  Q_OBJECT
 public:
  ThumbTile(const QString& path, qint64 stamp = 0, QWidget* parent = nullptr);
  QString path() const { return path_; }
  bool loaded() const { return loaded_; }
  qint64 stamp() const { return stamp_; }
  const QImage& image() const { return image_; }
  // Reads the file again (it was written anew at `stamp`).
  void reload(qint64 stamp);
  QSize sizeHint() const override { return {106, 141}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override { return w * 4 / 3; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString path_;
  QImage image_;
  bool loaded_ = false;
  qint64 stamp_ = 0;
  quint64 generation_ = 0;
};

enum class PanelIcon { Camera, Group, Grid, Folder, Switch, Check };
void drawPanelIcon(QPainter& p, PanelIcon icon, const QRectF& box, const QColor& colour);

// A full-width rounded button with an icon and a text, centred.
class PanelButton : public QAbstractButton {
  Q_OBJECT
 public:
  PanelButton(PanelIcon icon, const QString& text, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {240, 44}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override { hovered_ = true; update(); }
  void leaveEvent(QEvent*) override { hovered_ = false; update(); }

 private:
  PanelIcon icon_;
  bool hovered_ = false;
};

// A mode card: icon, bold title, subtitle of at most two lines; when
// selected, tinted and outlined in its accent with a check mark. The change
// of selection animates over 150 ms.
class ModeCard : public QAbstractButton {
  Q_OBJECT
 public:
  ModeCard(PanelIcon icon, const QString& title, QColor accent, QWidget* parent = nullptr);
  void setSelected(bool selected);
  void setSubtitle(const QString& subtitle);
  bool selected() const { return selected_; }
  QString subtitle() const { return subtitle_; }
  QSize sizeHint() const override { return {240, 74}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  PanelIcon icon_;
  QString title_;
  QString subtitle_;
  QColor accent_;
  bool selected_ = false;
  double selection_ = 0;  // 0..1, animated
  QVariantAnimation animation_;
};

}  // namespace brisquel
