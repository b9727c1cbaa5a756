/*
 * Runs the device agent: it keeps the heartbeat going, polls and runs queued commands, scans and
 * watches the roots, and turns all of it into AgentStatus updates. run retries the heartbeat until
 * one succeeds. It then starts the timers, a full scan and the watcher, and loops on command
 * polls. Transfers and thumbnails run concurrently and are tracked in _inFlight; other commands
 * are awaited one at a time. Every status goes through _emit, which ignores everything once the
 * state is unpaired. finishWork ends the loop gently: it defers new commands and waits until no
 * poll is open and no concurrent command remains; stop ends it at once.
 */
#include "core/agent/runner.h"

#include "core/agent/executor.h"
#include "core/base/detached.h"
#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/base/user_text.h"
#include "core/files/disk.h"
#include "core/files/paths.h"
#include "core/files/sandbox.h"
#include "core/files/trash.h"
#include "core/files/unix_trash.h"
#include "core/index/change_report.h"
#include "core/index/indexer.h"
#include "core/index/watcher.h"
#include "core/net/connection_errors.h"
#include "core/transfer/transfers.h"

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QTimer>

// Arguments of awaited calls are named values (see docs/HACKING.md, coroutines).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <type_traits>

namespace obrisk {
namespace {

// Tries at sending one command's result.
constexpr int kResultAttempts = 4;

// What `read` takes from a stored failure when it is an E, else nothing:
// the one place a failure's type is asked, by throwing it again.
template <typename E, typename Read>
auto readFailure(const std::exception_ptr& failure, Read read)
    -> std::optional<std::decay_t<std::invoke_result_t<Read, const E&>>> {
    // Rethrowing a null exception_ptr is not allowed, so no failure gives nothing.
    if (!failure) return std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const E& error) {
        return read(error);
    } catch (...) {
        return std::nullopt;
    }
}

bool isUnauthorized(const std::exception_ptr& failure) {
    return readFailure<UnauthorizedException>(failure, [](const UnauthorizedException&) { return true; }).has_value();
}

// The machine-readable code of a CommandFailure, when it carries one.
std::optional<std::string> failureCode(const std::exception_ptr& failure) {
    // The lambda returns an optional code, so readFailure nests it; value_or flattens it, and both
    // "not a CommandFailure" and "a CommandFailure without a code" come out as nullopt.
    return readFailure<CommandFailure>(failure, [](const CommandFailure& error) { return error.code(); })
        .value_or(std::nullopt);
}

// The folder cannot be opened for want of permission.
bool refused(const std::string& folder) {
    // The descriptor is closed at once, since only whether open succeeds matters; errno is read
    // only when open failed, so close cannot disturb it.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd < 0 && errno == EACCES;
}

// The reason of a DeferCommand.
std::optional<std::string> deferReason(const std::exception_ptr& failure) {
    return readFailure<DeferCommand>(failure,
                                     [](const DeferCommand& deferred) { return std::string(deferred.what()); });
}

// 2, 4, 8, 16, 32, 60, 60, ... seconds.
Millis nextBackoff(Millis backoff, const Timing& timing) {
    // Doubling is capped: with a 60 s maximum, 32 s is followed by 60 s because 64 s would exceed
    // it.
    return backoff * 2 <= timing.backoffMax ? backoff * 2 : timing.backoffMax;
}

// The end of the newest full scan of any runner.
QFuture<void>& lastFullScan() {
    // Shared by every runner in the process; _indexUntilDone swaps its own turn in here and waits
    // on the one it replaced.
    static QFuture<void> scan;
    return scan;
}

}  // namespace

const char* const kPairingWithdrawnText =
    QT_TRANSLATE_NOOP("Agent", "This device was disconnected from Zenthra. Pair it again.");
const char* const kCommandFailedText = QT_TRANSLATE_NOOP("Agent", "%1 failed: %2");

