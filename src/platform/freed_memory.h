#pragma once
// Large freed blocks kept by the process for its next pictures.

namespace brisquel {

// Freed memory stays with the process instead of going back to the system
// at once: images take their large blocks from pictureBlocks() (everywhere),
// and the heap keeps what is freed (glibc). A capture's or a batch's next
// picture then re-uses pages instead of faulting fresh ones in. Called
// before the first capture is readied and by runPhotoBatch; once is enough,
// later calls do nothing.
void keepFreedMemory();

// Threads that work through pictures at the same time (a batch's workers)
// draw on at most kSharedMemoryPools pools of memory between them (glibc's
// arenas; elsewhere nothing). Each pool holds the largest its threads had at
// once, with the gaps that pictures of many sizes leave: a pool per worker
// kept every worker's own peak and gaps. Process-wide and for good (glibc
// fixes its limit once it first needs it); the first call counts.
inline constexpr int kSharedMemoryPools = 1;
void shareMemoryPools();

}  // namespace brisquel
