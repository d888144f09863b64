#pragma once
// Whether a photo can be an ID photo, checked the same way wherever photos
// are made (the automatic capture, brisquel-idphoto, the batch): a photo that
// cannot show one whole head is refused and nothing is written; a photo that
// can, but not well, is kept with a warning that travels with it.
#include "services/detected_face.h"

#include <QString>
#include <QStringList>
#include <opencv2/core.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace brisquel {

struct PhotoStage;

// One finding: a stable code for programs and the text shown to people.
struct PhotoIssue {
  std::string code;
  QString text;
  bool operator==(const PhotoIssue&) const = default;
};

namespace issues {
PhotoIssue noFace();         // no_face: refused
PhotoIssue severalPeople();  // several_people: refused
PhotoIssue crownCut();       // crown_cut: the head runs past the upper edge, refused
PhotoIssue chinCut();        // chin_cut: the picture ends above the photo's lower edge, refused
PhotoIssue lowResolution();  // low_resolution: enlarged more than kMaxEnlargement, kept
}  // namespace issues

// Refused: what() is the issue's text.
class PhotoRefused : public std::runtime_error {
 public:
  explicit PhotoRefused(PhotoIssue issue);
  const PhotoIssue& issue() const { return issue_; }

 private:
  PhotoIssue issue_;
};

// The most a finished photo may be enlarged from the photo's own pixels
// before it is marked as low in resolution.
inline constexpr double kMaxEnlargement = 2.5;
// Another face at least this share of the subject's width is a second person.
inline constexpr double kSecondPersonShare = 0.5;

// The subject of a photo file: its largest face. Refuses a photo without a
// face or with a second face at least half as wide.
const DetectedFace& subjectOf(const std::vector<DetectedFace>& faces);

// The checks of a prepared photo framed from its face, before rendering:
// refuses (PhotoRefused) a head whose top runs past the picture's upper edge
// or into corners a levelling turn left empty, and a chin or shoulders the
// picture's lower edge (or such a corner) cuts so that the photo would show
// white below them; gives the warnings of a photo that is kept. A stage
// without a face is not checked.
std::vector<PhotoIssue> checkStage(const PhotoStage& stage);

// The warnings as one line of text, "；" between them.
QString issuesText(const std::vector<PhotoIssue>& issues);

}  // namespace brisquel
