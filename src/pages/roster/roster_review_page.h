#pragma once
// The review screen: proofreading a batch of names before they enter the
// roster. Editable rows that can be added, removed and dragged into order,
// the class code of the batch, further pages photographed and appended, the
// recognizer's raw text, and saving, which numbers the rows in their order.
// A list pasted into a name field becomes one row per name, and Enter in the
// last name field opens a new row.
//
// Closes with QVariant(int added) after a save, or an empty QVariant on back.
#include "main/navigator.h"
#include "models/student.h"
#include "pages/roster/roster_tools.h"
#include "services/roster_service.h"

#include <QLineEdit>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class QAbstractButton;
class QAction;
class QCheckBox;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace brisquel {

class AppTitleBar;
class PictureView;
class RosterButton;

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

class RosterReviewPageState {
 public:
  // Editor of the class code.
  QLineEdit* classCtrl = nullptr;
  // The name rows in numbering order.
  QList<ReviewRow*> rows;
  bool saving = false;

  // The text trimmed, then: "请填写年班级" when empty, "格式为年级加班号，如
  // 71、712、103" when it is not 2-4 digits starting with 1-9, "年级应为 1 到
  // 12，高一至高三为 10 到 12" or "班号应为 1 到 99" when the digits name no
  // grade or class (models/class_code.h tells how a code is read), none for a
  // valid code.
  static std::optional<QString> validateCode(const std::optional<QString>& text);
  // What a valid code stands for, shown under the class field: "对应：七年级
  // 12班", and for a code that a senior grade would write the same way
  // "对应：一年级12班（高二2班请填 1102）". Empty for anything else.
  static QString codeReading(const QString& text);
  // The names in a pasted text: split at line breaks, tabs, commas (, and
  // ，) and 、, each trimmed, blank ones left out.
  static QStringList splitNames(const QString& text);
  // Whether a pasted text is a list to split (holds one of those separators).
  static bool isNameList(const QString& text);
  // The class code the screen starts with.
  static QString startClassCode(const QString& classCode, const QString& lastClassCode);
  // The names the screen starts with: non-blank ones, unchanged; one empty
  // name when there are none.
  static QStringList startNames(const QStringList& initialNames);
  // `text` with every run of whitespace removed.
  static QString squeeze(const QString& text);
  // Where a row dragged from `from` to the gap before `to` ends up.
  static int moveTarget(int from, int to) { return from < to ? to - 1 : to; }

  // The squeezed, non-empty texts of the rows in order (repeats stay),
  // without the rows skipped as already in the class.
  QStringList names() const;
  // Rows with a name that are skipped as already in the class.
  int skippedCount() const;
  // The squeezed names of the roster's pupils of the class `code` names
  // (codes compared as the store keeps them: "1003" is "103"); none when
  // the code names no class.
  static QSet<QString> namesInClass(const QList<std::shared_ptr<const Student>>& roster, const QString& code);
  // The pupils of the rows with a name, in order, with their numbers.
  QList<RosterService::NewPupil> pupils() const;
  // What keeps the rows from being saved: a row with numbers but no name,
  // an ID-card number that is not one, a 学号 or 学籍号 that is too long or
  // holds other characters: "第 3 行：身份证号校验位不符，请核对". None when
  // the rows can be saved.
  std::optional<QString> numbersProblem() const;
};

class RosterReviewPage : public Page {
  Q_OBJECT
 public:
  RosterReviewPage(QStringList initialNames, std::optional<QString> imagePath, QString classCode,
                   QString rawText, int elementCount, RosterTools tools, QWidget* parent = nullptr);
  ~RosterReviewPage() override;

  RosterReviewPageState& state() { return state_; }

  // Operations behind the controls.
  void addRow(const QString& name = QString());
  // The numbers of the starting rows, one per name the screen was opened
  // with (blank names included, as in `initialNames`). Shows the number
  // columns when any is known.
  void setStartNumbers(const QList<PupilNumbers>& numbers);
  // Whether the columns 学号, 学籍号 and 身份证号 are shown.
  bool numbersShown() const { return numbersShown_; }
  void setNumbersShown(bool shown);
  QAbstractButton* numbersButton() const { return numbersButton_; }
  // The numbers the recognized list printed, one per starting row in order.
  void showPrintedNumbers(const QStringList& numbers);
  // Puts a row holding `name` at `position` (0 … number of rows); returns it.
  ReviewRow* insertRow(int position, const QString& name = QString());
  void removeRow(int index);
  // Moves the row at `from` to the gap before position `to` (positions
  // counted before the move).
  void moveRow(int from, int to);
  QCoro::Task<> save();
  QCoro::Task<> appendFromSource(ImageSource source);
  QCoro::Task<> showDebugDialog(QString error, QString rawText, int count);
  void showRawTextDialog();

  // The parts of the screen.
  AppTitleBar* titleBar() const { return titleBar_; }
  // Null unless there is something to diagnose.
  QAbstractButton* diagnosticsButton() const { return diagnostics_; }
  // Null without an image.
  PictureView* imageStrip() const { return strip_; }
  QLineEdit* classField() const { return state_.classCtrl; }
  QAbstractButton* saveButton() const;
  QAbstractButton* cameraButton() const { return camera_; }
  QAbstractButton* libraryButton() const { return library_; }
  QAbstractButton* addRowButton() const { return addRow_; }
  QStringList rowTexts() const;
  // The gap a drag would drop into at `pos` in the rows' coordinates.
  int gapAt(int y) const;
  QWidget* rowsBox() const { return rowsBox_; }
  // The 1-based rows whose starting name held invisible characters, which
  // were removed (see models/clean_name.h).
  QList<int> cleanedRows() const { return cleanedRows_; }

 private:
  void relayoutRows();
  void refreshRows();
  // Marks the rows whose name the class already has.
  void markExisting();
  // The back arrow: asks before names that were not saved are dropped.
  QCoro::Task<> leave();
  bool stillShown() const;
  // Enter in a name field: the next row's field, or a new row after the last.
  void onNameEntered(ReviewRow* row);
  void focusRow(ReviewRow* row);
  QCoro::Task<> showNoTextDialog(QString path);
  void onDragMoved(ReviewRow* row, QPoint globalPos);
  void onDragEnded(ReviewRow* row, QPoint globalPos);

  const QStringList initialNames_;
  const std::optional<QString> imagePath_;
  const QString classCode_;
  const QString rawText_;
  const int elementCount_;
  RosterTools tools_;
  RosterReviewPageState state_;
  bool closing_ = false;
  bool asking_ = false;
  QList<int> cleanedRows_;
  QString existingCode_;
  QSet<QString> existingNames_;
  // For each starting row, the index of its name in initialNames_.
  QList<int> startIndex_;
  bool numbersShown_ = false;
  QAbstractButton* numbersButton_ = nullptr;

  AppTitleBar* titleBar_ = nullptr;
  QAbstractButton* diagnostics_ = nullptr;
  PictureView* strip_ = nullptr;
  QAbstractButton* camera_ = nullptr;
  QAbstractButton* library_ = nullptr;
  QAbstractButton* addRow_ = nullptr;
  RosterButton* save_ = nullptr;
  QLabel* codeReading_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* rowsBox_ = nullptr;
  QVBoxLayout* rowsLayout_ = nullptr;
  QWidget* dropLine_ = nullptr;
};

}  // namespace brisquel
