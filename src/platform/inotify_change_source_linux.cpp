#include "platform/inotify_change_source.h"
#include "platform/platform_change_source.h"

#include "core/base/errors.h"
#include "core/files/folder_reader.h"
#include "core/files/paths.h"
#include "core/index/skip_rules.h"

#include <QCoroFuture>
#include <QSocketNotifier>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <unordered_map>

namespace obrisk {
namespace {

constexpr uint32_t kEventMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;
// Folders below the root are never reached through a link.
constexpr uint32_t kFolderMask = kEventMask | IN_DONT_FOLLOW;
// A rename queues its two halves back to back; a read can still fall
// between them. Past this, a lone half is a deletion or a creation.
constexpr int kMovePairWindowMs = 10;

// The inotify descriptor, shared with walks that add watches on worker
// threads; closed by its last holder, so a walk never adds to a reused fd.
struct Instance {
    explicit Instance(int descriptor) : fd(descriptor) {}
    ~Instance() { ::close(fd); }
    const int fd;
    std::atomic<bool> cancelled{false};
};

struct WalkResult {
    struct Folder {
        int wd;
        int parentWd;
        std::string name;
    };
    std::vector<Folder> folders;         // parents before their children
    std::vector<std::string> unwatched;  // the limit was reached at these
};

// Whether folders on this file system have a link count of 2 plus their
// subfolders, so that a count of 2 means that there is nothing to descend
// into. Only file systems known to keep that count are trusted.
class LeafTest {
public:
    bool isLeaf(const std::string& path, const struct stat& status) {
        if (status.st_nlink != 2) return false;
        auto it = _trusted.find(status.st_dev);
        if (it == _trusted.end()) {
            struct statfs info {};
            const bool trusted =
                ::statfs(path.c_str(), &info) == 0 &&
                (info.f_type == EXT4_SUPER_MAGIC || info.f_type == TMPFS_MAGIC || info.f_type == XFS_SUPER_MAGIC);
            it = _trusted.emplace(status.st_dev, trusted).first;
        }
        return it->second;
    }

private:
    std::unordered_map<dev_t, bool> _trusted;
};

// Adds a watch for every folder below `top` (whose watch is `topWd`).
// Runs on a worker thread; touches nothing but the descriptor.
WalkResult watchBelow(std::shared_ptr<Instance> instance, std::string top, int topWd, bool followTop,
                      std::optional<std::string> home) {
    WalkResult result;
    LeafTest leaves;
    FolderReader reader;
    std::vector<std::pair<std::string, int>> stack{{std::move(top), topWd}};
    bool first = true;
    while (!stack.empty() && !instance->cancelled.load()) {
        auto [folder, wd] = std::move(stack.back());
        stack.pop_back();
        const bool followLink = first && followTop;
        first = false;
        if (!reader.open(folder, followLink)) continue;
        std::string_view name;
        unsigned char type = DT_UNKNOWN;
        while (reader.next(name, type) == FolderReader::Step::child) {
            bool isFolder = type == DT_DIR;
            if (type == DT_UNKNOWN) {
                struct stat status {};
                isFolder =
                    ::fstatat(reader.fd(), name.data(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
            }
            if (!isFolder) continue;
            std::string path = paths::join(folder, name);
            if (skipPath(path, home)) continue;
            const int child = ::inotify_add_watch(instance->fd, path.c_str(), kFolderMask);
            if (child < 0) {
                if (errno == ENOSPC) result.unwatched.push_back(std::move(path));
                continue;  // gone meanwhile, or not accessible
            }
            result.folders.push_back({child, wd, std::string(name)});
            // Read after the watch exists: a subfolder made later is notified.
            struct stat status {};
            if (::fstatat(reader.fd(), name.data(), &status, AT_SYMLINK_NOFOLLOW) == 0 && leaves.isLeaf(path, status)) {
                continue;
            }
            stack.emplace_back(std::move(path), child);
        }
        reader.close();
    }
    return result;
}

struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

class WatchTree : public std::enable_shared_from_this<WatchTree> {
public:
    WatchTree(std::string root, ChangeHandlers handlers)
        : _root(std::move(root)), _handlers(std::move(handlers)), _home(normalizedHome()) {}

    void start() {
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) throwErrno(_root);
        _instance = std::make_shared<Instance>(fd);
        _rootWd = ::inotify_add_watch(fd, _root.c_str(), kEventMask);
        const bool limitReached = _rootWd < 0 && errno == ENOSPC;
        if (_rootWd < 0 && !limitReached) {
            const int error = errno;
            _instance.reset();
            throwErrno(error, _root);
        }
        _notifier.reset(new QSocketNotifier(fd, QSocketNotifier::Read));
        std::weak_ptr<WatchTree> weak = weak_from_this();
        QObject::connect(_notifier.get(), &QSocketNotifier::activated, [weak] {
            if (auto self = weak.lock()) self->_read();
        });
        _moveTimer.reset(new QTimer);
        _moveTimer->setSingleShot(true);
        QObject::connect(_moveTimer.get(), &QTimer::timeout, [weak] {
            if (auto self = weak.lock()) self->_flushMoveFrom();
        });
        if (limitReached) {
            // Nothing is watched; tell the watcher once this call has returned.
            QTimer::singleShot(0, _notifier.get(), [weak] {
                auto self = weak.lock();
                if (!self || self->_closed) return;
                if (self->_handlers.onUnwatched) {
                    self->_handlers.onUnwatched({self->_root}, InotifyChangeSource::kLimitReason);
                }
                if (!self->_closed && self->_handlers.onReady) self->_handlers.onReady();
            });
            return;
        }
        _nodes[_rootWd] = Node{-1, _root};
        _walk(_root, _rootWd, true);
    }

    // Stops delivering; walks still running stop at their next folder.
    void close() {
        if (_closed) return;
        _closed = true;
        // Unregistered before the descriptor can close and its number be reused.
        if (_notifier) _notifier->setEnabled(false);
        _notifier.reset();
        if (_instance) _instance->cancelled = true;
        _instance.reset();
        _moveTimer.reset();
        _nodes.clear();
        _children.clear();
        _deferred.clear();
        _moveFrom.reset();
    }

    QCoro::Task<void> cancel() {
        auto self = shared_from_this();
        close();
        std::vector<QFuture<void>> walks = std::exchange(_walks, {});
        for (QFuture<void>& walk : walks) co_await walk;
    }

private:
    struct Node {
        int parent = -1;   // -1 for the root
        std::string name;  // the full root path for the root
    };
    struct ChildKey {
        int parent;
        std::string name;
        bool operator==(const ChildKey&) const = default;
    };
    struct ChildKeyHash {
        size_t operator()(const ChildKey& key) const {
            return std::hash<std::string>()(key.name) ^ (static_cast<size_t>(key.parent) * 0x9e3779b97f4a7c15ULL);
        }
    };
    struct RawEvent {
        int wd;
        uint32_t mask;
        uint32_t cookie;
        std::string name;
    };
    struct MoveFrom {
        RawEvent raw;
        std::string path;
    };

    std::optional<std::string> _pathOf(int wd) const {
        std::vector<const std::string*> names;
        for (int current = wd;;) {
            const auto it = _nodes.find(current);
            if (it == _nodes.end()) return std::nullopt;
            names.push_back(&it->second.name);
            if (it->second.parent < 0) break;
            current = it->second.parent;
        }
        std::string path = *names.back();
        for (auto it = names.rbegin() + 1; it != names.rend(); ++it) path = paths::join(path, **it);
        return path;
    }

    void _register(int wd, int parent, std::string name) {
        if (auto existing = _nodes.find(wd); existing != _nodes.end()) {
            // The same folder again (moved back in): it now lives here.
            _unlinkChild(wd, existing->second);
        }
        _children[ChildKey{parent, name}] = wd;
        _nodes[wd] = Node{parent, std::move(name)};
    }

    void _unlinkChild(int wd, const Node& node) {
        const auto it = _children.find(ChildKey{node.parent, node.name});
        if (it != _children.end() && it->second == wd) _children.erase(it);
    }

    void _forget(int wd) {
        const auto it = _nodes.find(wd);
        if (it == _nodes.end()) return;
        _unlinkChild(wd, it->second);
        _nodes.erase(it);
    }

    // A folder left the tree: stop watching it and everything below it.
    void _dropSubtree(int top) {
        std::vector<int> doomed;
        for (const auto& [wd, node] : _nodes) {
            for (int current = wd; current >= 0;) {
                if (current == top) {
                    doomed.push_back(wd);
                    break;
                }
                const auto it = _nodes.find(current);
                current = it == _nodes.end() ? -1 : it->second.parent;
            }
        }
        for (int wd : doomed) {
            ::inotify_rm_watch(_instance->fd, wd);
            _forget(wd);
        }
    }

    void _walk(std::string top, int topWd, bool initial) {
        ++_walking;
        QFuture<WalkResult> future = QtConcurrent::run(watchBelow, _instance, top, topWd, initial, _home);
        _walks.erase(
            std::remove_if(_walks.begin(), _walks.end(), [](const QFuture<void>& f) { return f.isFinished(); }),
            _walks.end());
        _walks.push_back(QFuture<void>(future));
        _awaitWalk(weak_from_this(), std::move(future), topWd, initial);
    }

    static QCoro::Task<void> _awaitWalk(std::weak_ptr<WatchTree> weak, QFuture<WalkResult> future, int topWd,
                                        bool initial) {
        auto result = std::make_shared<WalkResult>(co_await future);
        auto self = weak.lock();
        if (!self || self->_closed) co_return;
        // A small walk can be finished before the await: handle it from the
        // loop, never from inside subscribe() or an event being handled.
        QMetaObject::invokeMethod(
            self->_notifier.get(),
            [weak, result, topWd, initial] {
                auto self = weak.lock();
                if (self && !self->_closed) self->_applyWalk(std::move(*result), topWd, initial);
            },
            Qt::QueuedConnection);
    }

    void _applyWalk(WalkResult result, int topWd, bool initial) {
        --_walking;
        for (WalkResult::Folder& folder : result.folders) {
            if (_nodes.count(folder.wd)) continue;  // known already, from newer events
            if (!_nodes.count(folder.parentWd)) {
                // Its parent left the tree or vanished meanwhile.
                ::inotify_rm_watch(_instance->fd, folder.wd);
                continue;
            }
            _register(folder.wd, folder.parentWd, std::move(folder.name));
        }
        // Events of folders the walk had just watched came before their names.
        std::vector<RawEvent> deferred = std::exchange(_deferred, {});
        for (RawEvent& raw : deferred) {
            if (_closed) return;
            if (_nodes.count(raw.wd)) {
                _handle(std::move(raw));
            } else if (_walking > 0) {
                _deferred.push_back(std::move(raw));
            }
        }
        if (_closed) return;
        if (!result.unwatched.empty() && _handlers.onUnwatched) {
            _handlers.onUnwatched(std::move(result.unwatched), InotifyChangeSource::kLimitReason);
        }
        if (_closed) return;
        if (initial) {
            if (_handlers.onReady) _handlers.onReady();
        } else if (auto top = _pathOf(topWd)) {
            // Anything made in the new tree before its folders were watched
            // is covered by indexing the tree again once all are watched.
            _emit({ChangeEvent::Kind::created, *top, true, std::nullopt});
        }
    }

    // A folder appeared below a watched one: watch it and what is in it.
    void _watchNew(int parentWd, const std::string& name, const std::string& path) {
        if (skipPath(path, _home)) return;
        const int wd = ::inotify_add_watch(_instance->fd, path.c_str(), kFolderMask);
        if (wd < 0) {
            if (errno == ENOSPC && _handlers.onUnwatched) {
                _handlers.onUnwatched({path}, InotifyChangeSource::kLimitReason);
            }
            return;
        }
        _register(wd, parentWd, name);
        _walk(path, wd, false);
    }

    void _read() {
        auto self = shared_from_this();  // a handler may drop the subscription
        alignas(struct inotify_event) char buffer[64 * 1024];
        while (!_closed) {
            const ssize_t n = ::read(_instance->fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) _fail("Reading change notifications failed.");
                break;
            }
            for (ssize_t pos = 0; pos < n && !_closed;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + pos);
                pos += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
                _dispatch(RawEvent{event->wd, event->mask, event->cookie,
                                   event->len ? std::string(event->name) : std::string()});
            }
        }
        if (!_closed && _moveFrom) _moveTimer->start(kMovePairWindowMs);
    }

