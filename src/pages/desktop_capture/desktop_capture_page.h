#pragma once
// The capture screen: thumbnail strip, live area and side panel under the
// title bar, all drawn from DesktopCapturePageState.
#include "platform/camera.h"

#include <QWidget>

#include <memory>

namespace brisquel {

class DesktopCapturePageState;
class SideInfoRow;
class WindowManager;

class DesktopCapturePage : public QWidget {
  Q_OBJECT
 public:
  DesktopCapturePage(std::shared_ptr<CameraProvider> cameras, WindowManager* windows,
                     QWidget* parent = nullptr);
  ~DesktopCapturePage() override;

  DesktopCapturePageState* state() const { return state_; }
  QWidget* liveArea() const { return liveArea_; }
  QList<SideInfoRow*> statsRows() const { return statRows_; }

 private:
  void refreshStats();

  DesktopCapturePageState* state_;
  QWidget* liveArea_ = nullptr;
  QList<SideInfoRow*> statRows_;
};

}  // namespace brisquel
