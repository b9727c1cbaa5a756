#pragma once

// The command line of obrisk-service.

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace obrisk::service {

struct Help {};
struct Version {};
struct Run {};
struct Pair {
    std::string code;
    std::optional<std::string> name;  // absent: the default device name
};
struct Share {
    std::vector<std::string> paths;
};
struct Unshare {
    std::vector<std::string> paths;
};
struct Status {};
struct Unpair {};
// Not in the usage: confines itself as `run` does, then tries each access
// and prints its outcome, for the tests of the confinement.
struct ConfinementCheck {
    std::vector<std::string> accesses;  // pairs: read|write|list|exec PATH, connect PORT
};

// Not in the usage: the agent as `run` starts it under its supervision.
struct AgentWorker {};

// A command line that does not parse; `message` is one sentence.
struct UsageError {
    std::string message;
};

using Command =
    std::variant<Help, Version, Run, Pair, Share, Unshare, Status, Unpair, ConfinementCheck, AgentWorker, UsageError>;

// `args` without the program name.
Command parseCommandLine(const std::vector<std::string>& args);

extern const char* const kUsage;

}  // namespace obrisk::service
