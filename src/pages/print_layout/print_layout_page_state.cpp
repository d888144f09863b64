#include "pages/print_layout/print_layout_page_state.h"

#include "platform/folders.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QSaveFile>
#include <QtConcurrent/QtConcurrent>
#include <qcoro/qcorofuture.h>

#include <opencv2/imgcodecs.hpp>

#include <exception>
#include <stdexcept>

namespace brisquel {

namespace {

struct ComposeOutcome {
  QByteArray bytes;
  QImage image;  // the sheet at half size, for the preview box
  QString error;
};

ComposeOutcome composeForPreview(const QStringList& paths, const Spec& spec, const Paper& paper) {
  ComposeOutcome outcome;
  try {
    outcome.bytes = composePage(paths, spec, paper);
    const cv::Mat half = cv::imdecode(
        cv::Mat(1, int(outcome.bytes.size()), CV_8UC1, const_cast<char*>(outcome.bytes.constData())),
        cv::IMREAD_REDUCED_COLOR_2);
    if (!half.empty())
      outcome.image =
          QImage(half.data, half.cols, half.rows, int(half.step), QImage::Format_BGR888).copy();
  } catch (const std::exception& e) {
    outcome.error = QString::fromUtf8(e.what());
    outcome.bytes.clear();
  }
  return outcome;
}

void writeWhole(const QString& path, const QByteArray& bytes) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
    throw std::runtime_error(
        QStringLiteral("无法写入 %1：%2").arg(path, file.errorString()).toStdString());
}

}  // namespace

PrintLayoutPageState::PrintLayoutPageState(QObject* parent)
    : QObject(parent),
      spec_(specCatalogue().front()),
      paper_(paperCatalogue().front()),
      openFolder_([](const QString& folder) { openFolder(folder); }) {
  debounce_.setSingleShot(true);
  debounce_.setInterval(kDebounceMs);
  connect(&debounce_, &QTimer::timeout, this, [this] { compose(); });
}

PrintLayoutPageState::~PrintLayoutPageState() { dispose(); }

void PrintLayoutPageState::dispose() {
  disposed_ = true;
  debounce_.stop();
}

QCoro::Task<> PrintLayoutPageState::loadFiles() {
  QPointer<PrintLayoutPageState> self(this);
  const QString folder = photoFolder();
  auto listing = QtConcurrent::run([folder] { return listLayoutPhotos(folder); });
  QStringList found = co_await listing;
  if (!self || disposed_) co_return;
  files_ = found;
  QStringList kept;
  for (const QString& path : std::as_const(selected_))
    if (files_.contains(path)) kept << path;
  selected_ = kept;
  loaded_ = true;
  emit filesChanged();
  emit changed();
  scheduleCompose();
}

void PrintLayoutPageState::toggle(const QString& path) {
  if (disposed_) return;
  const int perPage = grid().perPage();
  if (selected_.contains(path)) {
    selected_.removeAll(path);
  } else if (selected_.size() < perPage) {
    selected_ << path;
  } else {
    emit message(QStringLiteral("当前一页最多排 %1 张，先取消勾选再换").arg(perPage));
  }
  emit changed();
  scheduleCompose();
}

void PrintLayoutPageState::setSpec(const Spec& spec) {
  if (disposed_) return;
  spec_ = spec;
  emit changed();
  scheduleCompose();
}

void PrintLayoutPageState::setPaper(const Paper& paper) {
  if (disposed_) return;
  paper_ = paper;
  emit changed();
  scheduleCompose();
}

void PrintLayoutPageState::scheduleCompose() {
  if (disposed_) return;
  debounce_.start();  // restarting cancels the pending run
}

QStringList PrintLayoutPageState::chosen() const {
  QStringList result;
  for (const QString& path : files_)
    if (selected_.contains(path)) result << path;
  return result.mid(0, std::max(0, grid().perPage()));
}

QString PrintLayoutPageState::figures() const {
  const SheetGrid g = grid();
  if (g.perPage() < 1) return QStringLiteral("当前规格超出相纸尺寸，无法排版");
  return QStringLiteral("每页 %1 列 × %2 行 = %3 张 · 已选 %4 张")
      .arg(g.cols)
      .arg(g.rows)
      .arg(g.perPage())
      .arg(selected_.size());
}

QCoro::Task<> PrintLayoutPageState::compose() {
  if (disposed_) co_return;
  QPointer<PrintLayoutPageState> self(this);
  // Each run takes a new generation; only the latest run's result is kept,
  // so the preview and busy always follow the latest selection and settings.
  const quint64 generation = ++generation_;
  const QStringList paths = chosen();
  if (paths.isEmpty()) {
    preview_.reset();
    previewImage_ = QImage();
    error_.reset();
    busy_ = false;
    emit changed();
    co_return;
  }
  busy_ = true;
  error_.reset();
  ++composeRuns_;
  lastComposed_ = paths;
  emit changed();

  const Spec spec = spec_;
  const Paper paper = paper_;
  auto running = QtConcurrent::run([paths, spec, paper] { return composeForPreview(paths, spec, paper); });
  ComposeOutcome outcome = co_await running;
  if (!self || disposed_ || generation != generation_) co_return;
  busy_ = false;
  if (outcome.error.isEmpty()) {
    preview_ = outcome.bytes;
    previewImage_ = outcome.image;
  } else {
    error_ = QStringLiteral("排版失败：") + outcome.error;
  }
  emit changed();
}

QCoro::Task<> PrintLayoutPageState::print() {
  if (disposed_ || !preview_) co_return;
  QPointer<PrintLayoutPageState> self(this);
  QString failure;
  try {
    const QString path = QDir::toNativeSeparators(QDir::tempPath()) + pathSeparator() +
                         QStringLiteral("Brisquel_排版_") +
                         QString::number(QDateTime::currentMSecsSinceEpoch()) +
                         QStringLiteral(".jpg");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(*preview_) != preview_->size())
      throw std::runtime_error(
          QStringLiteral("无法写入 %1：%2").arg(path, file.errorString()).toStdString());
    file.close();
    auto printing = printFile(path, printer_);
    co_await printing;
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (!self || disposed_) co_return;
  if (!failure.isEmpty()) emit message(QStringLiteral("打印失败：") + failure);
}

QCoro::Task<> PrintLayoutPageState::exportSheet() {
  if (disposed_ || !preview_) co_return;
  try {
    const QString folder = photoFolder(QStringLiteral("排版"));
    if (!QDir().mkpath(folder))
      throw std::runtime_error(QStringLiteral("无法创建文件夹 %1").arg(folder).toStdString());
    const QString path = folder + pathSeparator() + outName(spec_, paper_);
    writeWhole(path, *preview_);
    if (openFolder_) openFolder_(folder);
    emit message(QStringLiteral("已导出：") + path);
  } catch (const std::exception& e) {
    emit message(QStringLiteral("导出失败：") + QString::fromUtf8(e.what()));
  }
  co_return;
}

}  // namespace brisquel
