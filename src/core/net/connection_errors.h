#pragma once

// What the user reads when the server cannot be reached or refuses.

#include <exception>
#include <string>

namespace obrisk {

// A user text for any failure of a request to `serverUrl`.
std::string describeConnectionError(const std::exception& error, const std::string& serverUrl);
std::string describeConnectionError(std::exception_ptr error, const std::string& serverUrl);

}  // namespace obrisk
