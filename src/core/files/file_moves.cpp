#include "core/files/file_moves.h"

#include "core/base/errors.h"
#include "core/base/worker.h"
#include "core/files/fs.h"
#include "core/files/paths.h"

#include <cerrno>

namespace obrisk {

std::string firstFreePath(const std::string& path, const std::function<bool(const std::string&)>& taken) {
    if (!taken(path)) return path;
    const std::string folder = paths::parent(path);
    const auto [base, extension] = paths::splitExtension(paths::lastComponent(path));
    for (unsigned long n = 1;; ++n) {
        std::string candidate = paths::join(folder, base + " (" + std::to_string(n) + ")" + extension);
        if (!taken(candidate)) return candidate;
    }
}

void copyTree(const std::string& from, const std::string& to, bool keepAttributes) {
    const auto st = fs::lstat(from);
    if (!st) return;
    switch (st->kind) {
    case fs::Kind::Folder:
        // A copy into its own subtree would never end.
        if (paths::isInside(paths::normalize(to), paths::normalize(from))) throwErrno(EINVAL, to);
        fs::makeFolders(to);
        for (const fs::Entry& entry : fs::list(from)) {
            const std::string child = paths::join(from, entry.name);
            // An entry deleted meanwhile is skipped; the whole folder gone
            // (its drive unplugged) fails the copy instead of ending it early.
            if (!fs::exists(child) && !fs::exists(from)) throwErrno(ENOENT, from);
            copyTree(child, paths::join(to, entry.name), keepAttributes);
        }
        break;
    case fs::Kind::File: fs::copyFile(from, to); break;
    case fs::Kind::Link: fs::makeLink(fs::readLink(from), to); break;
    case fs::Kind::Other: return;
    }
    // After the contents, so that a read-only folder can still be filled.
    if (keepAttributes) fs::setAttributes(to, *st);
}

QCoro::Task<void> copyEntity(std::string from, std::string to) {
    auto work = [from, to] { copyTree(from, to, false); };
    co_await onWorker(std::move(work));
}

QCoro::Task<void> moveEntity(std::string from, std::string to) {
    try {
        fs::renameNoReplace(from, to);
        co_return;
    } catch (const FileSystemError& error) {
        // Something is at the destination: copying would merge into it.
        if (error.errorNumber() == EEXIST) throw;
    }
    auto work = [from, to] {
        const auto st = fs::lstat(from);
        copyTree(from, to, true);
        if (st && st->isFolder()) {
            fs::removeTree(from);
        } else {
            fs::removeFile(from);
        }
    };
    co_await onWorker(std::move(work));
}

QCoro::Task<std::string> freePath(std::string path) {
    co_return firstFreePath(path, [](const std::string& p) { return fs::exists(p); });
}

QCoro::Task<std::string> putBack(std::string trashed, std::string wanted) {
    std::string destination = co_await freePath(wanted);
    fs::makeFolders(paths::parent(destination));
    co_await moveEntity(trashed, destination);
    co_return destination;
}

}  // namespace obrisk
