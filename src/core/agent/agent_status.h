#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace obrisk {

enum class AgentState { stopped, starting, online, offline, unpaired };

// "stopped", "starting", "online", "offline" or "unpaired".
const char* stateName(AgentState state);

struct AgentStatus {
    AgentState state = AgentState::stopped;
    std::optional<std::string> message;
    std::optional<std::string> lastActivity;
    int64_t commandsRun = 0;
    int64_t indexed = 0;
    std::vector<std::string> missingRoots;
    // lastActivity is the running text of work under way (a scan's count, a
    // transfer's percentage), not the end of something; not in the JSON form.
    bool progress = false;

    bool operator==(const AgentStatus&) const = default;
};

// {"state","message","lastActivity","commandsRun","indexed","missingRoots"},
// in that order; absent texts are null.
boost::json::object toJson(const AgentStatus& status);

}  // namespace obrisk