    void _dispatch(RawEvent raw) {
        if (raw.mask & IN_Q_OVERFLOW) {
            _fail("Too many changes at once: change notifications were lost.");
            return;
        }
        if (!_nodes.count(raw.wd)) {
            if (_walking > 0) _deferred.push_back(std::move(raw));
            return;  // else a watch already removed
        }
        _handle(std::move(raw));
    }

    void _handle(RawEvent raw) {
        if (raw.wd == _rootWd && (raw.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED))) {
            _end();
            return;
        }
        if (raw.mask & IN_IGNORED) {
            _forget(raw.wd);
            return;
        }
        if (raw.name.empty()) return;  // the folder itself: its parent reports it
        const bool matchesMove = (raw.mask & IN_MOVED_TO) && _moveFrom && _moveFrom->raw.cookie == raw.cookie;
        if (_moveFrom && !matchesMove) _flushMoveFrom();
        const std::optional<std::string> folder = _pathOf(raw.wd);
        if (!folder) return;
        std::string path = paths::join(*folder, raw.name);
        const bool isFolder = raw.mask & IN_ISDIR;
        if (raw.mask & IN_CREATE) {
            _emit({ChangeEvent::Kind::created, path, isFolder, std::nullopt});
            if (isFolder && !_closed) _watchNew(raw.wd, raw.name, path);
        } else if (raw.mask & IN_DELETE) {
            _emit({ChangeEvent::Kind::deleted, std::move(path), isFolder, std::nullopt});
        } else if (raw.mask & IN_MOVED_FROM) {
            _moveFrom = MoveFrom{std::move(raw), std::move(path)};
        } else if (raw.mask & IN_MOVED_TO) {
            if (matchesMove) {
                MoveFrom from = std::move(*_moveFrom);
                _moveFrom.reset();
                _moveTimer->stop();
                _emit({ChangeEvent::Kind::moved, from.path, isFolder, path});
                if (isFolder && !_closed) _moved(from.raw, raw, path);
            } else {
                _emit({ChangeEvent::Kind::created, path, isFolder, std::nullopt});
                if (isFolder && !_closed) _watchNew(raw.wd, raw.name, path);
            }
        } else if (raw.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
            _emit({ChangeEvent::Kind::modified, std::move(path), isFolder, std::nullopt});
        }
    }

