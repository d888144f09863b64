#pragma once
// The resolution a JPEG declares in its JFIF header. Every JPEG the station
// writes (saved photos, sheets, exported copies) says 300 dots per inch, so
// a print program that honours it prints 1寸 at 25 × 35 mm instead of
// scaling. OpenCV's encoder leaves the density unset (units 0, 1 : 1).
#include <QByteArray>

#include <cstdint>
#include <optional>
#include <vector>

namespace brisquel {

inline constexpr int kStationJpegDpi = 300;

// Sets the JFIF header of `jpeg` to `dpi` dots per inch both ways, adding a
// JFIF header after the start marker when there is none. Bytes that are
// not a JPEG (no start marker) are left as they are.
void setJfifDensity(std::vector<uint8_t>& jpeg, int dpi = kStationJpegDpi);
void setJfifDensity(QByteArray& jpeg, int dpi = kStationJpegDpi);

// What a JFIF header declares: units (0 none, 1 per inch, 2 per cm) and
// the two densities; none without a JFIF header.
struct JfifDensity {
  int units = 0;
  int x = 0;
  int y = 0;
  bool operator==(const JfifDensity&) const = default;
};
std::optional<JfifDensity> readJfifDensity(const QByteArray& jpeg);

}  // namespace brisquel
