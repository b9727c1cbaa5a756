#include "platform/memory.h"

#include <cstdlib>  // the C library's own headers say whether it is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace obrisk {

void releaseFreeMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

void mapLargeBlocksApart() {
#if defined(__GLIBC__)
    ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    // Fixing that threshold also fixes the one for giving a heap's free top
    // back at 128 KiB: a transfer's pieces (half a mebibyte, freed as soon as
    // they are written or sent) would be handed back and faulted in again,
    // page by page, for every piece.
    ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
#endif
}

}  // namespace obrisk
