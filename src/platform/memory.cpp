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

void keepHeapLean() {
#if defined(__GLIBC__)
    ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    // Fixing the mapping threshold also fixes the trimming one, at 128 KiB.
    ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
#endif
}

}  // namespace obrisk
