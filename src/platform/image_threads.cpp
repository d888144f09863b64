#include "platform/image_threads.h"

#include "platform/processor_cores.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#ifdef BRISQUEL_TBB
#include <opencv2/core/parallel/parallel_backend.hpp>
#include <opencv2/core/utility.hpp>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#endif

namespace brisquel {

#ifdef BRISQUEL_TBB
// Helper threads of the scope's own, asleep between loops: a loop wakes
// them once, and each thread takes stripes until none is left. (A task
// arena per batch worker cost one worker about 4 % more processor time,
// its pooled threads spinning and yielding between the loops.)
struct ImageThreadsOnThisThread::Pool {
  using Body = cv::parallel::ParallelForAPI::FN_parallel_for_body_cb_t;

  explicit Pool(int threads) {
    helpers_.reserve(std::size_t(std::max(0, threads - 1)));
    for (int i = 1; i < threads; ++i) {
      try {
        helpers_.emplace_back([this, i] { help(i); });
      } catch (const std::system_error&) {
        break;  // no thread to be had: the loops go on with fewer
      }
    }
  }

  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : helpers_) t.join();
  }

  int threads() const { return int(helpers_.size()) + 1; }

  // Runs body over [0, tasks): the calling thread and the helpers take
  // stripes in turn until none is left; returns when every stripe is done.
  void run(int tasks, Body body, void* data) {
    // A loop started from inside one of this pool's loops runs here alone.
    if (running_) {
      body(0, tasks, data);
      return;
    }
    running_ = true;
    struct Done {
      bool& running;
      ~Done() { running = false; }
    } done{running_};
    {
      std::lock_guard lock(mutex_);
      body_ = body;
      data_ = data;
      tasks_ = tasks;
      chunk_ = std::max(1, tasks / (4 * threads()));
      finished_.store(0, std::memory_order_relaxed);
      failure_ = nullptr;
      ++generation_;
      claims_.store(std::uint64_t(generation_) << 32, std::memory_order_release);
    }
    wake_.notify_all();
    const std::uint32_t generation = generation_;
    work(generation, body, data, tasks, chunk_);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return finished_.load(std::memory_order_acquire) == tasks; });
    // Thrown only once no stripe runs any more.
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  // Takes stripes of this generation's loop while there are any.
  void work(std::uint32_t generation, Body body, void* data, int tasks, int chunk) {
    int doneHere = 0;
    for (;;) {
      std::uint64_t claim = claims_.load(std::memory_order_acquire);
      int begin = 0;
      do {
        begin = int(claim & 0xffffffffu);
        // Another loop's counter, or none left: a helper late for its loop
        // must not run the next one's stripes with the last one's body.
        if (std::uint32_t(claim >> 32) != generation || begin >= tasks) begin = -1;
      } while (begin >= 0 &&
               !claims_.compare_exchange_weak(claim, claim + std::uint64_t(std::min(chunk, tasks - begin)),
                                              std::memory_order_acq_rel));
      if (begin < 0) break;
      const int end = std::min(tasks, begin + chunk);
      try {
        body(begin, end, data);
      } catch (...) {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
      doneHere += end - begin;
    }
    if (doneHere > 0 && finished_.fetch_add(doneHere, std::memory_order_acq_rel) + doneHere == tasks) {
      std::lock_guard lock(mutex_);
      done_.notify_all();
    }
  }

  void help(int index) {
    helperIndex = index;
    std::uint32_t seen = 0;
    for (;;) {
      Body body;
      void* data;
      int tasks, chunk;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        body = body_;
        data = data_;
        tasks = tasks_;
        chunk = chunk_;
      }
      work(seen, body, data, tasks, chunk);
    }
  }

 public:
  static thread_local int helperIndex;

 private:
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  bool stop_ = false;
  bool running_ = false;  // the calling thread's alone
  std::exception_ptr failure_;  // the first a stripe of this loop threw
  std::uint32_t generation_ = 0;
  Body body_ = nullptr;
  void* data_ = nullptr;
  int tasks_ = 0;
  int chunk_ = 1;
  // The loop's generation (high half) and its next stripe (low half).
  std::atomic<std::uint64_t> claims_{0};
  std::atomic<int> finished_{0};
  std::vector<std::thread> helpers_;
};

