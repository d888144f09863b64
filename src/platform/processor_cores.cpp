/*
 * Takes the smaller of two counts, the machine's logical processors and the processors in the
 * process's affinity mask, ignoring one that is unknown.
 */
#include "platform/processor_cores.h"

#include <algorithm>
#include <thread>

#ifdef __linux__
#include <sched.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace brisquel {

int availableCores() {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  int allowed = 0;
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) allowed = CPU_COUNT(&set);
#elif defined(_WIN32)
  DWORD_PTR process = 0, system = 0;
  // Each pass clears the lowest set bit: 1011 becomes 1010, 1000, then 0, which counts 3.
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
    for (; process; process &= process - 1) ++allowed;
#endif
  // hardware_concurrency() may return 0 when it cannot tell.
  if (cores <= 0) cores = allowed;
  if (allowed > 0) cores = std::min(cores, allowed);
  return std::max(cores, 1);
}

}  // namespace brisquel
