#include "platform/picture_blocks.h"

#include <opencv2/core/mat.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <new>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace brisquel {
namespace {

// Each block starts with its header; the data follows, kAlignment on.
struct Header {
  std::size_t mapped;  // the block's mapped size; 0 for a small block from the heap
  std::size_t small;   // a small block's size, header included
  Header* next;        // a kept small block's successor in its list
};
static_assert(sizeof(Header) <= BlockCache::kAlignment);

constexpr std::size_t kUnit = 64 * 1024;  // Windows maps in these

char* mapPages(std::size_t size) {
#ifdef _WIN32
  void* p = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!p) throw std::bad_alloc();
#else
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
#endif
  return static_cast<char*>(p);
}

// `start`'s block of `size` bytes grown to `larger`, its pages kept where
// the system can (they need not fault in again); null when it cannot.
char* growPages(char* start, std::size_t size, std::size_t larger) {
#if defined(__linux__)
  void* p = mremap(start, size, larger, MREMAP_MAYMOVE);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
#else
  (void)start, (void)size, (void)larger;
  return nullptr;
#endif
}

void unmapPages(char* start, std::size_t size) {
#ifdef _WIN32
  (void)size;
  VirtualFree(start, 0, MEM_RELEASE);
#else
  munmap(start, size);
#endif
}

Header* headerOf(void* block) {
  return reinterpret_cast<Header*>(static_cast<char*>(block) - BlockCache::kAlignment);
}

// Keeps the top four bits of `need`: steps of an eighth of a doubling.
std::size_t stepUp(std::size_t need) {
  const int shift = std::max(0, int(std::bit_width(need)) - 4);
  return ((need + (std::size_t(1) << shift) - 1) >> shift) << shift;
}

// Small blocks freed by a thread wait in that thread's own lists, one per
// size step, for its next request of that step. A batch worker asks for the
// same small planes photo after photo, and its image threads for the same
// stripe buffers loop after loop: served here they never reach the heap,
// whose lock all the workers' threads would otherwise queue on. That is
// glibc's heap, which the workers share as one pool (shareMemoryPools());
// elsewhere the heap is left as it is, and every small block goes straight
// to it.
class SmallBlocks {
 public:
  // What one thread keeps at most.
  static constexpr std::size_t kKeep = 2 * 1024 * 1024;

  ~SmallBlocks() {
    for (Header*& head : lists_)
      while (head) {
        Header* next = head->next;
        ::operator delete(head, std::align_val_t(BlockCache::kAlignment));
        head = next;
      }
    gone_ = true;
  }

  static SmallBlocks* forThisThread() {
#ifdef __GLIBC__
    if (gone_) return nullptr;  // the thread is ending: straight to the heap
    thread_local SmallBlocks blocks;
    return &blocks;
#else
    return nullptr;
#endif
  }

  Header* take(std::size_t size) {
    Header*& head = lists_[indexOf(size)];
    Header* block = head;
    if (block) {
      head = block->next;
      kept_ -= size;
    }
    return block;
  }

  bool keep(Header* block) {
    if (kept_ + block->small > kKeep) return false;
    Header*& head = lists_[indexOf(block->small)];
    block->next = head;
    head = block;
    kept_ += block->small;
    return true;
  }

 private:
  // A stepped size of at least kAlignment and below 2 * kLargeBlock + its
  // header: eight steps for each bit length from 7 on.
  static int indexOf(std::size_t size) {
    const int bits = int(std::bit_width(size));
    return (bits - 7) * 8 + int(size >> (bits - 4)) - 8;
  }
  static constexpr int kLists =
      (int(std::bit_width(2 * BlockCache::kLargeBlock + BlockCache::kAlignment)) - 7) * 8;

  std::array<Header*, kLists> lists_{};
  std::size_t kept_ = 0;
  static thread_local bool gone_;
};

thread_local bool SmallBlocks::gone_ = false;

}  // namespace

BlockCache::BlockCache(std::size_t keep) : keep_(keep) {}

BlockCache::~BlockCache() { release(); }

std::size_t BlockCache::mappedSize(std::size_t bytes) {
  return (stepUp(bytes + kAlignment) + kUnit - 1) / kUnit * kUnit;
}

void* BlockCache::take(std::size_t bytes) {
  if (bytes < kLargeBlock) {
    const std::size_t size = stepUp(bytes + kAlignment);
    SmallBlocks* mine = SmallBlocks::forThisThread();
    Header* header = mine ? mine->take(size) : nullptr;
    if (!header)
      header = static_cast<Header*>(::operator new(size, std::align_val_t(kAlignment)));
    header->mapped = 0;
    header->small = size;
    return reinterpret_cast<char*>(header) + kAlignment;
  }
  // Far beyond any picture: what its size would wrap round to is not asked.
  if (bytes > std::numeric_limits<std::size_t>::max() / 2) throw std::bad_alloc();
  const std::size_t need = bytes + kAlignment;
  Kept found{nullptr, 0};    // a kept block that holds the request
  Kept smaller{nullptr, 0};  // or one to grow into it
  // The kept block's bookkeeping nodes, freed once the lock is let go.
  std::list<Kept> listNode;
  BySize::node_type sizeNode;
  {
    std::lock_guard lock(mutex_);
    const auto takeOut = [&](BySize::iterator at) {
      const Kept block = *at->second;
      listNode.splice(listNode.end(), oldestFirst_, at->second);
      sizeNode = bySize_.extract(at);
      stats_.kept -= block.size;
      return block;
    };
    // Of the kept blocks of the smallest size that holds the request, the
    // one freed last: its pages are the likeliest still in the caches.
    auto fit = bySize_.lower_bound(need);
    if (fit != bySize_.end()) fit = std::prev(bySize_.upper_bound(fit->first));
    if (fit != bySize_.end() && fit->first / kLargestFit <= need) {
      found = takeOut(fit);
      ++stats_.reused;
    } else if (canGrow() && (fit = bySize_.lower_bound(need)) != bySize_.begin()) {
      // None holds it: the largest smaller one grows into it.
      smaller = takeOut(std::prev(fit));
      ++stats_.grown;
    } else {
      ++stats_.mapped;
    }
  }
  char* start = found.start;
  std::size_t size = found.size;
  if (!start) {
    size = mappedSize(bytes);
    if (smaller.start) {
      start = growPages(smaller.start, smaller.size, size);
      if (!start) unmapPages(smaller.start, smaller.size);
    }
    if (!start) start = mapPages(size);
  }
  reinterpret_cast<Header*>(start)->mapped = size;
  std::lock_guard lock(mutex_);
  stats_.inUse += size;
  stats_.mostInUse = std::max(stats_.mostInUse, stats_.inUse);
  return start + kAlignment;
}

