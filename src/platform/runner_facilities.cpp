/*
 * Gathers this platform's facilities into one RunnerOptions: change notifications, a trash factory
 * chosen at compile time (the macOS trash or the Unix one, each given the sandbox), the thumbnail
 * makers and their cache, and handing free heap memory back.
 */
#include "platform/runner_facilities.h"

#include "core/files/mac_trash.h"
#include "core/files/unix_trash.h"
#include "platform/image_library.h"
#include "platform/memory.h"
#include "platform/platform_change_source.h"

#include <QtGlobal>

namespace obrisk {

std::shared_ptr<Trash> platformTrash(std::shared_ptr<const Sandbox> sandbox) {
#ifdef Q_OS_MACOS
    return std::make_shared<MacTrash>(std::move(sandbox));
#else
    return std::make_shared<UnixTrash>(std::move(sandbox));
#endif
}

RunnerOptions platformRunnerOptions() {
    // The change source is made once, here; where the platform has none this field stays empty.
    return RunnerOptions{.changeSource = platformChangeSource(),
                         .makeTrash = &platformTrash,
                         .imageEngine = &engineImageThumbnail,
                         .imageLibrary = &imageFileThumbnail,
                         .thumbnailCacheFolder = thumbnailCacheFolder(),
                         .thumbnailCodec = engineCacheCodec(),
                         .releaseMemory = &releaseFreeMemory};
}

}  // namespace obrisk
