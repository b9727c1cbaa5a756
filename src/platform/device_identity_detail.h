#pragma once

// The device identity's inner steps, apart so that tests can reach them.

#include <string>
#include <vector>

namespace obrisk {

// The volumes: the folders directly inside /Volumes (macOS) or inside
// /media/$USER and /run/media/$USER (Linux).
std::vector<std::string> _subfolders();
// The folders (not links, not files) directly inside each of `parents`, as
// full paths sorted by byte value. A parent that cannot be listed adds nothing.
std::vector<std::string> _subfolders(const std::vector<std::string>& parents);

// PRETTY_HOSTNAME of a machine-info text (environment-file syntax), or "".
std::string _prettyHostname(const std::string& machineInfo);

}  // namespace obrisk
