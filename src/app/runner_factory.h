#pragma once

// The controller's runners: AgentRunner with the given options.

#include "app/agent_controller.h"
#include "core/agent/runner.h"

namespace obrisk {

RunnerFactory agentRunnerFactory(RunnerOptions options = {});

}  // namespace obrisk
