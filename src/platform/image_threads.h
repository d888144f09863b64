#pragma once
// How many threads OpenCV's parallel loops may use, per calling thread.
//
// OpenCV spreads most of its functions over a process-wide pool of threads.
// For a picture of a few hundred thousand pixels the work is done long
// before the pool's threads are awake, and waking and parking them costs
// far more than the work itself; a process that does such small work thirty
// times a second (the camera thread, the face review) keeps a dozen threads
// busy waking. A thread that says so runs OpenCV's loops itself, or on a
// small pool of its own; every other thread uses the shared pool of all the
// cores the process may use (availableCores()).

namespace brisquel {

// While it lives, OpenCV's parallel loops started on this thread use at
// most `threads` threads, the calling one included: 1 runs them on the
// calling thread alone. Scopes nest; the outer one holds again after the
// inner one ends.
class ImageThreadsOnThisThread {
 public:
  explicit ImageThreadsOnThisThread(int threads);
  ~ImageThreadsOnThisThread();
  ImageThreadsOnThisThread(const ImageThreadsOnThisThread&) = delete;
  ImageThreadsOnThisThread& operator=(const ImageThreadsOnThisThread&) = delete;

  // A small pool of this scope's own (where OpenCV's loops are scheduled here).
  struct Pool;

 private:
  Pool* pool_ = nullptr;
  int previousThreads_ = 0;
  Pool* previousPool_ = nullptr;
};

// The threads OpenCV's loops may use on this thread now: 0 when no scope
// holds (the shared pool).
int imageThreadsOnThisThread();

// Whether the per-thread choice is in force (OpenCV's loops go through this
// process's scheduler; false where it could not be installed, and then
// every thread uses OpenCV's own pool).
bool imageThreadsInstalled();

}  // namespace brisquel
