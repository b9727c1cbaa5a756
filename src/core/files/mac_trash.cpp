/*
 * Picks a macOS trash folder for a path and moves items into it or back out of it. trashFolderFor
 * chooses between a per-user .Trashes folder at the top of a volume under the volumes folder and
 * the home .Trash. Both moveToTrash and restore rely on it, so a restore accepts only a trashed
 * path under the folder that the item's former place maps to. Both coroutines hold a shared
 * pointer to the object across their suspensions, so the object must be owned by a shared_ptr.
 */
#include "core/files/mac_trash.h"

#include "core/base/errors.h"
#include "core/files/file_moves.h"
#include "core/files/fs.h"
#include "core/files/paths.h"
#include "core/files/sandbox.h"

#include <cstdlib>

namespace obrisk {
namespace {

// With HOME unset the home trash becomes "/.Trash".
std::string homeFromEnvironment() {
    const char* home = std::getenv("HOME");
    return home ? std::string(home) : std::string("/");
}

}  // namespace

MacTrash::MacTrash(std::shared_ptr<const Sandbox> sandbox, std::optional<std::string> home, std::string volumes)
    : _sandbox(std::move(sandbox)), _home(home ? std::move(*home) : homeFromEnvironment()),
      _volumes(paths::normalize(volumes)) {}

std::string MacTrash::trashFolderFor(const std::string& path) const {
    if (paths::isInside(path, _volumes)) {
        // The volume is the first component below the volumes folder: with _volumes "/Volumes" and
        // path "/Volumes/Disk/a/b", rel is "Disk/a/b" and the trash is
        // "/Volumes/Disk/.Trashes/501" for uid 501.
        const std::string rel = paths::relative(path, _volumes);
        const std::string volume = paths::join(_volumes, rel.substr(0, rel.find('/')));
        return paths::join(paths::join(volume, ".Trashes"), std::to_string(currentUid()));
    }
    return paths::join(_home, ".Trash");
}

QCoro::Task<std::optional<std::string>> MacTrash::moveToTrash(std::string path) {
    // Keeps the object alive while the coroutine is suspended.
    auto self = shared_from_this();
    const std::string folder = trashFolderFor(path);
    // The trash folder and any missing parents are made before a name is sought in it.
    fs::makeFolders(folder);
    // The name sought starts as the item's last component inside the trash folder; freePath's
    // result is where the item goes.
    std::string destination = co_await freePath(paths::join(folder, paths::lastComponent(path)));
    co_await moveEntity(path, destination);
    co_return destination;
}

QCoro::Task<std::string> MacTrash::restore(std::string path, std::optional<std::string> trashedAs) {
    auto self = shared_from_this();
    // The former place must pass the sandbox and must not be a root; its canonical form then picks
    // the trash folder.
    const std::string place = _sandbox->resolveChild(path);
    const std::string folder = trashFolderFor(place);
    if (!trashedAs) throw NotInTrash(path);
    const std::string trashed = paths::normalize(*trashedAs);
    // Only a path inside the trash folder for the former place is accepted, so restore cannot pull
    // items from elsewhere on disk.
    if (!paths::isInside(trashed, folder)) throw SandboxViolation("Not in the Trash: " + *trashedAs);
    if (!fs::exists(trashed)) throw NotInTrash(path);
    co_return co_await putBack(trashed, place);
}

}  // namespace obrisk
