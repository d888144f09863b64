#pragma once
// The EXIF orientation a JPEG declares, and turning a decoded picture upright
// by it. The camera's photos and pictures chosen from files go through it.
#include <opencv2/core.hpp>

#include <cstddef>
#include <span>

namespace brisquel {

// EXIF orientation of a JPEG (1 when absent, broken or truncated).
int readExifOrientation(std::span<const uchar> bytes);
// The Orientation entry of IFD0 of the TIFF block at `start`; 1 if none.
int readTiffOrientation(std::span<const uchar> bytes, std::size_t start);
// Turns a decoded, stored-order image by an EXIF orientation (2, 3, 6, 8;
// other values leave it alone).
cv::Mat applyOrientation(cv::Mat image, int orientation);

}  // namespace brisquel