AgentRunner::AgentRunner(std::shared_ptr<AgentApi> api, std::function<void(const AgentStatus&)> onStatus,
                         std::vector<std::string> roots, RunnerOptions options)
    : _api(std::move(api)), _onStatus(std::move(onStatus)), _timing(std::move(options.timing)),
      _network(std::move(options.network)), _changeSource(std::move(options.changeSource)),
      _releaseMemory(std::move(options.releaseMemory)), _onUnreachableRoot(std::move(options.onUnreachableRoot)),
      _progressThrottle(_timing.real(_timing.progressEvery), _timing.now) {
    _sandbox = std::make_shared<const Sandbox>(roots);
    // The options may supply the trash; otherwise a UnixTrash over the same sandbox.
    _trash = options.makeTrash ? options.makeTrash(_sandbox) : std::make_shared<UnixTrash>(_sandbox);
    _indexer = std::make_shared<Indexer>(_api, _sandbox, _timing);
    _transfers = std::make_shared<TransferWorker>(_api, _sandbox, _indexer, _network, _timing);
    std::shared_ptr<const ThumbnailCache> thumbnailCache;
    // The cache exists only when a folder and both codec functions are given; otherwise a null
    // cache is passed on to the executor.
    if (!options.thumbnailCacheFolder.empty() && options.thumbnailCodec.make && options.thumbnailCodec.jpegOfEntry)
        thumbnailCache = std::make_shared<const ThumbnailCache>(std::move(options.thumbnailCacheFolder),
                                                                _sandbox->roots(), std::move(options.thumbnailCodec));
    _executor = makeCommandExecutor(_sandbox, _api, _trash, _indexer, _transfers, std::move(options.imageEngine),
                                    std::move(options.imageLibrary), _timing, std::move(thumbnailCache));
}

AgentRunner::~AgentRunner() = default;

void AgentRunner::_emit(AgentState state, Update update) {
    // After unpaired the runner has ended: late work must not make a revoked
    // pairing look alive again.
    if (_status.state == AgentState::unpaired) return;
    AgentStatus next;
    next.state = state;
    next.message = std::move(update.message);
    // An update without an activity keeps the previous one: {.indexed = 5} changes only the count.
    next.lastActivity = update.activity ? std::move(update.activity) : _status.lastActivity;
    next.commandsRun = update.commands.value_or(_status.commandsRun);
    next.indexed = update.indexed.value_or(_status.indexed);
    // A carried-over activity stays what it was: a running text or not.
    next.progress = update.activity ? update.progress : _status.progress;
    // missingRoots is rebuilt from _absentRoots on every emit, in the sandbox's root order.
    for (const auto& root : _sandbox->roots())
        if (_absentRoots.contains(root)) next.missingRoots.push_back(root);
    _status = std::move(next);
    const auto line = [this] {
        return QString::fromStdString(std::string(stateName(_status.state)) + " · " +
                                      _status.lastActivity.value_or("") + " · " + _status.message.value_or(""));
    };
    // Running texts go to the debug log so that frequent progress does not fill the info log.
    if (_status.progress)
        qCDebug(lcRunner).noquote() << line();
    else
        qCInfo(lcRunner).noquote() << line();
    if (_onStatus) _onStatus(_status);
}

void AgentRunner::_emitUnpaired() {
    _emit(AgentState::unpaired, {.message = translatedText("Agent", kPairingWithdrawnText)});
}

void AgentRunner::_emitProgress(std::string activity, std::optional<int64_t> indexed, bool last) {
    // due() is called even for the last text, so that text restarts the interval too; between due
    // texts, a new indexed count still goes out without changing the activity.
    if (_progressThrottle.due() || last)
        _emit(_status.state, {.activity = std::move(activity), .indexed = indexed, .progress = true});
    else if (indexed)
        _emit(_status.state, {.indexed = indexed});
}

