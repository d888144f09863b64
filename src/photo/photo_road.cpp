#include "photo/photo_road.h"

#include "photo/matte_edges.h"
#include "photo/subject_matte.h"
#include "platform/freed_memory.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace brisquel {
namespace {

std::atomic<int> capturesRunning{0};

std::vector<uchar> encodeJpeg95(const cv::Mat& image) {
  std::vector<uchar> bytes;
  if (!cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, 95}))
    throw std::runtime_error("JPEG 编码失败");
  return bytes;
}

// The stage rendered on `background`, timed, into `result`.
void renderInto(RoadResult& result, const PhotoStage& stage, const PhotoProcessor& processor,
                cv::Vec3b background) {
  QElapsedTimer clock;
  clock.start();
  const RenderResult rendered = processor.render(stage, background);
  result.renderMs = clock.nsecsElapsed() / 1e6;
  result.jpeg = QByteArray(reinterpret_cast<const char*>(rendered.jpeg.data()),
                           qsizetype(rendered.jpeg.size()));
}

}  // namespace

GuideCrop guideCropFor(double viewWidth, double viewHeight) {
  return GuideCrop{viewWidth, viewHeight, kGuideLeft, kGuideTop, kGuideWidth, kGuideHeight};
}

DetectedFace scaleFace(const DetectedFace& face, double k) {
  DetectedFace out = face;
  out.left *= k;
  out.top *= k;
  out.width *= k;
  out.height *= k;
  for (auto& p : out.landmarks) p *= k;
  return out;
}

double eyeLineDegrees(const DetectedFace& face) {
  const auto& a = face.landmarks[0];
  const auto& b = face.landmarks[1];
  return std::atan2(b.y - a.y, b.x - a.x) * 180.0 / M_PI;
}

DetectedFace turnFace(const DetectedFace& face, const cv::Mat& m) {
  const auto turn = [&m](cv::Point2d p) {
    return cv::Point2d(m.at<double>(0, 0) * p.x + m.at<double>(0, 1) * p.y + m.at<double>(0, 2),
                       m.at<double>(1, 0) * p.x + m.at<double>(1, 1) * p.y + m.at<double>(1, 2));
  };
  DetectedFace out = face;
  for (auto& p : out.landmarks) p = turn(p);
  const cv::Point2d centre = turn({face.left + face.width / 2, face.top + face.height / 2});
  out.left = centre.x - face.width / 2;
  out.top = centre.y - face.height / 2;
  return out;
}

std::optional<Levelled> levelAboutFace(const cv::Mat& picture, const DetectedFace& face) {
  const double angle = eyeLineDegrees(face);
  if (!(std::abs(angle) > 1)) return std::nullopt;
  Levelled out;
  const cv::Point2f centre(float(face.left + face.width / 2), float(face.top + face.height / 2));
  const cv::Mat m = cv::getRotationMatrix2D(centre, angle, 1.0);
  cv::warpAffine(picture, out.picture, m, picture.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                 cv::Scalar(0, 0, 0));
  out.covered = turnCoverage(picture.size(), m);
  out.face = turnFace(face, m);
  out.degrees = angle;
  return out;
}

PhotoStage prepareFrame(const cv::Mat& frame, const DetectedFace& face, const GuideCrop& guide,
                        const PhotoProcessor& processor) {
  if (std::optional<Levelled> turned = levelAboutFace(frame, face))
    return processor.prepareStage(turned->picture, guide, {}, turned->face, turned->covered);
  return processor.prepareStage(frame, guide, {}, face);
}

