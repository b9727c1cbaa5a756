/*
 * Turns an AgentStatus into the service notification's title and text; for example, three shared
 * folders with no activity and no message give the text "Sharing 3 folder(s)".
 */
#include "platform/agent_service.h"

namespace obrisk {

ServiceNotification serviceNotification(const AgentStatus& status, size_t rootCount) {
    ServiceNotification notification;
    notification.title = status.state == AgentState::online
                             ? std::string("Zenthra is connected")
                             : std::string("Zenthra: ") + stateName(status.state);
    // Activity wins even when a message is also set.
    if (status.lastActivity)
        notification.text = *status.lastActivity;
    else if (status.message)
        notification.text = *status.message;
    else
        notification.text = "Sharing " + std::to_string(rootCount) + " folder(s)";
    return notification;
}

}  // namespace obrisk