QCoro::Task<void> AgentRunner::run() {
    // Keeps the runner alive across every suspension below.
    auto self = shared_from_this();
    _running = true;
    // The worker may outlive the runner (a transfer under way keeps it).
    _transfers->setProgressHook([weak = weak_from_this()](const TransferProgress& progress) {
        if (auto runner = weak.lock())
            runner->_emitProgress(transferProgressText(progress), std::nullopt,
                                  progress.doneBytes == progress.totalBytes);
    });
    // Roots are checked before the first heartbeat so that it reports which ones are present.
    _checkRoots();
    _emit(AgentState::starting);

    Millis backoff = _timing.backoffStart;
    while (_running) {
        auto heartbeat = _sendHeartbeat();
        // failureOf hands back the failure instead of throwing, so the loop can decide what to do
        // with it.
        const std::exception_ptr failure = (co_await failureOf(std::move(heartbeat))).error;
        if (!failure) break;
        // Only a 401 ends this loop; any other failure marks the agent offline and retries after a
        // growing wait.
        if (isUnauthorized(failure)) {
            qCWarning(lcRunner) << "The server refused the device token (401); the pairing is gone.";
            _running = false;
            _emitUnpaired();
            co_return;
        }
        qCWarning(lcRunner).noquote() << "Heartbeat failed, retrying in" << _timing.real(backoff).count()
                                      << "ms:" << QString::fromStdString(errorText(failure));
        _emit(AgentState::offline, {.message = describeConnectionError(failure, _api->baseUrl())});
        co_await wait(_timing, "heartbeat backoff", backoff);
        backoff = nextBackoff(backoff, _timing);
    }
    // A stop() during the backoff ends run here, without ever going online.
    if (!_running) co_return;

    _emit(AgentState::online);
    _startTimers();
    // Started without being awaited, so the full scan runs alongside the poll loop; it holds its
    // own reference to the runner.
    _indexUntilDone();
    _startWatcher();

    backoff = _timing.backoffStart;
    while (_running && !_windingDown) {
        std::exception_ptr failure;
        // _taking marks an open poll so that _checkWorkDone does not resolve finishWork in the
        // middle of one.
        _taking = true;
        try {
            auto commands = co_await _api->pollCommands();
            if (_status.state != AgentState::online) _emit(AgentState::online);
            for (auto& command : commands) {
                if (!_running) break;
                // A command still running concurrently may be offered again by the server; it is
                // skipped rather than started twice.
                if (_inFlight.contains(command.id)) continue;
                // After finishWork, the rest of the batch is deferred rather than run.
                if (_windingDown) {
                    co_await _deferForRestart(command.id);
                } else if (command.type.starts_with("transfer_") || command.type == "thumbnails") {
                    _inFlight.insert(command.id);
                    _runConcurrently(std::move(command));
                } else {
                    co_await _runCommand(std::move(command));
                }
            }
            // A fully handled batch resets the backoff for the next failure.
            backoff = _timing.backoffStart;
        } catch (...) {
            failure = std::current_exception();
        }
        _taking = false;
        // The end of a poll may be the last thing finishWork is waiting for.
        _checkWorkDone();
        if (!failure) continue;
        if (isUnauthorized(failure)) {
            qCWarning(lcRunner) << "The server refused the device token (401); the pairing is gone.";
            _emitUnpaired();
            stop();
            break;
        }
        // While winding down or stopped, a failed poll ends the loop instead of being retried.
        if (!_running || _windingDown) break;
        qCWarning(lcRunner).noquote() << "Command poll failed, retrying in" << _timing.real(backoff).count()
                                      << "ms:" << QString::fromStdString(errorText(failure));
        _emit(AgentState::offline, {.message = describeConnectionError(failure, _api->baseUrl())});
        co_await wait(_timing, "poll backoff", backoff);
        backoff = nextBackoff(backoff, _timing);
    }
}

void AgentRunner::_startTimers() {
    const std::weak_ptr<AgentRunner> weak = weak_from_this();
    _heartbeatTimer = std::make_unique<QTimer>();
    _heartbeatTimer->setInterval(_timing.real(_timing.heartbeatEvery));
    // The timers hold only a weak reference, so they do not keep the runner alive; this heartbeat
    // passes true, so a 401 here unpairs.
    QObject::connect(_heartbeatTimer.get(), &QTimer::timeout, [weak] {
        if (auto self = weak.lock()) self->_heartbeatQuietly(true);
    });
    _heartbeatTimer->start();

    _rootCheckTimer = std::make_unique<QTimer>();
    _rootCheckTimer->setInterval(_timing.real(_timing.rootCheckEvery));
    QObject::connect(_rootCheckTimer.get(), &QTimer::timeout, [weak] {
        if (auto self = weak.lock()) self->_onRootCheck();
    });
    _rootCheckTimer->start();
}

void AgentRunner::_startWatcher() {
    // Without a supported change source there is no watcher, and only full scans and rescans keep
    // the index current.
    if (!RootWatcher::supported(_changeSource)) return;
    const std::weak_ptr<AgentRunner> weak = weak_from_this();
    _watcher = std::make_shared<RootWatcher>(
        [weak](FolderChanges changes) { return _reportChangesOf(weak, std::move(changes)); }, _changeSource, _timing,
        [weak](std::string notice) {
            if (auto self = weak.lock()) self->_emit(self->_status.state, {.activity = std::move(notice)});
        });
    // Only present roots are watched; _onRootCheck rewatches them when the set changes.
    _watcher->watch(_presentRoots());
}

