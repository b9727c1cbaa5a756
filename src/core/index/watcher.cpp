/*
 * Turns change notifications for a set of root folders into batched FolderChanges reports. watch()
 * subscribes each root through the ChangeSource and tags the subscription's callbacks with a
 * generation, so callbacks from a replaced subscription find no watch and do nothing. add() sorts
 * each event into three pending PathSets and counts distinct pending folders; _schedule() then
 * re-arms a quiet-wait timer, or flushes at once at kPendingLimit. flush() takes the sets, filters
 * them with collectChanges on a worker pool and sends the result through onChanges, with
 * _reporting letting one report run at a time. Reports that fail in a way worth retrying are
 * merged into _failed and resent by a retry loop, and folders that could not be watched are queued
 * again by a rescan loop; both loops hold only a weak reference.
 */
#include "core/index/watcher.h"

#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/base/user_text.h"
#include "core/base/worker.h"
#include "core/files/disk.h"
#include "core/files/fs.h"
#include "core/files/paths.h"
#include "core/files/sandbox.h"
#include "core/index/skip_rules.h"

#include <QCoroFuture>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace obrisk {
namespace {

// True when `path` or a folder above it is in `set` (only above, when
// `strictly`).
bool atOrBelowMember(const std::string& path, const std::unordered_set<std::string>& set, bool strictly) {
    // Strips one trailing component per turn and tests each parent, down to "/". Example: set
    // {"/a"}, path "/a/b/c" tests "/a/b", then "/a", and returns true. With strictly, path "/a"
    // tests only "/" and returns false.
    if (!strictly && set.count(path)) return true;
    std::string_view rest(path);
    for (;;) {
        const size_t slash = rest.rfind('/');
        if (slash == std::string_view::npos || rest == "/") return false;
        // A slash at index 0 means the parent is "/" itself, so a set holding "/" matches every
        // absolute path.
        rest = slash == 0 ? std::string_view("/") : rest.substr(0, slash);
        if (set.count(std::string(rest))) return true;
    }
}

// Appends the paths of `more` that `into` does not hold yet.
void mergeInto(std::vector<std::string>& into, std::vector<std::string> more) {
    // `held` also grows as paths are appended, so duplicates inside `more` are dropped too, and
    // the first occurrence keeps its place.
    std::unordered_set<std::string> held(into.begin(), into.end());
    for (std::string& path : more) {
        if (held.insert(path).second) into.push_back(std::move(path));
    }
}

// Testing removed paths for existence touches the disk: off the loop.
QFuture<FolderChanges> collectOnWorker(std::vector<std::string> changed, std::vector<std::string> created,
                                       std::vector<std::string> removed) {
    // The lambda owns the three vectors, so the caller's PathSets can fill up again while the scan
    // pool tests existence.
    return QtConcurrent::run(workPool(WorkPool::scan), [changed = std::move(changed), created = std::move(created),
                                                        removed = std::move(removed)] {
        return collectChanges(changed, created, removed, fs::existsNoFollow);
    });
}

}  // namespace

// The index is checked first, so a duplicate leaves the first insertion's position unchanged and
// returns false.
bool PathSet::insert(std::string path) {
    if (!_index.insert(path).second) return false;
    _items.push_back(std::move(path));
    return true;
}

// Clears both members, so a path inserted after take() counts as new again.
std::vector<std::string> PathSet::take() {
    _index.clear();
    return std::exchange(_items, {});
}

FolderChanges collectChanges(const std::vector<std::string>& pendingChanged,
                             const std::vector<std::string>& pendingCreated,
                             const std::vector<std::string>& pendingRemoved,
                             const std::function<bool(const std::string&)>& exists) {
    // Membership sets, so each path costs one lookup instead of a scan of the vectors.
    const std::unordered_set<std::string> changedSet(pendingChanged.begin(), pendingChanged.end());
    const std::unordered_set<std::string> createdSet(pendingCreated.begin(), pendingCreated.end());
    FolderChanges changes;
    // A removal is kept only when the path is not pending as changed or created and is absent on
    // disk. Example: a folder deleted and then made again under the same name stays out of
    // `removed`, because it exists or is pending as created.
    for (const std::string& path : pendingRemoved) {
        if (!changedSet.count(path) && !createdSet.count(path) && !exists(path)) changes.removed.push_back(path);
    }
    // Only the topmost created folders are kept. Example: pending created "/r/n" and "/r/n/m"
    // keeps just "/r/n", since indexing it covers everything below.
    for (const std::string& path : pendingCreated) {
        if (!atOrBelowMember(path, createdSet, true)) changes.created.push_back(path);
    }
    // Built from the kept topmost folders, not from all pending created ones.
    const std::unordered_set<std::string> topCreated(changes.created.begin(), changes.created.end());
    // A changed folder at or below a kept created folder is dropped, because that folder is
    // indexed with everything under it.
    for (const std::string& path : pendingChanged) {
        if (!atOrBelowMember(path, topCreated, false)) changes.changed.push_back(path);
    }
    return changes;
}

