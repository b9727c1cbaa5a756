#pragma once

// One agent per user account: the desktop program's runners run only while
// it holds the agent lock. When another program (the headless service) holds
// it, the runner ends at once with a sentence saying who runs the agent, and
// the screens show that instead of a second agent's status.

#include "app/agent_controller.h"

namespace obrisk::host {

// Wraps `inner`: the first runner that starts takes the lock and the program
// keeps it until it exits; while it cannot be taken, every start tries again.
RunnerFactory singleAgentRunnerFactory(RunnerFactory inner);

}  // namespace obrisk::host
