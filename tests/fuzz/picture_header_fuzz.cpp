// Fuzzes the header measurement of pictures: whatever the bytes, the size
// is read without touching memory beyond them, a declared size is never
// negative, and the decode check agrees with it.
// libFuzzer options: -max_len=8192
#include "photo/photo_processor.h"
#include "services/picture_size.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brisquel;
  // A copy of exactly `size` bytes, so that a read past the end is caught.
  const std::vector<uchar> bytes(data, data + size);
  const std::span<const uchar> view(bytes.data(), bytes.size());
  const auto declared = declaredPictureSize(view);
  if (declared) require(declared->width >= 0 && declared->height >= 0);

  bool tooLarge = false;
  bool unreadable = false;
  try {
    checkPictureSize(view);
  } catch (const PictureTooLarge&) {
    tooLarge = true;
  } catch (const FormatError&) {
    unreadable = true;
  }
  require(unreadable == !declared.has_value());
  if (declared) {
    const bool above = declared->width > kMaxPictureSide || declared->height > kMaxPictureSide ||
                       double(declared->width) * declared->height > kMaxPicturePixels;
    require(tooLarge == above);
  }
  return 0;
}
