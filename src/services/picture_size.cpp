/*
 * Works out a picture's width and height from its header bytes and refuses it when they are
 * unknown or too large. declaredPictureSize tells the format by the first bytes and passes a Bytes
 * view to that format's parser, which finds the sides at fixed offsets or by walking segments,
 * entries or text. checkPictureSize turns the answer into a pass or an exception, and
 * checkPictureFile feeds it the head of a file. The parsers rely on declaredPictureSize having
 * made sure of four bytes, so some index the first ones directly.
 */
#include "services/picture_size.h"


#include <QFile>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace brisquel {
namespace {

// Bounds-checked reads; a read past the end gives none.
struct Bytes {
  std::span<const uchar> b;

  // Comparing with what is left after o keeps o + count from wrapping: of 10 bytes, 2 are left at
  // offset 8, so a count of 4 fails.
  bool has(std::size_t o, std::size_t count) const { return o <= b.size() && count <= b.size() - o; }
  // strlen stops at a zero byte, so a signature holding one cannot be matched whole here.
  bool is(std::size_t o, const char* text) const {
    const std::size_t n = std::strlen(text);
    return has(o, n) && std::memcmp(b.data() + o, text, n) == 0;
  }
  std::optional<uint32_t> be16(std::size_t o) const {
    if (!has(o, 2)) return std::nullopt;
    return uint32_t(b[o]) << 8 | b[o + 1];
  }
  std::optional<uint32_t> be32(std::size_t o) const {
    if (!has(o, 4)) return std::nullopt;
    return uint32_t(b[o]) << 24 | uint32_t(b[o + 1]) << 16 | uint32_t(b[o + 2]) << 8 | b[o + 3];
  }
  std::optional<uint32_t> le16(std::size_t o) const {
    if (!has(o, 2)) return std::nullopt;
    return uint32_t(b[o + 1]) << 8 | b[o];
  }
  std::optional<uint32_t> le24(std::size_t o) const {
    if (!has(o, 3)) return std::nullopt;
    return uint32_t(b[o + 2]) << 16 | uint32_t(b[o + 1]) << 8 | b[o];
  }
  std::optional<uint32_t> le32(std::size_t o) const {
    if (!has(o, 4)) return std::nullopt;
    return uint32_t(b[o + 3]) << 24 | uint32_t(b[o + 2]) << 16 | uint32_t(b[o + 1]) << 8 | b[o];
  }
};

using Size = std::optional<cv::Size>;

// Sides beyond int are reported as the largest int: far too large anyway.
cv::Size sizeOf(uint64_t width, uint64_t height) {
  const auto side = [](uint64_t v) { return int(std::min<uint64_t>(v, INT32_MAX)); };
  return {side(width), side(height)};
}

// Hops from marker to marker, starting behind the two-byte start marker, until a frame header
// gives the sides.
Size jpegSize(const Bytes& d) {
  std::size_t p = 2;
  while (d.has(p, 2)) {
    if (d.b[p] != 0xFF) return std::nullopt;
    while (d.has(p, 1) && d.b[p] == 0xFF) ++p;  // fill bytes
    if (!d.has(p, 1)) return std::nullopt;
    const uchar marker = d.b[p++];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;          // no frame header before the data
    const auto length = d.be16(p);
    // The length counts its own two bytes, so a smaller one is broken.
    if (!length || *length < 2) return std::nullopt;
    // C4, C8 and CC lie in the range of the frame headers but are none.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // Behind the length (2 bytes) and the sample precision (1) come the height, then the width.
      const auto height = d.be16(p + 3), width = d.be16(p + 5);
      if (!height || !width) return std::nullopt;
      return sizeOf(*width, *height);
    }
    p += *length;
  }
  return std::nullopt;
}

Size pngSize(const Bytes& d) {
  // IHDR must be the first chunk: 8 signature bytes and 4 of chunk length put its name at 12 and
  // its data at 16.
  if (!d.is(12, "IHDR")) return std::nullopt;
  const auto width = d.be32(16), height = d.be32(20);
  if (!width || !height) return std::nullopt;
  return sizeOf(*width, *height);
}

Size webpSize(const Bytes& d) {
  if (d.is(12, "VP8 ")) {
    const auto width = d.le16(26), height = d.le16(28);
    if (!width || !height) return std::nullopt;
    // The low 14 bits are the side, the top two a scaling hint: 0x4280 gives 640.
    return sizeOf(*width & 0x3FFF, *height & 0x3FFF);
  }
  if (d.is(12, "VP8L")) {
    const auto bits = d.le32(21);
    if (!bits) return std::nullopt;
    // Both sides are stored less one: 639 in bits 0 to 13 and 479 in bits 14 to 27 give 640 x 480.
    return sizeOf((*bits & 0x3FFF) + 1, ((*bits >> 14) & 0x3FFF) + 1);
  }
  if (d.is(12, "VP8X")) {
    // Stored less one here too, in 24 bits each.
    const auto width = d.le24(24), height = d.le24(27);
    if (!width || !height) return std::nullopt;
    return sizeOf(uint64_t(*width) + 1, uint64_t(*height) + 1);
  }
  return std::nullopt;
}

Size bmpSize(const Bytes& d) {
  const auto header = d.le32(14);
  if (!header) return std::nullopt;
  // The 12-byte header has 16-bit sides; the others are read as signed 32-bit.
  if (*header == 12) {
    const auto width = d.le16(18), height = d.le16(20);
    if (!width || !height) return std::nullopt;
    return sizeOf(*width, *height);
  }
  // Widening to 64 bits before taking the magnitude makes room for that of -2147483648, which
  // sizeOf then caps at 2147483647.
  const auto width = d.le32(18), height = d.le32(22);
  if (!width || !height) return std::nullopt;
  // Negative sides: a top-down picture (or a lie); the magnitude counts.
  return sizeOf(std::llabs(int64_t(int32_t(*width))), std::llabs(int64_t(int32_t(*height))));
}

