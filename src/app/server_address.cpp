/*
 * Gives the build-time server address; serverFor ignores its argument.
 */
#include "app/server_address.h"

namespace obrisk {

std::string defaultServerUrl() { return OBRISK_DEFAULT_SERVER_URL; }

std::string serverFor(const std::string&) { return defaultServerUrl(); }

}  // namespace obrisk
