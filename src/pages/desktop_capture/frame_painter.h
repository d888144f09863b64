#pragma once
// The guide overlay of the live area: corner brackets, the eye-height dashes,
// the face oval and the shoulder arc in the colour of the current state, and
// the last detected face mapped with the live picture's cover fit.
#include "pages/desktop_capture/ui_state.h"
#include "services/scrfd_service.h"

#include <QColor>
#include <QWidget>

#include <optional>

class QPainter;

namespace brisquel {

class DesktopCapturePageState;

// White before the first picture; green when the pose passes; red otherwise.
QColor guideColor(const UiState& ui);

// Draws the overlay on an area of `size`; `previewSize` is the size of the
// preview image the face was found on (empty when there is none).
void paintGuide(QPainter& p, QSizeF size, const UiState& ui,
                const std::optional<DetectedFace>& face, QSizeF previewSize);

class FramePainter : public QWidget {
  Q_OBJECT
 public:
  explicit FramePainter(const DesktopCapturePageState* state, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const DesktopCapturePageState* state_;
};

}  // namespace brisquel
