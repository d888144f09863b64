#pragma once
// The ID-photo pipeline in two steps. prepareStage() turns a freshly taken
// photo upright, cuts it to what the on-screen guide box showed, limits its
// size, brightens it when it is dark and has the person matted; render()
// composes the person on white, frames the head and encodes the finished
// 413 x 531 JPEG.
#include "services/detected_face.h"
// FormatError and PictureTooLarge, which prepareStage throws.
#include "services/picture_size.h"

#include <opencv2/core.hpp>

#include <QString>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace brisquel {

enum class MattePass;  // matting_service.h

// Where the guide box sat on the live preview when the photo was taken. The
// preview shows the frame scaled to cover the whole preview area, centred,
// with the overflow cut off; the fractions refer to the preview area.
struct GuideCrop {
  double viewWidth = 0;    // preview area, logical pixels
  double viewHeight = 0;
  double guideLeft = 0;    // fractions of viewWidth / viewHeight
  double guideTop = 0;
  double guideWidth = 0;
  double guideHeight = 0;
};

// The prepared photo and its matte, of the same size. They travel decoded;
// their PNG bytes are made when first asked for (PNG is lossless: decoding
// them gives the same pixels back).
struct PhotoStage {
  PhotoStage() = default;
  // A stage from the decoded photo (8-bit BGR) and matte (8-bit, 1 channel,
  // 255 = person); both are kept, not copied.
  PhotoStage(cv::Mat image, cv::Mat matte, std::optional<DetectedFace> face = std::nullopt);
  // A stage from PNG bytes, decoded when render() needs them.
  static PhotoStage fromPng(std::vector<uchar> imagePng, std::vector<uchar> alphaPng,
                            std::optional<DetectedFace> face = std::nullopt);

  // The decoded photo and matte; empty for a stage made from PNG bytes.
  const cv::Mat& image() const { return image_; }
  const cv::Mat& matte() const { return matte_; }
  // The PNG bytes (default parameters), encoded on the first call. Not for
  // two threads at once on the same stage.
  const std::vector<uchar>& imagePng() const;  // 8-bit BGR
  const std::vector<uchar>& alphaPng() const;  // 8-bit, 1 channel, 255 = person

  // The face the capture reviewed, in the prepared photo's pixels: render
  // frames the head from it. None when the photo came without one.
  std::optional<DetectedFace> face;
  // Diagnostics only: which matting pass made the matte, "rvm" or "modnet";
  // empty when the matting function did not say.
  QString mattePass;
  // The pixels the camera gave (8-bit, 255), where a levelling turn left
  // corners without any; empty when the whole photo is the camera's. The
  // matte is 0 outside.
  cv::Mat covered;
  // Prepared-photo pixels per pixel of the photo as taken (below 1 when the
  // size limit shrank it).
  double sourceScale = 1;

 private:
  cv::Mat image_;
  cv::Mat matte_;
  mutable std::optional<std::vector<uchar>> imagePng_;
  mutable std::optional<std::vector<uchar>> alphaPng_;
};

// The finished photo: 413 x 531 JPEG, quality 95.
struct RenderResult {
  std::vector<uchar> jpeg;
};

// Background colours of the finished photo (BGR). Registers and cards ask
// for white, blue or red.
inline const cv::Vec3b kWhiteBackground{255, 255, 255};
inline const cv::Vec3b kBlueBackground{219, 142, 67};  // RGB 67, 142, 219
inline const cv::Vec3b kRedBackground{27, 0, 217};     // RGB 217, 0, 27
// "white", "blue", "red" or "#RRGGBB" (any case) as a colour; none for
// anything else. The empty text is white.
std::optional<cv::Vec3b> parseBackground(const QString& text);
// The colour as "#RRGGBB".
QString backgroundText(cv::Vec3b colour);


// How render() frames the head: the head height it settled on (pixels of the
// prepared photo) and the block of the photo that becomes the output. The
// block may reach past the photo's edges; what lies outside is white.
struct IdFraming {
  double headHeight = 0;
  cv::Rect crop;  // x0, y0, cw, ch
};

class PhotoProcessor {
 public:
  // Matte for a BGR photo: 8-bit, 1 channel, same size. May report the pass
  // it used through the second argument (which may be null).
  using MatteFunction = std::function<cv::Mat(const cv::Mat&, MattePass*)>;
  using StatusCallback = std::function<void(const QString&)>;

  // The process-wide pipeline, matting with MattingService::instance().
  static PhotoProcessor& instance();

  explicit PhotoProcessor(MatteFunction matte);

