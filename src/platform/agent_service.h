#pragma once

// The headless agent: the entry function the service host calls and the task
// handler that runs an AgentRunner from the stored configuration, mirroring
// each status into the notification and to the user interface. The headless
// counterpart of AgentController::start.

#include "core/agent_config.h"
#include "core/agent_status.h"
#include "core/timing.h"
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

// Shown when the credential store cannot be reached; names the fix.
extern const char* const kNoSecretServiceMessage;

// What the task is made of; the service program passes the platform's.
struct AgentServiceOptions {
    std::function<std::shared_ptr<ConfigStore>()> makeStore;
    std::shared_ptr<ConnectivitySource> connectivity;
    std::shared_ptr<ChangeSource> changeSource;
    Timing timing;
};

class _AgentTaskHandler final : public TaskHandler {
public:
    _AgentTaskHandler(ServiceHost& host, AgentServiceOptions options);
    ~_AgentTaskHandler() override;

    void onStart() override;
    void onDestroy() override;

private:
    QCoro::Task<void> _start();
    QCoro::Task<void> _startRunner();
    void _onStatus(const AgentStatus& status);
    QCoro::Task<void> _clearAndStop();

    ServiceHost& _host;
    AgentServiceOptions _options;
    std::shared_ptr<ConfigStore> _store;
    std::optional<AgentConfig> _config;
    std::shared_ptr<AgentRunner> _runner;
};

// Installs a new _AgentTaskHandler as the host's task handler.
void agentServiceCallback(ServiceHost& host, AgentServiceOptions options);

}  // namespace obrisk