const char* const kUnwatchedNoticeText =
    QT_TRANSLATE_N_NOOP("Agent", "Can't watch %1 folders for changes: %2. Until then they are rescanned every hour.");

// The timer is owned by this object, so the timeout connection, and its capture of `this`, go away
// when the watcher is destroyed.
RootWatcher::RootWatcher(OnChanges onChanges, std::shared_ptr<ChangeSource> source, Timing timing, OnNotice onNotice)
    : _onChanges(std::move(onChanges)), _source(std::move(source)), _timing(std::move(timing)),
      _onNotice(std::move(onNotice)), _flushTimer(std::make_unique<QTimer>()) {
    _flushTimer->setSingleShot(true);
    // The quiet wait is the floor of every report's delay; a coarse timer
    // would stretch it by up to a twentieth.
    _flushTimer->setTimerType(Qt::PreciseTimer);
    // Every timeout starts a detached flush that holds its own strong reference.
    QObject::connect(_flushTimer.get(), &QTimer::timeout, [this] { _startFlush(); });
}

RootWatcher::~RootWatcher() = default;

std::vector<std::string> RootWatcher::watchedRoots() const {
    std::vector<std::string> roots;
    for (const Watch& w : _watches) roots.push_back(w.root);
    return roots;
}

std::vector<std::string> RootWatcher::unwatchedFolders() const {
    std::vector<std::string> folders;
    for (const Watch& w : _watches) folders.insert(folders.end(), w.unwatched.begin(), w.unwatched.end());
    return folders;
}

RootWatcher::Watch* RootWatcher::_watchOf(const std::string& root) {
    for (Watch& w : _watches) {
        if (w.root == root) return &w;
    }
    return nullptr;
}

// Each _start() takes a new value from ++_generation, so at most one watch matches.
RootWatcher::Watch* RootWatcher::_watchOfGeneration(uint64_t generation) {
    for (Watch& w : _watches) {
        if (w.generation == generation) return &w;
    }
    return nullptr;
}

// First drops the watches whose root is not in `roots`. Their subscriptions are cancelled in a
// task that is not awaited, so callers do not wait for the platform's release.
void RootWatcher::watch(std::vector<std::string> roots) {
    for (auto it = _watches.begin(); it != _watches.end();) {
        if (std::find(roots.begin(), roots.end(), it->root) == roots.end()) {
            _cancelDetached(std::move(it->subscription));
            it = _watches.erase(it);
        } else {
            ++it;
        }
    }
    // A root whose subscribe() threw is not in _watches, so each call to watch() tries it again. A
    // root listed twice starts once, because _watchOf finds it the second time.
    for (std::string& root : roots) {
        if (!_watchOf(root)) _start(std::move(root));
    }
}

// The strong reference keeps the watcher alive across the awaits below.
QCoro::Task<void> RootWatcher::stop() {
    auto self = shared_from_this();
    _stopped = true;
    _flushTimer->stop();
    // _watches is emptied before any cancel runs, so a callback arriving meanwhile finds no
    // generation and is ignored.
    std::vector<Watch> watches = std::exchange(_watches, {});
    std::vector<QCoro::Task<void>> cancels;
    cancels.reserve(watches.size());
    // All cancels are started before any is awaited, so the platform releases run side by side.
    for (Watch& w : watches) cancels.push_back(w.subscription->cancel());
    for (auto& cancel : cancels) co_await std::move(cancel);
}

