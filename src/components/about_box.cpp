/*
 * Builds the About dialog and the station menu that opens it, and reports which model files are
 * installed. The constructor fills gaps in the given tools with the program's own services and
 * folders, then lays out labels, folder links and buttons. Two free functions turn the model list
 * into text: short lines for the operator and a fuller listing behind the details button. The
 * update check is a coroutine that may outlive the dialog, so it tests a guarded pointer after
 * waiting; on a newer release it closes the dialog and calls offerUpdate.
 */
#include "components/about_box.h"

#include "components/app_title_bar.h"
#include "components/update_dialogs.h"
#include "main/theme.h"
#include "platform/folders.h"
#include "services/model_files.h"
#include "services/onnx_runtime.h"

#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace brisquel {

namespace {

constexpr int kWidth = 660;
constexpr int kPadding = 24;

QLabel* heading(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(theme::font(14, QFont::DemiBold));
  label->setStyleSheet(QStringLiteral("color: #1B1C20;"));
  return label;
}

QPushButton* folderLink(const QString& folder, QWidget* parent) {
  auto* button = new QPushButton(QDir::toNativeSeparators(folder), parent);
  button->setCursor(Qt::PointingHandCursor);
  button->setFlat(true);
  button->setToolTip(QStringLiteral("在文件管理器中打开"));
  button->setStyleSheet(QStringLiteral(
      "QPushButton { color: %1; text-align: left; border: none; padding: 2px 0; font-size: 13px;"
      " text-decoration: underline; }")
                            .arg(theme::kPrimary.name()));
  return button;
}

}  // namespace

AboutBox::AboutBox(QWidget* screen, AboutBoxTools tools)
    : QDialog(screen ? screen->window() : nullptr), screen_(screen), tools_(std::move(tools)) {
  setObjectName("aboutBox");
  setWindowTitle(QStringLiteral("关于"));
  setModal(true);
  // Unset tools get the program's defaults, so a caller may replace just the ones it needs. This
  // has to come before the layout below, which reads the folders.
  if (!tools_.updates) tools_.updates = &UpdateService::instance();
  if (!tools_.openFolder) tools_.openFolder = [](const QString& folder) { return brisquel::openFolder(folder); };
  if (tools_.modelsFolder.isEmpty()) tools_.modelsFolder = assetsFolder() + QStringLiteral("/models");
  if (tools_.photoFolder.isEmpty()) tools_.photoFolder = brisquel::photoFolder();
  if (tools_.dataFolder.isEmpty())
    tools_.dataFolder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);

  setStyleSheet(QStringLiteral("QDialog#aboutBox { background: white; }"));
  setFixedWidth(kWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(kPadding, 20, kPadding, 18);
  column->setSpacing(6);

  auto* name = new QLabel(QStringLiteral("Brisquel"), this);
  name->setFont(theme::font(24, QFont::Bold));
  name->setStyleSheet(QStringLiteral("color: %1;").arg(theme::kPrimary.name()));
  column->addWidget(name);
  version_ = new QLabel(QStringLiteral("版本 %1（构建 %2）").arg(QString::fromLatin1(kAppVersion)).arg(kAppBuild), this);
  version_->setObjectName("aboutVersion");
  version_->setFont(theme::font(15));
  column->addWidget(version_);
  column->addSpacing(10);

  // Read once and used for both the short lines and the details, so the two describe the same
  // state; models installed while the dialog is open do not appear.
  const QList<ModelFile> files = modelFiles(tools_.modelsFolder);
  column->addWidget(heading(QStringLiteral("已安装的模型"), this));
  models_ = new QLabel(operatorModelLines(files).join(QLatin1Char('\n')), this);
  models_->setObjectName("aboutModels");
  // Plain text keeps Qt from guessing that a string containing markup is rich text.
  models_->setTextFormat(Qt::PlainText);
  models_->setWordWrap(true);
  models_->setFont(theme::font(14));
  models_->setStyleSheet(QStringLiteral("color: #1B1C20;"));
  column->addWidget(models_);
  column->addSpacing(10);

  column->addWidget(heading(QStringLiteral("照片保存在"), this));
  photoFolder_ = folderLink(tools_.photoFolder, this);
  photoFolder_->setObjectName("aboutPhotoFolder");
  column->addWidget(photoFolder_);
  column->addWidget(heading(QStringLiteral("名单和设置保存在"), this));
  dataFolder_ = folderLink(tools_.dataFolder, this);
  dataFolder_->setObjectName("aboutDataFolder");
  column->addWidget(dataFolder_);
  // Captures the folder by value, since the click comes after the constructor has returned.
  // status_ is created further down, which works because it is read at click time.
  const auto opens = [this](QPushButton* button, QString folder) {
    connect(button, &QPushButton::clicked, this, [this, folder] {
      QDir().mkpath(folder);
      if (!tools_.openFolder(folder)) status_->setText(QStringLiteral("无法打开文件管理器：") + QDir::toNativeSeparators(folder));
    });
  };
  opens(photoFolder_, tools_.photoFolder);
  opens(dataFolder_, tools_.dataFolder);
  column->addSpacing(8);

  // For whoever looks after the station: file names, digests and origins.
  details_ = new QLabel(developerDetails(tools_.modelsFolder, files), this);
  details_->setObjectName("aboutDetails");
  details_->setTextFormat(Qt::PlainText);
  details_->setWordWrap(true);
  details_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  details_->setFont(theme::font(11));
  details_->setStyleSheet(QStringLiteral("color: #44474F; background: #F3F4F8; padding: 8px; border-radius: 6px;"));
  details_->setVisible(false);
  column->addWidget(details_);
  column->addSpacing(6);

  auto* row = new QHBoxLayout;
  status_ = new QLabel(this);
  status_->setObjectName("aboutStatus");
  status_->setFont(theme::font(13));
  status_->setWordWrap(true);
  row->addWidget(status_, 1);
  detailsButton_ = new QPushButton(QStringLiteral("详细信息"), this);
  detailsButton_->setObjectName("aboutDetailsButton");
  detailsButton_->setCheckable(true);
  detailsButton_->setCursor(Qt::PointingHandCursor);
  detailsButton_->setMinimumHeight(34);
  detailsButton_->setStyleSheet(QStringLiteral("QPushButton { color: #44474F; background: transparent; border: none;"
                                               " padding: 6px 4px; font-size: 13px; }"));
  connect(detailsButton_, &QPushButton::toggled, this, [this](bool on) {
    // A word-wrapped label's height depends on its width, so the height for 660 - 2 * 24 = 612
    // pixels is set as the minimum before adjustSize; otherwise the dialog could come out too
    // short for the text. Hiding resets it to 0.
    details_->setMinimumHeight(on ? details_->heightForWidth(kWidth - 2 * kPadding) : 0);
    details_->setVisible(on);
    detailsButton_->setText(on ? QStringLiteral("收起详细信息") : QStringLiteral("详细信息"));
    adjustSize();
  });
  row->insertWidget(0, detailsButton_);
  check_ = new QPushButton(QStringLiteral("检查更新"), this);
  check_->setObjectName("aboutCheck");
  auto* close = new QPushButton(QStringLiteral("关闭"), this);
  for (QPushButton* b : {check_, close}) {
    b->setCursor(Qt::PointingHandCursor);
    b->setMinimumHeight(34);
  }
  check_->setStyleSheet(QStringLiteral("QPushButton { color: white; background: %1; border: none; border-radius: 17px;"
                                       " padding: 6px 18px; font-size: 14px; font-weight: 600; }"
                                       "QPushButton:disabled { background: #C4C6D0; }")
                            .arg(theme::kPrimary.name()));
  close->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none;"
                                      " padding: 6px 14px; font-size: 14px; font-weight: 600; }")
                           .arg(theme::kPrimary.name()));
  row->addWidget(check_);
  row->addWidget(close);
  column->addLayout(row);
  connect(check_, &QPushButton::clicked, this, [this] { checkForUpdate(); });
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
}

