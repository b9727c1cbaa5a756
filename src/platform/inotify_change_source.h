#pragma once

// Linux change notifications: one inotify instance per root, a watch per
// folder (added for new folders as they appear), moves paired by cookie.

#include "core/index/watcher.h"

namespace obrisk {

class InotifyChangeSource final : public ChangeSource {
public:
    // The user text naming the limit when watches run out.
    static constexpr const char* kLimitReason =
        "the system's limit on watched folders was reached (raise fs.inotify.max_user_watches)";

    std::unique_ptr<ChangeSubscription> subscribe(const std::string& root, ChangeHandlers handlers) override;
};

}  // namespace obrisk
