#pragma once
// The rows of the review screen's list: the name field that takes a pasted
// list apart, the masked ID-card field and the row itself, with its number,
// remove button, the pupil's numbers and the drag handle.
#include "models/student.h"

#include <QLineEdit>
#include <QString>
#include <QStringList>
#include <QWidget>

class QCheckBox;
class QLabel;

namespace brisquel {

// The look of the review screen's text fields.
inline const QString kReviewFieldStyle = QStringLiteral(
    "QLineEdit { border: 1px solid #C4C6D0; border-radius: 8px; padding: 0 8px; background: white;"
    " font-size: 15px; color: #1B1B1F; }"
    "QLineEdit:focus { border: 2px solid #1F5BC6; }");

// A name field that takes a pasted list apart. Text pasted with a line
// break, a tab, a comma (, or ，) or 、 in it is split there (see
// RosterReviewPageState::splitNames); the first name is pasted into this
// field like any paste, at the cursor or over the selection, and the others
// are handed on with morePasted(). Other text pastes as usual. Covers the
// paste keys and the context menu's paste.
class NameField : public QLineEdit {
  Q_OBJECT
 public:
  explicit NameField(const QString& text, QWidget* parent = nullptr);
  // Pastes `text` as described above.
  void pasteText(const QString& text);

 signals:
  // The names after the first of a pasted list, in order.
  void morePasted(QStringList names);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
};

// The ID-card number of a row. It shows the number masked (first 4 and last
// 4 characters) unless it is being edited, so the screen never shows a whole
// number to the room.
class IdCardField : public QLineEdit {
  Q_OBJECT
 public:
  explicit IdCardField(QWidget* parent = nullptr);
  // The number as entered, whether shown masked or not.
  QString value() const;
  void setValue(const QString& value);

 protected:
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  QString value_;
};

// One name row: its number, the name field with its remove button, the
// pupil's numbers (学号, 学籍号, 身份证号; shown on demand) and the drag
// handle.
class ReviewRow : public QWidget {
  Q_OBJECT
 public:
  explicit ReviewRow(const QString& name, QWidget* parent = nullptr);
  QLineEdit* editor() const { return editor_; }
  NameField* nameField() const { return editor_; }
  QWidget* handle() const { return handle_; }
  QAction* removeAction() const { return remove_; }
  QString number() const;
  void setNumber(int number);
  // The number the photographed list printed for this name, shown small and
  // grey before the row's own number so the order can be checked at a
  // glance; empty when the list gave none.
  QString printedNumber() const;
  void setPrintedNumber(const QString& number);
  void setRemovable(bool removable);
  void setLifted(bool lifted);
  // The class already has this name: "已在名单中" and the choice "再次添加"
  // (off: the row is skipped when saving).
  void setExisting(bool existing);
  bool existing() const;
  QCheckBox* againBox() const { return again_; }
  // Already there and not asked again: left out of the save.
  bool skipped() const;
  // The numbers as typed, white space removed.
  PupilNumbers numbers() const;
  void setNumbers(const PupilNumbers& numbers);
  void setNumbersShown(bool shown);
  QLineEdit* studentNumberField() const { return studentNumber_; }
  QLineEdit* registryNumberField() const { return registryNumber_; }
  IdCardField* idCardField() const { return idCard_; }

 signals:
  void removeClicked();
  void againToggled();
  // The handle was pressed, moved and released; positions in global coordinates.
  void dragStarted();
  void dragMoved(QPoint globalPos);
  void dragEnded(QPoint globalPos);

 protected:
  void paintEvent(QPaintEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void showSkipped();

  QLabel* printed_;
  QLabel* number_;
  QLabel* existing_;
  QCheckBox* again_;
  NameField* editor_;
  QAction* remove_;
  QWidget* handle_;
  QWidget* numbersBox_;
  QLineEdit* studentNumber_;
  QLineEdit* registryNumber_;
  IdCardField* idCard_;
  bool dragging_ = false;
  bool lifted_ = false;
};

}  // namespace brisquel
