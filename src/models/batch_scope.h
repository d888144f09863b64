#pragma once
// Which pupils a roster batch calls: one class or the whole roster, and
// either the pupils not yet photographed or those whose photo carries a
// warning of the photo checks (需要重拍).
#include "models/student.h"

#include <QString>

#include <optional>

namespace brisquel {

struct BatchScope {
  // The class code of the batch; none for every class.
  std::optional<QString> classCode;
  // Call the pupils whose photo carries a warning instead of those without
  // a photo.
  bool retake = false;

  // Whether `pupil` belongs to the batch's class.
  bool covers(const Student& pupil) const { return !classCode || pupil.classCode == *classCode; }
  // Whether `pupil` is waiting to be photographed in this batch (before any
  // photo of the batch was taken of it).
  bool waiting(const Student& pupil) const {
    if (!covers(pupil)) return false;
    return retake ? pupil.photoLabel.has_value() && !pupil.photoWarnings.isEmpty() : !pupil.photoLabel.has_value();
  }
  friend bool operator==(const BatchScope&, const BatchScope&) = default;
};

// A class as spoken and shown: "初二(3)班"; the code itself when it names no
// class, "未分班" for pupils without one.
QString classWords(const QString& code);

// What the station says when a batch has called everybody.
QString batchEndWords(const BatchScope& scope);

}  // namespace brisquel
