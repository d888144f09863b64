#include "platform/picture_blocks.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace brisquel;

namespace {

constexpr std::size_t MB = 1024 * 1024;

bool aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % BlockCache::kAlignment == 0; }

TEST(PictureBlocks, FreedBlocksServeTheNextRequestsTheyFit) {
  BlockCache cache(64 * MB);
  void* a = cache.take(12 * MB);
  ASSERT_TRUE(aligned(a));
  std::memset(a, 1, 12 * MB);
  cache.give(a);
  EXPECT_EQ(cache.stats().kept, BlockCache::mappedSize(12 * MB));

  // Smaller, but not a quarter of the block: the same block.
  void* b = cache.take(8 * MB);
  EXPECT_EQ(b, a);
  EXPECT_EQ(cache.stats().reused, 1);
  EXPECT_EQ(cache.stats().kept, 0u);
  // Far smaller than any kept block: mapped afresh.
  cache.give(b);
  void* smaller = cache.take(2 * MB);
  EXPECT_NE(smaller, a);
  EXPECT_EQ(cache.stats().mapped, 2);
  // Larger than any kept block: the largest smaller one grows into it
  // where the system can move a block's pages, else a new one is mapped.
  void* larger = cache.take(16 * MB);
  std::memset(larger, 3, 16 * MB);
#ifdef __linux__
  EXPECT_EQ(cache.stats().grown, 1);
  EXPECT_EQ(cache.stats().kept, 0u);
#else
  EXPECT_EQ(cache.stats().mapped, 3);
  EXPECT_EQ(cache.stats().kept, BlockCache::mappedSize(12 * MB));
#endif
  // Of blocks of one size, the one freed last comes back first.
  void* c = cache.take(12 * MB);
  void* d = cache.take(12 * MB);
  cache.give(c);
  cache.give(d);
  EXPECT_EQ(cache.take(12 * MB), d);
  EXPECT_EQ(cache.take(12 * MB), c);
  cache.give(c);
  cache.give(d);
  cache.give(larger);
  cache.give(smaller);
  cache.give(nullptr);

  // Small requests are the heap's; every block is aligned and writable.
  for (std::size_t bytes : {std::size_t(0), std::size_t(1), std::size_t(100), BlockCache::kLargeBlock - 1}) {
    void* p = cache.take(bytes);
    ASSERT_TRUE(aligned(p)) << bytes;
    std::memset(p, 7, bytes);
    cache.give(p);
  }
  EXPECT_EQ(cache.stats().mapped + cache.stats().reused + cache.stats().grown, 8);
  EXPECT_THROW(cache.take(std::numeric_limits<std::size_t>::max() - 10), std::bad_alloc);
  cache.release();
  EXPECT_EQ(cache.stats().kept, 0u);
  EXPECT_EQ(cache.stats().inUse, 0u);
}

TEST(PictureBlocks, MappedSizesStayWithinAnEighthOfTheRequest) {
  for (std::size_t bytes = BlockCache::kLargeBlock; bytes < 200 * MB; bytes = bytes * 23 / 19 + 4093) {
    const std::size_t size = BlockCache::mappedSize(bytes);
    EXPECT_GE(size, bytes + BlockCache::kAlignment);
    EXPECT_LE(size, (bytes + BlockCache::kAlignment) * 9 / 8 + 64 * 1024) << bytes;
    EXPECT_EQ(size % (64 * 1024), 0u);
  }
}

// A long batch: photos of many sizes, each taking a handful of blocks
// derived from its size, with small long-lived allocations in between (what
// pinned the heap's gaps). The memory held stays bounded by the busiest
// moment plus the blocks kept, and later photos map (almost) nothing new.
TEST(PictureBlocks, ALongRunOfManySizesStaysBounded) {
  BlockCache cache(64 * MB);
  std::mt19937 random(5);
  std::vector<std::vector<char>> pinned;
  std::int64_t mappedAfterWarmUp = 0;
  std::size_t mostHeld = 0;
  for (int photo = 0; photo < 600; ++photo) {
    const std::size_t pixels = 1'000'000 + random() % 2'000'000;
    std::vector<void*> blocks;
    for (std::size_t bytesPerPixel : {3u, 1u, 4u, 1u, 3u, 2u, 4u}) {
      void* b = cache.take(pixels * bytesPerPixel);
      static_cast<char*>(b)[pixels * bytesPerPixel - 1] = 1;
      blocks.push_back(b);
      pinned.emplace_back(64);
    }
    const BlockCache::Stats s = cache.stats();
    mostHeld = std::max(mostHeld, s.inUse + s.kept);
    for (void* b : blocks) cache.give(b);
    const BlockCache::Stats after = cache.stats();
    EXPECT_LE(after.kept, cache.keptLimit());
    EXPECT_LE(cache.keptLimit(), std::max<std::size_t>(64 * MB, after.mostInUse));
    if (photo == 99) mappedAfterWarmUp = after.mapped;
  }
  const BlockCache::Stats s = cache.stats();
  EXPECT_LE(mostHeld, s.mostInUse + cache.keptLimit());
  EXPECT_LT(s.mapped - mappedAfterWarmUp, 500 * 7 / 20) << "later photos should re-use blocks";
}

