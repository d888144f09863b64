/*
 * Finds the orientation a JPEG's EXIF block declares and turns decoded pixels by it.
 * readExifOrientation walks the segments up to the EXIF one and hands the TIFF block inside it to
 * readTiffOrientation. applyOrientation takes the number they give, and 1 leaves the picture as it
 * is.
 */
#include "services/picture_orientation.h"

#include <opencv2/core.hpp>

#include <cstdint>

namespace brisquel {

namespace {

// Bounds-checked big- or little-endian reads; any read past the end throws
// and ends the search with orientation 1.
struct OutOfData {};

class ByteReader {
 public:
  ByteReader(std::span<const uchar> bytes, bool littleEndian)
      : bytes_(bytes), little_(littleEndian) {}

  uint32_t u8(std::size_t o) const {
    if (o >= bytes_.size()) throw OutOfData{};
    return bytes_[o];
  }
  // Bytes 01 12 give 274 big-endian and 0x1201 little-endian.
  uint32_t u16(std::size_t o) const {
    const uint32_t a = u8(o), b = u8(o + 1);
    return little_ ? (b << 8 | a) : (a << 8 | b);
  }
  uint32_t u32(std::size_t o) const {
    const uint32_t a = u16(o), b = u16(o + 2);
    return little_ ? (b << 16 | a) : (a << 16 | b);
  }

 private:
  std::span<const uchar> bytes_;
  bool little_;
};

}  // namespace

int readExifOrientation(std::span<const uchar> bytes) {
  const std::size_t n = bytes.size();
  if (n < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return 1;
  // Segment lengths are big-endian in JPEG, whatever order the TIFF block uses.
  const ByteReader r(bytes, false);
  try {
    std::size_t p = 2;
    while (p + 4 < n) {
      if (r.u8(p) != 0xFF) return 1;
      const uint32_t marker = r.u8(p + 1);
      const std::size_t length = r.u16(p + 2);
      // The TIFF block starts 10 bytes in: marker 2, length 2, identifier 6.
      if (marker == 0xE1 && p + 12 < n && r.u8(p + 4) == 0x45 && r.u8(p + 5) == 0x78 &&
          r.u8(p + 6) == 0x69 && r.u8(p + 7) == 0x66 && r.u8(p + 8) == 0x00)
        return readTiffOrientation(bytes, p + 10);
      // The length counts its own two bytes but not the marker's two.
      p += length + 2;
      if (marker == 0xDA) return 1;
    }
  } catch (const OutOfData&) {
  }
  return 1;
}

int readTiffOrientation(std::span<const uchar> bytes, std::size_t start) {
  try {
    const ByteReader probe(bytes, false);
    const ByteReader r(bytes, probe.u8(start) == 0x49);
    // Offsets in TIFF count from the block's start, not the file's.
    const std::size_t ifd = start + r.u32(start + 4);
    const uint32_t count = r.u16(ifd);
    for (uint32_t i = 0; i < count; ++i) {
      const std::size_t e = ifd + 2 + 12 * std::size_t{i};
      // A 16-bit value fills the front of the four-byte field, so big-endian 00 06 00 00 is 6.
      if (r.u16(e) == 274) return static_cast<int>(r.u16(e + 8));
    }
  } catch (const OutOfData&) {
  }
  return 1;
}

cv::Mat applyOrientation(cv::Mat image, int orientation) {
  cv::Mat turned;
  switch (orientation) {
    case 2:
      cv::flip(image, turned, 1);
      return turned;
    case 3:
      cv::rotate(image, turned, cv::ROTATE_180);
      return turned;
    case 6:
      cv::rotate(image, turned, cv::ROTATE_90_CLOCKWISE);
      return turned;
    case 8:
      cv::rotate(image, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
      return turned;
    default:
      // Shares the input's pixels; nothing is copied.
      return image;
  }
}

}  // namespace brisquel
