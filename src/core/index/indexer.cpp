#include "core/index/indexer.h"

#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/base/utf8.h"
#include "core/base/worker.h"
#include "core/files/folder_reader.h"
#include "core/files/fs.h"
#include "core/files/paths.h"
#include "core/files/sandbox.h"
#include "core/index/mime_types.h"
#include "core/index/skip_rules.h"
#include "core/net/api.h"
#include "core/net/index_batch.h"

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <dirent.h>
#include <fcntl.h>
#ifdef __APPLE__
#include <sys/random.h>
#endif
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <regex>

namespace obrisk {
namespace {

IndexEntry makeEntry(std::string path, const FileStatus& status, std::optional<bool> isDirectory,
                     const Sandbox& sandbox) {
    const bool readable = !isDirectory.has_value();
    const bool folder = isDirectory.value_or(status.isFolder);
    const bool root = sandbox.isRoot(path);
    IndexEntry entry;
    if (!root) entry.parentPath = paths::parent(path);
    entry.name = indexName(path, root);
    entry.isFolder = folder;
    entry.sizeBytes = (folder || !readable) ? 0 : status.sizeBytes;
    if (!folder) {
        if (auto type = mimeTypeFor(path)) entry.mimeType = std::string(*type);
    }
    if (readable) entry.modifiedAtMillis = status.modifiedAtMillis;
    entry.path = std::move(path);
    return entry;
}

// One batch as the walk cut it: exactly what one flush uploads.
struct Batch {
    std::vector<IndexEntry> entries;
    std::vector<std::string> completedDirs;
    bool last = false;
};

// The walk of one indexPath call. It runs on worker threads, one step at a
// time (each step is awaited before the next is started), and stops at
// every point where the walk flushes, so uploads happen exactly where they
// would if the walk ran inline.
class Walk {
public:
    Walk(std::string start, bool recursive, IndexLimits limits, std::shared_ptr<const Sandbox> sandbox,
         std::optional<std::string> home)
        : _start(std::move(start)), _recursive(recursive), _limits(limits), _sandbox(std::move(sandbox)),
          _home(std::move(home)) {}

    const std::string& scanId() const { return _scanId; }

    // Worker side: walks on to the next flush and keeps the batch, or the
    // failure, for the caller.
    void step() {
        try {
            _ready = walkToFlush();
        } catch (...) {
            _failure = std::current_exception();
        }
    }

    // Caller side, after the step has finished.
    Batch take() {
        if (_failure) std::rethrow_exception(std::exchange(_failure, nullptr));
        return std::move(_ready);
    }

    int64_t added() const { return _added; }
    int64_t skippedNames() const { return _skippedNames; }

private:
    Batch walkToFlush() {
        Batch batch;
        batch.entries.reserve(_limits.batchSize);
        if (!_started) {
            _started = true;
            if (!addStart(batch)) {
                batch.last = true;
                return batch;
            }
            if (batch.entries.size() >= _limits.batchSize) return batch;
        }
        for (;;) {
            if (!_listing.isOpen()) {
                if (_stack.empty() || _added >= _limits.cap) {
                    batch.last = true;
                    return batch;
                }
                _folder = std::move(_stack.back());
                _stack.pop_back();
                if (!openListing()) continue;  // unreadable or gone: not completed
                _underSlash = _folder == "/";
                _inHome = isHome(_folder, _home);
            }
            std::string_view name;
            unsigned char type = DT_UNKNOWN;
            switch (_listing.next(name, type)) {
            case FolderReader::Step::failed:
                _listing.close();  // not completed; go on with the next folder
                continue;
            case FolderReader::Step::end:
                _listing.close();
                batch.completedDirs.push_back(std::move(_folder));
                if (batch.completedDirs.size() >= _limits.batchSize) return batch;
                continue;
            case FolderReader::Step::child:
                if (addChild(batch, name, type)) return batch;
                continue;
            }
        }
    }

    // Opens `_folder` for listing. A link is followed only as the start path
    // itself; below it, never anywhere on the way: a folder swapped for a
    // link after it was listed fails to open instead of listing elsewhere.
    bool openListing() {
        if (_folder == _start) return _listing.open(_folder, true);
        try {
            return _listing.adopt(fs::openFolder(_folder));
        } catch (const FileSystemError&) {
            return false;
        }
    }

