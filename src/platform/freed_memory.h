#pragma once
// Large freed blocks kept by the process for its next pictures.

namespace brisquel {

// Freed memory stays with the process instead of going back to the system
// at once (glibc; elsewhere nothing): the large images of a capture or of a
// batch's photos then re-use pages instead of faulting fresh ones in for
// every picture. Called before the first capture is readied and by
// runPhotoBatch; once is enough, later calls do nothing.
void keepFreedMemory();

}  // namespace brisquel
