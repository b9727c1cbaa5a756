#include "core/files/disk.h"

#include "core/base/errors.h"
#include "core/files/fs.h"

#include <sys/statvfs.h>

namespace obrisk {

DiskSpace diskSpace(const std::string& path) {
    struct statvfs vfs;
    if (path.find('\0') != std::string::npos || ::statvfs(path.c_str(), &vfs) != 0) return {};
    // The same figures df -k prints: available to unprivileged users, and size.
    return {static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize),
            static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize)};
}

bool folderExists(const std::string& path) {
    try {
        const auto st = fs::stat(path);
        return st && st->isFolder();
    } catch (const FileSystemError&) {
        return false;
    }
}

}  // namespace obrisk
