#pragma once
// The guide overlay of the live area: corner brackets, the crown dashes, the
// head oval and the shoulder arc in the colour of the current state, and the
// last detected face mapped with the live picture's cover fit. The dashes,
// oval and arc show the pose the review wants (targetCrop of id_framing.h):
// a head that fills the oval passes the size and height tests.
#include "pages/desktop_capture/ui_state.h"
#include "services/detected_face.h"

#include <QColor>
#include <QImage>
#include <QWidget>

#include <optional>

class QPainter;

namespace brisquel {

class DesktopCapturePageState;

// White without a live picture (before the first one, without a camera,
// while the camera is lost); over a live picture green when the pose passes,
// red otherwise.
QColor guideColor(const UiState& ui);

// The text over the greyed picture while the camera is lost.
QString cameraLostText();
// That text, centred on an area of `size` on a dark rounded plate.
void paintCameraLost(QPainter& p, QSizeF size);

// The target head in the live area's pixels: the dashes sit at its crown,
// the oval spans crown to chin.
struct GuideTarget {
  double crownY = 0, chinY = 0, centreX = 0;
  QRectF oval() const;
};

// The target for a live area of `size` over a preview of `previewSize` from
// a camera `captureWidth` wide (before the first picture: a 16 : 9 camera of
// 1280 x 720 with a 640 x 360 preview).
GuideTarget guideTarget(QSizeF size, QSizeF previewSize, double captureWidth);

// Draws the overlay on an area of `size`; `previewSize` is the size of the
// preview image the face was found on (empty when there is none).
void paintGuide(QPainter& p, QSizeF size, const UiState& ui,
                const std::optional<DetectedFace>& face, QSizeF previewSize,
                double captureWidth);

// The notice on the guide while automatic capture is paused.
void paintPausedLabel(QPainter& p, QSizeF size);

class FramePainter : public QWidget {
  Q_OBJECT
 public:
  explicit FramePainter(const DesktopCapturePageState* state, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const DesktopCapturePageState* state_;
  // The overlay changes a few times a second at most (a review, a new
  // state) but lies over every frame of the live picture: it is drawn once
  // into this image and copied over each frame, instead of rasterising its
  // antialiased curves thirty times a second (which also set the toolkit's
  // pool of threads to work for every frame).
  QImage overlay_;
  bool stale_ = true;
  QSize drawnPreview_;
  int drawnCaptureWidth_ = -1;
};

}  // namespace brisquel
