/*
 * Reads and writes the density fields of a JPEG's JFIF header at fixed byte offsets. Both setters
 * share one template, which ensures a JFIF segment directly follows the start marker before
 * overwriting units and densities; the reader applies the same header test.
 */
#include "photo/jpeg_density.h"

#include <algorithm>
#include <iterator>

namespace brisquel {

namespace {

// APP0 "JFIF\0" right after the start marker: length at 4, version at 11,
// units at 13, X density at 14, Y density at 16.
template <typename Bytes>
bool hasJfif(const Bytes& b) {
  static const char tag[] = {'J', 'F', 'I', 'F', 0};
  // Eighteen bytes reach offset 17, the last density byte, so callers index the fields without
  // further checks.
  return b.size() >= 18 && uint8_t(b[2]) == 0xFF && uint8_t(b[3]) == 0xE0 &&
         std::equal(std::begin(tag), std::end(tag), b.begin() + 6,
                    [](char t, auto c) { return uint8_t(t) == uint8_t(c); });
}

const uint8_t kApp0[] = {0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};

void insertApp0(std::vector<uint8_t>& b) { b.insert(b.begin() + 2, std::begin(kApp0), std::end(kApp0)); }
void insertApp0(QByteArray& b) { b.insert(2, reinterpret_cast<const char*>(kApp0), qsizetype(sizeof kApp0)); }

template <typename Bytes>
void setDensity(Bytes& b, int dpi) {
  if (b.size() < 2 || uint8_t(b[0]) != 0xFF || uint8_t(b[1]) != 0xD8) return;
  if (!hasJfif(b)) insertApp0(b);
  using Byte = typename Bytes::value_type;
  // Each density is a big-endian 16-bit field: 300 is stored as bytes 1 and 44.
  const int d = std::clamp(dpi, 1, 0xFFFF);
  b[13] = Byte(1);  // dots per inch
  b[14] = b[16] = Byte(uint8_t(d >> 8));
  b[15] = b[17] = Byte(uint8_t(d & 0xFF));
}

}  // namespace

void setJfifDensity(std::vector<uint8_t>& jpeg, int dpi) { setDensity(jpeg, dpi); }
void setJfifDensity(QByteArray& jpeg, int dpi) { setDensity(jpeg, dpi); }

std::optional<JfifDensity> readJfifDensity(const QByteArray& jpeg) {
  if (jpeg.size() < 2 || uint8_t(jpeg[0]) != 0xFF || uint8_t(jpeg[1]) != 0xD8 || !hasJfif(jpeg))
    return std::nullopt;
  // QByteArray holds char, possibly signed; without the cast, bytes above 127 would turn negative.
  const auto u = [&](int i) { return int(uint8_t(jpeg[i])); };
  return JfifDensity{u(13), (u(14) << 8) | u(15), (u(16) << 8) | u(17)};
}

}  // namespace brisquel