// Every handler captures only a weak pointer, so a subscription that outlives the watcher neither
// keeps it alive nor calls into it.
void RootWatcher::_start(std::string root, bool reindexWhenReady) {
    const uint64_t generation = ++_generation;
    std::weak_ptr<RootWatcher> weak = weak_from_this();
    ChangeHandlers handlers;
    handlers.onEvent = [weak](ChangeEvent event) {
        if (auto self = weak.lock()) self->add(std::move(event));
    };
    // onError and onEnd both lead to _restart(). Its generation check makes a second callback from
    // the same subscription a no-op.
    handlers.onError = [weak, root, generation](std::string error) {
        qCWarning(lcWatcher).noquote() << "Watching" << QString::fromStdString(root)
                                       << "failed, watching it again:" << QString::fromStdString(error);
        if (auto self = weak.lock()) self->_restart(root, generation);
    };
    handlers.onEnd = [weak, root, generation] {
        if (auto self = weak.lock()) self->_restart(root, generation);
    };
    // Only a restarted watch passes reindexWhenReady = true; a first subscription queues nothing
    // when ready.
    handlers.onReady = [weak, generation, reindexWhenReady] {
        if (auto self = weak.lock()) self->_onReady(generation, reindexWhenReady);
    };
    handlers.onUnwatched = [weak, generation](std::vector<std::string> folders, std::string reason) {
        if (auto self = weak.lock()) self->_onUnwatched(generation, std::move(folders), std::move(reason));
    };
    std::unique_ptr<ChangeSubscription> subscription;
    try {
        subscription = _source->subscribe(root, std::move(handlers));
    } catch (const FileSystemError&) {
        return;  // stays unwatched until watch() names it again
    }
    // The watch is recorded only after subscribe() succeeded, under the generation its handlers
    // captured.
    _watches.push_back(Watch{std::move(root), generation, std::move(subscription), {}});
}

QCoro::Task<void> RootWatcher::_restart(std::string root, uint64_t generation) {
    // Keeps the watcher alive through the wait below, even when no other owner remains.
    auto self = shared_from_this();
    Watch* w = _watchOfGeneration(generation);
    if (!w) co_return;  // removed by watch() or stop() meanwhile
    _cancelDetached(std::move(w->subscription));
    // `w` points into _watches; the index is taken from the pointer before erase(), which
    // invalidates it.
    _watches.erase(_watches.begin() + (w - _watches.data()));
    // The root is unwatched during this wait, and the checks below run after it.
    co_await wait(_timing, "watch restart", _timing.watchRestart);
    // The restart is given up when stopped, when watch() has started the root again meanwhile, or
    // when the folder is gone. In that last case watch() starts it again the next time it names
    // the root.
    if (_stopped || _watchOf(root) || !folderExists(root)) co_return;
    // Changes made while the root was not watched were never notified: once
    // it is watched again, the root is indexed afresh.
    _start(root, true);
}

void RootWatcher::_onReady(uint64_t generation, bool reindex) {
    Watch* w = _watchOfGeneration(generation);
    // Nothing is queued for a generation that was replaced, or for a first subscription.
    if (!w || !reindex) return;
    _addCreated(w->root);
    _schedule();
}

void RootWatcher::_onUnwatched(uint64_t generation, std::vector<std::string> folders, std::string reason) {
    Watch* w = _watchOfGeneration(generation);
    // A folder already listed for this watch is not added twice; an empty report changes nothing
    // and sends no notice.
    if (!w || folders.empty()) return;
    for (std::string& folder : folders) {
        if (std::find(w->unwatched.begin(), w->unwatched.end(), folder) == w->unwatched.end()) {
            w->unwatched.push_back(std::move(folder));
        }
    }
    // One rescan loop serves every watch; the flag is cleared by the loop when it ends, so a later
    // call starts a new one.
    if (!_rescanning) {
        _rescanning = true;
        _rescanLoop(weak_from_this(), _timing);
    }
    if (_onNotice) {
        // The count covers the unwatched folders of all watches. It is passed both as the plural
        // count and as the %1 text.
        const size_t n = unwatchedFolders().size();
        _onNotice(translatedCountText("Agent", kUnwatchedNoticeText, int64_t(n), std::to_string(n), reason));
    }
}

