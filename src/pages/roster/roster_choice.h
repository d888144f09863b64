#pragma once
// What the roster screen hands back to the capture screen: the pupil to
// photograph and whether to go on through the roster by itself.
#include "models/batch_scope.h"
#include "models/student.h"

#include <QMetaType>

namespace brisquel {

struct RosterChoice {
  Student student;
  bool batch = false;
  // For a batch: its class (or every class) and whether it calls the
  // pupils whose photo needs a retake.
  BatchScope scope;
};

}  // namespace brisquel

Q_DECLARE_METATYPE(brisquel::RosterChoice)
