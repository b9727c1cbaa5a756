#pragma once

// The freedesktop.org trash: $XDG_DATA_HOME/Trash for the home volume,
// $topdir/.Trash-$uid for other mounted volumes, each with files/ and
// info/NAME.trashinfo, so the desktop's trash shows and restores our items.

#include "core/files/trash.h"

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace obrisk {

class Sandbox;

class UnixTrash : public Trash, public std::enable_shared_from_this<UnixTrash> {
public:
    // `dataHome` defaults to $XDG_DATA_HOME, else $HOME/.local/share.
    explicit UnixTrash(std::shared_ptr<const Sandbox> sandbox, std::optional<std::string> dataHome = std::nullopt);

    QCoro::Task<std::optional<std::string>> moveToTrash(std::string path) override;
    QCoro::Task<std::string> restore(std::string path, std::optional<std::string> trashedAs) override;

    const std::string& homeTrash() const { return _homeTrash; }

    // A trash folder (holding files/ and info/) and the folder its
    // .trashinfo paths are relative to ("" for absolute paths).
    struct Place {
        std::string folder;
        std::string topdir;
    };

private:
    // Where an item on device `device` (found at `existing`) goes: its
    // volume's trash first, the home trash as the fallback.
    std::vector<Place> _placesFor(const std::string& existing, dev_t device) const;

    std::shared_ptr<const Sandbox> _sandbox;
    std::string _homeTrash;
};

// The .trashinfo text for an item trashed at `deletedAt` (seconds since the
// epoch, written in local time).
std::string trashInfo(const std::string& originalPath, time_t deletedAt);
// Makes the trash folders deleting under `roots` will use, where the trash
// rules allow: the home trash, and the trash of each other volume holding a
// root. Gives the folders made or found usable.
std::vector<std::string> prepareTrashes(const std::vector<std::string>& roots,
                                        std::optional<std::string> dataHome = std::nullopt);
// Percent-escapes every byte except letters, digits, "-._~" and "/".
std::string escapeTrashPath(const std::string& path);

}  // namespace obrisk
