#pragma once

// What the user reads when the server cannot be reached or refuses.

#include <exception>
#include <string>

namespace obrisk {

// The promise at the end of most of these texts (marked for translation; a
// text ends with " " + its translation).
extern const char* const kRetryingAutomatically;
extern const char* const kRetryingShortly;

// A user text for any failure of a request to `serverUrl`.
std::string describeConnectionError(const std::exception& error, const std::string& serverUrl);
std::string describeConnectionError(std::exception_ptr error, const std::string& serverUrl);

}  // namespace obrisk
