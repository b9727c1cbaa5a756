#include "core/base/errors.h"

#include <cerrno>
#include <cstring>

namespace obrisk {

void throwErrno(const std::string& path) { throwErrno(errno, path); }

void throwErrno(int errorNumber, const std::string& path) {
    throw FileSystemError(errorNumber, std::strerror(errorNumber), path);
}

}  // namespace obrisk
