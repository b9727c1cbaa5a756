#include "core/base/errors.h"

#include <cerrno>
#include <cstring>

namespace obrisk {

void throwErrno(const std::string& path) { throwErrno(errno, path); }

void throwErrno(int errorNumber, const std::string& path) {
    throw FileSystemError(errorNumber, std::strerror(errorNumber), path);
}

std::string errorText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "Something went wrong.";
    }
}

}  // namespace obrisk
