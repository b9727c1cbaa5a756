#pragma once

// What obrisk-service may reach once it runs the agent: the one place that
// names its folders, their rights and its ports.

#include "platform/landlock_confinement.h"

#include <string>
#include <vector>

namespace obrisk {

// The service's policy for sharing `roots` with the server at `serverUrl`.
// Makes the trash folders the roots' deletions will use first, where the
// trash rules allow, and the configuration folder.
ConfinementPolicy servicePolicy(const std::vector<std::string>& roots, const std::string& serverUrl);

// Confines the calling process to servicePolicy and says so: the ABI at info
// priority, no confinement once at warning priority. Call it before any
// other thread starts.
ConfinementOutcome confineService(const std::vector<std::string>& roots, const std::string& serverUrl);

// The sentence the service's status gives for an outcome.
std::string confinementText(const ConfinementOutcome& outcome);

}  // namespace obrisk
