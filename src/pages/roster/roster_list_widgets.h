#pragma once
// The roster screen's own widgets: one pupil's row (tap to choose, swipe from
// right to left to delete) and the bottom sheet with the ways to add pupils.
#include "models/student.h"
#include "pages/roster/roster_icons.h"

#include <QAbstractButton>
#include <QList>
#include <QVariantAnimation>
#include <QWidget>

#include <memory>

namespace brisquel {

class RosterRow : public QWidget {
  Q_OBJECT
 public:
  // A swipe that ends past this share of the row's width deletes the pupil.
  static constexpr double kDismissThreshold = 0.4;

  RosterRow(std::shared_ptr<const Student> student, QWidget* parent = nullptr);

  const Student& student() const { return *student_; }
  bool photographed() const { return student_->photoLabel.has_value(); }
  // "007  张三": the padded number, two spaces, the name.
  QString title() const;
  // The class in words with the code beside, "初二(3)班  83" ("年班级 83"
  // for a code that names no class), then numbersLine() after an
  // ideographic space; empty when there is neither.
  QString subtitle() const;
  // "初二(3)班", or empty when the code names no class.
  QString classWords() const;
  // "学号 2023001　学籍号 G…　身份证 1101**********123X　需检查：照片分辨率偏低":
  // what is known of the pupil's numbers (the ID-card number masked) and
  // the warnings of the photo; empty when nothing.
  QString numbersLine() const;
  // "去拍照" or "已拍".
  QString trailing() const;
  // How far the row is pushed to the left (0 at rest, negative while swiped).
  double swipeOffset() const { return offset_; }
  void setSeparatorAbove(bool on);
  QSize sizeHint() const override;

 signals:
  void tapped();
  // The swipe went past the threshold; the row stays pushed aside.
  void dismissed();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  void settle(double target, bool dismiss);

  std::shared_ptr<const Student> student_;
  QPointF pressPos_;
  bool pressed_ = false;
  bool swiping_ = false;
  bool hovered_ = false;
  bool separator_ = false;
  bool gone_ = false;
  double offset_ = 0;
  QVariantAnimation settle_;
};

// One entry of the add sheet: icon, text and an optional second line.
class SheetEntry : public QAbstractButton {
  Q_OBJECT
 public:
  SheetEntry(RosterIcon icon, const QString& text, const QString& secondLine, QWidget* parent = nullptr);
  QString secondLine() const { return secondLine_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  RosterIcon icon_;
  QString secondLine_;
  bool hovered_ = false;
};

// A sheet rising from the bottom of `screen` over a dimmed backdrop. A click
// on the backdrop or Escape closes it without a choice.
class AddSheet : public QWidget {
  Q_OBJECT
 public:
  enum Entry { TakePhoto = 0, FromLibrary = 1, TypeIn = 2, FromSheet = 3 };
  explicit AddSheet(QWidget* screen);
  SheetEntry* entry(Entry which) const { return entries_.at(which); }

 signals:
  // Emitted after the sheet has closed.
  void chosen(int entry);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void place();
  QWidget* panel_;
  QList<SheetEntry*> entries_;
};

}  // namespace brisquel
