/*
 * Carries out the server's commands on files inside the shared folders. execute picks one handler
 * by the command's type. Most handlers resolve the payload's paths through the sandbox and act on
 * disk, on the trash or on transfers. They then report removed paths and index changed ones, so
 * the index follows the disk. Bad input throws CommandFailure or TypeError, and results are JSON
 * objects. The executor must be held by a shared_ptr, because handlers take shared_from_this to
 * stay alive across their waits.
 */
#include "core/agent/executor.h"

#include "core/base/errors.h"
#include "core/base/utf8.h"
#include "core/base/worker.h"
#include "core/files/disk.h"
#include "core/files/file_moves.h"
#include "core/files/fs.h"
#include "core/files/paths.h"
#include "core/files/sandbox.h"
#include "core/files/trash.h"
#include "core/net/json_members.h"

#include <QSysInfo>
#include <QtGlobal>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace obrisk {
namespace {

// Only the first 24 string elements of "paths" are kept. Non-string elements are skipped and do
// not count toward the limit.
constexpr size_t kMaxThumbnails = 24;
// Four coroutines share one ThumbnailJob and take its paths in turn.
constexpr int kThumbnailWorkers = 4;

// A payload string of at least one character; otherwise `Missing "key"`.
std::string requiredString(const json::object& payload, std::string_view key) {
    // An absent, non-text or empty value fails as missing. Text that is not valid UTF-8 is a
    // TypeError, and refuseNul sees the text before it is copied.
    const auto text = textMember(payload, key);
    if (!text || text->empty()) throw CommandFailure("Missing \"" + std::string(key) + "\"");
    if (!isValidUtf8(*text)) throw TypeError("The value of \"" + std::string(key) + "\" is not valid UTF-8 text.");
    refuseNul(*text, key);
    return std::string(*text);
}

std::vector<std::string> thumbnailPaths(const json::object& payload) {
    std::vector<std::string> paths;
    const json::value* value = presentMember(payload, "paths");
    // An absent "paths" gives an empty list, and so an empty "thumbs" object.
    if (!value) return paths;
    if (!value->is_array()) throw TypeError("The value of \"paths\" is not a list.");
    for (const json::value& element : value->get_array()) {
        if (!element.is_string()) continue;
        paths.emplace_back(element.get_string());
        if (paths.size() == kMaxThumbnails) break;
    }
    return paths;
}

int thumbnailSize(const json::object& payload) {
    const json::value* value = presentMember(payload, "size");
    if (!value) return 256;
    // Signed values are clamped to 64..512, so 32 gives 64 and 1000 gives 512. An unsigned value
    // is only capped at 512. A double is truncated first, so 100.9 gives 100. An absent size gives
    // 256, and any other JSON type throws.
    if (value->is_int64()) return static_cast<int>(std::clamp<int64_t>(value->get_int64(), 64, 512));
    if (value->is_uint64()) return static_cast<int>(std::min<uint64_t>(value->get_uint64(), 512));
    if (value->is_double()) return static_cast<int>(std::clamp(std::trunc(value->get_double()), 64.0, 512.0));
    throw TypeError("The value of \"size\" is not a number.");
}

void mustExist(const std::string& path) {
    if (!fs::exists(path)) throw CommandFailure("Not found: " + path);
}

void mustNotExist(const std::string& path) {
    if (fs::exists(path)) throw CommandFailure("Destination already exists: " + path);
}

std::string osText() {
#ifdef Q_OS_MACOS
    return "macos " + QSysInfo::productVersion().toStdString();
#else
    return "linux " + QSysInfo::prettyProductName().toStdString();
#endif
}

std::string firstWord(std::string_view text) {
    // Skips leading spaces and keeps text up to the next space. All spaces or empty text give "".
    const size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) return {};
    text.remove_prefix(start);
    return std::string(text.substr(0, text.find(' ')));
}

json::object pathResult(const std::string& path) {
    json::object result;
    result["path"] = path;
    return result;
}

}  // namespace