    // False when nothing exists at the start path (or it cannot be named).
    bool addStart(Batch& batch) {
        if (!isValidUtf8(_start)) {
            ++_skippedNames;
            return false;
        }
        struct stat status {};
        if (::stat(_start.c_str(), &status) != 0) return false;
        add(batch, _start, FileStatus::from(status), std::nullopt);
        if (S_ISDIR(status.st_mode)) _stack.push_back(_start);
        return true;
    }

    // Handles one listed child; true when the batch must be uploaded now.
    bool addChild(Batch& batch, std::string_view name, unsigned char type) {
        if (type == DT_LNK) return false;
        std::string path = paths::join(_folder, name);
        if (skipChild(path, name, _underSlash, _inHome)) return false;
        if (!isValidUtf8(name)) {
            ++_skippedNames;
            return false;
        }
        struct stat status {};
        // `name` views the listing's own NUL-terminated copy of the name.
        if (::fstatat(_listing.fd(), name.data(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // Vanished after the listing, or not accessible: keep the kind the
            // listing gave. Without a listed kind it may have been a link.
            if (type == DT_UNKNOWN) return false;
            add(batch, std::move(path), FileStatus{}, type == DT_DIR);
            return batch.entries.size() >= _limits.batchSize;
        }
        if (S_ISLNK(status.st_mode)) return false;
        const bool folder = S_ISDIR(status.st_mode);
        if (_recursive && folder) _stack.push_back(path);
        add(batch, std::move(path), FileStatus::from(status), std::nullopt);
        if (_added >= _limits.cap) _listing.close();  // stopped at the cap: not completed
        return batch.entries.size() >= _limits.batchSize;
    }

    void add(Batch& batch, std::string path, const FileStatus& status, std::optional<bool> isDirectory) {
        batch.entries.push_back(makeEntry(std::move(path), status, isDirectory, *_sandbox));
        ++_added;
    }

    const std::string _start;
    const bool _recursive;
    const IndexLimits _limits;
    const std::shared_ptr<const Sandbox> _sandbox;
    const std::optional<std::string> _home;
    const std::string _scanId = newScanId();

    bool _started = false;
    std::vector<std::string> _stack;
    FolderReader _listing;
    std::string _folder;
    bool _underSlash = false;
    bool _inHome = false;
    int64_t _added = 0;
    int64_t _skippedNames = 0;

    Batch _ready;
    std::exception_ptr _failure;
};

QCoro::Task<void> runStep(std::shared_ptr<Walk> walk) {
    QFuture<void> stepping = QtConcurrent::run(workPool(WorkPool::scan), [walk] { walk->step(); });
    co_await stepping;
}

bool isRetryable(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const UnauthorizedException&) {
        return false;
    } catch (const ApiException& error) {
        return error.status() >= 500 || error.status() == 429;
    } catch (...) {
        return true;
    }
}

}  // namespace

FileStatus FileStatus::from(const struct stat& status) {
#ifdef __APPLE__
    const struct timespec& mtime = status.st_mtimespec;
#else
    const struct timespec& mtime = status.st_mtim;
#endif
    return FileStatus{
        .isFolder = S_ISDIR(status.st_mode),
        .sizeBytes = static_cast<int64_t>(status.st_size),
        .modifiedAtMillis = static_cast<int64_t>(mtime.tv_sec) * 1000 + mtime.tv_nsec / 1'000'000,
    };
}

std::string newScanId() {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The kernel's source, not the crypto library's: its first use would set
    // up all of that library's providers in an agent that otherwise idles.
    std::array<unsigned char, 8> random{};
    if (::getentropy(random.data(), random.size()) != 0) {
        throw Error("The secure random source failed.");
    }
    char text[32];
    int n = std::snprintf(text, sizeof text, "%020lld-", static_cast<long long>(micros));
    static constexpr char kHex[] = "0123456789abcdef";
    // A byte's low four bits are uniform over 0..15 when the byte is.
    for (unsigned char byte : random) text[n++] = kHex[byte & 0x0f];
    return std::string(text, static_cast<size_t>(n));
}

std::string indexName(std::string_view path, bool isRoot) {
    if (isRoot && path == "/storage/emulated/0") return "Internal storage";
    static const std::regex removableVolume("^/storage/[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}$");
    const std::string_view last = paths::lastComponent(path);
    if (isRoot && path.starts_with("/storage/") && std::regex_match(path.begin(), path.end(), removableVolume)) {
        return "SD card or USB drive (" + std::string(last) + ")";
    }
    if (last.empty()) return std::string(path);
    return std::string(last);
}

Indexer::Indexer(std::shared_ptr<AgentApi> api, std::shared_ptr<const Sandbox> sandbox, Timing timing,
                 IndexLimits limits)
    : _api(std::move(api)), _sandbox(std::move(sandbox)), _timing(std::move(timing)), _limits(limits) {}

IndexEntry Indexer::entryFor(std::string path, const FileStatus& status, std::optional<bool> isDirectory) const {
    return makeEntry(std::move(path), status, isDirectory, *_sandbox);
}

QCoro::Task<int64_t> Indexer::indexPath(std::string path, bool recursive, std::function<void(int64_t)> onProgress) {
    std::vector<IndexTarget> targets(1, IndexTarget{std::move(path), recursive});
    co_return co_await _index(std::move(targets), std::move(onProgress));
}

QCoro::Task<void> Indexer::indexPaths(std::vector<IndexTarget> targets) { co_await _index(std::move(targets), {}); }

QCoro::Task<int64_t> Indexer::_index(std::vector<IndexTarget> targets, std::function<void(int64_t)> onProgress) {
    auto self = shared_from_this();
    if (targets.empty()) co_return 0;
    const std::optional<std::string> home = normalizedHome();
    size_t current = 0;
    const auto walkOf = [&](size_t i) {
        return std::make_shared<Walk>(std::move(targets[i].path), targets[i].recursive, _limits, _sandbox, home);
    };
    auto walk = walkOf(current);
    int64_t finished = 0;  // entries of the targets done before `walk`
    int64_t sent = 0;
    int64_t skippedBefore = 0;
    co_await runStep(walk);
    while (!_stopped) {
        Batch batch = walk->take();
        // While this batch uploads, a walk cuts the next one: this target's,
        // or after its last batch the next target's first. One upload at a
        // time, at most two batches in memory.
        std::shared_ptr<Walk> next;
        if (!batch.last) {
            next = walk;
        } else if (current + 1 < targets.size()) {
            next = walkOf(current + 1);
        }
        std::optional<QCoro::Task<void>> ahead;
        if (next) ahead.emplace(runStep(next));
        std::exception_ptr failure;
        const auto count = static_cast<int64_t>(batch.entries.size());
        if (!batch.entries.empty() || !batch.completedDirs.empty()) {
            try {
                // Written once, here, while the walk cuts the next batch on its thread.
                QByteArray body = indexBatch(batch.entries, {}, walk->scanId(), batch.completedDirs);
                batch.entries = {};
                batch.completedDirs = {};
                co_await _send(std::move(body), count);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (!failure) {
            sent += count;
            if (count > 0 && onProgress) onProgress(sent);
        }
        if (ahead) co_await std::move(*ahead);  // the walk must be idle before it is dropped or read
        const int64_t skippedNow = walk->skippedNames();
        _skippedNames += skippedNow - skippedBefore;
        skippedBefore = skippedNow;
        if (failure) std::rethrow_exception(failure);
        if (!batch.last) continue;
        if (!next) break;
        finished += walk->added();
        walk = std::move(next);
        ++current;
        skippedBefore = 0;
    }
    co_return finished + walk->added();
}

QCoro::Task<void> Indexer::_send(QByteArray body, int64_t entries) {
    auto self = shared_from_this();
    for (int attempt = 0;; ++attempt) {
        std::exception_ptr failure;
        try {
            co_await _api->index(body);
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!isRetryable(failure) || attempt == kTries - 1 || _stopped) std::rethrow_exception(failure);
        qCWarning(lcIndexer).noquote() << QStringLiteral(
                                              "Index upload of %1 entries failed (attempt %2 of %3), retrying")
                                              .arg(entries)
                                              .arg(attempt + 1)
                                              .arg(kTries);
        co_await wait(_timing, "index retry", _timing.indexRetryBase * (1 << attempt));
    }
}

}  // namespace obrisk
