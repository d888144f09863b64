#pragma once
// The application root: the frameless main window with its look, the window
// manager and the screen stack whose home is the capture screen.
#include <QWidget>

namespace brisquel {

class DesktopCapturePageState;
class Navigator;
class WindowManager;
struct WindowOptions;

class VostrinelApp : public QWidget {
  Q_OBJECT
 public:
  explicit VostrinelApp(QWidget* parent = nullptr);

  // Applies the options, then shows, focuses and maximises the window.
  void applyOptions(const WindowOptions& options);
  // Installs the home screen (the capture screen).
  void installHome();

  Navigator* navigator() const { return navigator_; }
  WindowManager* windows() const { return windows_; }

  // The look of the whole application (palette, style, fonts).
  static void applyTheme();

 private:
  void readyTextRecognizer(DesktopCapturePageState* state);

  Navigator* navigator_;
  WindowManager* windows_;
};

}  // namespace brisquel
