#pragma once

// The recoverable trash: where a deleted item goes and how it comes back.

#include <QCoroTask>

#include <optional>
#include <string>

namespace obrisk {

class Trash {
public:
    virtual ~Trash() = default;
    // Moves an existing canonical child of a root into the trash of its
    // volume; gives where it now lies ("trashedAs") when known.
    virtual QCoro::Task<std::optional<std::string>> moveToTrash(std::string path) = 0;
    // Puts the item found at `trashedAs` back at (or beside) its former
    // `path`, as the server sends it; gives where it now lies. Throws
    // NotInTrash, SandboxViolation or FileSystemError.
    virtual QCoro::Task<std::string> restore(std::string path, std::optional<std::string> trashedAs) = 0;
};

// The user id, read once per process.
unsigned currentUid();

}  // namespace obrisk