RoadResult processCapture(const cv::Mat& frame, const std::optional<DetectedFace>& previewFace,
                          int previewWidth, const std::optional<GuideCrop>& guide,
                          const StatusSink& status, const PhotoProcessor& processor,
                          cv::Vec3b background) {
  ++capturesRunning;
  struct Done {
    ~Done() { --capturesRunning; }
  } done;
  RoadResult result;
  std::optional<DetectedFace> face;
  if (previewFace) face = scaleFace(*previewFace, double(frame.cols) / previewWidth);

  // The photo is what a JPEG of quality 95 keeps of the frame.
  const std::vector<uchar> photo = encodeJpeg95(frame);

  // A levelled photo goes on decoded: turned once, not encoded again.
  cv::Mat level, covered;
  if (face && std::abs(eyeLineDegrees(*face)) > 1) {
    status(QStringLiteral("端正构图…"));
    try {
      const cv::Mat decoded = cv::imdecode(photo, cv::IMREAD_COLOR);
      if (!decoded.empty()) {
        if (std::optional<Levelled> turned = levelAboutFace(decoded, *face)) {
          level = std::move(turned->picture);
          covered = std::move(turned->covered);
          result.levelledDegrees = turned->degrees;
          face = turned->face;
        }
      }
    } catch (const std::exception&) {
      // Levelling is a courtesy: the photo goes on unlevelled.
      level.release();
      covered.release();
    }
  }

  QElapsedTimer clock;
  clock.start();
  const PhotoStage stage = level.empty() ? processor.prepareStage(photo, guide, status, face)
                                         : processor.prepareStage(level, guide, status, face, covered);
  result.prepareMs = clock.nsecsElapsed() / 1e6;
  result.mattePass = stage.mattePass;
  result.warnings = checkStage(stage);

  status(QStringLiteral("合成证件照…"));
  renderInto(result, stage, processor, background);
  return result;
}

RoadResult processPhoto(cv::Mat photo, const DetectedFace& face, const PhotoProcessor& processor,
                        cv::Vec3b background, double decodedScale) {
  ++capturesRunning;
  struct Done {
    ~Done() { --capturesRunning; }
  } done;
  RoadResult result;
  QElapsedTimer clock;
  clock.start();
  // The size limit first: a tilted head is then turned in the pixels the
  // photo keeps, not in all of a large file's.
  cv::Mat picture = photo;
  DetectedFace placed = face;
  const cv::Size limited = PhotoProcessor::limitedSize(photo.size());
  if (limited != photo.size()) {
    cv::Mat small;
    cv::resize(photo, small, limited, 0, 0, cv::INTER_AREA);
    const double fx = double(limited.width) / photo.cols, fy = double(limited.height) / photo.rows;
    placed.left *= fx;
    placed.width *= fx;
    placed.top *= fy;
    placed.height *= fy;
    for (auto& p : placed.landmarks) p = cv::Point2d(p.x * fx, p.y * fy);
    decodedScale *= fy;
    picture = std::move(small);
  }
  photo.release();
  PhotoStage stage;
  if (std::optional<Levelled> turned = levelAboutFace(picture, placed)) {
    result.levelledDegrees = turned->degrees;
    picture.release();
    stage = processor.prepareStage(turned->picture, std::nullopt, {}, turned->face, turned->covered);
  } else {
    stage = processor.prepareStage(picture, std::nullopt, {}, placed);
  }
  // The stage has a copy of its own.
  picture.release();
  stage.sourceScale *= decodedScale;
  result.prepareMs = clock.nsecsElapsed() / 1e6;
  result.mattePass = stage.mattePass;
  result.warnings = checkStage(stage);

  renderInto(result, stage, processor, background);
  return result;
}

