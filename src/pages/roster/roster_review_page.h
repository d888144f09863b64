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
#include "pages/roster/roster_review_page_state.h"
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
