#pragma once

// Which server the agent talks to.

#include <string>

namespace obrisk {

// The server address set at build time (OBRISK_DEFAULT_SERVER_URL).
std::string defaultServerUrl();

// The address the runner contacts for a stored server address: always the
// default one. The stored address stays what the dashboard opens.
std::string serverFor(const std::string& storedUrl);

}  // namespace obrisk