    // A folder moved within the tree keeps its watches; only its name and
    // place change. One that was never watched is watched now.
    void _moved(const RawEvent& from, const RawEvent& to, const std::string& destination) {
        const auto it = _children.find(ChildKey{from.wd, from.name});
        if (it == _children.end()) {
            _watchNew(to.wd, to.name, destination);
            return;
        }
        const int wd = it->second;
        _children.erase(it);
        if (skipPath(destination, _home)) {
            _dropSubtree(wd);
            return;
        }
        _register(wd, to.wd, to.name);
    }

    // The first half of a rename whose second half never came: the item left
    // the tree.
    void _flushMoveFrom() {
        if (!_moveFrom) return;
        MoveFrom from = std::move(*_moveFrom);
        _moveFrom.reset();
        if (_moveTimer) _moveTimer->stop();
        const bool isFolder = from.raw.mask & IN_ISDIR;
        if (isFolder) {
            const auto it = _children.find(ChildKey{from.raw.wd, from.raw.name});
            if (it != _children.end()) _dropSubtree(it->second);
        }
        _emit({ChangeEvent::Kind::deleted, std::move(from.path), isFolder, std::nullopt});
    }

    void _emit(ChangeEvent event) {
        if (!_closed && _handlers.onEvent) _handlers.onEvent(std::move(event));
    }

