#pragma once

// Carries out one file command the server queued for this device: resolves
// every path through the sandbox, changes the disk, and keeps the server's
// index in step (re-indexes what it made, reports what it removed).

#include "core/base/errors.h"
#include "core/base/timing.h"
#include "core/index/path_indexer.h"
#include "core/media/thumbnails.h"
#include "core/net/api.h"
#include "core/transfer/file_transfers.h"

#include <QByteArray>
#include <QCoroTask>
#include <boost/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace obrisk {

namespace json = boost::json;

class Sandbox;
class Trash;

// Tells the server that these paths no longer exist (an index upload with
// only removedPaths).
using RemovalReporter = std::function<QCoro::Task<void>(std::vector<std::string> paths)>;
// JPEG bytes of a preview of `path` no longer than `size` on its long side.
using ThumbnailMaker = std::function<QCoro::Task<std::optional<QByteArray>>(std::string path, int size)>;

class CommandExecutor : public std::enable_shared_from_this<CommandExecutor> {
public:
    CommandExecutor(std::shared_ptr<const Sandbox> sandbox, std::shared_ptr<Trash> trash,
                    std::shared_ptr<PathIndexer> indexer, std::shared_ptr<FileTransfers> transfers,
                    RemovalReporter reportRemoved, ThumbnailMaker makeThumbnail);

    // The command's result object, or a CommandFailure, SandboxViolation,
    // TypeError, FileSystemError or an error of the trash, the transfer
    // worker or the index upload. Hold the executor in a shared_ptr.
    QCoro::Task<json::object> execute(AgentCommand command);

private:
    friend struct CommandExecutorTest;  // the tests' access

    // Removes the empty folders below `folder` (and `folder` itself unless it
    // is a root), deepest first; gives the removed paths. Blocking.
    std::vector<std::string> _pruneEmpty(const std::string& folder) const;
    // Fails with a CommandFailure when `path` is a folder that cannot be listed.
    static void _mustBeReadable(const std::string& path);
    // The failure for a folder that could not be listed: by the error's
    // number, since the system's wording depends on the language.
    static CommandFailure _unreadable(const FileSystemError& error);
    json::object _diagnostics() const;

    struct ThumbnailJob;

    QCoro::Task<json::object> _list(json::object payload);
    QCoro::Task<json::object> _thumbnails(json::object payload);
    QCoro::Task<void> _thumbnailWorker(std::shared_ptr<ThumbnailJob> job);
    QCoro::Task<json::object> _prune(json::object payload);
    QCoro::Task<json::object> _mkdir(json::object payload);
    QCoro::Task<json::object> _rename(json::object payload);
    QCoro::Task<json::object> _copy(json::object payload);
    QCoro::Task<json::object> _delete(json::object payload);
    QCoro::Task<json::object> _restore(json::object payload);
    QCoro::Task<json::object> _move(std::string source, std::string destination);

    std::shared_ptr<const Sandbox> _sandbox;
    std::shared_ptr<Trash> _trash;
    std::shared_ptr<PathIndexer> _indexer;
    std::shared_ptr<FileTransfers> _transfers;
    RemovalReporter _reportRemoved;
    ThumbnailMaker _makeThumbnail;
};

// The executor over the runner's server client and the thumbnail pipeline.
// Inline so that only its caller links against them.
inline std::shared_ptr<CommandExecutor> makeCommandExecutor(
    std::shared_ptr<const Sandbox> sandbox, std::shared_ptr<AgentApi> api, std::shared_ptr<Trash> trash,
    std::shared_ptr<PathIndexer> indexer, std::shared_ptr<FileTransfers> transfers, FileThumbnailer imageEngine,
    FileThumbnailer imageLibrary, Timing timing = {}, std::shared_ptr<const ThumbnailCache> cache = nullptr) {
    RemovalReporter report = [api](std::vector<std::string> paths) {
        return api->index(std::vector<IndexEntry>(), std::move(paths));
    };
    ThumbnailMaker thumbnail = [timing, imageEngine, imageLibrary, cache](std::string path, int size) {
        return makeThumbnail(std::move(path), size, imageEngine, imageLibrary, timing, cache);
    };
    return std::make_shared<CommandExecutor>(std::move(sandbox), std::move(trash), std::move(indexer),
                                             std::move(transfers), std::move(report), std::move(thumbnail));
}

}  // namespace obrisk