// Shared by the thumbnail workers: next is the index of the first path not yet taken, and thumbs
// has one slot per path, filled by that index.
struct CommandExecutor::ThumbnailJob {
    std::vector<std::string> paths;
    int size = 256;
    size_t next = 0;
    std::vector<std::optional<std::string>> thumbs;
};

CommandExecutor::CommandExecutor(std::shared_ptr<const Sandbox> sandbox, std::shared_ptr<Trash> trash,
                                 std::shared_ptr<PathIndexer> indexer, std::shared_ptr<FileTransfers> transfers,
                                 RemovalReporter reportRemoved, ThumbnailMaker makeThumbnail)
    : _sandbox(std::move(sandbox)), _trash(std::move(trash)), _indexer(std::move(indexer)),
      _transfers(std::move(transfers)), _reportRemoved(std::move(reportRemoved)),
      _makeThumbnail(std::move(makeThumbnail)) {}

QCoro::Task<json::object> CommandExecutor::execute(AgentCommand command) {
    // Keeps the executor alive while any handler below is suspended.
    auto self = shared_from_this();
    const std::string& type = command.type;
    json::object& payload = command.payload;
    if (type == "list") co_return co_await _list(std::move(payload));
    if (type == "thumbnails") co_return co_await _thumbnails(std::move(payload));
    if (type == "prune") co_return co_await _prune(std::move(payload));
    if (type == "mkdir") co_return co_await _mkdir(std::move(payload));
    if (type == "rename") co_return co_await _rename(std::move(payload));
    if (type == "move") {
        // Both ends go through resolveChild before _move, which is shared with rename.
        std::string from = _sandbox->resolveChild(requiredString(payload, "from"));
        std::string to = _sandbox->resolveChild(requiredString(payload, "to"));
        co_return co_await _move(std::move(from), std::move(to));
    }
    if (type == "copy") co_return co_await _copy(std::move(payload));
    if (type == "delete") co_return co_await _delete(std::move(payload));
    if (type == "restore") co_return co_await _restore(std::move(payload));
    if (type == "diagnostics") co_return _diagnostics();
    if (type == "transfer_send") co_return co_await _transfers->send(std::move(payload));
    if (type == "transfer_receive") co_return co_await _transfers->receive(std::move(payload));
    // Any type not named above fails the command.
    throw CommandFailure("Unsupported command: " + type);
}

QCoro::Task<json::object> CommandExecutor::_list(json::object payload) {
    const std::string path = requiredString(payload, "path");
    // "*" indexes every shared root recursively and returns an empty object without resolving a
    // path.
    if (path == "*") {
        for (const std::string& root : _sandbox->roots()) co_await _indexer->indexPath(root, true, nullptr);
        co_return json::object();
    }
    const std::string resolved = _sandbox->resolve(path);
    _mustBeReadable(resolved);
    const json::value* recursive = payload.if_contains("recursive");
    // Recursive only when "recursive" is present and the boolean true; any other value indexes one
    // level.
    co_await _indexer->indexPath(resolved, recursive && recursive->is_bool() && recursive->get_bool(), nullptr);
    co_return json::object();
}

void CommandExecutor::_mustBeReadable(const std::string& path) {
    // A path that is not an existing folder passes. For a folder, isEmptyFolder serves as a probe
    // that opens it, and its FileSystemError becomes a CommandFailure.
    if (!folderExists(path)) return;
    try {
        fs::isEmptyFolder(path);
    } catch (const FileSystemError& error) {
        throw _unreadable(error);
    }
}

CommandFailure CommandExecutor::_unreadable(const FileSystemError& error) {
    // Permission errors (EACCES, EPERM) get a fixed message about ownership. Other errors use the
    // OS message, or the error's own text when that is empty.
    if (error.errorNumber() == EACCES || error.errorNumber() == EPERM) {
        return CommandFailure(
            "This computer doesn't allow opening this folder. It belongs to another user account or to the system.");
    }
    return CommandFailure("This folder can't be opened right now: " +
                          (error.osMessage().empty() ? std::string(error.what()) : error.osMessage()));
}