// Timing is taken by value because the static coroutine can outlive the watcher's fields.
QCoro::Task<void> RootWatcher::_rescanLoop(std::weak_ptr<RootWatcher> weak, Timing timing) {
    // Holds no strong reference while it sleeps: a dropped watcher ends it.
    for (;;) {
        co_await wait(timing, "unwatched rescan", timing.unwatchedRescan);
        auto self = weak.lock();
        if (!self) co_return;
        // Unwatched lists only grow; they empty only when their watch is removed by watch(),
        // _restart() or stop(). A restarted watch begins with an empty list.
        const std::vector<std::string> folders = self->unwatchedFolders();
        if (self->_stopped || folders.empty()) {
            self->_rescanning = false;
            co_return;
        }
        // Their changes are not notified: index them afresh.
        for (const std::string& folder : folders) {
            // Each folder goes in as created, so its whole subtree is listed again.
            if (!self->_ignored(folder)) self->_addCreated(folder);
        }
        self->_schedule();
    }
}

// A path inside no watched root counts as ignored.
bool RootWatcher::_ignored(std::string_view path) const {
    const std::string* root = nullptr;
    for (const Watch& w : _watches) {
        if (paths::isSameOrInside(path, w.root)) {
            root = &w.root;
            break;
        }
    }
    if (!root) return true;
    // The home folder is read once per call and passed to every skipPath test.
    const std::optional<std::string> home = normalizedHome();
    std::string current(path);
    // Walks from the path up to, but not including, its root. Example: root "/r", path "/r/a/b"
    // tests "/r/a/b" and then "/r/a". A path equal to the root is never tested and is not ignored.
    while (current != *root) {
        // Ends the walk if a parent step leaves the root instead of reaching it.
        if (!paths::isInside(current, *root)) break;
        if (skipPath(current, home)) return true;
        current = paths::parent(current);
    }
    return false;
}

void RootWatcher::add(ChangeEvent event) {
    // Paths are normalized before any lookup, so they match the roots and the pending sets.
    const std::string p = paths::normalize(event.path);
    if (_watchOf(p)) return;  // events of a root folder itself
    if (_ignored(p)) return;
    switch (event.kind) {
    case ChangeEvent::Kind::created:
        // A new entry relists its parent folder. A new folder is also queued as created, so files
        // already written inside it are picked up.
        _addChanged(paths::parent(p));
        if (event.isFolder) _addCreated(p);
        break;
    case ChangeEvent::Kind::modified:
        // Only a file's modification relists its parent; a folder's is dropped.
        if (event.isFolder) return;
        _addChanged(paths::parent(p));
        break;
    case ChangeEvent::Kind::deleted:
        // Queued as removed, but collectChanges keeps it only if the path is still absent and not
        // pending again.
        _pendingRemoved.insert(p);
        _addChanged(paths::parent(p));
        break;
    case ChangeEvent::Kind::moved: {
        // The source is handled as a deletion and the destination as a creation. A destination
        // inside no root is ignored, so a move out of the roots reports only the removal.
        _pendingRemoved.insert(p);
        _addChanged(paths::parent(p));
        if (event.destination) {
            std::string d = paths::normalize(*event.destination);
            if (!_ignored(d)) {
                _addChanged(paths::parent(d));
                if (event.isFolder) _addCreated(std::move(d));
            }
        }
        break;
    }
    }
    // Every accepted event restarts the quiet wait.
    _schedule();
}

// A folder in both sets is one pending folder: a new folder whose files
// were written counts once towards the limit.
void RootWatcher::_addChanged(std::string folder) {
    const bool alsoCreated = _pendingCreated.contains(folder);
    // Example: creating folder "/r/n" counts 1; a file then written in it calls
    // _addChanged("/r/n"), which finds it created and adds nothing.
    if (_pendingChanged.insert(std::move(folder)) && !alsoCreated) ++_pendingFolders;
}

void RootWatcher::_addCreated(std::string folder) {
    const bool alsoChanged = _pendingChanged.contains(folder);
    // Removals are not counted toward kPendingLimit.
    if (_pendingCreated.insert(std::move(folder)) && !alsoChanged) ++_pendingFolders;
}

void RootWatcher::_schedule() {
    // The timer is stopped first, so a steady stream of events keeps pushing the flush back by one
    // debounce each time.
    _flushTimer->stop();
    // Once 2000 distinct folders are pending, the flush starts at once instead of waiting for
    // quiet.
    if (_pendingFolders < kPendingLimit) {
        _flushSoon(_timing.debounce);
    } else {
        _startFlush();
    }
}

void RootWatcher::_flushSoon(Millis delay) { _flushTimer->start(_timing.real(delay)); }

// The detached task's shared_ptr keeps the watcher alive until the flush ends.
void RootWatcher::_startFlush() { _flushDetached(shared_from_this()); }

