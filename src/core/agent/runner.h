#pragma once

// The agent's main loop for one configuration: heartbeats, the full scan and
// the root watcher, the command long poll and its dispatch, unplugged roots,
// and a status published after every change. A runner runs once.

#include "core/agent/agent_status.h"
#include "core/agent/progress.h"
#include "core/base/timing.h"
#include "core/media/thumbnail_cache.h"
#include "core/media/thumbnails.h"
#include "core/net/api.h"
#include "core/transfer/network_policy.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QTimer;
template <typename T>
class QPromise;

namespace obrisk {

// Status texts (context "Agent", untranslated) that the desktop reads back to
// tell the user what needs them: the pairing withdrawn (the message), and a
// command that failed for good (the activity: the command's type, the error).
extern const char* const kPairingWithdrawnText;
extern const char* const kCommandFailedText;

class ChangeSource;
class CommandExecutor;
class Indexer;
class RootWatcher;
class Sandbox;
class Trash;
class TransferWorker;
struct FolderChanges;

struct RunnerOptions {
    // Whether transfers may use the network now.
    std::shared_ptr<NetworkPolicy> network = std::make_shared<AlwaysAllowed>();
    // The platform's change notifications; absent when unsupported.
    std::shared_ptr<ChangeSource> changeSource;
    // The trash for the runner's roots; freedesktop.org's when absent.
    std::function<std::shared_ptr<Trash>(std::shared_ptr<const Sandbox>)> makeTrash;
    // The thumbnail paths: Qt's image readers, then the second path for the
    // pictures those cannot preview. Without them, no thumbnails.
    FileThumbnailer imageEngine;
    FileThumbnailer imageLibrary;
    // The desktop's shared thumbnail cache and what reads and writes its
    // entries; the roots' pictures are looked up there and their new
    // thumbnails left there. Without either, no cache.
    std::string thumbnailCacheFolder;
    CacheCodec thumbnailCodec;
    // Hands the memory freed after a full scan back to the system.
    std::function<void()> releaseMemory;
    // Called with a root that came back but that this process may not open
    // (its confinement was made before the root was there); the root stays
    // absent, so commands on it keep waiting, until the process is started
    // again. Without it, a root that is there counts as back.
    std::function<void(const std::string& root)> onUnreachableRoot;
    Timing timing;
};

class AgentRunner : public std::enable_shared_from_this<AgentRunner> {
public:
    // Builds the file-operation stack over `roots`. Must be owned by a shared_ptr.
    AgentRunner(std::shared_ptr<AgentApi> api, std::function<void(const AgentStatus&)> onStatus,
                std::vector<std::string> roots, RunnerOptions options = {});
    ~AgentRunner();
    AgentRunner(const AgentRunner&) = delete;
    AgentRunner& operator=(const AgentRunner&) = delete;

    // Completes when the command loop ends.
    QCoro::Task<void> run();
    // Ends the loops; work under way still completes (and may still publish).
    void stop();
    // Ends the runner for a restart once the work under way is over: no
    // command is taken any more (those the poll out now still brings are
    // deferred), transfers end deferred at their next chunk boundary and
    // resume after the restart, and the poll out now is let end, since a
    // command the server hands to a process that has gone waits until the
    // server gives up on it. Stops the runner and completes then.
    QCoro::Task<void> finishWork();

    const AgentStatus& status() const { return _status; }
    bool running() const { return _running; }

private:
    // The watcher's change callback, and its entry while the runner lives.
    QCoro::Task<void> _reportChanges(FolderChanges changes);
    static QCoro::Task<void> _reportChangesOf(std::weak_ptr<AgentRunner> runner, FolderChanges changes);

    struct Update {
        std::optional<std::string> activity;
        std::optional<int64_t> commands;
        std::optional<int64_t> indexed;
        std::optional<std::string> message;
        // No default member initialiser: GCC 12 then rejects `Update update = {}`
        // below; aggregate initialisation makes it false when not named.
        bool progress;
    };
    struct RootCheck {
        std::vector<std::string> back;
        bool changed = false;
    };

    void _emit(AgentState state, Update update = {});
    void _emitUnpaired();
    // The running text of a scan or transfer, at most once per progressEvery.
    // `last`: the work's final progress, let through whatever the throttle
    // says, so that a transfer never ends on a stale percentage.
    void _emitProgress(std::string activity, std::optional<int64_t> indexed = std::nullopt, bool last = false);
    QCoro::Task<void> _sendHeartbeat();
    RootCheck _checkRoots();
    void _onRootCheck();
    std::vector<std::string> _presentRoots() const;
    QCoro::Task<void> _indexUntilDone();
    QCoro::Task<void> _indexAll();
    QCoro::Task<void> _runCommand(AgentCommand command);
    // Posts a command's result, again after a failure worth retrying: a
    // result that never arrives has the server offer the command again.
    QCoro::Task<void> _report(std::string commandId, bool ok, std::optional<json::value> result,
                              std::optional<std::string> error, bool defer);
    std::optional<std::string> _missingRootFor(const AgentCommand& command) const;
    // A command handed out while the runner winds down; the server offers it again.
    QCoro::Task<void> _deferForRestart(std::string commandId);
    // Completes finishWork's wait once nothing is under way.
    void _checkWorkDone();

    // Tasks started without waiting; each catches its own failures.
    QCoro::Task<void> _runConcurrently(AgentCommand command);
    QCoro::Task<void> _heartbeatQuietly(bool unpairOn401);
    QCoro::Task<void> _rescan(std::string root);

    void _startTimers();
    void _startWatcher();

    std::shared_ptr<AgentApi> _api;
    std::function<void(const AgentStatus&)> _onStatus;
    Timing _timing;
    std::shared_ptr<NetworkPolicy> _network;
    std::shared_ptr<ChangeSource> _changeSource;
    std::function<void()> _releaseMemory;

    std::shared_ptr<const Sandbox> _sandbox;
    std::shared_ptr<Trash> _trash;
    std::shared_ptr<Indexer> _indexer;
    std::shared_ptr<TransferWorker> _transfers;
    std::shared_ptr<CommandExecutor> _executor;

    AgentStatus _status{.state = AgentState::starting};
    bool _running = false;
    // Ids of the commands running concurrently.
    std::set<std::string> _inFlight;
    // A poll is out, or the commands it brought are being run.
    bool _taking = false;
    bool _windingDown = false;
    std::shared_ptr<QPromise<void>> _workDone;
    std::set<std::string> _absentRoots;
    std::function<void(const std::string&)> _onUnreachableRoot;
    std::unique_ptr<QTimer> _heartbeatTimer;
    std::unique_ptr<QTimer> _rootCheckTimer;
    std::shared_ptr<RootWatcher> _watcher;
    ProgressThrottle _progressThrottle;
};

// Runs `runner` without waiting for it; a failure of the run ends here.
void runInBackground(std::shared_ptr<AgentRunner> runner);

}  // namespace obrisk