QString AboutBox::versionText() const { return version_->text(); }
QString AboutBox::modelsText() const { return models_->text(); }
QString AboutBox::detailsText() const { return details_->text(); }

// Gives three lines in a fixed order: face detection, matting and roster recognition. The first
// two look for exact file names and the third for the start of `use`, so a name changed in the
// model list has to be changed here too, or that model shows as not installed.
QStringList operatorModelLines(const QList<ModelFile>& files) {
  const auto find = [&](const char* name) -> const ModelFile* {
    for (const ModelFile& f : files)
      if (f.name == QLatin1String(name)) return &f;
    return nullptr;
  };
  const auto there = [](const ModelFile* f) { return f && f->present; };
  const auto kind = [](const ModelFile* f) {
    return f->standIn ? QStringLiteral("简化模型（效果一般）") : QStringLiteral("完整模型");
  };
  QStringList lines;
  const ModelFile* faces = find("det_500m.onnx");
  lines << QStringLiteral("人脸检测：") +
               (there(faces) ? kind(faces) : QStringLiteral("未安装（无法自动拍照）"));
  // The preferred matting model when it is there, else the other one.
  const ModelFile* preferred = find("rvm_mobilenetv3_fp32.onnx");
  const ModelFile* fallback = find("modnet_int8.onnx");
  // Presence alone decides: a preferred file that is present wins even when it is marked standIn
  // and the fallback is complete.
  const ModelFile* matting = there(preferred) ? preferred : there(fallback) ? fallback : nullptr;
  lines << QStringLiteral("人像抠图：") + (matting ? kind(matting) : QStringLiteral("未安装（无法抠图换底）"));
  int ocrParts = 0, ocrThere = 0;
  bool ocrStandIn = false;
  for (const ModelFile& f : files)
    if (f.use.startsWith(QStringLiteral("名单识别"))) {
      ++ocrParts;
      if (f.present) ++ocrThere;
      ocrStandIn = ocrStandIn || (f.present && f.standIn);
    }
  QString ocr;
  // Recognition needs all its parts. With three parts listed, none present reads as not installed,
  // two as incomplete, and three as complete, unless one has standIn set, which marks the whole as
  // simplified. A list without such parts also reads as not installed.
  if (ocrThere == 0)
    ocr = QStringLiteral("未安装（无法识别名单照片，可从表格导入）");
  else if (ocrThere < ocrParts)
    ocr = QStringLiteral("不完整（无法识别名单照片，可从表格导入）");
  else
    ocr = ocrStandIn ? QStringLiteral("简化模型（效果一般）") : QStringLiteral("完整模型");
  lines << QStringLiteral("名单识别：") + ocr;
  return lines;
}

