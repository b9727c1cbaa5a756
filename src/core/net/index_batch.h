#pragma once

// The body of an index upload, written member by member straight into one
// buffer, the one the request sends: the scan sends many thousands of
// entries per batch.

#include "core/net/index_entry.h"

#include <QByteArray>

#include <optional>
#include <string>
#include <vector>

namespace obrisk {

// The JSON object {"entries", "removedPaths"?, "scanId"?, "completedDirs"?}.
// Times are UTC "YYYY-MM-DDTHH:MM:SS.mmmZ". Throws TypeError for a text that
// is not valid UTF-8.
QByteArray indexBatch(const std::vector<IndexEntry>& entries, const std::vector<std::string>& removedPaths,
                      const std::optional<std::string>& scanId, const std::vector<std::string>& completedDirs);

}  // namespace obrisk
