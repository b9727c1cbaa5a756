#pragma once

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <string>

namespace obrisk {

// What the executor, the watcher and the transfers need of the indexer (the Indexer implements it).
class PathIndexer {
public:
    virtual ~PathIndexer() = default;
    // Indexes the path and, for a folder, what lies below it (only the direct
    // children unless `recursive`); gives the number of entries.
    virtual QCoro::Task<int64_t> indexPath(std::string path, bool recursive,
                                           std::function<void(int64_t)> onProgress) = 0;
};

}  // namespace obrisk
