// brisquel-idphoto [--view WxH] [--background white|blue|red|#RRGGBB] INPUT OUTPUT
// brisquel-idphoto --batch [--workers N] [--background …] IN_DIR OUT_DIR
// Turns a photo file into a finished 413 x 531 identity photo framed around
// its face, and prints what it found as one JSON line. Without --view the
// whole photo is used; with it, the part the station's guide would show in a
// live area of that size, as the automatic capture does. With several faces
// the largest is the subject; a photo without a face gives no output.
// With --batch, every photo of a folder the same way, on several workers,
// with a report (report.csv) beside the photos and a JSON summary.
#include "cli_input.h"
#include "photo/face_review.h"
#include "photo/photo_batch.h"
#include "photo/photo_checks.h"
#include "photo/photo_processor.h"
#include "photo/photo_road.h"
#include "platform/atomic_file.h"
#include "platform/processor_cores.h"
#include "services/onnx_runtime.h"
#include "services/picture_orientation.h"
#include "services/picture_size.h"
#include "services/scrfd_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFile>
#include <QRegularExpression>
#include <QSizeF>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdio>
#include <iostream>

using namespace brisquel;
using nlohmann::ordered_json;

namespace {

// Larger live areas than any screen has only make a tiny guide crop.
constexpr int kMaxViewSide = 10000;

int fail(const QString& message) {
  std::fprintf(stderr, "%s\n", message.toUtf8().constData());
  return 1;
}

ordered_json faceJson(const DetectedFace& f) {
  ordered_json landmarks = ordered_json::array();
  for (const auto& p : f.landmarks) landmarks.push_back({p.x, p.y});
  return ordered_json{{"box", {f.left, f.top, f.width, f.height}},
                      {"score", f.score},
                      {"landmarks", landmarks}};
}

// What the finished photo should be checked for, as {"code", "text"}.
ordered_json warningsJson(const std::vector<PhotoIssue>& warnings) {
  ordered_json list = ordered_json::array();
  for (const PhotoIssue& w : warnings) list.push_back({{"code", w.code}, {"text", w.text.toStdString()}});
  return list;
}

// Every photo of `in` to `out`, with progress on the terminal, a report
// beside the photos and a JSON summary on stdout. 0 when at least one photo
// was made.
int runBatch(const QString& in, const QString& out, cv::Vec3b background, int workers) {
  if (!QFileInfo(in).isDir()) return fail(QStringLiteral("找不到文件夹 ") + in);
  if (!QDir().mkpath(out)) return fail(QStringLiteral("无法创建文件夹 ") + out);
  const QStringList inputs = batchInputs(in);
  if (inputs.isEmpty()) return fail(QStringLiteral("文件夹中没有照片：") + in);
  QElapsedTimer clock;
  clock.start();
  const auto progress = [&](int finished) {
    const double seconds = clock.nsecsElapsed() / 1e9;
    const double rate = finished / std::max(seconds, 1e-3);
    const int left = int(std::lround((inputs.size() - finished) / std::max(rate, 1e-3)));
    std::fprintf(stderr, "\r%s", QStringLiteral("已处理 %1/%2 · %3 张/秒 · 剩余约 %4 秒   ")
                                       .arg(finished).arg(inputs.size()).arg(rate, 0, 'f', 1).arg(left)
                                       .toUtf8().constData());
    std::fflush(stderr);
  };
  const QList<BatchItem> items = runPhotoBatch(inputs, out, background, workers, progress);
  std::fprintf(stderr, "\n");
  const double seconds = clock.nsecsElapsed() / 1e9;
  const QString reportPath = QDir(out).filePath(QStringLiteral("report.csv"));
  try {
    writeFileAtomically(reportPath, batchReport(items));
  } catch (const FileWriteError& e) {
    return fail(e.diskFull() ? diskFullMessage(QStringLiteral("报告"), e.folder()) : QString::fromUtf8(e.what()));
  }
  const auto done = std::count_if(items.begin(), items.end(), [](const BatchItem& i) { return i.done; });
  ordered_json summary;
  summary["total"] = inputs.size();
  summary["done"] = done;
  summary["toCheck"] = std::count_if(items.begin(), items.end(),
                                     [](const BatchItem& i) { return i.done && !i.warnings.isEmpty(); });
  summary["skipped"] = items.size() - done;
  summary["workers"] = workers;
  summary["cores"] = availableCores();
  summary["threadsPerWorker"] = threadsPerWorker(workers, availableCores());
  summary["seconds"] = seconds;
  summary["perSecond"] = items.size() / std::max(seconds, 1e-3);
  summary["report"] = reportPath.toStdString();
  std::cout << summary.dump() << std::endl;
  return done > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QStringList args = app.arguments().mid(1);
  std::optional<QSizeF> view;
  cv::Vec3b background = kWhiteBackground;
  bool batch = false;
  int workers = defaultBatchWorkers();
  while (args.size() >= 2 && args[0].startsWith(QLatin1String("--"))) {
    if (args[0] == QLatin1String("--batch")) {
      batch = true;
      args = args.mid(1);
      continue;
    }
    if (args[0] == QLatin1String("--workers")) {
      bool ok = false;
      workers = args[1].toInt(&ok);
      if (!ok || workers < 1 || workers > 64) return fail(QStringLiteral("--workers 需要 1 到 64"));
    } else if (args[0] == QLatin1String("--view")) {
      const auto m = QRegularExpression(QStringLiteral("^(\\d{1,5})[xX×](\\d{1,5})$")).match(args[1]);
      const auto side = [&m](int i) { return m.captured(i).toInt(); };
      if (!m.hasMatch() || side(1) < 1 || side(2) < 1 || side(1) > kMaxViewSide || side(2) > kMaxViewSide)
        return fail(QStringLiteral("--view 需要 宽x高，每边 1 到 %1，例如 800x600").arg(kMaxViewSide));
      view = QSizeF(m.captured(1).toDouble(), m.captured(2).toDouble());
    } else if (args[0] == QLatin1String("--background")) {
      const std::optional<cv::Vec3b> colour = parseBackground(args[1]);
      if (!colour) return fail(QStringLiteral("--background 需要 white、blue、red 或 #RRGGBB"));
      background = *colour;
    } else {
      break;
    }
    args = args.mid(2);
  }
  if (args.size() != 2)
    return fail(QStringLiteral("用法：brisquel-idphoto [--view WxH] [--background white|blue|red|#RRGGBB] INPUT OUTPUT\n"
                               "      brisquel-idphoto --batch [--workers N] [--background …] IN_DIR OUT_DIR"));
  if (batch) return runBatch(args[0], args[1], background, workers);

  QElapsedTimer total;
  total.start();
  try {
    const QByteArray bytes = cli::readInputFile(args[0]);
    const std::vector<uchar> data(bytes.begin(), bytes.end());
    if (!data.empty()) checkPictureSize(data);
    // The file's own orientation is applied here, once; the road then
    // carries the upright frame as the camera's would be.
    cv::Mat frame = cv::imdecode(data, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    if (frame.empty()) throw FormatError();
    frame = applyOrientation(frame, readExifOrientation(data));

    QElapsedTimer clock;
    clock.start();
    const cv::Mat preview = previewFrameOf(frame);
    const std::vector<DetectedFace> faces = ScrfdService::instance().detectUndistorted(preview);
    const double detectMs = clock.nsecsElapsed() / 1e6;
    // No face, or a second person: refused before anything is made.
    const DetectedFace face = subjectOf(faces);

    std::optional<GuideCrop> guide;
    if (view) guide = guideCropFor(view->width(), view->height());
    const RoadResult road =
        processCapture(frame, face, preview.cols, guide, [](const QString&) {},
                       PhotoProcessor::instance(), background);
    if (isBlankPhoto(road.jpeg)) throw std::runtime_error("生成的证件照是一片空白，未保存");

    try {
      writeFileAtomically(args[1], road.jpeg);
    } catch (const FileWriteError& e) {
      throw std::runtime_error(writeFailureMessage(e, QStringLiteral("照片")).toStdString());
    }

    ordered_json result;
    result["faces"] = faces.size();
    result["face"] = faceJson(scaleFace(face, double(frame.cols) / preview.cols));
    result["matte"] = road.mattePass.toStdString();
    result["levelled"] = road.levelledDegrees;
    result["warnings"] = warningsJson(road.warnings);
    result["ms"] = ordered_json{{"detect", detectMs},
                                {"prepare", road.prepareMs},
                                {"render", road.renderMs},
                                {"total", total.nsecsElapsed() / 1e6}};
    std::cout << result.dump() << std::endl;
    return 0;
  } catch (const std::exception& e) {
    return fail(QString::fromUtf8(e.what()));
  }
}
