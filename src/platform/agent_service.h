#pragma once

// The headless agent: the entry function the service host calls and the task
// handler that runs an AgentRunner from the stored configuration, mirroring
// each status into the notification and to the user interface. The headless
// counterpart of AgentController::start.

#include "core/agent_status.h"

#include <string>

namespace obrisk {

class ServiceHost;

struct ServiceNotification {
    std::string title;
    std::string text;
    bool operator==(const ServiceNotification&) const = default;
};

// Title "Zenthra is connected" when online, else "Zenthra: " + the state's
// name; text the last activity, else the message, else "Sharing N folder(s)".
ServiceNotification serviceNotification(const AgentStatus& status, size_t rootCount);

}  // namespace obrisk
