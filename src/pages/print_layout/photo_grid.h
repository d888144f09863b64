#pragma once
// The print layout's photo picker: the saved photos as tiles in a grid, each
// selected tile with its copies stepper.
#include <QAbstractButton>
#include <QImage>
#include <QList>
#include <QString>
#include <QWidget>

class QLabel;
class QToolButton;

namespace brisquel {

// A small flat tool button with a fixed size (the stepper's "−" and "+",
// the settings' size buttons).
QToolButton* smallButton(QWidget* parent, const QString& text, const char* name, QSize size, const QString& style);

// The copies of a selected photo: "−", the number, "+".
class CopiesStepper : public QWidget {
  Q_OBJECT
 public:
  explicit CopiesStepper(QWidget* parent = nullptr);
  void setCopies(int copies);
  int copies() const { return copies_; }
  QAbstractButton* minusButton() const { return minus_; }
  QAbstractButton* plusButton() const { return plus_; }

 signals:
  void stepped(int delta);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QAbstractButton* minus_;
  QAbstractButton* plus_;
  QLabel* count_;
  int copies_ = 1;
};

// One photo of the grid: the picture scaled to cover, below it who is on it
// (`caption`; the file name when empty, and always as the tooltip); a
// selected tile carries the copies stepper on its picture.
class PhotoTile : public QAbstractButton {
  Q_OBJECT
 public:
  PhotoTile(const QString& path, const QString& caption = QString(), QWidget* parent = nullptr);
  QString path() const { return path_; }
  QString fileName() const { return name_; }
  QString caption() const { return caption_; }
  void setSelectedTile(bool selected);
  bool selectedTile() const { return selected_; }
  void setCopies(int copies);
  CopiesStepper* stepper() const { return stepper_; }
  void setThumbnail(const QImage& image);
  bool hasThumbnail() const { return !thumbnail_.isNull(); }
  const QImage& thumbnail() const { return thumbnail_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  QString path_;
  QString name_;
  QString caption_;
  QImage thumbnail_;
  bool selected_ = false;
  CopiesStepper* stepper_;
};

// The tiles in rows: at most 170 px wide, 10 px apart, 12 px around, 0.72 : 1.
class PhotoGrid : public QWidget {
  Q_OBJECT
 public:
  explicit PhotoGrid(QWidget* parent = nullptr);
  void setTiles(const QList<PhotoTile*>& tiles);
  const QList<PhotoTile*>& tiles() const { return tiles_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override { return {400, heightForWidth(400)}; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  struct Geometry {
    int columns;
    double tileWidth, tileHeight;
  };
  Geometry geometryFor(int width) const;
  void place();
  QList<PhotoTile*> tiles_;
};

}  // namespace brisquel
