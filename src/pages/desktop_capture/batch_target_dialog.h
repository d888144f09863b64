#pragma once
// 批量处理照片 asks where the finished photos go before it starts: the
// folder of photos and how many there are, the folder they will be written
// to (by default 证件照 beside the photos' folder) with 更改… to pick
// another one, and 开始处理 / 取消. The photos' own folder is refused: the
// finished photos would replace photos of the same name there.
#include "pages/roster/roster_widgets.h"

#include <QString>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace brisquel {

// Asks for a folder, starting at the given one; an empty text when cancelled.
using BatchFolderChooser = std::function<QString(QWidget* parent, const QString& start)>;

class BatchTargetDialog : public RosterDialog {
  Q_OBJECT
 public:
  BatchTargetDialog(const QString& input, int photos, const QString& target, BatchFolderChooser choose,
                    QWidget* parent);
  // Where the photos will be written.
  QString target() const { return target_; }
  QLabel* targetLabel() const { return targetLabel_; }
  QPushButton* changeButton() const { return change_; }
  QLabel* refusal() const { return refusal_; }
  // Takes `folder` as the target, unless it is the photos' own folder
  // (then says so and keeps the one before); true when taken.
  bool setTarget(const QString& folder);

 private:
  QString input_;
  QString target_;
  BatchFolderChooser choose_;
  QLabel* targetLabel_;
  QLabel* refusal_;
  QPushButton* change_;
};

}  // namespace brisquel