  // Reports "读取照片…", "检测光线并优化…", "AI 抠图中（本地推理）…" and
  // "暂存处理结果…" through onStatus, on the calling thread. Throws
  // FormatError when the bytes do not decode, PictureTooLarge when they
  // declare more pixels than the station decodes, and passes matting errors
  // on. Without a guide the whole photo is used. `face`, in the pixels of the
  // upright photo, comes out in the stage mapped to the prepared photo.
  PhotoStage prepareStage(const std::vector<uchar>& photoBytes,
                          const std::optional<GuideCrop>& crop, const StatusCallback& onStatus,
                          const std::optional<DetectedFace>& face = std::nullopt) const;
  // The same for a photo already decoded and upright (8-bit BGR, not
  // changed): no EXIF orientation is applied. `covered` (8-bit, same size,
  // 255 = the camera's pixels; empty: all of it) marks what a levelling turn
  // left empty: the matte is background there.
  PhotoStage prepareStage(const cv::Mat& upright, const std::optional<GuideCrop>& crop,
                          const StatusCallback& onStatus,
                          const std::optional<DetectedFace>& face = std::nullopt,
                          const cv::Mat& covered = {}) const;

  // Takes the stage's decoded photo and matte, or decodes its PNG bytes when
  // it has none. Throws std::runtime_error when the stage does not decode
  // or its photo and matte differ in size. The person is
  // composed on `background` (the colour clean-up is the same for every
  // colour), and so is whatever the framing adds around the photo.
  RenderResult render(const PhotoStage& stage, cv::Vec3b background = kWhiteBackground) const;

  // --- The steps, exposed for tests and tools. ---

  // The part of a W x H upright image that the guide box showed; an empty
  // rectangle when the mapping gives none (the whole image is kept then).
  static cv::Rect guideRect(cv::Size image, const GuideCrop& crop);
  // The same before it is cut to whole pixels.
  static cv::Rect2d guideArea(cv::Size2d image, const GuideCrop& crop);
  // A copy of the w x h block at (x, y), which must lie inside `image`.
  static cv::Mat cropRect(const cv::Mat& image, int x, int y, int w, int h);
  // The size after the 1280-pixel limit on the longer side.
  static cv::Size limitedSize(cv::Size size);

  // Low-light correction in place; leaves images of mean brightness >= 82
  // alone.
  static void enhanceIfDark(cv::Mat& image);
  // The brightness measure of enhanceIfDark (mean grey of a 120-wide copy).
  static double brightness(const cv::Mat& image);
  // The blend strength enhanceIfDark uses at brightness m; none at m >= 82.
  static std::optional<double> darkStrength(double m);
  // Whether the mid-tones are lifted as well (m < 62).
  static bool liftsMidTones(double m);
  // The mid-tone lift: 255 * (i / 255)^0.85.
  static const std::array<uchar, 256>& midToneTable();

  // The matte levels: (i - 6) * 255 / 243, so 0..6 -> 0 and 249..255 -> 255.
  static const std::array<uchar, 256>& levelsTable();
  // Box (x, y, w, h) of the matte PNG's pixels above 24; w and h are the
  // differences of the extreme coordinates. None when either is 0.
  static std::optional<cv::Rect> alphaBBox(const std::vector<uchar>& mattePng);
  // Same, on a decoded 8-bit matte.
  static std::optional<cv::Rect> alphaBBox(const cv::Mat& matte);
  // A one-channel CV_32F image widened to three channels (into `threeChannel`,
  // whose buffer is re-used when it fits).
  static cv::Mat expandCh3(const cv::Mat& oneChannel);
  static void expandCh3(const cv::Mat& oneChannel, cv::Mat& threeChannel);
  // The person over white with the person's own colours along the edge
  // (estimateForeground of matte_edges.h): photo 8-bit BGR,
  // `matte` the working matte (after levels and smoothing). Gives the block
  // `region` of the composite, the whole of it when `region` is empty; the
  // colour estimates look at a margin around the region as well.
  static cv::Mat composeOnWhite(const cv::Mat& photo, const cv::Mat& matte, cv::Rect region = {});
  // The same over any colour: (S * v + c * (255 - v) + 127) / 255.
  static cv::Mat composeOn(const cv::Mat& photo, const cv::Mat& matte, cv::Vec3b canvas,
                           cv::Rect region = {});
  // Head size and crop for a W x H prepared photo with the raw matte's box:
  // the framing for a photo without a face.
  static IdFraming framing(cv::Size photo, const std::optional<cv::Rect>& headBox);
  // The framing from the face: the standard crop around its head, the crown
  // read from the raw matte (readCrown, with the stage's `covered`). Across,
  // the crop is kept inside the photo where it fits; above, it may reach past
  // the edge (white there); below, it is raised by up to 3 % of its height
  // before white shows.
  static IdFraming framing(cv::Size photo, const DetectedFace& face, const cv::Mat& rawMatte,
                           const cv::Mat& covered = {});

 private:
  // prepareStage from the decoded photo; `decoded` may be overwritten.
  PhotoStage prepare(const cv::Mat& decoded, const std::optional<GuideCrop>& crop,
                     const StatusCallback& onStatus, const std::optional<DetectedFace>& face,
                     bool alreadyReported, const cv::Mat& covered = {}) const;

  MatteFunction matte_;
};

}  // namespace brisquel