QCoro::Task<json::object> CommandExecutor::_thumbnails(json::object payload) {
    auto job = std::make_shared<ThumbnailJob>();
    job->paths = thumbnailPaths(payload);
    job->size = thumbnailSize(payload);
    job->thumbs.resize(job->paths.size());
    std::vector<QCoro::Task<void>> workers;
    workers.reserve(kThumbnailWorkers);
    // All four workers are created before the first one is awaited, so they interleave whenever
    // one waits on a thumbnail.
    for (int i = 0; i < kThumbnailWorkers; ++i) workers.push_back(_thumbnailWorker(job));
    for (auto& worker : workers) co_await worker;
    json::object thumbs;
    // Each path maps to its base64 JPEG or to null. Example: ["a.jpg","b.txt"] with b failing
    // gives {"a.jpg":"…","b.txt":null}. A repeated path keeps one key, set by the later index.
    for (size_t i = 0; i < job->paths.size(); ++i) {
        if (job->thumbs[i]) {
            thumbs[job->paths[i]] = *job->thumbs[i];
        } else {
            thumbs[job->paths[i]] = nullptr;
        }
    }
    json::object result;
    result["thumbs"] = std::move(thumbs);
    co_return result;
}

QCoro::Task<void> CommandExecutor::_thumbnailWorker(std::shared_ptr<ThumbnailJob> job) {
    auto self = shared_from_this();
    // Taking and advancing the counter happen without a wait in between, so
    // the workers on this one thread never take the same element.
    while (job->next < job->paths.size()) {
        const size_t index = job->next++;
        try {
            refuseNul(job->paths[index], "paths");
            // Each path is resolved through the sandbox before the maker sees it. A failure here,
            // or a maker that gives nothing, leaves the slot empty.
            const std::string resolved = _sandbox->resolve(job->paths[index]);
            const std::optional<QByteArray> jpeg = co_await _makeThumbnail(resolved, job->size);
            if (jpeg) job->thumbs[index] = jpeg->toBase64().toStdString();
        } catch (const std::exception&) {
            // One picture that cannot be previewed leaves a null, not a failed command.
        }
    }
}

std::vector<std::string> CommandExecutor::_pruneEmpty(const std::string& folder) const {
    std::vector<std::string> removed;
    // lstat is used so that the starting path itself is not followed when it is a link. A
    // non-folder or missing path removes nothing.
    const auto status = fs::lstat(folder);
    if (!status || !status->isFolder()) return removed;
    for (const fs::Entry& entry : fs::list(folder)) {
        if (entry.kind != fs::Kind::Folder) continue;
        // Children are pruned first, so a folder that holds only empty folders becomes empty and
        // is removed too. Example: empty root/a/b gives ["root/a/b","root/a"], deepest first.
        const auto below = _pruneEmpty(paths::join(folder, entry.name));
        removed.insert(removed.end(), below.begin(), below.end());
    }
    // Shared roots are never removed, even when empty.
    if (!_sandbox->isRoot(folder) && fs::isEmptyFolder(folder)) {
        fs::removeFolder(folder);
        removed.push_back(folder);
    }
    return removed;
}

QCoro::Task<json::object> CommandExecutor::_prune(json::object payload) {
    const std::string resolved = _sandbox->resolve(requiredString(payload, "path"));
    auto self = shared_from_this();
    auto work = [self, resolved] { return self->_pruneEmpty(resolved); };
    // The recursive walk runs on a worker thread. The lambda holds self, so the executor outlives
    // it.
    std::vector<std::string> removed = co_await onWorker(std::move(work));
    // The count is taken before removed is moved into the report, and the report is skipped when
    // nothing was removed.
    const auto count = static_cast<int64_t>(removed.size());
    if (!removed.empty()) co_await _reportRemoved(std::move(removed));
    json::object result;
    result["removed"] = count;
    co_return result;
}

QCoro::Task<json::object> CommandExecutor::_mkdir(json::object payload) {
    const std::string resolved = _sandbox->resolveChild(requiredString(payload, "path"));
    fs::makeFolders(resolved);
    // Only the new folder itself is indexed, not recursively.
    co_await _indexer->indexPath(resolved, false, nullptr);
    co_return pathResult(resolved);
}

