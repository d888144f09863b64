#pragma once
// Entry of the application, called by the host program once the toolkit runs.
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace brisquel {

class SingleStation;
class VostrinelApp;

// What claimStation() decided for this process.
struct StationClaim {
  // Held for the life of the process when it goes on as the station.
  std::unique_ptr<SingleStation> station;
  // Set when the process must end at once with this code: 0 when the
  // station already running for this user has been brought to the front,
  // 1 when it holds the profile but does not answer.
  std::optional<int> exitCode;
};

// Before any window: makes this process the one station of the user's
// profile (the data folder that holds roster.json), or hands over to the
// station already running there. Messages go to the console.
StationClaim claimStation();

// Sizes and shows the main window, loads the roster and installs the home
// screen, in that order. The returned task completes when the home screen
// is installed; the window is owned by itself (deleted when closed). A later
// start of the station brings this window to the front through `station`.
// `place`, when given, gets the window after it is made and before it is
// sized and shown (a host program embeds it in its own window there).
QCoro::Task<VostrinelApp*> startApplication(SingleStation* station = nullptr,
                                            std::function<void(VostrinelApp*)> place = {});

// Loads the toolkit's Chinese translations (a missing catalogue leaves its
// texts as they are). Called once at start-up.
void installToolkitTranslations();

}  // namespace brisquel