void BlockCache::give(void* block) {
  if (!block) return;
  Header* header = headerOf(block);
  char* start = reinterpret_cast<char*>(header);
  const std::size_t size = header->mapped;
  if (size == 0) {
    SmallBlocks* mine = SmallBlocks::forThisThread();
    if (!mine || !mine->keep(header)) ::operator delete(start, std::align_val_t(kAlignment));
    return;
  }
  // The bookkeeping nodes are made before the lock is taken: the heap is
  // not asked for anything under it.
  std::list<Kept> listNode{Kept{start, size}};
  BySize sizeNodes;
  BySize::node_type sizeNode = sizeNodes.extract(sizeNodes.emplace(size, listNode.begin()));
  std::list<Kept> evicted;
  {
    std::lock_guard lock(mutex_);
    stats_.inUse -= size;
    oldestFirst_.splice(oldestFirst_.end(), listNode);
    bySize_.insert(std::move(sizeNode));
    stats_.kept += size;
    evicted = trimTo(limit());
  }
  // Unmapped with the lock let go: the other workers need not wait for it.
  for (const Kept& block : evicted) unmapPages(block.start, block.size);
}

std::size_t BlockCache::limit() const { return std::max(keep_, stats_.mostInUse / 4 * 3); }

std::size_t BlockCache::keptLimit() const {
  std::lock_guard lock(mutex_);
  return limit();
}

void BlockCache::release() {
  std::list<Kept> evicted;
  {
    std::lock_guard lock(mutex_);
    evicted = trimTo(0);
  }
  for (const Kept& block : evicted) unmapPages(block.start, block.size);
}

std::list<BlockCache::Kept> BlockCache::trimTo(std::size_t bytes) {
  std::list<Kept> evicted;
  while (stats_.kept > bytes && !oldestFirst_.empty()) {
    const Kept oldest = oldestFirst_.front();
    // The size index holds this block among those of its size.
    auto [first, last] = bySize_.equal_range(oldest.size);
    for (auto it = first; it != last; ++it)
      if (it->second == oldestFirst_.begin()) {
        bySize_.erase(it);
        break;
      }
    // The node moves over as it is: nothing allocated under the lock.
    evicted.splice(evicted.end(), oldestFirst_, oldestFirst_.begin());
    stats_.kept -= oldest.size;
  }
  return evicted;
}

BlockCache::Stats BlockCache::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

BlockCache& pictureBlocks() {
  // Never destroyed: images and tensors may outlive every other static.
  static BlockCache* cache = new BlockCache(112 * 1024 * 1024);
  return *cache;
}

namespace {

// OpenCV's mark for a step the allocator chooses (its C interface's).
constexpr size_t kAutoStep = 0x7fffffff;

// cv::Mat's data from pictureBlocks(); otherwise what OpenCV's own
// allocator does.
class PictureAllocator final : public cv::MatAllocator {
 public:
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, size_t* step,
                         cv::AccessFlag, cv::UMatUsageFlags) const override {
    size_t total = CV_ELEM_SIZE(type);
    for (int i = dims - 1; i >= 0; i--) {
      if (step) {
        if (data0 && step[i] != kAutoStep) {
          CV_Assert(total <= step[i]);
          total = step[i];
        } else {
          step[i] = total;
        }
      }
      total *= sizes[i];
    }
    uchar* data = data0 ? static_cast<uchar*>(data0) : static_cast<uchar*>(pictureBlocks().take(total));
    cv::UMatData* u = new cv::UMatData(this);
    u->data = u->origdata = data;
    u->size = total;
    if (data0) u->flags |= cv::UMatData::USER_ALLOCATED;
    return u;
  }

  bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }

  void deallocate(cv::UMatData* u) const override {
    if (!u) return;
    CV_Assert(u->urefcount == 0);
    CV_Assert(u->refcount == 0);
    if (!(u->flags & cv::UMatData::USER_ALLOCATED)) {
      pictureBlocks().give(u->origdata);
      u->origdata = nullptr;
    }
    delete u;
  }
};

}  // namespace

void usePictureBlocksForImages() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Never destroyed, like the cache: images allocated by it may live to the end.
    static PictureAllocator* allocator = new PictureAllocator;
    cv::Mat::setDefaultAllocator(allocator);
  });
}

}  // namespace brisquel
