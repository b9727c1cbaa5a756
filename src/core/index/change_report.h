#pragma once

// The runner's report of one change set to the server, apart from the
// watcher so that the watcher does not depend on the server client.

#include "core/index/watcher.h"

#include <QCoroTask>

#include <memory>
#include <optional>
#include <string>

namespace obrisk {

class AgentApi;
class Indexer;
class Sandbox;

// Removals in slices of 500, created folders indexed with everything below
// them, changed folders re-listed one level deep. Gives the activity to
// publish ("Updated N changed folder(s)"), or nothing when the set held
// nothing to report. Failures propagate.
QCoro::Task<std::optional<std::string>> reportChanges(FolderChanges changes, std::shared_ptr<AgentApi> api,
                                                      std::shared_ptr<Indexer> indexer,
                                                      std::shared_ptr<const Sandbox> sandbox);

}  // namespace obrisk