    void _fail(const std::string& reason) {
        if (_closed) return;
        close();
        if (_handlers.onError) _handlers.onError(reason);
    }

    void _end() {
        if (_closed) return;
        if (_moveFrom) _flushMoveFrom();
        close();
        if (_handlers.onEnd) _handlers.onEnd();
    }

    const std::string _root;
    const ChangeHandlers _handlers;
    const std::optional<std::string> _home;
    std::shared_ptr<Instance> _instance;
    int _rootWd = -1;
    std::unique_ptr<QSocketNotifier, DeleteLater> _notifier;
    std::unique_ptr<QTimer, DeleteLater> _moveTimer;
    std::unordered_map<int, Node> _nodes;
    std::unordered_map<ChildKey, int, ChildKeyHash> _children;
    std::vector<RawEvent> _deferred;
    std::optional<MoveFrom> _moveFrom;
    int _walking = 0;
    std::vector<QFuture<void>> _walks;
    bool _closed = false;
};

class InotifySubscription final : public ChangeSubscription {
public:
    explicit InotifySubscription(std::shared_ptr<WatchTree> tree) : _tree(std::move(tree)) {}
    ~InotifySubscription() override { _tree->close(); }
    QCoro::Task<void> cancel() override { return _tree->cancel(); }

private:
    std::shared_ptr<WatchTree> _tree;
};

}  // namespace

std::unique_ptr<ChangeSubscription> InotifyChangeSource::subscribe(const std::string& root, ChangeHandlers handlers) {
    auto tree = std::make_shared<WatchTree>(root, std::move(handlers));
    tree->start();
    return std::make_unique<InotifySubscription>(std::move(tree));
}

std::shared_ptr<ChangeSource> platformChangeSource() { return std::make_shared<InotifyChangeSource>(); }

}  // namespace obrisk
