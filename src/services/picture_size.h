#pragma once
// The size a picture file declares, read from its header before any pixel
// is decoded, and the check every decode of a picture that a user or the
// photo folder supplies goes through: a few hundred bytes can declare a
// picture whose pixels would take gigabytes.
#include <opencv2/core.hpp>

#include <QString>

#include <optional>
#include <span>
#include <stdexcept>

namespace brisquel {

inline constexpr double kMaxPicturePixels = 100e6;
inline constexpr int kMaxPictureSide = 20000;

// The photo bytes could not be decoded. what() is the text shown to the user.
class FormatError : public std::runtime_error {
 public:
  FormatError();
};

// The picture declares more pixels than the station decodes.
class PictureTooLarge : public std::runtime_error {
 public:
  PictureTooLarge();
};

// Width and height from the header of a JPEG, PNG, WebP, BMP, TIFF or
// PNM (PBM/PGM/PPM) file; none when the bytes are none of these or the
// header is cut short.
std::optional<cv::Size> declaredPictureSize(std::span<const uchar> bytes);

// Throws PictureTooLarge ("图片尺寸过大") when the header declares more than
// 100 megapixels or a side above 20000 pixels, and FormatError ("无法读取
// 该图片，请换一张") when it is no picture of a kind the station reads.
void checkPictureSize(std::span<const uchar> bytes);

// The same for a file: reads only its first bytes (a JPEG's header may lie
// after large metadata, so up to 4 MB are read for those).
void checkPictureFile(const QString& path);

}  // namespace brisquel
