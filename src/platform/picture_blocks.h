#pragma once
// Large blocks of memory (pictures, their masks and planes) kept when freed
// and handed out again for the next picture.
//
// A batch's photos come in many sizes, so every photo asks for a different
// set of large blocks. A general-purpose heap serves them from the gaps the
// previous photos left, splits those gaps, and grows when none fits: a long
// batch's memory kept growing with the number of photos, while each fresh
// block faulted its pages in again. Here a large block is mapped on its
// own, rounded up to one of eight sizes per doubling, and when freed waits
// for the next request it fits (or, on Linux, grows into the next one that
// no kept block holds: its pages move along instead of faulting in again);
// the blocks kept are bounded, the oldest unmapped first. A long batch then
// holds what its busiest moment needed plus the blocks kept, whatever the
// number of photos.
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>

namespace brisquel {

class BlockCache {
 public:
  // From this size on a request gets a mapped block of its own. Smaller
  // ones come from the ordinary heap: they fit a core's cache, and they did
  // not make it grow. With glibc, a thread keeps a few megabytes of the small
  // blocks it freed for its own next requests (the one freed last first,
  // still warm).
  static constexpr std::size_t kLargeBlock = 1024 * 1024;
  // Every block's data is aligned to this (what image rows and vector
  // loads want).
  static constexpr std::size_t kAlignment = 64;
  // A request takes the smallest kept block that holds it (of those, the
  // one freed last), when that is at most this many times its size: its
  // pages are resident either way, and a far larger block waits for a
  // request of its own size.
  static constexpr std::size_t kLargestFit = 4;

  // Freed blocks are kept up to `keep` bytes, or up to three quarters of
  // the most that was ever in use at once when that is more (keptLimit()).
  explicit BlockCache(std::size_t keep);
  ~BlockCache();
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // At least `bytes` (zero included), aligned to kAlignment. Throws
  // std::bad_alloc when the system has no memory to give.
  void* take(std::size_t bytes);
  // A block from take() (or null), back to the cache.
  void give(void* block);
  // Unmaps every freed block kept.
  void release();

  struct Stats {
    std::size_t inUse = 0;     // large blocks' bytes handed out now
    std::size_t mostInUse = 0; // the most at once so far
    std::size_t kept = 0;      // freed blocks' bytes waiting
    std::int64_t reused = 0;   // large requests served from kept blocks
    std::int64_t mapped = 0;   // large requests that mapped a new block
    std::int64_t grown = 0;    // large requests that grew a smaller kept block
  };
  Stats stats() const;

  // The size a new block for `bytes` is mapped with (its header included):
  // rounded up to one of eight steps per doubling, in whole 64 KB units.
  static std::size_t mappedSize(std::size_t bytes);
  std::size_t keptLimit() const;

 private:
  struct Kept {
    char* start;
    std::size_t size;
  };
  // Whether a kept block can grow in place of a new one (where the system
  // moves a block's pages to a larger mapping).
  static constexpr bool canGrow() {
#if defined(__linux__)
    return true;
#else
    return false;
#endif
  }
  // With mutex_ held:
  std::size_t limit() const;
  // Takes the oldest kept blocks out until at most `bytes` are kept; the
  // caller unmaps them once it has let go of the lock.
  std::list<Kept> trimTo(std::size_t bytes);

  using BySize = std::multimap<std::size_t, std::list<Kept>::iterator>;

  mutable std::mutex mutex_;
  std::size_t keep_;
  std::list<Kept> oldestFirst_;
  BySize bySize_;
  Stats stats_;
};

// The process's one cache for pictures: freed blocks kept up to 112 MB (or
// three quarters of the most in use at once). One batch worker keeps about
// 55 MB of them (75 MB where blocks cannot grow) and maps nothing new after
// its first photos; four or eight map about one block per photo. Less costs
// page faults (eight workers lost a tenth of their speed with half), more
// costs memory.
BlockCache& pictureBlocks();

// Every image allocated from now on (cv::Mat's data) takes its large blocks
// from pictureBlocks(). Images that exist keep their own allocator. Once is
// enough; later calls do nothing.
void usePictureBlocksForImages();

}  // namespace brisquel
