#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace obrisk {

// One item of the index as the server receives it. Written to the wire in
// this member order: path, parentPath, name, isFolder, sizeBytes, mimeType,
// modifiedAt (the only member that may be missing).
struct IndexEntry {
    std::string path;
    std::optional<std::string> parentPath;  // null for a shared root
    std::string name;
    bool isFolder = false;
    int64_t sizeBytes = 0;
    std::optional<std::string> mimeType;      // null for folders and unknown extensions
    std::optional<int64_t> modifiedAtMillis;  // UTC ms since the epoch; absent when unreadable

    bool operator==(const IndexEntry&) const = default;
};

}  // namespace obrisk