thread_local int ImageThreadsOnThisThread::Pool::helperIndex = 0;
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
    if (here > 1 && poolHere) {
      poolHere->run(tasks, body, data);
      return;
    }
    tbb::task_arena& arena = shared();
    arena.execute([&] {
      tbb::parallel_for(tbb::blocked_range<int>(0, tasks),
                        [&](const tbb::blocked_range<int>& r) { body(r.begin(), r.end(), data); });
    });
  }
  int getThreadNum() const override {
    if (ImageThreadsOnThisThread::Pool::helperIndex > 0) return ImageThreadsOnThisThread::Pool::helperIndex;
    if (threadsHere > 1 && poolHere) return 0;
    return std::max(0, tbb::this_task_arena::current_thread_index());
  }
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

// Never destroyed: a thread may still run a loop while the process's
// statics (OpenCV's hold on it among them) are destroyed.
Scheduler* scheduler = nullptr;

// Installed while the library loads, before any thread of the process runs
// an OpenCV loop (the exchange is not safe against loops under way).
const bool installed = [] {
  try {
    static auto* kept = new std::shared_ptr<Scheduler>(std::make_shared<Scheduler>());
    cv::parallel::setParallelForBackend(*kept, false);
    scheduler = kept->get();
    return true;
  } catch (...) {
    return false;
  }
}();

thread_local bool inImageLoop = false;

// One loop of OpenCV's, cut into stripes the way OpenCV cuts them; each
// stripe starts from the caller's random state, as in OpenCV.
struct Stripes {
  const cv::ParallelLoopBody* body;
  cv::Range whole;
  int count;
  cv::RNG rng;
  std::atomic<bool> rngUsed{false};
  std::mutex failing;
  std::exception_ptr failure;

  void run(int begin, int end) {
    const std::uint64_t length = std::uint64_t(whole.end - whole.start);
    cv::Range r;
    r.start = int(whole.start + (std::uint64_t(begin) * length + count / 2) / count);
    r.end = end >= count ? whole.end : int(whole.start + (std::uint64_t(end) * length + count / 2) / count);
    cv::RNG& here = cv::theRNG();
    here = rng;
    // A loop the stripe starts runs on this thread.
    const bool outer = inImageLoop;
    inImageLoop = true;
    try {
      (*body)(r);
    } catch (...) {
      std::lock_guard lock(failing);
      if (!failure) failure = std::current_exception();
    }
    inImageLoop = outer;
    if (here.state != rng.state) rngUsed = true;
  }
};

void runImageLoop(const cv::Range& range, const cv::ParallelLoopBody& body, double nstripes) {
  if (range.empty()) return;
  const double length = range.end - range.start;
  const int count = cvRound(nstripes <= 0 ? length : std::min(std::max(nstripes, 1.0), length));
  // A loop inside a loop runs on its thread, as OpenCV's own does; loops of
  // different threads do not hold each other back.
  if (inImageLoop || !scheduler || count <= 1 || scheduler->getNumThreads() <= 1) {
    body(range);
    return;
  }
  Stripes stripes{&body, range, count, cv::theRNG()};
  scheduler->parallel_for(
      count, [](int begin, int end, void* data) { static_cast<Stripes*>(data)->run(begin, end); }, &stripes);
  if (stripes.failure) std::rethrow_exception(stripes.failure);
  if (stripes.rngUsed) {
    cv::theRNG() = stripes.rng;
    cv::theRNG().next();
  }
}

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

#if defined(BRISQUEL_TBB) && defined(__ELF__)
// OpenCV guards its loops against nesting with one flag for the whole
// process: while one thread runs a loop, every other thread's loops run
// unsplit. With several batch workers only one of them at a time had its
// loops spread. This definition comes before OpenCV's own where the
// program's libraries are searched, so OpenCV's functions call it instead.
namespace cv {
__attribute__((visibility("default"))) void parallel_for_(const Range& range, const ParallelLoopBody& body,
                                                           double nstripes) {
  brisquel::runImageLoop(range, body, nstripes);
}
}  // namespace cv
#endif
