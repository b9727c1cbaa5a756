#pragma once

// The items the agent never indexes or watches.

#include <optional>
#include <string>
#include <string_view>

namespace obrisk {

// True for paths the agent never indexes or watches: its own ".obrisk"
// items, trash and system bookkeeping names, the system folders directly
// under "/", and the library and cache folders directly in HOME.
bool skipPath(std::string_view path);
// The same with HOME given, as normalizedHome() gives it: for worker threads,
// which must not read the environment.
bool skipPath(std::string_view path, const std::optional<std::string>& home);
// HOME, lexically normalised; nothing when it is not set.
std::optional<std::string> normalizedHome();

// The rules for an item named `name` at `path`, for a walk that knows its
// folder: `underSlash` says that the item lies directly under "/", `inHome`
// that it lies directly in the HOME folder (isHome of its folder).
bool skipChild(std::string_view path, std::string_view name, bool underSlash, bool inHome);
bool isHome(std::string_view folder, const std::optional<std::string>& home);

}  // namespace obrisk
