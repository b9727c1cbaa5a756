#include "core/base/errors.h"

#include <cerrno>
#include <cstring>

namespace obrisk {

bool isWorthRetrying(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const TransportError&) {
        return true;
    } catch (const TimeoutError&) {
        return true;
    } catch (const ApiException& error) {
        return error.status() >= 500 || error.status() == 429;
    } catch (...) {
        return false;
    }
}

void refuseNul(std::string_view text, std::string_view key) {
    if (text.find('\0') == std::string_view::npos) return;
    throw CommandFailure("The value of \"" + std::string(key) + "\" contains a NUL character, which no name can hold.");
}

void throwErrno(const std::string& path) { throwErrno(errno, path); }

void throwErrno(int errorNumber, const std::string& path) {
    throw FileSystemError(errorNumber, std::strerror(errorNumber), path);
}

}  // namespace obrisk
