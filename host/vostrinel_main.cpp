// Vostrinel: owns the process and the toolkit, starts the application and
// runs the event loop until the main window is closed.
#include "main/app_main.h"

#include <QApplication>

int main(int argc, char** argv) {
  QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication toolkit(argc, argv);
  // The application ignores the command-line arguments.
  auto started = brisquel::startApplication();
  return toolkit.exec();
}
