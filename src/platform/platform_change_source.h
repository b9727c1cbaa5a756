#pragma once

#include "core/index/watcher.h"

#include <memory>

namespace obrisk {

// This platform's change notifications (inotify on Linux, FSEvents on
// macOS), or nothing where the platform offers none.
std::shared_ptr<ChangeSource> platformChangeSource();

}  // namespace obrisk
