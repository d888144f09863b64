#include "photo/photo_batch.h"

#include "models/csv_field.h"
#include "photo/face_review.h"
#include "photo/photo_road.h"
#include "platform/atomic_file.h"
#include "platform/image_threads.h"
#include "platform/processor_cores.h"
#include "services/onnx_runtime.h"
#include "services/picture_orientation.h"
#include "services/picture_size.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <mutex>
#include <thread>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace brisquel {
namespace {

constexpr qint64 kMaxPhotoBytes = 200LL * 1024 * 1024;

}  // namespace

PhotoWorker::PhotoWorker()
    : matting_(MattingService::kRvmAsset, MattingService::kModnetAsset),
      processor_([this](const cv::Mat& bgr, MattePass* used) { return matting_.inferAlpha(bgr, used); }) {}

QString defaultBatchOutput(const QString& folder) {
  const QString name = QStringLiteral("证件照");
  const QDir dir(QDir::cleanPath(QDir(folder).absolutePath()));
  if (dir.isRoot()) return dir.filePath(name);
  const QString beside = QDir::cleanPath(dir.absoluteFilePath(QStringLiteral("..")) + QLatin1Char('/') + name);
  return beside == dir.absolutePath() ? dir.filePath(name) : beside;
}

QStringList batchInputs(const QString& folder) {
  static const QStringList endings = {".jpg", ".jpeg", ".png", ".bmp", ".webp", ".tif", ".tiff"};
  QStringList paths;
  const QDir dir(folder);
  for (const QFileInfo& entry : dir.entryInfoList(QDir::Files, QDir::Name)) {
    const QString lower = entry.fileName().toLower();
    if (std::any_of(endings.begin(), endings.end(), [&](const QString& e) { return lower.endsWith(e); }))
      paths << entry.absoluteFilePath();
  }
  return paths;
}

namespace {

BatchItem processOne(const QString& input, const QString& output, cv::Vec3b background, PhotoWorker& worker) {
  BatchItem item;
  item.file = QFileInfo(input).fileName();
  try {
    QFile file(input);
    if (file.size() > kMaxPhotoBytes) throw std::runtime_error("文件超过 200 MB");
    if (!file.open(QIODevice::ReadOnly)) throw FormatError();
    const QByteArray bytes = file.read(kMaxPhotoBytes);
    const std::vector<uchar> data(bytes.begin(), bytes.end());
    if (data.empty()) throw FormatError();
    checkPictureSize(data);
    cv::Mat frame = cv::imdecode(data, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    if (frame.empty()) throw FormatError();
    frame = applyOrientation(frame, readExifOrientation(data));

    const cv::Mat preview = previewFrameOf(frame);
    const std::vector<DetectedFace> faces = worker.detector().detectUndistorted(preview);
    item.faces = int(faces.size());
    const RoadResult road = processCapture(frame, subjectOf(faces), preview.cols, std::nullopt,
                                           [](const QString&) {}, worker.processor(), background);
    if (isBlankPhoto(road.jpeg)) throw std::runtime_error("生成的证件照是一片空白");

    // Whole or not at all; a photo that did not fit counts as failed.
    try {
      writeFileAtomically(output, road.jpeg);
    } catch (const FileWriteError& e) {
      throw std::runtime_error(writeFailureMessage(e, QStringLiteral("照片")).toStdString());
    }
    item.done = true;
    item.output = output;
    for (const PhotoIssue& w : road.warnings) item.warnings << w.text;
  } catch (const std::exception& e) {
    item.reason = QString::fromUtf8(e.what());
    if (item.reason.isEmpty()) item.reason = QStringLiteral("unknown error");
  }
  return item;
}

}  // namespace

BatchItem processPhotoFile(const QString& input, const QString& outputFolder, cv::Vec3b background,
                           PhotoWorker& worker) {
  return processOne(input, QDir(outputFolder).filePath(QFileInfo(input).completeBaseName() + ".jpg"),
                    background, worker);
}

QList<BatchItem> runPhotoBatch(const QStringList& inputs, const QString& outputFolder, cv::Vec3b background,
                               int workers, const std::function<void(int)>& progress,
                               const std::atomic<bool>* cancel) {
  // Output names decided up front: a.jpg and a.png do not overwrite each other.
  QStringList outputs;
  QSet<QString> taken;
  for (const QString& input : inputs) {
    const QString base = QFileInfo(input).completeBaseName();
    QString name = base + ".jpg";
    for (int n = 2; taken.contains(name.toLower()); ++n) name = QStringLiteral("%1 (%2).jpg").arg(base).arg(n);
    taken.insert(name.toLower());
    outputs << QDir(outputFolder).filePath(name);
  }

  keepFreedMemory();
  QList<BatchItem> items(inputs.size());
  std::atomic<qsizetype> next{0};
  std::mutex reporting;
  int finished = 0;
  const int count = std::clamp(workers, 1, int(std::max<qsizetype>(1, inputs.size())));
  // The workers share the cores the process may use: each runs its models
  // and its image work on its own share of them, without spinning.
  const int share = threadsPerWorker(count, availableCores());
  const auto work = [&] {
    const ModelThreadsOnThisThread models(
        ModelThreads{.intraOp = share, .spinning = false, .pooledMemory = false});
    const ImageThreadsOnThisThread images(share);
    PhotoWorker worker;
    for (;;) {
      if (cancel && *cancel) return;
      const qsizetype i = next++;
      if (i >= inputs.size()) return;
      items[i] = processOne(inputs[i], outputs[i], background, worker);
      std::lock_guard lock(reporting);
      ++finished;
      if (progress) progress(finished);
    }
  };
  std::vector<std::thread> threads;
  for (int w = 1; w < count; ++w) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  // Photos a cancel left untouched are not in the result.
  QList<BatchItem> result;
  for (const BatchItem& item : items)
    if (!item.file.isEmpty()) result << item;
  return result;
}

QByteArray batchReport(const QList<BatchItem>& items) {
  QString csv = QStringLiteral("\uFEFFfile,result,faces,reason\r\n");
  for (const BatchItem& item : items)
    csv += csvField(item.file) + QLatin1Char(',') + (item.done ? QStringLiteral("完成") : QStringLiteral("跳过")) +
           QLatin1Char(',') + QString::number(item.faces) + QLatin1Char(',') +
           csvField(item.done ? item.warnings.join(QStringLiteral("；")) : item.reason) +
           QStringLiteral("\r\n");
  return csv.toUtf8();
}

int defaultBatchWorkers() { return std::max(1, availableCores() / 2); }

void keepFreedMemory() {
#ifdef __GLIBC__
  // Photos of a batch come in many sizes, and each size's full images are
  // large enough that the allocator would map fresh pages for every one and
  // hand them back after it: a few thousand page faults a photo. Kept
  // instead, a worker's memory is written again for the next photo. The
  // largest a worker holds at once stays the same.
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  });
#endif
}

}  // namespace brisquel
