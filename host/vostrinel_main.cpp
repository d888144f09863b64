// Vostrinel: owns the process and the toolkit, starts the application and
// runs the event loop until the main window is closed. A second start for the
// same user brings the running station to the front and ends at once.
#include "main/app_main.h"
#include "main/single_station.h"

#include <QApplication>

int main(int argc, char** argv) {
  QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication toolkit(argc, argv);
  // The application ignores the command-line arguments.
  brisquel::StationClaim claim = brisquel::claimStation();
  if (claim.exitCode) return *claim.exitCode;
  auto started = brisquel::startApplication(claim.station.get());
  return toolkit.exec();
}
