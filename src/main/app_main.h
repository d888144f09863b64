#pragma once
// Entry of the application, called by the host program once the toolkit runs.
#include <qcoro/qcorotask.h>

namespace brisquel {

class VostrinelApp;

// Sizes and shows the main window, loads the roster and installs the home
// screen, in that order. The returned task completes when the home screen
// is installed; the window is owned by itself (deleted when closed).
QCoro::Task<VostrinelApp*> startApplication();

// Loads the toolkit's Chinese translations (a missing catalogue leaves its
// texts as they are). Called once at start-up.
void installToolkitTranslations();

}  // namespace brisquel
