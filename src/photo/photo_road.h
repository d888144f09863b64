#pragma once
// The road of one captured frame to a finished identity photo: the face
// scaled to the frame, JPEG encoding, levelling of a tilted head, the crop
// the operator saw in the guide, preparation and rendering. Runs off the UI
// thread; status texts go through the callback in the order they happen.
#include "photo/photo_checks.h"
#include "photo/photo_processor.h"
#include "services/detected_face.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <opencv2/core.hpp>

#include <functional>
#include <optional>
#include <vector>

namespace brisquel {

// The guide rectangle as fractions of the live area.
constexpr double kGuideWidth = 91.0 / 150.0;
constexpr double kGuideLeft = (1.0 - kGuideWidth) / 2.0;
constexpr double kGuideTop = 0.07;
constexpr double kGuideHeight = 0.78;

GuideCrop guideCropFor(double viewWidth, double viewHeight);

// A face found on a preview `previewWidth` pixels wide, in the pixels of a
// frame `frameWidth` pixels wide (score unchanged).
DetectedFace scaleFace(const DetectedFace& face, double factor);

// The eye-line angle in degrees (landmark 0 to landmark 1).
double eyeLineDegrees(const DetectedFace& face);

struct RoadResult {
  QByteArray jpeg;             // the finished 413 x 531 photo
  double levelledDegrees = 0;  // 0 when the photo was not turned
  QString mattePass;           // which matting model produced the matte
  double prepareMs = 0;
  double renderMs = 0;
  // What a look at the finished photo should check (checkStage); empty when
  // it is fit as it is.
  std::vector<PhotoIssue> warnings;
};

using StatusSink = std::function<void(const QString&)>;

// The face turned with a picture by the 2 x 3 affine matrix `m` (as from
// cv::getRotationMatrix2D): its landmarks turn with it, its box keeps its size
// around its turned centre.
DetectedFace turnFace(const DetectedFace& face, const cv::Mat& m);

// A picture levelled about its face, as the capture levels a tilted head:
// turned about the face box's centre so that the eye line is level.
struct Levelled {
  cv::Mat picture;  // same size as the picture given
  cv::Mat covered;  // turnCoverage(): 255 where the turn filled from the picture
  DetectedFace face;  // the face turned with it
  double degrees = 0;
};
// None when the eye line is within 1 degree of level.
std::optional<Levelled> levelAboutFace(const cv::Mat& picture, const DetectedFace& face);

// The prepared photo the capture would make of this frame, at the frame's
// own resolution: levelled about `face` (in the frame's pixels) when it is
// tilted, cut to the guide, brightened when dark, matted and reduced to the
// pupil. The review looks at it before a shot.
PhotoStage prepareFrame(const cv::Mat& frame, const DetectedFace& face, const GuideCrop& guide,
                        const PhotoProcessor& processor);

// Turns a full-resolution BGR frame into the finished photo, on `background`. `previewFace`
// is the face the review saw on the preview frame `previewWidth` wide; it
// frames the head of the finished photo. Without a guide the whole frame is
// the prepared photo. The prepared photo is checked (checkStage) before it is
// rendered: a refused one throws PhotoRefused, a kept one carries its
// warnings.
RoadResult processCapture(const cv::Mat& frame, const std::optional<DetectedFace>& previewFace,
                          int previewWidth, const std::optional<GuideCrop>& guide,
                          const StatusSink& status,
                          const PhotoProcessor& processor = PhotoProcessor::instance(),
                          cv::Vec3b background = kWhiteBackground);

// The road of a photo file (brisquel-idphoto's batch): `photo` is the
// decoded, upright file, `face` its subject in its pixels. The file already
// is the photo, so there is no JPEG round trip, and it is brought to the
// size limit (PhotoProcessor::limitedSize) before a tilted head is levelled;
// otherwise as processCapture without a guide (checked, rendered). `decodedScale`
// is the decoded picture's pixels per pixel of the file's own (below 1 when
// it was decoded reduced), so that the checks judge the file's resolution.
// The road lets go of `photo` once it has what it needs of it: a caller that
// moves its picture in has it freed before the rendering.
RoadResult processPhoto(cv::Mat photo, const DetectedFace& face, const PhotoProcessor& processor,
                        cv::Vec3b background = kWhiteBackground, double decodedScale = 1);

// Runs the road on a made-up frame of `frameSize` (a room with a head and
// shoulders where the guide puts them, the face as a review on a preview
// `previewWidth` wide would give it), so that the models are loaded and
// have run once, and the buffers a capture of this size needs are in place
// on the calling thread; an empty room of that size is prepared as well, so
// that the second matting pass (when the first finds nobody) has run at the
// capture's size. Freed memory is kept from then on (keepFreedMemory).
// Nothing is written; a failure is swallowed (the real capture reports its
// own).
void warmUpRoad(cv::Size frameSize, int previewWidth, const std::optional<GuideCrop>& guide,
                const PhotoProcessor& processor, cv::Vec3b background = kWhiteBackground);

// Whether some thread is inside processCapture right now (background work
// such as readying the text recognizer waits meanwhile).
bool captureInProgress();

// The subject of a photo file: the largest of its faces (not empty).
const DetectedFace& largestFace(const std::vector<DetectedFace>& faces);
// Whether a finished photo shows nothing (undecodable, or one flat tone):
// no ID photo, whatever went wrong on the way.
bool isBlankPhoto(const QByteArray& jpeg);

// The local time as yyyyMMdd_HHmmss.
QString timeStamp(const QDateTime& localTime);
QString two(int value);

}  // namespace brisquel
