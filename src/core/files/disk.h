#pragma once

#include <cstdint>
#include <string>

namespace obrisk {

// Free (available to the user) and total bytes of the volume holding a path;
// all zero when it cannot be measured.
struct DiskSpace {
    int64_t freeBytes = 0;
    int64_t totalBytes = 0;
    bool operator==(const DiskSpace&) const = default;
};

// Never fails.
DiskSpace diskSpace(const std::string& path);
// A folder exists there, following links; file-system errors give false.
bool folderExists(const std::string& path);

}  // namespace obrisk
