#include "photo/photo_batch.h"

#include "models/csv_field.h"
#include "photo/face_review.h"
#include "photo/photo_road.h"
#include "platform/atomic_file.h"
#include "platform/freed_memory.h"
#include "platform/image_threads.h"
#include "platform/processor_cores.h"
#include "services/onnx_runtime.h"
#include "services/per_thread.h"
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

namespace brisquel {
namespace {

constexpr qint64 kMaxPhotoBytes = 200LL * 1024 * 1024;

}  // namespace

PhotoModels::PhotoModels(ModelThreads threads)
    : detector_(ScrfdService::kModelAsset, threads),
      matting_(MattingService::kRvmAsset, MattingService::kModnetAsset, {}, threads),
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

// A worker's buffer, re-used from photo to photo: the file's bytes. The
// decoded picture is the photo's own, freed once the road has made it
// smaller (a buffer kept for the largest photo would stay beside every
// later photo's work).
struct FileBuffers {
  std::vector<uchar> bytes;
};

// The file's bytes into `bytes` (at most kMaxPhotoBytes).
void readPhotoFile(const QString& input, std::vector<uchar>& bytes) {
  QFile file(input);
  if (file.size() > kMaxPhotoBytes) throw std::runtime_error("文件超过 200 MB");
  if (!file.open(QIODevice::ReadOnly)) throw FormatError();
  bytes.resize(size_t(std::min(file.size(), kMaxPhotoBytes)));
  const qint64 read = bytes.empty() ? 0 : file.read(reinterpret_cast<char*>(bytes.data()), qint64(bytes.size()));
  if (read <= 0) throw FormatError();
  bytes.resize(size_t(read));
}

BatchItem processOne(const QString& input, const QString& output, cv::Vec3b background, PhotoModels& models) {
  BatchItem item;
  item.file = QFileInfo(input).fileName();
  try {
    FileBuffers& buffers = perThread<FileBuffers>();
    readPhotoFile(input, buffers.bytes);
    const std::vector<uchar>& data = buffers.bytes;
    checkPictureSize(data);
    // The road works on at most limitedSize() of the picture: a far larger
    // JPEG is decoded at a half, quarter or eighth of its size, which still
    // leaves that many pixels.
    // (Other formats would be decoded whole and then shrunk coarsely.)
    const std::optional<cv::Size> declared = declaredPictureSize(data);
    const bool jpeg = data.size() > 2 && data[0] == 0xFF && data[1] == 0xD8;
    int reduction = 1;
    if (declared && jpeg) {
      const cv::Size needed = PhotoProcessor::limitedSize(*declared);
      reduction = decodeReduction(*declared, std::max(needed.width, needed.height));
    }
    const int flags = (reduction == 8   ? cv::IMREAD_REDUCED_COLOR_8
                       : reduction == 4 ? cv::IMREAD_REDUCED_COLOR_4
                       : reduction == 2 ? cv::IMREAD_REDUCED_COLOR_2
                                        : cv::IMREAD_COLOR) |
                      cv::IMREAD_IGNORE_ORIENTATION;
    cv::Mat frame = cv::imdecode(data, flags);
    if (frame.empty()) throw FormatError();
    const double decodedScale = declared && declared->width > 0 ? double(frame.cols) / declared->width : 1.0;
    frame = applyOrientation(frame, readExifOrientation(data));

    const cv::Mat preview = previewFrameOf(frame);
    const std::vector<DetectedFace> faces = models.detector().detectUndistorted(preview);
    item.faces = int(faces.size());
    const DetectedFace face = scaleFace(subjectOf(faces), double(frame.cols) / preview.cols);
    const RoadResult road = processPhoto(std::move(frame), face, models.processor(), background, decodedScale);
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
                           PhotoModels& models) {
  return processOne(input, QDir(outputFolder).filePath(QFileInfo(input).completeBaseName() + ".jpg"),
                    background, models);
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

  if (inputs.isEmpty()) return {};
  keepFreedMemory();
  shareMemoryPools();
  QList<BatchItem> items(inputs.size());
  std::atomic<qsizetype> next{0};
  std::mutex reporting;
  int finished = 0;
  const int count = std::clamp(workers, 1, int(std::max<qsizetype>(1, inputs.size())));
  // One detector and one pair of matting sessions for all workers, each
  // model call on its worker's thread alone; a worker's image work goes on
  // its own share of the cores the process may use.
  const int share = threadsPerWorker(count, availableCores());
  PhotoModels models;
  // The sessions are made while the workers read and decode their first
  // photos, the detector's and the matting's side by side; a worker that
  // gets to a model first waits for it. One that cannot be made is left
  // absent: the worker that needs it tries again and reports that photo
  // with the reason, as without this head start.
  std::jthread detectorReady([&models] {
    try {
      models.detector().ensure();
    } catch (const std::exception&) {
    }
  });
  std::jthread mattingReady([&models] {
    try {
      models.matting().rvmSession();
    } catch (const std::exception&) {
      // Without the first pass every photo takes the second.
      try {
        models.matting().modnetSession();
      } catch (const std::exception&) {
      }
    }
  });
  const auto work = [&] {
    const ImageThreadsOnThisThread images(share);
    for (;;) {
      if (cancel && *cancel) return;
      const qsizetype i = next++;
      if (i >= inputs.size()) return;
      items[i] = processOne(inputs[i], outputs[i], background, models);
      std::lock_guard lock(reporting);
      ++finished;
      if (progress) progress(finished);
    }
  };
  // Every worker on a thread of its own: the buffers each keeps from photo
  // to photo go when it ends, whoever called.
  std::vector<std::thread> threads;
  for (int w = 0; w < count; ++w) threads.emplace_back(work);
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

int defaultBatchWorkers() { return availableCores(); }

int decodeReduction(cv::Size size, int needed) {
  const int longer = std::max(size.width, size.height);
  int reduction = 1;
  // A reduced decode rounds each side up: at least longer / (2 * reduction).
  while (reduction < 8 && longer / (2 * reduction) >= std::max(needed, 1)) reduction *= 2;
  return reduction;
}

}  // namespace brisquel
