#pragma once

// Keeps the server's index current between full scans: watches the shared
// roots, sorts change notifications into pending sets, and after two quiet
// seconds hands one FolderChanges to the runner's report.

#include "core/base/timing.h"

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

class QTimer;

namespace obrisk {

// The notice (context "Agent", plural, untranslated) of folders left unwatched
// at the watch limit: their count, the reason.
extern const char* const kUnwatchedNoticeText;

class AgentApi;
class PathIndexer;
class Sandbox;

// One change notification, with a full path.
struct ChangeEvent {
    enum class Kind { created, modified, deleted, moved };
    Kind kind = Kind::modified;
    std::string path;
    bool isFolder = false;
    std::optional<std::string> destination;  // moved only

    bool operator==(const ChangeEvent&) const = default;
};

// What a subscription calls, always from the event loop of the thread that
// subscribed and never from inside subscribe() or cancel().
struct ChangeHandlers {
    std::function<void(ChangeEvent)> onEvent;
    // The subscription failed (events may have been lost) and has stopped.
    std::function<void(std::string reason)> onError;
    // The watch cannot go on (the root was deleted, moved or unmounted).
    std::function<void()> onEnd;
    // Every folder that could be watched at subscription time is watched.
    std::function<void()> onReady;
    // These folders, each with everything below it, could not be watched
    // because of a system limit; `reason` names the limit for the user.
    std::function<void(std::vector<std::string> folders, std::string reason)> onUnwatched;
};

class ChangeSubscription {
public:
    virtual ~ChangeSubscription() = default;
    // Stops delivering at once; completes when the platform's resources are
    // released. Destroying a subscription without cancel() also stops it.
    virtual QCoro::Task<void> cancel() = 0;
};

// The platform's change notifications for a folder tree.
class ChangeSource {
public:
    virtual ~ChangeSource() = default;
    // Watches `root` and everything below it. Fails with FileSystemError when
    // the root itself cannot be watched (gone, not a folder, unreadable).
    virtual std::unique_ptr<ChangeSubscription> subscribe(const std::string& root, ChangeHandlers handlers) = 0;
};

// Path strings without duplicates, in insertion order.
class PathSet {
public:
    bool insert(std::string path);
    bool contains(const std::string& path) const { return _index.count(path) > 0; }
    size_t size() const { return _items.size(); }
    bool empty() const { return _items.empty(); }
    const std::vector<std::string>& items() const { return _items; }
    std::vector<std::string> take();

private:
    std::vector<std::string> _items;
    std::unordered_set<std::string> _index;
};

// One change report; each set in insertion order, without duplicates.
struct FolderChanges {
    std::vector<std::string> changed;  // re-listed one level deep
    std::vector<std::string> created;  // indexed with everything below
    std::vector<std::string> removed;  // no longer exist

    bool isEmpty() const { return changed.empty() && created.empty() && removed.empty(); }
    bool operator==(const FolderChanges&) const = default;
};

// Builds the change set from the pending sets: removals that nothing
// re-created (`exists` tests a path without following links), the topmost
// created folders, and the changed folders outside them.
FolderChanges collectChanges(const std::vector<std::string>& pendingChanged,
                             const std::vector<std::string>& pendingCreated,
                             const std::vector<std::string>& pendingRemoved,
                             const std::function<bool(const std::string&)>& exists);

class RootWatcher : public std::enable_shared_from_this<RootWatcher> {
public:
    using OnChanges = std::function<QCoro::Task<void>(FolderChanges)>;
    using OnNotice = std::function<void(std::string)>;

    static constexpr size_t kPendingLimit = 2000;

    // Create with std::make_shared. `onNotice` receives a text for the user
    // when folders cannot be watched (see ChangeHandlers::onUnwatched).
    RootWatcher(OnChanges onChanges, std::shared_ptr<ChangeSource> source, Timing timing = {}, OnNotice onNotice = {});
    ~RootWatcher();
    RootWatcher(const RootWatcher&) = delete;
    RootWatcher& operator=(const RootWatcher&) = delete;

    // Whether this platform offers change notifications (a source exists).
    static bool supported(const std::shared_ptr<ChangeSource>& source) { return source != nullptr; }

    // Makes the watched roots equal to `roots`.
    void watch(std::vector<std::string> roots);
    // Cancels every subscription and the timers; pending changes are dropped.
    QCoro::Task<void> stop();
    // The handler of every subscription's events.
    void add(ChangeEvent event);
    // Builds and reports the change set. A report that failed in a way worth
    // retrying is kept apart and sent again after a growing wait (later
    // changes go on in their own reports meanwhile); one the server refused
    // is dropped.
    QCoro::Task<void> flush();

    std::vector<std::string> watchedRoots() const;
    bool reporting() const { return _reporting; }
    // Folders that could not be watched, rescanned every Timing::unwatchedRescan.
    std::vector<std::string> unwatchedFolders() const;

private:
    friend struct RootWatcherTest;  // the tests' access

    void _start(std::string root, bool reindexWhenReady = false);
    QCoro::Task<void> _restart(std::string root, uint64_t generation);
    bool _ignored(std::string_view path) const;

    struct Watch {
        std::string root;
        uint64_t generation = 0;
        std::unique_ptr<ChangeSubscription> subscription;
        std::vector<std::string> unwatched;
    };

    Watch* _watchOf(const std::string& root);
    // The watch a subscription's callbacks belong to; none once it was replaced.
    Watch* _watchOfGeneration(uint64_t generation);
    void _addChanged(std::string folder);
    void _addCreated(std::string folder);
    void _schedule();
    void _flushSoon(Millis delay);
    void _startFlush();
    void _onReady(uint64_t generation, bool reindex);
    void _onUnwatched(uint64_t generation, std::vector<std::string> folders, std::string reason);
    static QCoro::Task<void> _rescanLoop(std::weak_ptr<RootWatcher> weak, Timing timing);
    static QCoro::Task<void> _flushDetached(std::shared_ptr<RootWatcher> self);
    // Sends `changes`; false when it failed in a way worth retrying.
    QCoro::Task<bool> _send(FolderChanges changes);
    void _keepForRetry(FolderChanges changes);
    static QCoro::Task<void> _retryLoop(std::weak_ptr<RootWatcher> weak, Timing timing);
    static QCoro::Task<void> _cancelDetached(std::unique_ptr<ChangeSubscription> subscription);

    OnChanges _onChanges;
    std::shared_ptr<ChangeSource> _source;
    Timing _timing;
    OnNotice _onNotice;

    std::vector<Watch> _watches;
    PathSet _pendingChanged;
    PathSet _pendingCreated;
    PathSet _pendingRemoved;
    size_t _pendingFolders = 0;  // distinct paths in _pendingChanged and _pendingCreated
    std::unique_ptr<QTimer> _flushTimer;
    bool _reporting = false;
    // Reports waiting to be sent again, merged into one.
    FolderChanges _failed;
    bool _retrying = false;
    bool _rescanning = false;
    bool _stopped = false;
    uint64_t _generation = 0;
};

}  // namespace obrisk
