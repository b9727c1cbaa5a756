#pragma once

// The macOS trash layout: the home folder's .Trash, and .Trashes/UID at the
// top of each volume under /Volumes. Plain POSIX, so it builds and is tested
// everywhere.

#include "core/files/trash.h"

#include <memory>
#include <optional>
#include <string>

namespace obrisk {

class Sandbox;

class MacTrash : public Trash, public std::enable_shared_from_this<MacTrash> {
public:
    // `home` defaults to $HOME ("/" when unset); `volumes` is where volumes
    // are mounted (tests point both at temporary folders).
    explicit MacTrash(std::shared_ptr<const Sandbox> sandbox, std::optional<std::string> home = std::nullopt,
                      std::string volumes = "/Volumes");

    QCoro::Task<std::optional<std::string>> moveToTrash(std::string path) override;
    QCoro::Task<std::string> restore(std::string path, std::optional<std::string> trashedAs) override;

    // The trash folder for an item at the canonical `path`.
    std::string trashFolderFor(const std::string& path) const;

private:
    std::shared_ptr<const Sandbox> _sandbox;
    std::string _home;
    std::string _volumes;
};

}  // namespace obrisk
