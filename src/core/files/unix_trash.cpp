/*
 * Implements the freedesktop.org trash. For an item, _placesFor compares its device with the home
 * trash's and yields either the home trash alone or the volume's .Trash-UID at the mount top
 * followed by the home trash. moveToTrash takes the first usable place, reserves a name by writing
 * its .trashinfo exclusively, then moves the item. restore checks the former place through the
 * sandbox, accepts only trashed paths under a place's files folder, and afterwards removes the
 * info file. prepareTrashes sets up the same folders ahead of time.
 */
#include "core/files/unix_trash.h"

#include "core/base/errors.h"
#include "core/files/file_moves.h"
#include "core/files/fs.h"
#include "core/files/paths.h"
#include "core/files/sandbox.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace obrisk {
namespace {

std::string defaultDataHome() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored.
    if (xdg && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    // With HOME unset this gives "/.local/share".
    return paths::join(home ? home : "/", ".local/share");
}

// The device of the nearest existing folder at or above `path`, links followed.
dev_t deviceOf(std::string path) {
    for (;;) {
        if (const auto st = fs::stat(path)) return st->device;
        const std::string up = paths::parent(path);
        // Throws ENOENT only when even the root cannot be stat'ed.
        if (up == path) throwErrno(ENOENT, path);
        path = up;
    }
}

// The highest folder above `path` still on `device`: the volume's mount point.
std::string mountTop(std::string path, dev_t device) {
    for (;;) {
        const std::string up = paths::parent(path);
        if (up == path) return path;
        // lstat of the parent, so a link above is not followed. The walk stops below the first
        // folder on another device: "/mnt/usb/a/b" on the stick's device ends at "/mnt/usb".
        const auto st = fs::lstat(up);
        if (!st || st->device != device) return path;
        path = up;
    }
}

// Makes the volume trash usable (mode 0700, ours, not a link), or says no.
bool prepareVolumeTrash(const std::string& folder) {
    try {
        fs::makeFolders(folder, 0700);
        // Somebody else's folder or a link planted there is not our trash.
        const auto st = fs::lstat(folder);
        // lstat, so a link at the name fails isFolder; a folder owned by another user is refused
        // too.
        if (!st || !st->isFolder() || st->owner != currentUid()) return false;
        fs::makeFolders(paths::join(folder, "files"), 0700);
        fs::makeFolders(paths::join(folder, "info"), 0700);
        return true;
    } catch (const FileSystemError&) {
        return false;
    }
}

std::string infoFileFor(const std::string& folder, const std::string& trashed) {
    // The info file for "files/a.txt" is "info/a.txt.trashinfo".
    return paths::join(paths::join(folder, "info"), std::string(paths::lastComponent(trashed)) + ".trashinfo");
}

}  // namespace

