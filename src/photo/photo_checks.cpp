/*
 * Decides whether a photo can become an ID photo: a flaw that rules it out is thrown as
 * PhotoRefused, while one that only lowers quality is returned as a warning. subjectOf() settles
 * whose face counts; checkStage() then tests crown, chin and resolution in that order, so the
 * first refusal ends the checks.
 */
#include "photo/photo_checks.h"

#include "photo/id_framing.h"
#include "photo/photo_processor.h"

#include <algorithm>
#include <cmath>

namespace brisquel {

namespace issues {
PhotoIssue noFace() { return {"no_face", QStringLiteral("没有检测到人脸")}; }
PhotoIssue severalPeople() { return {"several_people", QStringLiteral("照片中有多人")}; }
PhotoIssue crownCut() { return {"crown_cut", QStringLiteral("头顶超出照片上沿，无法完整取景")}; }
PhotoIssue chinCut() { return {"chin_cut", QStringLiteral("下巴超出照片下沿，无法完整取景")}; }
PhotoIssue lowResolution() { return {"low_resolution", QStringLiteral("照片分辨率偏低")}; }
}  // namespace issues

// The base class is initialised before issue_, so the text is read before the issue is moved from.
PhotoRefused::PhotoRefused(PhotoIssue issue)
    : std::runtime_error(issue.text.toStdString()), issue_(std::move(issue)) {}

const DetectedFace& subjectOf(const std::vector<DetectedFace>& faces) {
  if (faces.empty()) throw PhotoRefused(issues::noFace());
  const auto largest = std::max_element(faces.begin(), faces.end(), [](const DetectedFace& a, const DetectedFace& b) {
    return a.width * a.height < b.width * b.height;
  });
  // Comparing positions, not sizes, skips only the chosen face: a second face equally large still
  // refuses the photo.
  for (auto f = faces.begin(); f != faces.end(); ++f)
    if (f != largest && f->width >= kSecondPersonShare * largest->width)
      throw PhotoRefused(issues::severalPeople());
  return *largest;
}

std::vector<PhotoIssue> checkStage(const PhotoStage& stage) {
  std::vector<PhotoIssue> warnings;
  if (!stage.face) return warnings;
  const cv::Mat& photo = stage.image();
  const cv::Mat& matte = stage.matte();
  // An empty list can also mean that nothing was checked, as here when the matte does not match.
  if (photo.empty() || matte.size() != photo.size()) return warnings;
  const DetectedFace& face = *stage.face;
  const cv::Mat& covered = stage.covered;

  if (readCrown(face, matte, covered).cutAbove) throw PhotoRefused(issues::crownCut());

  const IdFraming framing = PhotoProcessor::framing(photo.size(), face, matte, covered);
  const cv::Rect& crop = framing.crop;
  // Below the chin the photo must hold picture down to the crop's lower
  // edge: past the picture's edge, or in a corner a turn left empty, the
  // finished photo would show white under the chin.
  const int bottom = crop.y + crop.height;
  // One row of overshoot is tolerated.
  if (bottom > photo.rows + 1) throw PhotoRefused(issues::chinCut());
  if (covered.size() == photo.size()) {
    const int chin = std::clamp(static_cast<int>(std::lround(chinOf(face))), 0, photo.rows);
    const cv::Rect below = cv::Rect(static_cast<int>(face.left), chin, static_cast<int>(face.width),
                                    bottom - chin) &
                           cv::Rect(0, 0, photo.cols, photo.rows);
    // A single uncovered pixel in this face-wide strip is enough to refuse.
    if (!below.empty() && cv::countNonZero(covered(below)) < below.area())
      throw PhotoRefused(issues::chinCut());
  }

  // The photo's own pixels behind the crop.
  const double sourceRows = crop.height / std::max(stage.sourceScale, 1e-9);
  // Dividing by sourceScale undoes earlier resizing: a 600-row crop at scale 0.5 rests on 1200
  // source rows.
  if (sourceRows > 0 && kIdPhotoHeight / sourceRows > kMaxEnlargement)
    warnings.push_back(issues::lowResolution());
  return warnings;
}

QString issuesText(const std::vector<PhotoIssue>& issues) {
  QStringList texts;
  for (const PhotoIssue& i : issues) texts << i.text;
  return texts.join(QStringLiteral("；"));
}

}  // namespace brisquel