QCoro::Task<void> AgentRunner::_heartbeatQuietly(bool unpairOn401) {
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        co_await _sendHeartbeat();
    } catch (...) {
        failure = std::current_exception();
    }
    // Any other failure is dropped; the root-check heartbeat passes false, so there a 401 is left
    // to the poll loop and the timer.
    if (failure && unpairOn401 && isUnauthorized(failure)) {
        _emitUnpaired();
        stop();
    }
}

QCoro::Task<void> AgentRunner::_runConcurrently(AgentCommand command) {
    auto self = shared_from_this();
    const std::string id = command.id;
    bool unauthorized = false;
    try {
        co_await _runCommand(std::move(command));
    } catch (const UnauthorizedException&) {
        unauthorized = true;
    } catch (...) {
        // Only sending the result fails here (a command's own failure is
        // reported as its result); the server offers the command again.
        qCWarning(lcRunner).noquote() << "The result of" << QString::fromStdString(id)
                                      << "was not sent:" << QString::fromStdString(errorText(std::current_exception()));
    }
    // The id leaves _inFlight after either outcome, so a command whose result was not sent can be
    // taken again when re-offered.
    _inFlight.erase(id);
    _checkWorkDone();
    if (unauthorized) {
        _emitUnpaired();
        stop();
    }
}

QCoro::Task<void> AgentRunner::_runCommand(AgentCommand command) {
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        // A command whose payload path lies under an absent root is deferred with a reason, not
        // run.
        if (auto root = _missingRootFor(command))
            throw DeferCommand("Waiting for " + *root + " to be plugged in again");
        json::object output = co_await _executor->execute(command);
        std::optional<json::value> result = json::value(std::move(output));
        // If sending fails, the exception goes to the caller: the poll loop's catch or
        // _runConcurrently.
        co_await _report(command.id, true, std::move(result), std::nullopt, false);
        _emit(AgentState::online, {.activity = command.type + " ✓", .commands = _status.commandsRun + 1});
        co_return;
    } catch (const UnauthorizedException&) {
        // A 401 is passed up so that the caller unpairs instead of reporting it as the command's
        // failure.
        throw;
    } catch (...) {
        failure = std::current_exception();
    }

    std::optional<json::value> result;
    std::optional<std::string> error;
    // A deferral is sent with defer set and does not count toward commandsRun.
    if (const auto reason = deferReason(failure)) {
        error = *reason;
        co_await _report(command.id, false, std::move(result), std::move(error), true);
        _emit(AgentState::online, {.activity = *reason});
        co_return;
    }
    const std::string text = errorText(failure);
    qCWarning(lcRunner).noquote() << QString::fromStdString(command.type) << QString::fromStdString(command.id)
                                  << "failed:" << QString::fromStdString(text);
    // A CommandFailure's code goes into the result as {"code": ...} next to the error text; failed
    // commands count toward commandsRun too.
    if (auto code = failureCode(failure)) result = json::object{{"code", *code}};
    error = text;
    co_await _report(command.id, false, std::move(result), std::move(error), false);
    _emit(AgentState::online, {.activity = translatedText("Agent", kCommandFailedText, command.type, text),
                               .commands = _status.commandsRun + 1});
}

QCoro::Task<void> AgentRunner::_report(std::string commandId, bool ok, std::optional<json::value> result,
                                       std::optional<std::string> error, bool defer) {
    auto self = shared_from_this();
    Millis delay = _timing.backoffStart;
    // At most kResultAttempts sends: with a 2 s start the waits are 2, 4 and 8 s, and the fourth
    // failure is rethrown. A stop or a failure not worth retrying rethrows at once.
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr failure;
        try {
            auto sending = _api->reportResult(commandId, ok, result, error, defer);
            co_await std::move(sending);
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        if (attempt == kResultAttempts || !_running || !isWorthRetrying(failure)) std::rethrow_exception(failure);
        qCWarning(lcRunner).noquote() << "The result of" << QString::fromStdString(commandId)
                                      << "did not arrive, sending it again:"
                                      << QString::fromStdString(errorText(failure));
        co_await wait(_timing, "result retry", delay);
        delay = nextBackoff(delay, _timing);
    }
}

QCoro::Task<void> AgentRunner::finishWork() {
    auto self = shared_from_this();
    // A second call, or a call after stop, returns at once.
    if (!_running || _windingDown) co_return;
    _windingDown = true;
    // Interrupting the transfers lets the concurrent commands end so that _inFlight can empty.
    _transfers->interrupt("The agent is restarting; the transfer goes on from where it stopped once it is back");
    _workDone = std::make_shared<QPromise<void>>();
    _workDone->start();
    QFuture<void> done = _workDone->future();
    // Checked at once: with no poll open and nothing in flight, the promise finishes before the
    // await.
    _checkWorkDone();
    co_await done;
    // Stopped meanwhile (the pairing withdrawn, the task ended): already said.
    if (_running) stop();
}

