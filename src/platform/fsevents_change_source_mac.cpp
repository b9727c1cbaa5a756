// macOS change notifications: one FSEvents stream per root, with file-level
// events, delivered on the main queue (drained by the main run loop that
// Qt's event loop runs).

#include "platform/platform_change_source.h"

#include "core/base/errors.h"

#include <CoreServices/CoreServices.h>
#include <dispatch/dispatch.h>
#include <sys/stat.h>

namespace obrisk {
namespace {

// FSEvents gathers events for up to this many seconds before calling back. With
// kFSEventStreamCreateFlagNoDefer, the first event after a quiet spell is delivered at once.
constexpr CFTimeInterval kLatencySeconds = 0.05;

// Owns one FSEvents stream for one root. Queued blocks hold it only weakly, and the callback takes
// a strong reference while it delivers. _closed makes close idempotent and stops any further
// handler call.
class EventStream : public std::enable_shared_from_this<EventStream> {
public:
    EventStream(std::string root, ChangeHandlers handlers) : _root(std::move(root)), _handlers(std::move(handlers)) {}
    ~EventStream() { close(); }

    void start() {
        struct stat status {};
        // The root must exist and be a folder: a failed stat throws with its errno, and anything
        // else throws ENOTDIR.
        if (::stat(_root.c_str(), &status) != 0) throwErrno(_root);
        if (!S_ISDIR(status.st_mode)) throwErrno(ENOTDIR, _root);
        CFStringRef path = CFStringCreateWithCString(nullptr, _root.c_str(), kCFStringEncodingUTF8);
        if (!path) throwErrno(EINVAL, _root);
        CFArrayRef paths = CFArrayCreate(nullptr, reinterpret_cast<const void**>(&path), 1, &kCFTypeArrayCallBacks);
        // The callback gets this raw pointer back and calls shared_from_this on it. The object
        // must therefore already be owned by a shared_ptr, as FsEventsChangeSource::subscribe
        // ensures with make_shared.
        FSEventStreamContext context{0, this, nullptr, nullptr, nullptr};
        _stream = FSEventStreamCreate(
            nullptr, &EventStream::callback, &context, paths, kFSEventStreamEventIdSinceNow, kLatencySeconds,
            kFSEventStreamCreateFlagFileEvents | kFSEventStreamCreateFlagWatchRoot | kFSEventStreamCreateFlagNoDefer);
        CFRelease(paths);
        CFRelease(path);
        if (!_stream) throwErrno(EINVAL, _root);
        FSEventStreamSetDispatchQueue(_stream, dispatch_get_main_queue());
        // On a failed start, close stops and invalidates the stream and queues its release before
        // the error is thrown.
        if (!FSEventStreamStart(_stream)) {
            close();
            throwErrno(EIO, _root);
        }
        // The stream covers the whole tree from now on; say so from the loop.
        dispatch_async_f(dispatch_get_main_queue(), new std::weak_ptr<EventStream>(weak_from_this()), [](void* p) {
            std::unique_ptr<std::weak_ptr<EventStream>> weak(static_cast<std::weak_ptr<EventStream>*>(p));
            if (auto self = weak->lock(); self && !self->_closed && self->_handlers.onReady) self->_handlers.onReady();
        });
    }

    void close() {
        if (_closed) return;
        _closed = true;
        // A stream closed before FSEventStreamCreate succeeded is only marked closed.
        if (!_stream) return;
        FSEventStreamStop(_stream);
        FSEventStreamInvalidate(_stream);
        // Released from the queue: close() may run inside this stream's callback.
        dispatch_async_f(dispatch_get_main_queue(), _stream,
                         [](void* s) { FSEventStreamRelease(static_cast<FSEventStreamRef>(s)); });
        _stream = nullptr;
    }

private:
    static void callback(ConstFSEventStreamRef, void* info, size_t count, void* eventPaths,
                         const FSEventStreamEventFlags flags[], const FSEventStreamEventId[]) {
        // The strong reference keeps the object alive while handlers run, even if one of them
        // drops the subscription.
        auto self = static_cast<EventStream*>(info)->shared_from_this();
        self->_deliver(count, static_cast<char**>(eventPaths), flags);
    }

    void _deliver(size_t count, char** eventPaths, const FSEventStreamEventFlags* flags) {
        constexpr FSEventStreamEventFlags lost = kFSEventStreamEventFlagMustScanSubDirs |
                                                 kFSEventStreamEventFlagUserDropped |
                                                 kFSEventStreamEventFlagKernelDropped;
        // Once a handler or close ends the stream, the rest of the batch is dropped.
        for (size_t i = 0; i < count && !_closed; ++i) {
            const FSEventStreamEventFlags f = flags[i];
            // Closed before onError, so no later event from this batch is delivered after the
            // error.
            if (f & lost) {
                close();
                if (_handlers.onError) _handlers.onError("Change notifications were lost.");
                return;
            }
            // The root was moved, deleted or unmounted; kFSEventStreamCreateFlagWatchRoot makes
            // FSEvents report this.
            if (f & (kFSEventStreamEventFlagRootChanged | kFSEventStreamEventFlagUnmount)) {
                close();
                if (_handlers.onEnd) _handlers.onEnd();
                return;
            }
            if (f & kFSEventStreamEventFlagHistoryDone) continue;
            ChangeEvent event;
            event.path = eventPaths[i];
            event.isFolder = f & kFSEventStreamEventFlagItemIsDir;
            // Flags of one path are merged over time: what is there now decides.
            struct stat status {};
            // lstat judges a link itself, not its target. For example, a file created and removed
            // within one latency window carries the Created flag, but lstat fails, so it is
            // reported as deleted.
            const bool exists = ::lstat(event.path.c_str(), &status) == 0;
            if (!exists) {
                event.kind = ChangeEvent::Kind::deleted;
            } else if (f & (kFSEventStreamEventFlagItemCreated | kFSEventStreamEventFlagItemRenamed)) {
                event.kind = ChangeEvent::Kind::created;
            } else {
                event.kind = ChangeEvent::Kind::modified;
            }
            if (_handlers.onEvent) _handlers.onEvent(std::move(event));
        }
    }

    const std::string _root;
    const ChangeHandlers _handlers;
    FSEventStreamRef _stream = nullptr;
    bool _closed = false;
};

class FsEventsSubscription final : public ChangeSubscription {
public:
    explicit FsEventsSubscription(std::shared_ptr<EventStream> stream) : _stream(std::move(stream)) {}
    // Destroying the subscription without cancel still stops delivery; cancel closes at once and
    // has nothing to wait for.
    ~FsEventsSubscription() override { _stream->close(); }
    QCoro::Task<void> cancel() override {
        _stream->close();
        co_return;
    }

private:
    std::shared_ptr<EventStream> _stream;
};

class FsEventsChangeSource final : public ChangeSource {
public:
    std::unique_ptr<ChangeSubscription> subscribe(const std::string& root, ChangeHandlers handlers) override {
        auto stream = std::make_shared<EventStream>(root, std::move(handlers));
        stream->start();
        return std::make_unique<FsEventsSubscription>(std::move(stream));
    }
};

}  // namespace

std::shared_ptr<ChangeSource> platformChangeSource() { return std::make_shared<FsEventsChangeSource>(); }

}  // namespace obrisk