#ifdef __GLIBC__
TEST(PictureBlocks, ASmallBlockServesTheNextRequestOfItsSizeOnTheThreadThatFreedIt) {
  BlockCache cache(16 * MB);
  void* first = cache.take(5000);
  std::memset(first, 1, 5000);
  cache.give(first);
  // A request of another size in between does not take it (the heap would
  // have cut it from this block).
  void* other = cache.take(200);
  void* again = cache.take(4900);
  EXPECT_EQ(again, first);
  cache.give(other);
  // Freed on another thread, it waits there.
  std::thread([&] {
    cache.give(again);
    EXPECT_EQ(cache.take(5000), again);
    cache.give(again);
  }).join();
}
#endif

// Large and small blocks, each freed by the worker after the one that took
// it: no block is handed out twice at once.
TEST(PictureBlocks, WorkersShareTheCacheSafely) {
  BlockCache cache(16 * MB);
  constexpr int kWorkers = 4;
  std::vector<std::thread> workers;
  std::atomic<int> corrupt{0};
  std::mutex passing;
  std::array<std::vector<void*>, kWorkers> passed;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&, w] {
      std::mt19937 random(w);
      for (int i = 0; i < 300; ++i) {
        const std::size_t bytes = i % 2 ? BlockCache::kLargeBlock + random() % (3 * MB) : random() % (600 * 1024);
        auto* p = static_cast<unsigned char*>(cache.take(bytes));
        const unsigned char mark = static_cast<unsigned char>(w * 31 + i);
        std::memset(p, mark, bytes);
        std::this_thread::yield();
        if (bytes && (p[0] != mark || p[bytes / 2] != mark || p[bytes - 1] != mark)) ++corrupt;
        std::vector<void*> mine;
        {
          std::lock_guard lock(passing);
          passed[size_t((w + 1) % kWorkers)].push_back(p);
          mine.swap(passed[size_t(w)]);
        }
        for (void* block : mine) cache.give(block);
      }
    });
  for (std::thread& t : workers) t.join();
  for (const std::vector<void*>& left : passed)
    for (void* block : left) cache.give(block);
  EXPECT_EQ(corrupt, 0);
  EXPECT_EQ(cache.stats().inUse, 0u);
}

TEST(PictureBlocks, ImagesTakeTheirLargeBlocksFromTheCache) {
  usePictureBlocksForImages();
  const BlockCache::Stats before = pictureBlocks().stats();
  const uchar* first = nullptr;
  {
    cv::Mat image(960, 1280, CV_8UC3, cv::Scalar(1, 2, 3));
    first = image.data;
    EXPECT_TRUE(aligned(image.data));
    EXPECT_EQ(image.at<cv::Vec3b>(959, 1279), cv::Vec3b(1, 2, 3));
  }
  // A picture a little smaller re-uses the block the last one freed.
  cv::Mat next(900, 1200, CV_8UC3, cv::Scalar(4, 5, 6));
  EXPECT_EQ(next.data, first);
  cv::Mat small(8, 8, CV_8UC1, cv::Scalar(9));
  EXPECT_EQ(cv::sum(small)[0], 64 * 9);
  // Images over another's data are left alone.
  std::vector<uchar> outside(4 * MB);
  cv::Mat header(1024, 1024, CV_8UC4, outside.data());
  EXPECT_EQ(header.data, outside.data());
  const BlockCache::Stats after = pictureBlocks().stats();
  EXPECT_GE(after.reused + after.mapped - before.reused - before.mapped, 2);
  EXPECT_GE(after.reused - before.reused, 1);
}

}  // namespace
