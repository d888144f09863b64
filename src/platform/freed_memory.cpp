#include "platform/freed_memory.h"

#include "platform/picture_blocks.h"

#include <mutex>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace brisquel {

void keepFreedMemory() {
  usePictureBlocksForImages();
#ifdef __GLIBC__
  // The rest (model tensors, smaller planes) is kept too: large enough that
  // the allocator would map fresh pages for every one and hand them back
  // after it. Kept instead, the memory is written again for the next
  // picture.
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  });
#endif
}

void shareMemoryPools() {
#ifdef __GLIBC__
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_ARENA_MAX, kSharedMemoryPools); });
#endif
}

}  // namespace brisquel