std::string escapeTrashPath(const std::string& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        // Any other byte becomes "%" and two upper-case hex digits: a space gives "%20", and byte
        // 0xC3 gives "%C3".
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string trashInfo(const std::string& originalPath, time_t deletedAt) {
    std::tm local{};
    ::localtime_r(&deletedAt, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    return "[Trash Info]\nPath=" + escapeTrashPath(originalPath) + "\nDeletionDate=" + date + "\n";
}

UnixTrash::UnixTrash(std::shared_ptr<const Sandbox> sandbox, std::optional<std::string> dataHome)
    : _sandbox(std::move(sandbox)),
      // Canonical, as every path the file calls act on must be.
      _homeTrash(paths::canonical(paths::join(dataHome ? *dataHome : defaultDataHome(), "Trash"))) {}

std::vector<UnixTrash::Place> UnixTrash::_placesFor(const std::string& existing, dev_t device) const {
    Place home{_homeTrash, ""};
    // On the home trash's device there is only the home trash, with absolute info paths.
    if (device == deviceOf(_homeTrash)) return {home};
    const std::string top = mountTop(existing, device);
    // Otherwise the volume trash comes first, with info paths relative to its mount top, then the
    // home trash.
    return {{paths::join(top, ".Trash-" + std::to_string(currentUid())), top}, home};
}

QCoro::Task<std::optional<std::string>> UnixTrash::moveToTrash(std::string path) {
    auto self = shared_from_this();
    // lstat, so a link is trashed itself rather than its target, and its own device picks the
    // volume.
    const auto st = fs::lstat(path);
    if (!st) throwErrno(ENOENT, path);
    Place chosen;
    // A volume trash that cannot be prepared is skipped. The home place is last and never skipped;
    // a failure there throws. So chosen is always set after the loop.
    for (const Place& place : _placesFor(path, st->device)) {
        if (place.topdir.empty()) {
            fs::makeFolders(paths::join(place.folder, "files"), 0700);
            fs::makeFolders(paths::join(place.folder, "info"), 0700);
        } else if (!prepareVolumeTrash(place.folder)) {
            continue;
        }
        chosen = place;
        break;
    }
    const std::string files = paths::join(chosen.folder, "files");
    // In a volume trash the recorded path is relative: "/mnt/usb/docs/a.txt" is written as
    // "docs/a.txt".
    const std::string original = chosen.topdir.empty() ? path : paths::relative(path, chosen.topdir);
    // A name counts as taken if the file or its info file exists, so a leftover info file is not
    // reused.
    const auto taken = [&chosen](const std::string& p) {
        return fs::exists(p) || fs::exists(infoFileFor(chosen.folder, p));
    };
    std::string destination;
    std::string info;
    // If another writer creates the same info file after the check, EEXIST sends the loop round
    // for the next free name; any other error propagates.
    for (;;) {
        destination = firstFreePath(paths::join(files, paths::lastComponent(path)), taken);
        info = infoFileFor(chosen.folder, destination);
        try {
            // Written first and exclusively: the info file reserves the name.
            fs::writeNewFile(info, trashInfo(original, std::time(nullptr)), 0600);
            break;
        } catch (const FileSystemError& error) {
            if (error.errorNumber() != EEXIST) throw;
        }
    }
    try {
        co_await moveEntity(path, destination);
    } catch (...) {
        // A partial copy keeps its info so the desktop's trash can empty it.
        try {
            // The info file is dropped only when nothing reached the destination.
            if (!fs::exists(destination)) fs::removeFile(info);
        } catch (const FileSystemError&) {}
        throw;
    }
    co_return destination;
}

QCoro::Task<std::string> UnixTrash::restore(std::string path, std::optional<std::string> trashedAs) {
    auto self = shared_from_this();
    const std::string place = _sandbox->resolveChild(path);
    std::string existing = place;
    std::optional<fs::Status> status;
    while (!(status = fs::lstat(existing))) existing = paths::parent(existing);
    const auto places = _placesFor(existing, status->device);
    // The sandbox check comes before trashedAs is required, so a bad former path reports
    // SandboxViolation first.
    if (!trashedAs) throw NotInTrash(path);
    const std::string trashed = paths::normalize(*trashedAs);
    std::optional<Place> from;
    for (const Place& p : places) {
        // The trashed path must lie inside some place's files folder.
        if (paths::isInside(trashed, paths::join(p.folder, "files"))) from = p;
    }
    if (!from) throw SandboxViolation("Not in the Trash: " + *trashedAs);
    if (!fs::exists(trashed)) throw NotInTrash(path);
    std::string restored = co_await putBack(trashed, place);
    // Only a direct child of files/ has its own info file; a path deeper inside a trashed folder
    // leaves the info alone.
    if (paths::parent(trashed) == paths::join(from->folder, "files")) {
        try {
            fs::removeFile(infoFileFor(from->folder, trashed));
        } catch (const FileSystemError&) {
            // The item is back; an info file without its item is ignored by trash viewers.
        }
    }
    co_return restored;
}

std::vector<std::string> prepareTrashes(const std::vector<std::string>& roots, std::optional<std::string> dataHome) {
    const std::string home = paths::join(dataHome ? *dataHome : defaultDataHome(), "Trash");
    std::vector<std::string> folders;
    try {
        fs::makeFolders(paths::join(home, "files"), 0700);
        fs::makeFolders(paths::join(home, "info"), 0700);
        folders.push_back(home);
    } catch (const FileSystemError&) {
        // Without a home trash, deleting fails as it would unconfined.
    }
    for (const auto& root : roots) {
        const auto st = fs::stat(root);
        // Roots that are missing, or on the home trash's device, need no volume trash.
        if (!st || st->device == deviceOf(home)) continue;
        const std::string trash = paths::join(mountTop(root, st->device), ".Trash-" + std::to_string(currentUid()));
        // Several roots on one volume share a trash, so each folder is prepared and listed once.
        if (std::find(folders.begin(), folders.end(), trash) == folders.end() && prepareVolumeTrash(trash))
            folders.push_back(trash);
    }
    return folders;
}

}  // namespace obrisk