QCoro::Task<void> RootWatcher::_flushDetached(std::shared_ptr<RootWatcher> self) {
    try {
        co_await self->flush();
    } catch (...) {
        // flush() handles report failures itself; nothing else can fail here
        // that a later flush would not retry.
    }
}

// A null subscription is skipped. Exceptions from cancel() are dropped, since no caller awaits
// this task.
QCoro::Task<void> RootWatcher::_cancelDetached(std::unique_ptr<ChangeSubscription> subscription) {
    if (!subscription) co_return;
    try {
        co_await subscription->cancel();
    } catch (...) {}
}

QCoro::Task<void> RootWatcher::flush() {
    auto self = shared_from_this();
    // While a report is in flight, no second one starts. The pending sets stay as they are and the
    // timer tries again after one debounce.
    if (_reporting) {
        _flushSoon(_timing.debounce);
        co_return;
    }
    if (_pendingChanged.empty() && _pendingCreated.empty() && _pendingRemoved.empty()) co_return;
    _reporting = true;
    // The counter is reset along with the take() calls below, so events arriving during the worker
    // scan build the next report.
    _pendingFolders = 0;
    QFuture<FolderChanges> collecting =
        collectOnWorker(_pendingChanged.take(), _pendingCreated.take(), _pendingRemoved.take());
    FolderChanges changes = co_await collecting;
    // All candidates can fall away, for example when every removal exists again; nothing is sent
    // then.
    if (changes.isEmpty()) {
        _reporting = false;
        co_return;
    }
    // A copy is kept because `changes` is moved into _send(), and a failure must keep what was
    // sent.
    const FolderChanges sent = changes;
    const bool done = co_await _send(std::move(changes));
    _reporting = false;
    if (!done) _keepForRetry(sent);
}

QCoro::Task<bool> RootWatcher::_send(FolderChanges changes) {
    // Keeps the watcher alive while onChanges is awaited.
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        co_await _onChanges(std::move(changes));
    } catch (...) {
        failure = std::current_exception();
    }
    // A refusal (a 401 included: the runner ends on its own requests) drops
    // the report, as does a stop.
    co_return !failure || _stopped || !isWorthRetrying(failure);
}

void RootWatcher::_keepForRetry(FolderChanges changes) {
    // Merging keeps insertion order without duplicates, so repeated failures do not grow the retry
    // report with copies.
    mergeInto(_failed.changed, std::move(changes.changed));
    mergeInto(_failed.created, std::move(changes.created));
    mergeInto(_failed.removed, std::move(changes.removed));
    // While a retry loop runs, new failures are only merged; the loop picks them up on its next
    // turn.
    if (_retrying) return;
    _retrying = true;
    _retryLoop(weak_from_this(), _timing);
}

QCoro::Task<void> RootWatcher::_retryLoop(std::weak_ptr<RootWatcher> weak, Timing timing) {
    // Holds no strong reference while it sleeps: a dropped watcher ends it.
    Millis delay = timing.changeRetryStart;
    for (;;) {
        co_await wait(timing, "change report retry", delay);
        auto self = weak.lock();
        if (!self) co_return;
        while (self->_reporting && !self->_stopped) co_await wait(timing, "change report turn", timing.debounce);
        if (self->_stopped || self->_failed.isEmpty()) {
            self->_retrying = false;
            co_return;
        }
        // Setting _reporting makes flush() defer while this retry is sent.
        self->_reporting = true;
        FolderChanges failed = std::exchange(self->_failed, {});
        // Removals that something re-created meanwhile are no longer true.
        QFuture<FolderChanges> collecting =
            collectOnWorker(std::move(failed.changed), std::move(failed.created), std::move(failed.removed));
        FolderChanges changes = co_await collecting;
        const FolderChanges sent = changes;
        bool done = true;
        // A report that became empty after collecting again counts as delivered.
        if (!changes.isEmpty()) done = co_await self->_send(std::move(changes));
        self->_reporting = false;
        if (!done) {
            // _retrying is still true here, so _keepForRetry() only merges and does not start a
            // second loop.
            self->_keepForRetry(sent);
            delay = std::min(delay * 2, timing.changeRetryMax);
        } else if (self->_failed.isEmpty()) {
            self->_retrying = false;
            co_return;
        } else {
            delay = timing.changeRetryStart;  // another report failed meanwhile
        }
    }
}

}  // namespace obrisk
