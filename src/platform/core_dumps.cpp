#include "platform/core_dumps.h"

#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace obrisk {

void keepMemoryOutOfCoreDumps() {
#ifdef __linux__
    // Also covers dumps piped to a collector, which ignore the size limit.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace obrisk
