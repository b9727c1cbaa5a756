/*
 * Gives AgentStatus its names and JSON form, which the service sends out; the progress flag is
 * left out of the JSON.
 */
#include "core/agent/agent_status.h"

namespace obrisk {

const char* stateName(AgentState state) {
    switch (state) {
    case AgentState::stopped: return "stopped";
    case AgentState::starting: return "starting";
    case AgentState::online: return "online";
    case AgentState::offline: return "offline";
    case AgentState::unpaired: return "unpaired";
    }
    // Reached only for a value outside the enumerators, which is then named as stopped.
    return "stopped";
}

boost::json::object toJson(const AgentStatus& status) {
    // Absent message or lastActivity becomes JSON null rather than a missing member, so all six
    // members are always present.
    auto text = [](const std::optional<std::string>& value) -> boost::json::value {
        return value ? boost::json::value(*value) : boost::json::value(nullptr);
    };
    boost::json::array missing;
    for (const auto& root : status.missingRoots) missing.emplace_back(root);
    boost::json::object out;
    out["state"] = stateName(status.state);
    out["message"] = text(status.message);
    out["lastActivity"] = text(status.lastActivity);
    out["commandsRun"] = status.commandsRun;
    out["indexed"] = status.indexed;
    out["missingRoots"] = std::move(missing);
    return out;
}

}  // namespace obrisk
