/*
 * Shows where a batch of photos comes from and lets the user choose the folder the results go to.
 * The constructor builds the widgets and then passes the proposed folder to setTarget; folders
 * picked later take the same way, so both meet the same check against the source folder. setTarget
 * keeps target_, the path label and the refusal message in step.
 */
#include "pages/desktop_capture/batch_target_dialog.h"

#include "main/theme.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace brisquel {
namespace {

// The same folder, however it is written (a trailing slash, "..", a link).
bool sameFolder(const QString& a, const QString& b) {
  // canonicalFilePath resolves links and "..", but returns an empty text for a path that does not
  // exist. A target folder not created yet therefore falls through to the comparison of cleaned
  // absolute paths, where "/a/b/../c/" and "/a/c" are equal but links are not followed.
  const QString ca = QFileInfo(a).canonicalFilePath();
  const QString cb = QFileInfo(b).canonicalFilePath();
  if (!ca.isEmpty() && !cb.isEmpty()) return ca == cb;
  return QDir::cleanPath(QDir(a).absolutePath()) == QDir::cleanPath(QDir(b).absolutePath());
}

}  // namespace

BatchTargetDialog::BatchTargetDialog(const QString& input, int photos, const QString& target,
                                     BatchFolderChooser choose, QWidget* parent)
    : RosterDialog(QStringLiteral("批量处理照片"), parent), input_(input), choose_(std::move(choose)) {
  setObjectName("batchTarget");
  auto* from = smallText(QStringLiteral("照片来源：%1（%2 张）").arg(QDir::toNativeSeparators(input)).arg(photos), this);
  from->setObjectName("batchSource");
  from->setWordWrap(true);
  body()->addWidget(from);

  auto* caption = smallText(QStringLiteral("证件照写入："), this);
  body()->addWidget(caption);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  targetLabel_ = new QLabel(this);
  targetLabel_->setObjectName("batchTargetPath");
  targetLabel_->setWordWrap(true);
  targetLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  targetLabel_->setFont(theme::font(14, QFont::DemiBold));
  targetLabel_->setStyleSheet(QStringLiteral(
      "color: #1B1B1F; background: #F1F3F9; border: 1px solid #D5D8E2; border-radius: 8px; padding: 8px 10px;"));
  row->addWidget(targetLabel_, 1);
  change_ = new QPushButton(QStringLiteral("更改…"), this);
  change_->setObjectName("changeTarget");
  change_->setCursor(Qt::PointingHandCursor);
  change_->setMinimumHeight(36);
  change_->setStyleSheet(QStringLiteral(
      "QPushButton { background: transparent; color: #1F5BC6; border: 1px solid #C4C6D0; border-radius: 18px;"
      " padding: 0 14px; font-size: 14px; font-weight: 600; }"
      "QPushButton:hover { background: rgba(31, 91, 198, 20); }"));
  row->addWidget(change_, 0, Qt::AlignTop);
  body()->addLayout(row);

  refusal_ = smallText(QString(), this, theme::kDanger);
  refusal_->setObjectName("batchTargetRefused");
  refusal_->setWordWrap(true);
  // Hidden until setTarget refuses a folder.
  refusal_->hide();
  body()->addWidget(refusal_);
  auto* note = smallText(QStringLiteral("每张照片生成同名的 .jpg 证件照，另有 report.csv 说明结果；文件夹中同名的文件会被替换。"),
                         this, QColor(0x6E, 0x72, 0x80));
  note->setWordWrap(true);
  body()->addWidget(note);

  addButton(QStringLiteral("取消"), false, QDialog::Rejected);
  addButton(QStringLiteral("开始处理"), true, QDialog::Accepted)->setObjectName("startBatch");
  // Must come after targetLabel_ and refusal_ are created, because setTarget writes to both.
  setTarget(target);
  // Done after setTarget so that the size hint takes in the path text and a refusal message if
  // there is one.
  resize(std::max(width(), 520), sizeHint().height());

  connect(change_, &QPushButton::clicked, this, [this] {
    // An empty text, from a cancelled choice or because no chooser was given, leaves the current
    // target alone.
    const QString picked = choose_ ? choose_(this, target_) : QString();
    if (!picked.isEmpty()) setTarget(picked);
  });
}

bool BatchTargetDialog::setTarget(const QString& folder) {
  // On refusal target_ and its label stay untouched, so the dialog goes on showing the last
  // accepted folder.
  if (sameFolder(folder, input_)) {
    refusal_->setText(QStringLiteral("不能写入照片所在的文件夹：证件照会替换同名的原照片。请另选一个文件夹。"));
    refusal_->show();
    return false;
  }
  refusal_->hide();
  // Stored with forward slashes, as Qt uses them; only the label shows native separators.
  target_ = QDir::cleanPath(folder);
  targetLabel_->setText(QDir::toNativeSeparators(target_));
  return true;
}

}  // namespace brisquel