void AgentRunner::_checkWorkDone() {
    // Resolves once stopped, or when no poll is open and no concurrent command remains; the reset
    // makes it resolve only once.
    if (!_workDone || (_running && (_taking || !_inFlight.empty()))) return;
    _workDone->finish();
    _workDone.reset();
}

QCoro::Task<void> AgentRunner::_deferForRestart(std::string commandId) {
    auto self = shared_from_this();
    try {
        std::optional<json::value> result;
        std::optional<std::string> reason = "The agent is restarting; it takes this command once it is back";
        co_await _report(commandId, false, std::move(result), std::move(reason), true);
    } catch (...) {
        // Unanswered, it is offered again once the server gives up waiting.
        qCWarning(lcRunner).noquote() << "The deferral of" << QString::fromStdString(commandId)
                                      << "was not sent:" << QString::fromStdString(errorText(std::current_exception()));
    }
}

std::optional<std::string> AgentRunner::_missingRootFor(const AgentCommand& command) const {
    if (_absentRoots.empty()) return std::nullopt;
    // Only string values that start with '/' count: a "from" under an absent root names that root.
    for (const char* key : {"path", "from", "to", "folder"}) {
        const json::value* value = command.payload.if_contains(key);
        if (!value || !value->is_string()) continue;
        const std::string_view text = value->get_string();
        if (!text.starts_with('/')) continue;
        auto root = _sandbox->rootOf(paths::normalize(text));
        if (root && _absentRoots.contains(*root)) return root;
    }
    return std::nullopt;
}

std::vector<std::string> AgentRunner::_presentRoots() const {
    std::vector<std::string> present;
    for (const auto& root : _sandbox->roots())
        if (!_absentRoots.contains(root)) present.push_back(root);
    return present;
}

QCoro::Task<void> AgentRunner::_sendHeartbeat() {
    auto self = shared_from_this();
    const auto present = _presentRoots();
    // Disk space comes from the first present root; with none present, a default DiskSpace is
    // sent.
    const DiskSpace space = present.empty() ? DiskSpace{} : diskSpace(present.front());
    std::vector<RootReport> roots;
    // Every root is reported, each with whether it is present.
    for (const auto& root : _sandbox->roots()) roots.push_back({root, !_absentRoots.contains(root)});
    co_await _api->heartbeat(space.freeBytes, std::move(roots), space.totalBytes);
}

AgentRunner::RootCheck AgentRunner::_checkRoots() {
    RootCheck check;
    for (const auto& root : _sandbox->roots()) {
        const bool exists = folderExists(root);
        // A root that exists again but refuses access for want of permission goes to the callback
        // and stays absent, so it is neither reported back nor rescanned.
        if (exists && _absentRoots.contains(root) && _onUnreachableRoot && refused(root)) {
            _onUnreachableRoot(root);
            continue;
        }
        // Only transitions count: a returning root goes into check.back, a vanished one into
        // _absentRoots, and anything unchanged is ignored.
        if (exists && _absentRoots.contains(root)) {
            _absentRoots.erase(root);
            check.back.push_back(root);
            check.changed = true;
        } else if (!exists && !_absentRoots.contains(root)) {
            _absentRoots.insert(root);
            check.changed = true;
        }
    }
    // A status goes out only on a change, carrying the rebuilt missingRoots.
    if (check.changed) _emit(_status.state);
    return check;
}

void AgentRunner::_onRootCheck() {
    const RootCheck check = _checkRoots();
    if (!check.changed) return;
    // On any change, the watches, the heartbeat's root report and a rescan of each returned root
    // follow; none of them is awaited.
    if (_watcher) _watcher->watch(_presentRoots());
    _heartbeatQuietly(false);
    for (const auto& root : check.back) {
        _emit(_status.state,
              {.activity = translatedText("Agent", QT_TRANSLATE_NOOP("Agent", "%1 is back. Scanning it…"), root)});
        _rescan(root);
    }
}