Size tiffSize(const Bytes& d) {
  const bool little = d.b[0] == 'I';
  const auto u16 = [&](std::size_t o) { return little ? d.le16(o) : d.be16(o); };
  const auto u32 = [&](std::size_t o) { return little ? d.le32(o) : d.be32(o); };
  const auto ifd = u32(4);
  if (!ifd) return std::nullopt;
  const auto count = u16(*ifd);
  if (!count) return std::nullopt;
  std::optional<uint32_t> width, height;
  for (uint32_t i = 0; i < *count; ++i) {
    // Entries of 12 bytes follow the two-byte count. Tag and type of each must be readable, even
    // after both sides are found, or the result is none; of repeated tags the last counts.
    const std::size_t e = std::size_t(*ifd) + 2 + 12 * std::size_t(i);
    const auto tag = u16(e), type = u16(e + 2);
    if (!tag || !type) return std::nullopt;
    if (*tag != 256 && *tag != 257) continue;
    // Type 3 is a 16-bit value at the front of the four-byte field: big-endian 02 80 00 00 is 640,
    // but would be 41943040 if read as 32 bits.
    const auto value = *type == 3 ? u16(e + 8) : u32(e + 8);
    if (!value) return std::nullopt;
    (*tag == 256 ? width : height) = value;
  }
  if (!width || !height) return std::nullopt;
  return sizeOf(*width, *height);
}

// PBM, PGM, PPM and PFM: "P1".."P6", "Pf", "PF" followed by width and height
// in decimal, with blanks and # comments between; PAM ("P7") by its WIDTH and
// HEIGHT lines.
Size pnmSize(const Bytes& d) {
  std::size_t p = 2;
  const auto skipBlanks = [&] {
    while (d.has(p, 1)) {
      if (d.b[p] == '#') {
        while (d.has(p, 1) && d.b[p] != '\n') ++p;
      } else if (std::isspace(d.b[p])) {
        ++p;
      } else {
        break;
      }
    }
  };
  const auto number = [&]() -> std::optional<uint64_t> {
    skipBlanks();
    uint64_t v = 0;
    std::size_t digits = 0;
    // Twelve digits at most keep v below 10^12, far inside 64 bits.
    while (d.has(p, 1) && std::isdigit(d.b[p]) && digits < 12) {
      v = v * 10 + (d.b[p++] - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    return v;
  };
  if (d.b[1] == '7') {
    std::optional<uint64_t> width, height;
    // Each round takes a keyword or the rest of a line, so p moves on and the loop ends. A keyword
    // without a number leaves its side unset.
    while (d.has(p, 1) && !(width && height)) {
      skipBlanks();
      if (d.is(p, "WIDTH")) {
        p += 5;
        width = number();
      } else if (d.is(p, "HEIGHT")) {
        p += 6;
        height = number();
      } else if (d.is(p, "ENDHDR")) {
        break;
      } else {
        while (d.has(p, 1) && d.b[p] != '\n') ++p;
      }
    }
    if (!width || !height) return std::nullopt;
    return sizeOf(*width, *height);
  }
  // The declarators run left to right, so the first number in the file is the width.
  const auto width = number(), height = number();
  if (!width || !height) return std::nullopt;
  return sizeOf(*width, *height);
}

}  // namespace

FormatError::FormatError() : std::runtime_error("无法读取该图片，请换一张") {}

PictureTooLarge::PictureTooLarge() : std::runtime_error("图片尺寸过大") {}

std::optional<cv::Size> declaredPictureSize(std::span<const uchar> bytes) {
  const Bytes d{bytes};
  if (!d.has(0, 4)) return std::nullopt;
  if (bytes[0] == 0xFF && bytes[1] == 0xD8) return jpegSize(d);
  if (d.is(0, "\x89PNG\r\n\x1a\n")) return pngSize(d);
  if (d.is(0, "RIFF") && d.is(8, "WEBP")) return webpSize(d);
  if (d.is(0, "BM")) return bmpSize(d);
  if (d.is(0, "II*") || d.is(0, "MM")) {
    // The zero bytes of both TIFF signatures are tested one by one, as is() cannot match them.
    if ((bytes[0] == 'I' && bytes[3] == 0) || (bytes[0] == 'M' && bytes[2] == 0 && bytes[3] == '*'))
      return tiffSize(d);
    return std::nullopt;
  }
  if (bytes[0] == 'P' && ((bytes[1] >= '1' && bytes[1] <= '7') || bytes[1] == 'f' || bytes[1] == 'F'))
    return pnmSize(d);
  return std::nullopt;
}

void checkPictureSize(std::span<const uchar> bytes) {
  const std::optional<cv::Size> size = declaredPictureSize(bytes);
  if (!size) throw FormatError();
  // 12000 x 9000 keeps both sides in range but is refused for its 108 million pixels; 20000 x 5000
  // is exactly 100 million and passes.
  if (size->width > kMaxPictureSide || size->height > kMaxPictureSide ||
      double(size->width) * size->height > kMaxPicturePixels)
    throw PictureTooLarge();
}

void checkPictureFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw FormatError();
  // A shorter file gives what it has; an empty or failed read gives an empty array, which ends in
  // FormatError.
  const QByteArray head = file.read(4 << 20);
  checkPictureSize(std::span(reinterpret_cast<const uchar*>(head.constData()), std::size_t(head.size())));
}

}  // namespace brisquel
