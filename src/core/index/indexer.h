#pragma once

// Describes a path inside a shared root, and for a folder everything below
// it, as index entries, and uploads them in batches under one scan id.

#include "core/base/timing.h"
#include "core/index/path_indexer.h"
#include "core/index/skip_rules.h"
#include "core/net/index_entry.h"

#include <QByteArray>
#include <QCoroTask>

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace obrisk {

class AgentApi;
class Sandbox;

// What an index entry needs of an item's status.
struct FileStatus {
    bool isFolder = false;
    int64_t sizeBytes = 0;
    int64_t modifiedAtMillis = 0;  // UTC ms since the epoch

    static FileStatus from(const struct stat& status);
};

// Microseconds since the epoch, zero-padded to 20 digits, "-", and 8
// lower-case hex digits from the secure random source.
std::string newScanId();

// The sizes an Indexer is built with; the defaults are the product's.
struct IndexLimits {
    size_t batchSize = 1000;  // entries (and completed folders) per upload
    int64_t cap = 1'000'000;  // entries per indexPath call
};

// One path of an Indexer::indexPaths call.
struct IndexTarget {
    std::string path;
    bool recursive = true;
};

class Indexer : public PathIndexer, public std::enable_shared_from_this<Indexer> {
public:
    static constexpr int kTries = 5;

    // Create with std::make_shared: scans keep the indexer alive.
    Indexer(std::shared_ptr<AgentApi> api, std::shared_ptr<const Sandbox> sandbox, Timing timing = {},
            IndexLimits limits = {});

    // Indexes `path` and, for a folder, its contents (all levels, or only the
    // direct children when `recursive` is false). Gives the number of
    // entries built, 0 when nothing exists there. `onProgress` gets the
    // running total uploaded after every upload that carried entries.
    QCoro::Task<int64_t> indexPath(std::string path, bool recursive = true,
                                   std::function<void(int64_t)> onProgress = {}) override;

    // Indexes each target as indexPath calls one after another would (each
    // its own scan id, the same uploads in the same order, nothing sent after
    // a failure), but walks the next target while the last batch of the one
    // before it uploads: a burst of small folders waits for the server
    // rather than for the disk.
    QCoro::Task<void> indexPaths(std::vector<IndexTarget> targets);

    // `isDirectory` is given only for an item whose status is unreadable: it
    // supplies the kind, and the entry gets no size and no time.
    IndexEntry entryFor(std::string path, const FileStatus& status,
                        std::optional<bool> isDirectory = std::nullopt) const;

    // Ends every scan at its next batch and sends nothing more: later
    // indexPath calls upload nothing.
    void stop() { _stopped = true; }

    // Names left out since construction because they are not valid UTF-8
    // (each such folder is left out with everything below it).
    int64_t skippedNames() const { return _skippedNames; }

private:
    // Both calls above: gives the entries built for all targets.
    QCoro::Task<int64_t> _index(std::vector<IndexTarget> targets, std::function<void(int64_t)> onProgress);
    // One upload of a batch's body (`entries` entries), tried up to five times.
    QCoro::Task<void> _send(QByteArray body, int64_t entries);

    std::shared_ptr<AgentApi> _api;
    std::shared_ptr<const Sandbox> _sandbox;
    Timing _timing;
    IndexLimits _limits;
    int64_t _skippedNames = 0;
    bool _stopped = false;
};

// The display name of an item: its last component, except for a phone's
// internal storage and removable volumes when they are shared roots, and
// the whole path when the last component is empty.
std::string indexName(std::string_view path, bool isRoot);

}  // namespace obrisk
