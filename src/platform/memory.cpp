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
#endif
}

}  // namespace obrisk
