#include "platform/image_threads.h"

#include "platform/processor_cores.h"

#include <algorithm>
#include <atomic>
#include <memory>

#ifdef BRISQUEL_TBB
#include <opencv2/core/parallel/parallel_backend.hpp>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#endif

namespace brisquel {

#ifdef BRISQUEL_TBB
struct ImageThreadsOnThisThread::Pool {
  explicit Pool(int threads) : arena(threads) {}
  tbb::task_arena arena;
};
#else
struct ImageThreadsOnThisThread::Pool {};
#endif

namespace {

// Plain values: nothing to destroy when a thread ends.
thread_local int threadsHere = 0;
thread_local ImageThreadsOnThisThread::Pool* poolHere = nullptr;

#ifdef BRISQUEL_TBB

// OpenCV's loops, scheduled by the calling thread's choice.
class Scheduler final : public cv::parallel::ParallelForAPI {
 public:
  void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override {
    if (tasks <= 0) return;
    const int here = threadsHere;
    const int wanted = requested_.load();
    // cv::setNumThreads(0 or 1) keeps every loop on its calling thread.
    if (tasks == 1 || here == 1 || (here == 0 && (wanted == 0 || wanted == 1))) {
      body(0, tasks, data);
      return;
    }
    tbb::task_arena& arena = here > 1 && poolHere ? poolHere->arena : shared();
    arena.execute([&] {
      tbb::parallel_for(tbb::blocked_range<int>(0, tasks),
                        [&](const tbb::blocked_range<int>& r) { body(r.begin(), r.end(), data); });
    });
  }
  int getThreadNum() const override { return std::max(0, tbb::this_task_arena::current_thread_index()); }
  int getNumThreads() const override {
    const int here = threadsHere;
    if (here > 0) return here;
    const int wanted = requested_.load();
    return wanted == 0 || wanted == 1 ? 1 : shared().max_concurrency();
  }
  int setNumThreads(int threads) override { return requested_.exchange(threads); }
  const char* getName() const override { return "brisquel"; }

 private:
  // All the cores the process may use; never destroyed (pooled threads may
  // still be parking while the process ends).
  static tbb::task_arena& shared() {
    static tbb::task_arena* arena = new tbb::task_arena(availableCores());
    return *arena;
  }
  std::atomic<int> requested_{-1};
};

// Installed while the library loads, before any thread of the process runs
// an OpenCV loop (the exchange is not safe against loops under way).
const bool installed = [] {
  try {
    cv::parallel::setParallelForBackend(std::make_shared<Scheduler>(), false);
    return true;
  } catch (...) {
    return false;
  }
}();

#else
const bool installed = false;
#endif

}  // namespace

ImageThreadsOnThisThread::ImageThreadsOnThisThread(int threads)
    : previousThreads_(threadsHere), previousPool_(poolHere) {
  threads = std::max(1, threads);
#ifdef BRISQUEL_TBB
  if (threads > 1) pool_ = new Pool(threads);
#endif
  threadsHere = threads;
  poolHere = pool_;
}

ImageThreadsOnThisThread::~ImageThreadsOnThisThread() {
  threadsHere = previousThreads_;
  poolHere = previousPool_;
  delete pool_;
}

int imageThreadsOnThisThread() { return threadsHere; }

bool imageThreadsInstalled() { return installed; }

}  // namespace brisquel