QCoro::Task<json::object> CommandExecutor::_rename(json::object payload) {
    std::string source = _sandbox->resolveChild(requiredString(payload, "path"));
    const std::string newName = requiredString(payload, "newName");
    // The new name must be a single name part, so it cannot contain either slash kind and cannot
    // be "." or "..". The destination then stays in the source's parent.
    if (newName.find_first_of("/\\") != std::string::npos || newName == "." || newName == "..") {
        throw CommandFailure("Invalid name: " + newName);
    }
    std::string destination = _sandbox->resolveChild(paths::join(paths::parent(source), newName));
    co_return co_await _move(std::move(source), std::move(destination));
}

QCoro::Task<json::object> CommandExecutor::_move(std::string source, std::string destination) {
    mustExist(source);
    mustNotExist(destination);
    // Rejects moving a folder into itself or below itself, before anything on disk changes.
    if (paths::isInside(destination, source)) throw CommandFailure("Cannot move a folder into itself");
    co_await moveEntity(source, destination);
    // The old path is reported as removed before the destination is indexed recursively under its
    // new path.
    std::vector<std::string> removed(1, source);
    co_await _reportRemoved(std::move(removed));
    co_await _indexer->indexPath(destination, true, nullptr);
    co_return pathResult(destination);
}

QCoro::Task<json::object> CommandExecutor::_copy(json::object payload) {
    // The source goes through resolve while the destination goes through resolveChild. The source
    // stays in place, so nothing is reported as removed.
    const std::string source = _sandbox->resolve(requiredString(payload, "from"));
    const std::string destination = _sandbox->resolveChild(requiredString(payload, "to"));
    mustExist(source);
    mustNotExist(destination);
    if (paths::isInside(destination, source)) throw CommandFailure("Cannot copy a folder into itself");
    co_await copyEntity(source, destination);
    co_await _indexer->indexPath(destination, true, nullptr);
    co_return pathResult(destination);
}

QCoro::Task<json::object> CommandExecutor::_delete(json::object payload) {
    const std::string resolved = _sandbox->resolveChild(requiredString(payload, "path"));
    mustExist(resolved);
    // The trash may give back the name the item was stored under. It is returned as "trashedAs"
    // only when present, for a later restore.
    const std::optional<std::string> trashedAs = co_await _trash->moveToTrash(resolved);
    std::vector<std::string> removed(1, resolved);
    co_await _reportRemoved(std::move(removed));
    json::object result;
    if (trashedAs) result["trashedAs"] = *trashedAs;
    co_return result;
}

QCoro::Task<json::object> CommandExecutor::_restore(json::object payload) {
    const std::string path = requiredString(payload, "path");
    std::optional<std::string> trashedAs;
    // "trashedAs" is optional; only a text value is taken.
    if (const auto text = textMember(payload, "trashedAs")) {
        trashedAs = std::string(*text);
        refuseNul(*trashedAs, "trashedAs");
    }
    std::string restored;
    try {
        restored = co_await _trash->restore(path, trashedAs);
    } catch (const NotInTrash&) {
        throw CommandFailure("It's no longer in the trash (it may have been emptied): " + path, "not_in_trash");
    }
    co_await _indexer->indexPath(restored, true, nullptr);
    co_return pathResult(restored);
}

json::object CommandExecutor::_diagnostics() const {
    json::object result;
    result["appVersion"] = kAgentVersion;
    result["os"] = osText();
    // Only the text before the first space of Qt's runtime version string is kept.
    result["qtVersion"] = firstWord(qVersion());
    json::array roots;
    for (const std::string& root : _sandbox->roots()) {
        const bool present = folderExists(root);
        // A root that is not an existing folder is reported as not present with a default
        // DiskSpace, without querying the disk.
        const DiskSpace space = present ? diskSpace(root) : DiskSpace{};
        json::object entry;
        entry["path"] = root;
        entry["present"] = present;
        entry["freeBytes"] = space.freeBytes;
        entry["totalBytes"] = space.totalBytes;
        roots.push_back(std::move(entry));
    }
    result["roots"] = std::move(roots);
    return result;
}

}  // namespace obrisk
