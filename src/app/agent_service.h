#pragma once

// The headless agent: the entry function the service host calls and the task
// handler that runs an AgentRunner from the stored configuration, mirroring
// each status into the notification and to the user interface. The headless
// counterpart of AgentController::start.

#include "core/agent/agent_config.h"
#include "core/agent/agent_status.h"
#include "core/agent/runner.h"
#include "platform/service_host.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace obrisk {

class AgentRunner;
class ChangeSource;
class ConfigStore;
class ConnectivitySource;

struct ServiceNotification {
    std::string title;
    std::string text;
    bool operator==(const ServiceNotification&) const = default;
};

// Title "Zenthra is connected" when online, else "Zenthra: " + the state's
// name; text the last activity, else the message, else "Sharing N folder(s)".
ServiceNotification serviceNotification(const AgentStatus& status, size_t rootCount);

// The state's name (stateName) in the user's language.
std::string stateText(AgentState state);

// Shown when the credential store cannot be reached; names the fix.
extern const char* const kNoSecretServiceMessage;
// Said by `run` while it waits for the credential store; names the fix.
extern const char* const kNoUnlockedKeyringMessage;
// Why the service ended without running the agent, with the command that fixes it.
extern const char* const kNotPairedMessage;
extern const char* const kNoTokenMessage;
extern const char* const kPausedMessage;
extern const char* const kNothingSharedMessage;
extern const char* const kRevokedMessage;

// What the task is made of; the service program passes the platform's.
struct AgentServiceOptions {
    std::function<std::shared_ptr<ConfigStore>()> makeStore;
    std::shared_ptr<ConnectivitySource> connectivity;
    // The platform's facilities and the timing; the network policy is made
    // from `connectivity` and the configuration.
    RunnerOptions runner;
    // Called once the configuration and the token are read, before the
    // runner starts and sends its first request: the service confines
    // itself to the configuration's folders here.
    std::function<void(const AgentConfig&)> beforeRunner;
};

class AgentTaskHandler final : public TaskHandler {
public:
    AgentTaskHandler(ServiceHost& host, AgentServiceOptions options);
    ~AgentTaskHandler() override;

    void onStart() override;
    void onDestroy() override;
    void onRestart(std::function<void()> done) override;

private:
    // The runner's work under way ends first (AgentRunner::finishWork).
    static QCoro::Task<void> _finishWork(std::shared_ptr<AgentRunner> runner, std::function<void()> done);
    QCoro::Task<void> _start();
    QCoro::Task<void> _startRunner();
    // The stored token. At boot with lingering, the keyring comes with the
    // user's sign-in: until a read answers, this says so once and retries,
    // where ending would have the unit restarted in a loop. Nothing once
    // the handler is gone.
    QCoro::Task<std::optional<std::string>> _readTokenWaiting();
    void _onStatus(const AgentStatus& status);
    QCoro::Task<void> _clearAndStop();

    ServiceHost& _host;
    AgentServiceOptions _options;
    std::shared_ptr<ConfigStore> _store;
    std::optional<AgentConfig> _config;
    std::shared_ptr<AgentRunner> _runner;
    // Cleared on destruction, for the waits that outlive the handler.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// Installs a new AgentTaskHandler as the host's task handler.
void agentServiceCallback(ServiceHost& host, AgentServiceOptions options);

}  // namespace obrisk