void warmUpRoad(cv::Size frameSize, int previewWidth, const std::optional<GuideCrop>& guide,
                const PhotoProcessor& processor, cv::Vec3b background) {
  if (frameSize.width <= 0 || frameSize.height <= 0 || previewWidth <= 0) return;
  // What a capture frees stays for the next one (and what this run frees
  // for the first).
  keepFreedMemory();
  const double k = double(frameSize.width) / previewWidth;
  const double W = frameSize.width, H = frameSize.height;
  // A head of a fifth of the width in the middle, shoulders below it.
  const double faceW = 0.16 * W, faceH = 1.25 * faceW;
  const cv::Point2d centre(W / 2, 0.38 * H);
  cv::Mat frame(frameSize, CV_8UC3, cv::Scalar(170, 165, 160));
  cv::ellipse(frame, cv::Point(centre + cv::Point2d(0, faceH * 1.6)),
              cv::Size(int(faceW * 1.6), int(faceH)), 0, 180, 360, cv::Scalar(90, 60, 50), -1);
  cv::ellipse(frame, cv::Point(centre - cv::Point2d(0, 0.12 * faceH)),
              cv::Size(int(faceW * 0.62), int(faceH * 0.66)), 0, 0, 360, cv::Scalar(40, 40, 50), -1);
  cv::ellipse(frame, cv::Point(centre), cv::Size(int(faceW / 2), int(faceH / 2)), 0, 0, 360,
              cv::Scalar(140, 170, 215), -1);
  // Something beside the pupil (the matte's clean-up keeps only the pupil)
  // and a grain like a camera's, so the edge work has real edges to follow.
  cv::rectangle(frame, cv::Rect(int(0.08 * W), int(0.55 * H), int(0.1 * W), int(0.3 * H)),
                cv::Scalar(60, 90, 160), -1);
  cv::Mat grain(frameSize, CV_8UC3);
  cv::RNG(11).fill(grain, cv::RNG::UNIFORM, 0, 12);
  frame += grain;
  DetectedFace face;
  face.left = (centre.x - faceW / 2) / k;
  face.top = (centre.y - faceH / 2) / k;
  face.width = faceW / k;
  face.height = faceH / k;
  face.score = 0.9;
  face.landmarks[0] = cv::Point2d(centre.x - 0.18 * faceW, centre.y - 0.1 * faceH) / k;
  face.landmarks[1] = cv::Point2d(centre.x + 0.18 * faceW, centre.y - 0.1 * faceH) / k;
  face.landmarks[2] = cv::Point2d(centre.x, centre.y + 0.05 * faceH) / k;
  face.landmarks[3] = cv::Point2d(centre.x - 0.14 * faceW, centre.y + 0.22 * faceH) / k;
  face.landmarks[4] = cv::Point2d(centre.x + 0.14 * faceW, centre.y + 0.22 * faceH) / k;
  // A tilted head goes the road of the capture (levelled: decoded, turned,
  // prepared from the turned picture)...
  DetectedFace tilted = face;
  tilted.landmarks[1].y += std::tan(2 * M_PI / 180) * 0.36 * faceW / k;
  try {
    processCapture(frame, tilted, previewWidth, guide, [](const QString&) {}, processor, background);
  } catch (...) {
  }
  // ...and a level one the rest of it, rendered whatever the checks say of
  // the made-up head: rendering has buffers of its own.
  ++capturesRunning;
  struct Done {
    ~Done() { --capturesRunning; }
  } done;
  try {
    const PhotoStage stage =
        processor.prepareStage(encodeJpeg95(frame), guide, {}, scaleFace(face, k));
    try {
      checkStage(stage);
    } catch (...) {
    }
    processor.render(stage, background);
    // The edge work's scratch is sized by how far the person's edge runs: a
    // real pupil fills the guide, the made-up head does not. One pass over a
    // person as large as the prepared photo leaves memory enough for any
    // capture (what it frees stays with the station).
    const cv::Size prepared = stage.image().size();
    if (!prepared.empty()) {
      cv::Mat photo(prepared, CV_8UC3);
      cv::RNG(13).fill(photo, cv::RNG::UNIFORM, 0, 256);
      cv::Mat matte(prepared, CV_8UC1, cv::Scalar(0));
      cv::ellipse(matte, cv::Point(prepared.width / 2, prepared.height / 2),
                  cv::Size(prepared.width * 9 / 20, prepared.height * 9 / 20), 0, 0, 360, cv::Scalar(255), -1);
      cv::GaussianBlur(matte, matte, cv::Size(0, 0), 4);
      cv::Mat refined;
      refineEdgeBand(photo, matte, {}, refined);
      PhotoProcessor::composeOn(photo, refined, background, {});
    }
  } catch (...) {
    // A made-up picture may fail anywhere; what ran is warm all the same.
  }
  // An empty room: the first matting pass finds nobody there, so the second
  // (the one a real pupil may need as well) has run at this size too.
  try {
    const cv::Mat room(frameSize, CV_8UC3, cv::Scalar(170, 165, 160));
    processor.prepareStage(encodeJpeg95(room), guide, {});
  } catch (...) {
  }
}

bool captureInProgress() { return capturesRunning > 0; }

const DetectedFace& largestFace(const std::vector<DetectedFace>& faces) {
  return *std::max_element(faces.begin(), faces.end(), [](const DetectedFace& a, const DetectedFace& b) {
    return a.width * a.height < b.width * b.height;
  });
}

bool isBlankPhoto(const QByteArray& jpeg) {
  const cv::Mat photo = cv::imdecode(std::vector<uchar>(jpeg.begin(), jpeg.end()), cv::IMREAD_GRAYSCALE);
  if (photo.empty()) return true;
  cv::Scalar mean, spread;
  cv::meanStdDev(photo, mean, spread);
  return spread[0] < 2;
}

QString two(int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

QString timeStamp(const QDateTime& t) {
  const QDate d = t.date();
  const QTime c = t.time();
  return QString::number(d.year()) + two(d.month()) + two(d.day()) + QLatin1Char('_') +
         two(c.hour()) + two(c.minute()) + two(c.second());
}

}  // namespace brisquel
