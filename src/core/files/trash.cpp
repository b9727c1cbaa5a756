/*
 * Caches the process's real user id on first use, for trash folder names.
 */
#include "core/files/trash.h"

#include <unistd.h>

namespace obrisk {

unsigned currentUid() {
    static const unsigned uid = ::getuid();
    return uid;
}

}  // namespace obrisk
