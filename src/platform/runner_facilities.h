#pragma once

// What a runner takes from this platform: change notifications, the trash,
// the image library, and handing freed memory back to the system.

#include "core/agent/runner.h"

namespace obrisk {

// The trash of the running platform.
std::shared_ptr<Trash> platformTrash(std::shared_ptr<const Sandbox> sandbox);

// Runner options with this platform's facilities; network policy and timing
// stay at their defaults for the caller to set.
RunnerOptions platformRunnerOptions();

}  // namespace obrisk
