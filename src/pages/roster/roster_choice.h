#pragma once
// What the roster screen hands back to the capture screen: the pupil to
// photograph and whether to go on through the roster by itself.
#include "models/student.h"

#include <QMetaType>

namespace brisquel {

struct RosterChoice {
  Student student;
  bool batch = false;
};

}  // namespace brisquel

Q_DECLARE_METATYPE(brisquel::RosterChoice)
