#pragma once

#include <optional>
#include <string>
#include <vector>

namespace obrisk {

// What the agent learned at pairing and what the user chose afterwards.
// An immutable value: a change makes a new one with copyWith.
struct AgentConfig {
    std::string serverUrl;
    std::string deviceId;
    std::string deviceName;
    std::string workspaceName;
    std::vector<std::string> roots;
    bool allowMobileData = false;
    bool paused = false;

    AgentConfig copyWith(std::optional<std::vector<std::string>> roots = std::nullopt,
                         std::optional<bool> paused = std::nullopt) const;

    bool operator==(const AgentConfig&) const = default;
};

}  // namespace obrisk
