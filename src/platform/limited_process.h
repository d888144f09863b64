#pragma once
// Limited process seam: runs a helper program with bounded memory, processor
// time and wall-clock time, and hands back what it printed on stdout (up to a
// cap) and how it ended. Used for work on untrusted files, so that a crash, a
// hang or a runaway allocation in the helper costs the station nothing.
//
// Linux form: fork and exec; in the child RLIMIT_AS and RLIMIT_CPU are set,
// core dumps are off, stdin and stderr go to /dev/null. The parent reads the
// pipe until the child closes it, and kills the child with SIGKILL once the
// wall-clock limit has passed.
//
// Windows form: the child is created suspended with CREATE_NO_WINDOW, put in a
// job object with JOB_OBJECT_LIMIT_PROCESS_MEMORY, a per-process user time
// limit and kill-on-close, then resumed; the job is terminated once the
// wall-clock limit has passed, and closing the job ends anything left.
//
// Plain standard-library types only, so that the system part stays free of
// the toolkit. Blocking: call it off the user-interface thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brisquel {

struct ProcessLimits {
  // Address space (Linux) or committed memory (Windows) of the child.
  std::uint64_t memoryBytes = 512ull * 1024 * 1024;
  // Processor time of the child.
  int cpuSeconds = 20;
  // Time from start to the end of the child, after which it is killed.
  int wallSeconds = 20;
  // Bytes of stdout kept; the child is killed when it prints more.
  std::size_t maxOutputBytes = 4u * 1024 * 1024;
};

struct LimitedRun {
  enum class End {
    Exited,        // ended by itself; see exitCode
    Crashed,       // ended by a signal or an exception (memory limit included)
    TimedOut,      // killed at the wall-clock limit
    OutputTooLong, // killed for printing more than maxOutputBytes
    NotStarted,    // the program could not be started; see detail
  };
  End end = End::NotStarted;
  int exitCode = -1;
  // stdout as printed, at most maxOutputBytes.
  std::string output;
  // What the system said when the program could not be started.
  std::string detail;
};

// Runs `program` (a UTF-8 path) with `arguments` (UTF-8) under `limits` and
// waits for it to end. Never throws.
LimitedRun runLimited(const std::string& program, const std::vector<std::string>& arguments,
                          const ProcessLimits& limits);

// The folder of the module holding this code (the application library), as a
// UTF-8 path without a trailing separator; empty when it cannot be found.
std::string thisModuleFolder();

}  // namespace brisquel
