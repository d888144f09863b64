#pragma once
// Which camera the capture screen uses: opening with the capture properties,
// the start-up search, probing for further cameras and switching between
// them. Plain logic over the camera seam, run on the camera thread.
#include "platform/camera.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace brisquel {

// Opens `index` and asks for MJPG at 1280 x 720 with a one-frame buffer.
// The size request is not guarded: its failure reaches the caller.
std::unique_ptr<VideoSource> openConfigured(CameraProvider& provider, int index);

class CameraSession {
 public:
  explicit CameraSession(std::shared_ptr<CameraProvider> provider);
  ~CameraSession();

  struct StartResult {
    bool opened = false;   // a camera is current
    bool probe = false;    // index 0 opened: look for further cameras
    QString status;        // the message to show when nothing opened
  };
  // Index 0 with the capture properties; failing that, the first of 1..4
  // that opens plainly, reopened with the properties.
  StartResult start();

  // Indices among 1..4, not in `known`, that open plainly. `stop` is asked
  // after each index.
  std::vector<int> probeExtraDevices(const std::vector<int>& known,
                                     const std::function<bool()>& stop) const;

  // After the camera was lost, or when none was found: opens the camera in
  // use again and, when it does not open, searches as at start.
  StartResult reconnect();

  void openDevice(int index);
  // Moves to the next known camera; false when there is only one.
  bool switchDevice();

  // Adds indices found by a probe, keeping discovery order.
  void addDevices(const std::vector<int>& found);
  void release();

  const std::vector<int>& devices() const { return devices_; }
  int deviceIndex() const { return deviceIndex_; }
  VideoSource* camera() const { return camera_.get(); }

 private:
  std::shared_ptr<CameraProvider> provider_;
  std::vector<int> devices_;
  int deviceIndex_ = 0;
  std::unique_ptr<VideoSource> camera_;
};

}  // namespace brisquel
