#pragma once
// The roster screen: every pupil with the photographed mark and the counts,
// search and the "仅未拍" filter, swipe to delete, clearing, adding pupils
// (photographed class list, picture from the library, typing, a spreadsheet)
// through the review screen, and choosing whom to photograph next.
//
// Closes with QVariant::fromValue(RosterChoice{pupil, batch}) when a pupil is
// chosen, or with an empty QVariant on back.
#include "main/navigator.h"
#include "models/student.h"
#include "pages/roster/roster_choice.h"
#include "pages/roster/roster_list_widgets.h"
#include "pages/roster/roster_tools.h"

#include <QList>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QAbstractButton;
class QLabel;
class QLineEdit;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace brisquel {

class RosterReviewPage;

class AppTitleBar;
class FilterChip;
class RosterButton;

using RosterSnapshot = QList<std::shared_ptr<const Student>>;

// What the roster screen remembers while it is open; every rebuild reads the
// store afresh and filters with this.
class RosterPageState {
 public:
  // The search text trimmed; none until the user types.
  std::optional<QString> query;
  // Only pupils not yet photographed are listed.
  bool onlyPending = false;

  void setSearchText(const QString& text) { query = text.trimmed(); }
  // The records to list, in roster order: those whose name, class code or
  // padded number contain the query (exact, case-sensitive), or whose 学号
  // or 学籍号 does (letters in any case), then only the pending ones when
  // onlyPending is set.
  RosterSnapshot visiblePupils(const RosterSnapshot& all) const;
  // "共 3 人　已拍 1 人　未拍 2 人" over the whole roster.
  static QString countsLine(const RosterSnapshot& all);
  // The first record in roster order that has not been photographed.
  static std::shared_ptr<const Student> firstPending(const RosterSnapshot& all);
  // The first record in roster order that `scope` is waiting for.
  static std::shared_ptr<const Student> firstWaiting(const RosterSnapshot& all, const BatchScope& scope);
  // The class codes of the roster in roster order, each once.
  static QStringList classCodes(const RosterSnapshot& all);
};

class RosterPage : public Page {
  Q_OBJECT
 public:
  explicit RosterPage(RosterTools tools, QWidget* parent = nullptr);
  ~RosterPage() override;

  RosterPageState& state() { return state_; }

  // Redraws everything from a fresh snapshot of the store.
  void rebuild();
  // Operations behind the controls.
  void openCamera(const Student& student);
  // 连拍: with pupils of several classes, or photos that need a retake, asks
  // first which class (or all of them, or the retakes) to call.
  QCoro::Task<> startBatch();
  // 导出名单: a report per class (.csv, and .xlsx where the build writes
  // it) into a folder the operator picks (see services/class_report_service.h).
  QCoro::Task<> exportReports();
  // Seam for tests: how 导出名单 asks for its folder.
  using FolderChooser = std::function<QCoro::Task<std::optional<QString>>(QWidget* parent)>;
  void setReportFolderChooser(FolderChooser choose) { chooseReportFolder_ = std::move(choose); }
  QAbstractButton* reportButton() const;
  QCoro::Task<> deleteStudent(Student student);
  QCoro::Task<> confirmClear();
  void showAddSheet();
  QCoro::Task<> manualInput();
  QCoro::Task<> pickRosterImage(ImageSource source);
  // A class list from an .xlsx, .xls or .csv file: what it holds goes to the
  // review screen like recognised names; a file that cannot be read, or holds
  // no names, ends in a notice and changes nothing.
  QCoro::Task<> importSheet();

  // The parts of the screen.
  AppTitleBar* titleBar() const { return titleBar_; }
  QAbstractButton* batchButton() const;
  QAbstractButton* clearButton() const;
  QAbstractButton* addButton() const;
  QAbstractButton* emptyAddButton() const;
  // 从表格导入 beside 拍照获取名单 on the empty roster.
  QAbstractButton* emptyImportButton() const;
  QLineEdit* searchField() const { return search_; }
  QAbstractButton* filterChip() const;
  QString countsText() const;
  bool showsEmptyView() const;
  QList<RosterRow*> rows() const { return rows_; }
  // The add sheet while it is open.
  AddSheet* addSheet() const { return sheet_ && sheet_->isVisible() ? sheet_.data() : nullptr; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  QWidget* buildEmpty();
  QWidget* buildContent();
  void rebuildList(const RosterSnapshot& all);
  void placeFloatingButton();
  void close(const RosterChoice& choice);
  bool stillShown() const;
  QCoro::Task<QVariant> pushPage(Page* page);
  // Shows the review screen with names read from a list and, once it is
  // saved, the roster anew with how many were added.
  QCoro::Task<> reviewNames(RosterReviewPage* review);
  QCoro::Task<> showOcrError(QString text);
  QCoro::Task<> showNoTextDialog(QString path);

  RosterTools tools_;
  RosterPageState state_;
  bool closing_ = false;

  AppTitleBar* titleBar_ = nullptr;
  RosterButton* batch_ = nullptr;
  RosterButton* report_ = nullptr;
  FolderChooser chooseReportFolder_;
  QAbstractButton* clear_ = nullptr;
  RosterButton* fab_ = nullptr;
  RosterButton* emptyAdd_ = nullptr;
  RosterButton* emptyImport_ = nullptr;
  QStackedWidget* body_ = nullptr;
  QWidget* empty_ = nullptr;
  QWidget* content_ = nullptr;
  QLabel* counts_ = nullptr;
  QLineEdit* search_ = nullptr;
  FilterChip* chip_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* listBox_ = nullptr;
  QVBoxLayout* listLayout_ = nullptr;
  QList<RosterRow*> rows_;
  QPointer<AddSheet> sheet_;
};

// The Navigator `page` is shown on, if any.
Navigator* navigatorOf(const QWidget* page);
// True while `page` is still on its screen stack (or, outside one, alive).
bool isStillShown(const QWidget* page);

}  // namespace brisquel
