#pragma once

// The one central object the screens (and the headless service) talk to: it
// holds the stored configuration, the current status and at most one runner,
// and carries out pairing, pause, resume, changes of the shared folders and
// unpairing. Every change a screen can see emits changed().

#include "core/agent/agent_config.h"
#include "core/agent/agent_status.h"
#include "core/agent/config.h"
#include "core/base/timing.h"
#include "core/net/api.h"
#include "platform/desktop_autostart.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace obrisk {

// The part of a runner the controller drives.
class RunnerControl {
public:
    virtual ~RunnerControl() = default;
    // Runs until the runner stops.
    virtual QCoro::Task<void> run() = 0;
    // Ends the runner; it publishes its `stopped` status during this call.
    virtual void stop() = 0;
};

using StatusCallback = std::function<void(const AgentStatus&)>;
// Builds a runner over a client, a status callback and the shared folders.
using RunnerFactory =
    std::function<std::shared_ptr<RunnerControl>(std::shared_ptr<AgentApi>, StatusCallback, std::vector<std::string>)>;

class AgentController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool paired READ paired NOTIFY changed)
    Q_PROPERTY(QString serverUrl READ serverUrl NOTIFY changed)
    Q_PROPERTY(QString deviceName READ deviceName NOTIFY changed)
    Q_PROPERTY(QString workspaceName READ workspaceName NOTIFY changed)
    Q_PROPERTY(QStringList roots READ roots NOTIFY changed)
    Q_PROPERTY(bool paused READ paused NOTIFY changed)
    Q_PROPERTY(QString fallbackServerUrl READ fallbackServerUrl NOTIFY changed)
    Q_PROPERTY(QString defaultServerUrl READ defaultServerUrl CONSTANT)
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QString lastActivity READ lastActivity NOTIFY changed)
    Q_PROPERTY(qint64 commandsRun READ commandsRun NOTIFY changed)
    Q_PROPERTY(qint64 indexed READ indexed NOTIFY changed)
    Q_PROPERTY(QStringList missingRoots READ missingRoots NOTIFY changed)
    Q_PROPERTY(bool startsAtSignIn READ startsAtSignIn NOTIFY changed)

public:
    AgentController(std::shared_ptr<ConfigStore> store, std::shared_ptr<Autostart> autostart,
                    RunnerFactory runnerFactory, Timing timing = {}, QObject* parent = nullptr);
    // Stops a runner that is still running.
    ~AgentController() override;

    // Loads the configuration and starts the agent when it has folders and
    // is not paused.
    QCoro::Task<void> init();
    // (Re)starts the runner; clears a pause for good. Overlapping calls are
    // serialised by letting the latest win: a start that a later start, stop
    // or unpair overtook while it waited ends without building a runner.
    QCoro::Task<void> start();
    // Pauses: stops the runner and stores the pause.
    QCoro::Task<void> stop();
    // Pairs with the server at `serverUrl`; failures pass to the caller.
    QCoro::Task<void> pair(std::string code, std::string deviceName, std::string serverUrl);
    // Pairs with the configured server (or the fallback) under the default device name.
    QCoro::Task<void> pairFromDashboard(std::string code);
    // Stops the runner, forgets the token and the settings, removes the autostart.
    QCoro::Task<void> unpair();
    // Shares these folders (duplicates dropped) and restarts the runner.
    QCoro::Task<void> setRoots(std::vector<std::string> roots);
    // The window's switch: starts the agent at sign-in or not.
    QCoro::Task<void> setStartAtSignIn(bool on);
    // Releases the listeners; a running runner keeps running.
    Q_INVOKABLE void dispose();

    // Runs an operation and gives the text form of its failure, or "" when
    // it succeeded: for screens that show a failure.
    static QCoro::Task<QString> failureText(QCoro::Task<void> operation);

    // For callers that cannot await (QML, the service): each starts its
    // operation and returns a ticket; operationFinished(ticket, ...) follows
    // from the event loop once it has ended.
    Q_INVOKABLE int requestInit();
    Q_INVOKABLE int requestStart();
    Q_INVOKABLE int requestStop();
    Q_INVOKABLE int requestPair(const QString& code, const QString& deviceName, const QString& serverUrl);
    Q_INVOKABLE int requestPairFromDashboard(const QString& code);
    Q_INVOKABLE int requestUnpair();
    Q_INVOKABLE int requestSetRoots(const QStringList& roots);
    Q_INVOKABLE int requestStartAtSignIn(bool on);

    // The home folder and the removable volumes.
    Q_INVOKABLE QStringList suggestedRoots() const;

    const std::optional<AgentConfig>& config() const { return _config; }
    const AgentStatus& status() const { return _status; }
    bool hasRunner() const { return _runner != nullptr; }

    bool loading() const { return _loading; }
    bool paired() const { return _config.has_value(); }
    QString serverUrl() const;
    QString deviceName() const;
    QString workspaceName() const;
    QStringList roots() const;
    bool paused() const { return _config && _config->paused; }
    QString fallbackServerUrl() const { return QString::fromStdString(_fallbackServerUrl); }
    // The server an unpaired computer's dashboard opens and pairs with: the
    // build's default; tests point it at their own development server.
    void setFallbackServerUrl(std::string url);
    QString defaultServerUrl() const;
    QString state() const { return stateName(_status.state); }
    QString message() const;
    QString lastActivity() const;
    qint64 commandsRun() const { return _status.commandsRun; }
    qint64 indexed() const { return _status.indexed; }
    QStringList missingRoots() const;
    // Read at start-up and after each change made here.
    bool startsAtSignIn() const { return _startsAtSignIn; }

Q_SIGNALS:
    void changed();
    // `error` is the failure's text form, empty when ok.
    void operationFinished(int ticket, bool ok, const QString& error);

private:
    void _stopLocal();
    void _setStatus(AgentStatus status);
    // The status callback of the runner with that serial.
    void _onRunnerStatus(uint64_t serial, const AgentStatus& status);
    // The token; while the credential store cannot be reached, shows
    // "Connecting" and retries for up to credentialWaitMax before it counts
    // as absent. Gives nothing too when `epoch` was overtaken.
    QCoro::Task<std::optional<std::string>> _readTokenWaiting(uint64_t epoch);
    // Reads whether the agent starts at sign-in; a failed read counts as off.
    QCoro::Task<void> _readStartAtSignIn();

    int _track(QCoro::Task<void> operation);
    static QCoro::Task<void> _report(QPointer<AgentController> self, int ticket, QCoro::Task<void> operation);
    static QCoro::Task<void> _runRunner(QPointer<AgentController> self, std::shared_ptr<RunnerControl> runner,
                                        uint64_t serial);

    std::shared_ptr<ConfigStore> _store;
    std::shared_ptr<Autostart> _autostart;
    RunnerFactory _runnerFactory;
    Timing _timing;

    std::optional<AgentConfig> _config;
    AgentStatus _status;
    std::shared_ptr<RunnerControl> _runner;
    // Serial of the current runner (0: none); statuses of others are ignored.
    uint64_t _runnerSerial = 0;
    uint64_t _lastSerial = 0;
    // Bumped by start, stop and unpair; a start that sees it move gives way.
    uint64_t _epoch = 0;
    bool _loading = true;
    bool _startsAtSignIn = false;
    std::string _fallbackServerUrl;
    int _lastTicket = 0;
};

}  // namespace obrisk
