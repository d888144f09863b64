#include "platform/freed_memory.h"

#include <mutex>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace brisquel {

void keepFreedMemory() {
#ifdef __GLIBC__
  // Pictures come in many sizes, and each size's full images are large
  // enough that the allocator would map fresh pages for every one and hand
  // them back after it: a few thousand page faults a picture. Kept instead,
  // a thread's memory is written again for the next picture. The largest a
  // thread holds at once stays the same.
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
