#pragma once
// How many processor cores this process may run on.

namespace brisquel {

// The cores the process may use: the machine's logical processors
// (std::thread::hardware_concurrency), fewer when the process's CPU affinity
// allows fewer (taskset, a job object, a container). At least 1.
int availableCores();

}  // namespace brisquel