QCoro::Task<void> AgentRunner::_rescan(std::string root) {
    auto self = shared_from_this();
    try {
        const std::function<void(int64_t)> noProgress;
        const int64_t count = co_await _indexer->indexPath(root, true, noProgress);
        _emit(_status.state,
              {.activity = translatedCountText("Agent", QT_TRANSLATE_N_NOOP("Agent", "%1 scanned: %2 items"), count,
                                               root, std::to_string(count))});
    } catch (...) {
        // The next change report or full scan catches up.
        qCWarning(lcRunner).noquote() << "Rescanning" << QString::fromStdString(root)
                                      << "failed:" << QString::fromStdString(errorText(std::current_exception()));
    }
}

// Repeats the full scan after scanRetry until it succeeds, a 401 arrives or the runner stops.
QCoro::Task<void> AgentRunner::_indexUntilDone() {
    auto self = shared_from_this();
    // One full scan at a time in this process: a runner that follows a
    // stopped one starts scanning once the old scan has ended at its next batch.
    QPromise<void> turn;
    turn.start();
    // This runner's turn becomes the newest; it is never finished explicitly, so the next runner's
    // wait ends when this coroutine ends and the promise, on destruction, cancels its future.
    QFuture<void> previous = std::exchange(lastFullScan(), turn.future());
    co_await previous;
    while (_running) {
        auto scan = _indexAll();
        const std::exception_ptr failure = (co_await failureOf(std::move(scan))).error;
        if (!failure) co_return;
        // A revoked token is the command loop's and the heartbeat's to handle.
        if (isUnauthorized(failure) || !_running) co_return;
        _emit(_status.state, {.activity = translatedText("Agent", QT_TRANSLATE_NOOP("Agent", "File scan paused: %1"),
                                                         describeConnectionError(failure, _api->baseUrl()))});
        co_await wait(_timing, "scan retry", _timing.scanRetry);
    }
}

QCoro::Task<void> AgentRunner::_indexAll() {
    auto self = shared_from_this();
    int64_t total = 0;
    const std::vector<std::string> roots = _sandbox->roots();
    for (const auto& root : roots) {
        if (_absentRoots.contains(root)) continue;
        _emit(_status.state, {.activity = translatedText("Agent", QT_TRANSLATE_NOOP("Agent", "Scanning %1…"), root)});
        // total is captured at this root's start, so the indexed count is earlier roots plus this
        // root's sent items: 1000 from the first root and 250 sent from the second shows 1250.
        const std::function<void(int64_t)> progress = [this, total, root](int64_t sent) {
            _emitProgress(scanProgressText(root, sent), total + sent);
        };
        const int64_t count = co_await _indexer->indexPath(root, true, progress);
        // A stop ends the scan without the finished text or memory release.
        if (!_running) co_return;  // stopped: the scan ends here
        total += count;
        _emit(_status.state, {.indexed = total});
    }
    _emit(_status.state,
          {.activity = translatedCountText("Agent", QT_TRANSLATE_N_NOOP("Agent", "Scan finished: %1 items"), total,
                                           std::to_string(total)),
           .indexed = total});
    // Called only after a complete scan of every present root.
    if (_releaseMemory) _releaseMemory();
}

QCoro::Task<void> AgentRunner::_reportChangesOf(std::weak_ptr<AgentRunner> runner, FolderChanges changes) {
    // The watcher holds only a weak reference; a report that arrives after the runner is gone does
    // nothing.
    if (auto self = runner.lock()) co_await self->_reportChanges(std::move(changes));
}

QCoro::Task<void> AgentRunner::_reportChanges(FolderChanges changes) {
    auto self = shared_from_this();
    const auto activity = co_await reportChanges(std::move(changes), _api, _indexer, _sandbox);
    if (activity) _emit(_status.state, {.activity = *activity});
}

void AgentRunner::stop() {
    // Keeps the runner alive while its members are reset, for example when called from its own
    // timer.
    auto self = shared_from_this();
    _running = false;
    // Lets a pending finishWork resolve now that _running is false.
    _checkWorkDone();
    _indexer->stop();
    _heartbeatTimer.reset();
    _rootCheckTimer.reset();
    // A watch that fails to cancel has nothing left to report to.
    if (_watcher) startQuietly("stopping the watches", std::move(_watcher), &RootWatcher::stop);
    _watcher.reset();
    // An unpaired state is not overwritten by stopped.
    if (_status.state != AgentState::unpaired) _emit(AgentState::stopped);
}

// run handles every failure of the server; what is left (a failing status
// callback) has nobody to go to.
void runInBackground(std::shared_ptr<AgentRunner> runner) {
    startQuietly("running the agent", std::move(runner), &AgentRunner::run);
}

}  // namespace obrisk
