/*
 * Makes a changed AgentConfig: only the roots or paused flag that are given replace the copied
 * values.
 */
#include "core/agent/agent_config.h"

namespace obrisk {

AgentConfig AgentConfig::copyWith(std::optional<std::vector<std::string>> newRoots,
                                  std::optional<bool> newPaused) const {
    AgentConfig copy = *this;
    if (newRoots) copy.roots = std::move(*newRoots);
    if (newPaused) copy.paused = *newPaused;
    return copy;
}

}  // namespace obrisk
