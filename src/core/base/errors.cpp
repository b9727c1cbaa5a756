/*
 * Maps a caught failure to a retry decision or a user sentence by rethrowing the exception_ptr and
 * matching its type; also throws the typed errors for NUL-bearing command text and failed OS
 * calls.
 */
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
        // A 503 or 429 is sent again; a 404 or 400 stays a refusal.
        return error.status() >= 500 || error.status() == 429;
    } catch (...) {
        return false;
    }
}

void refuseNul(std::string_view text, std::string_view key) {
    if (text.find('\0') == std::string_view::npos) return;
    throw CommandFailure("The value of \"" + std::string(key) + "\" contains a NUL character, which no name can hold.");
}

// Reads errno when called, so it must come straight after the failing call, before anything else
// can overwrite it.
void throwErrno(const std::string& path) { throwErrno(errno, path); }

void throwErrno(int errorNumber, const std::string& path) {
    throw FileSystemError(errorNumber, std::strerror(errorNumber), path);
}

std::string errorText(const std::exception_ptr& failure) {
    // Never empty: an empty text would read as success to whoever shows it.
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException& error) {
        // An empty message falls back to a sentence carrying the status, e.g. "(error 404)".
        if (*error.what()) return error.what();
        return "The Zenthra server refused the request (error " + std::to_string(error.status()) + ").";
    } catch (const std::exception& error) {
        // An empty what(), like any non-std exception, falls through to the general sentence
        // below.
        if (*error.what()) return error.what();
    } catch (...) {}
    return "Something went wrong.";
}

}  // namespace obrisk