QString developerDetails(const QString& modelsFolder, const QList<ModelFile>& files) {
  QStringList lines;
  lines << QStringLiteral("模型文件夹：") + QDir::toNativeSeparators(modelsFolder);
  for (const ModelFile& file : files) {
    lines << file.name + QStringLiteral(" · ") + file.use + (file.present ? QString() : QStringLiteral("：未安装"));
    // A missing file ends at its name line; a present one adds its digest, when known, and its
    // origin or a note that none is recorded.
    if (!file.present) continue;
    if (!file.sha256.isEmpty()) lines << QStringLiteral("    SHA-256 ") + file.sha256;
    lines << QStringLiteral("    ") + (file.provenance.isEmpty() ? QStringLiteral("来源未记录") : file.provenance);
  }
  return lines.join(QLatin1Char('\n'));
}

QCoro::Task<> AboutBox::checkForUpdate() {
  // One check at a time: a call during a running check returns at once, even if it does not come
  // from the disabled button.
  if (checking_) co_return;
  QPointer<AboutBox> self(this);
  checking_ = true;
  check_->setEnabled(false);
  // Back to grey, since an earlier failure may have left the label in the danger colour.
  status_->setStyleSheet(QStringLiteral("color: #44474F;"));
  status_->setText(QStringLiteral("正在检查更新…"));
  // A local copy, because tools_ goes away with the dialog while the service is still needed after
  // accept().
  UpdateService* service = tools_.updates;
  const std::optional<UpdateInfo> info = co_await service->check();
  // The dialog can be closed and deleted during the wait, so no member may be touched until this
  // test has passed.
  if (!self) co_return;
  checking_ = false;
  check_->setEnabled(true);
  if (!info) {
    status_->setStyleSheet(QStringLiteral("color: %1;").arg(theme::kDanger.name()));
    status_->setText(QStringLiteral("检查更新失败，请检查网络后重试"));
    co_return;
  }
  if (!info->hasUpdate) {
    status_->setText(QStringLiteral("当前已是最新版本 v") + QString::fromLatin1(kAppVersion));
    co_return;
  }
  // A newer release: the same offer as at start-up, over the screen.
  QPointer<QWidget> screen(screen_);
  // Under WA_DeleteOnClose this leads to the dialog's deletion, so the line after it uses local
  // variables only; `screen` is guarded in case the widget is gone by then.
  accept();
  if (screen) offerUpdate(screen, *info, *service);
}

AboutBox* showAboutBox(QWidget* screen, AboutBoxTools tools) {
  auto* box = new AboutBox(screen, std::move(tools));
  box->setAttribute(Qt::WA_DeleteOnClose);
  // open() returns without waiting for the dialog to close, and the dialog then deletes itself; a
  // caller that keeps the pointer needs a QPointer.
  box->open();
  return box;
}

WindowButton* stationMenuButton(QWidget* screen) {
  auto* button = new WindowButton(WindowButton::Icon::Menu, Qt::white, screen);
  button->setObjectName("stationMenu");
  // The menu actions go through this guard, which turns null when the screen is destroyed, instead
  // of holding a bare pointer.
  QPointer<QWidget> guard(screen);
  QObject::connect(button, &QAbstractButton::clicked, button, [button, guard] {
    // popup() below returns at once, so the menu lives on the heap and deletes itself when closed;
    // each click builds a new one.
    auto* menu = new QMenu(button);
    menu->setObjectName("stationMenuList");
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(QStringLiteral("检查更新"), button, [guard] {
      if (guard) showAutoUpdateFlow(guard);
    });
    menu->addAction(QStringLiteral("关于"), button, [guard] {
      if (guard) showAboutBox(guard);
    });
    menu->popup(button->mapToGlobal(QPoint(0, button->height())));
  });
  return button;
}

}  // namespace brisquel
