/*
 * Carries out the POSIX file calls, acting on an entry through the folder that holds it: Parent
 * opens that folder with openFolderNoLinks, which tries openat2 and falls back to a walk from "/"
 * one component at a time, and the *at calls then work by name. Folders are read through
 * FolderReader into Entry lists, with fstatat where the listed kind is unknown. File contents move
 * in the kernel where possible (copy_file_range, then sendfile) and through a buffer otherwise.
 * Each failure ends in throwErrno, and each descriptor is held by Fd or FolderReader so that it is
 * closed on every path out.
 */
#include "core/files/fs.h"
#include "core/files/fs_detail.h"

#include "core/base/errors.h"
#include "core/files/folder_reader.h"
#include "core/files/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/openat2.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <climits>
#include <memory>
#include <utility>

namespace obrisk::fs {
namespace {

// A path with a NUL byte would silently name a shorter path in every call.
const char* cpath(const std::string& path) {
    if (path.find('\0') != std::string::npos) throwErrno(EINVAL, path);
    return path.c_str();
}

Kind kindOf(mode_t mode) {
    if (S_ISREG(mode)) return Kind::File;
    if (S_ISDIR(mode)) return Kind::Folder;
    if (S_ISLNK(mode)) return Kind::Link;
    return Kind::Other;
}

// DT_UNKNOWN lands in Other here; readEntries asks fstatat for those.
Kind kindOf(unsigned char direntType) {
    switch (direntType) {
    case DT_REG: return Kind::File;
    case DT_DIR: return Kind::Folder;
    case DT_LNK: return Kind::Link;
    default: return Kind::Other;
    }
}

Status toStatus(const struct stat& st) {
    Status s;
    s.kind = kindOf(st.st_mode);
    s.size = static_cast<int64_t>(st.st_size);
    // Keeps setuid, setgid, sticky and permission bits and drops the type bits, so the value can
    // go straight to open or fchmodat.
    s.mode = st.st_mode & 07777;
#ifdef __APPLE__
    s.modified = st.st_mtimespec;
#else
    s.modified = st.st_mtim;
#endif
    s.device = st.st_dev;
    s.owner = st.st_uid;
    return s;
}

// ENOTDIR counts as absence: in "/a/file.txt/x" a component on the way is a file, so nothing can
// be at the path.
bool isAbsence(int error) { return error == ENOENT || error == ENOTDIR; }

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

}  // namespace

// Opens "/" and then each component relative to the one before, with O_NOFOLLOW, closing each
// parent as it goes; runs of slashes are skipped, so "/a//b/" opens "a" and then "b" and returns
// the descriptor of "b".
int _openFolderStepwise(const std::string& path) {
    int fd = ::open("/", kFolderFlags);
    size_t start = 0;
    while (fd >= 0) {
        while (start < path.size() && path[start] == '/') ++start;
        // No component is left: fd is the last folder opened, or "/" itself for the path "/".
        if (start >= path.size()) return fd;
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(start, end - start);
        const int next = ::openat(fd, name.c_str(), kFolderFlags | O_NOFOLLOW);
        // Saved before fstatat and close can overwrite it.
        int error = errno;
        // Some systems say ENOTDIR for a link opened as a folder without following it.
        struct stat st;
        if (next < 0 && error == ENOTDIR && ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
            error = ELOOP;
        }
        ::close(fd);
        // Restored after the close, so when next is -1 and the loop ends the caller sees why the
        // openat failed.
        errno = error;
        fd = next;
        start = end;
    }
    // Reached when "/" or a component could not be opened; errno holds the reason.
    return -1;
}

namespace {

// The folder at the absolute `path`, opened without following any link on
// the way (ELOOP when one is there).
int openFolderNoLinks(const std::string& path) {
    // A relative path would resolve against the current folder, which none of this walk checks.
    if (path.empty() || path.front() != '/') throwErrno(EINVAL, path);
#ifdef __linux__
    open_how how{};
    how.flags = kFolderFlags;
    // Any link on the way, the last component included, fails the open with ELOOP.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, cpath(path), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // Kernels before 5.6 lack openat2; some sandboxes refuse it.
    if (errno != ENOSYS && errno != EPERM) throwErrno(path);
#endif
    // Also the only path on systems without openat2.
    const int fd2 = _openFolderStepwise(cpath(path));
    if (fd2 < 0) throwErrno(path);
    return fd2;
}

// The folder holding an entry, opened without following links, and the
// entry's name in it: what every call that acts on the entry goes through.
struct Parent {
    Fd folder;
    std::string name;

    // The folder is opened before the name is checked; when the check throws, the already built Fd
    // closes it.
    explicit Parent(const std::string& path) : folder(open(path)), name(paths::lastComponent(path)) {
        if (name.empty() || name == "." || name == "..") throwErrno(EINVAL, path);
    }
    int fd() const { return folder.get(); }
    const char* entry() const { return name.c_str(); }

private:
    static int open(const std::string& path) {
        const std::string parent = paths::parent(path);
        // Only "/" is its own parent, and it has no holding folder to act in.
        if (parent == path) throwErrno(EINVAL, path);
        return openFolderNoLinks(parent);
    }
};

// Reads every entry of the folder open in `reader`.
std::vector<Entry> readEntries(FolderReader& reader, const std::string& path) {
    std::vector<Entry> entries;
    std::string_view name;
    unsigned char type = DT_UNKNOWN;
    for (;;) {
        switch (reader.next(name, type)) {
        case FolderReader::Step::failed: throwErrno(path);
        case FolderReader::Step::end: return entries;
        case FolderReader::Step::child: break;
        }
        Kind kind = kindOf(type);
        // Some file systems list no kinds; the entry is asked directly, relative to the open
        // folder and without following it. When it is gone meanwhile, it stays Other.
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(reader.fd(), name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0) kind = kindOf(st.st_mode);
        }
        // Copied, since the view points into the reader's buffer, which the next call overwrites.
        entries.push_back({std::string(name), kind});
    }
}

// A reader of the open folder `fd`, which it takes over.
void adoptFolder(FolderReader& reader, int fd, const std::string& path) {
    // On failure adopt has already closed fd, so nothing leaks.
    if (!reader.adopt(fd)) throwErrno(path);
}

int openFolder(int at, const char* name, const std::string& path, int flags = 0) {
    const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
    if (fd < 0) throwErrno(path);
    return fd;
}

// Depth-first: the whole listing is read before anything is deleted, so deleting never disturbs
// the reading, and one descriptor stays open per level of depth.
void removeTreeAt(int parentFd, const char* name, const std::string& path) {
    {
        FolderReader folder;
        // O_NOFOLLOW: a link swapped in for a child folder after the listing fails with ELOOP
        // rather than having its target emptied.
        adoptFolder(folder, openFolder(parentFd, name, path, O_NOFOLLOW), path);
        for (const Entry& entry : readEntries(folder, path)) {
            const std::string child = paths::join(path, entry.name);
            if (entry.kind == Kind::Folder) {
                removeTreeAt(folder.fd(), entry.name.c_str(), child);
            } else if (::unlinkat(folder.fd(), entry.name.c_str(), 0) != 0 && errno != ENOENT) {
                throwErrno(child);
            }
        }
    }
    // The reader's block has ended, so the folder's descriptor is closed first. An entry added
    // during the walk makes this fail with the folder's path.
    if (::unlinkat(parentFd, name, AT_REMOVEDIR) != 0) throwErrno(path);
}

void copyBytes(int in, int out, const std::string& to) {
    // 64 KiB on the stack for each call.
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(to);
        }
        if (n == 0) return;
        writeAll(out, buffer, static_cast<size_t>(n), to);
    }
}

#ifdef __linux__
// Errors that mean "this kernel call cannot copy between these two files"
// (ENOTSUP is EOPNOTSUPP on Linux).
bool unsupported(int error) { return error == ENOSYS || error == EXDEV || error == EINVAL || error == EOPNOTSUPP; }

// Copies with one in-kernel call until the end; false when the call cannot
// copy between these files and nothing was copied yet.
bool copyInKernel(ssize_t (*call)(int in, int out, size_t chunk), int in, int out, bool& copied,
                  const std::string& to) {
    // 1 GiB asked per call; the calls may move fewer bytes, and the loop repeats until 0 marks the
    // end of the input.
    constexpr size_t chunk = size_t(1) << 30;
    for (;;) {
        const ssize_t n = call(in, out, chunk);
        if (n > 0) {
            copied = true;
            continue;
        }
        if (n == 0) return true;
        if (errno == EINTR) continue;
        // Once any byte has moved, every error throws. Before that, only the errors in
        // unsupported() give false, with both file offsets still at 0, so the next method starts
        // from the beginning.
        if (copied || !unsupported(errno)) throwErrno(to);
        return false;
    }
}

// Null offsets: the descriptors' own offsets are used and advanced, so each call continues where
// the last one stopped.
ssize_t copyRange(int in, int out, size_t chunk) { return ::copy_file_range(in, nullptr, out, nullptr, chunk, 0); }
// sendfile takes the output descriptor first.
ssize_t sendFile(int in, int out, size_t chunk) { return ::sendfile(out, in, nullptr, chunk); }

// In-kernel copy: copy_file_range, then sendfile, then plain reads and writes.
void copyContents(int in, int out, const std::string& to) {
    bool copied = false;
    // sendfile is tried only when copy_file_range gave false, which happens only while nothing has
    // been copied.
    if (copyInKernel(copyRange, in, out, copied, to) || copyInKernel(sendFile, in, out, copied, to)) return;
    copyBytes(in, out, to);
}
#else
void copyContents(int in, int out, const std::string& to) { copyBytes(in, out, to); }
#endif

}  // namespace

Fd::~Fd() {
    if (_fd >= 0) ::close(_fd);
}

// After release the destructor has nothing to close.
int Fd::release() { return std::exchange(_fd, -1); }

void Fd::close(const std::string& path) {
    // Released first, so the destructor never closes the same number again, even when this close
    // fails and throws.
    if (::close(release()) != 0) throwErrno(path);
}

int64_t fileSize(int fd, const std::string& path) {
    struct stat st;
    if (::fstat(fd, &st) != 0) throwErrno(path);
    return static_cast<int64_t>(st.st_size);
}

// Short writes continue from where they stopped; EINTR retries.
void writeAll(int fd, const char* data, size_t size, const std::string& path) {
    for (size_t done = 0; done < size;) {
        const ssize_t w = ::write(fd, data + done, size - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            throwErrno(path);
        }
        done += static_cast<size_t>(w);
    }
}

void writeAllAt(int fd, const char* data, size_t size, int64_t offset, const std::string& path) {
    for (size_t done = 0; done < size;) {
        // The offset moves with done: 10 bytes at 100 with a short write of 4 go on at 104.
        const ssize_t w = ::pwrite(fd, data + done, size - done, off_t(offset + int64_t(done)));
        if (w < 0) {
            if (errno == EINTR) continue;
            throwErrno(path);
        }
        done += static_cast<size_t>(w);
    }
}

void truncateFile(int fd, int64_t size, const std::string& path) {
    if (::ftruncate(fd, off_t(size)) != 0) throwErrno(path);
}

// A file of 150 bytes read for 100 bytes at offset 100 gives 50: the loop stops at n == 0.
size_t readAt(int fd, char* data, size_t size, int64_t offset, const std::string& path) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + int64_t(done)));
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(path);
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

void syncFile(int fd, const std::string& path) {
    if (::fsync(fd) != 0) throwErrno(path);
}

void syncFolder(const std::string& folder) {
    Fd handle(openFolderNoLinks(folder));
    if (::fsync(handle.get()) != 0 && errno != EINVAL) throwErrno(folder);
}

int64_t Status::modifiedMillis() const {
    // Nanoseconds are cut, not rounded: 2 s and 1 500 000 ns give 2001.
    return static_cast<int64_t>(modified.tv_sec) * 1000 + modified.tv_nsec / 1000000;
}

std::optional<Status> lstat(const std::string& path) {
    struct stat st;
    if (::lstat(cpath(path), &st) == 0) return toStatus(st);
    if (isAbsence(errno)) return std::nullopt;
    throwErrno(path);
}

std::optional<Status> stat(const std::string& path) {
    struct stat st;
    if (::stat(cpath(path), &st) == 0) return toStatus(st);
    if (isAbsence(errno)) return std::nullopt;
    throwErrno(path);
}

bool exists(const std::string& path) { return lstat(path).has_value(); }

bool existsNoFollow(const std::string& path) noexcept {
    if (path.find('\0') != std::string::npos) return true;  // EINVAL: no answer
    struct stat st;
    // True when lstat succeeds or fails for any reason other than ENOENT or ENOTDIR.
    return ::lstat(path.c_str(), &st) == 0 || !isAbsence(errno);
}

std::string realPath(const std::string& path) {
    // realpath allocates the result; the unique_ptr frees it on every way out.
    std::unique_ptr<char, decltype(&::free)> real(::realpath(cpath(path), nullptr), &::free);
    if (!real) throwErrno(path);
    return std::string(real.get());
}

std::vector<Entry> list(const std::string& folder) {
    FolderReader reader;
    // The folder and every folder above it must not be links.
    adoptFolder(reader, openFolderNoLinks(folder), folder);
    return readEntries(reader, folder);
}

bool isEmptyFolder(const std::string& folder) {
    FolderReader reader;
    adoptFolder(reader, openFolderNoLinks(folder), folder);
    std::string_view name;
    unsigned char type = DT_UNKNOWN;
    // One step is enough, because the reader already skips "." and "..".
    switch (reader.next(name, type)) {
    case FolderReader::Step::failed: throwErrno(folder);
    case FolderReader::Step::end: return true;
    case FolderReader::Step::child: break;
    }
    return false;
}

void makeFolders(const std::string& path, mode_t mode) {
    if (paths::parent(path) == path) return;  // "/"
    // A folder that is there is left as it is, without opening the folder
    // above it, which a confined agent may not read (a shared folder's parent).
    try {
        // The probe descriptor is closed as soon as this scope ends.
        const Fd existing(openFolderNoLinks(path));
        return;
    } catch (const FileSystemError&) {
        // Missing, a link, or not a folder: made or refused below, as always.
    }
    int error = 0;
    // Two attempts: when the first fails with ENOENT the parents are made and mkdirat is tried
    // once more. For "/a/b/c" with only "/a" present, opening "/a/b" fails, makeFolders("/a/b")
    // runs, and the second attempt succeeds.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            const Parent at(path);
            if (::mkdirat(at.fd(), at.entry(), mode) == 0) return;
            error = errno;
            if (error == EEXIST) {
                struct stat st;
                // Follows links (flag 0), so a folder or a link to one that appeared at the name
                // is accepted.
                if (::fstatat(at.fd(), at.entry(), &st, 0) == 0 && S_ISDIR(st.st_mode)) return;
            }
        } catch (const FileSystemError& failure) {
            error = failure.errorNumber();
        }
        // Any error other than ENOENT, or ENOENT again on the second attempt, is thrown.
        if (error != ENOENT || attempt == 1) break;
        makeFolders(paths::parent(path), mode);
    }
    throwErrno(error, path);
}

void renameNoReplace(const std::string& from, const std::string& to) {
    // Both holding folders are opened without links before anything is renamed.
    const Parent source(from);
    const Parent target(to);
#ifdef __APPLE__
    if (::renameatx_np(source.fd(), source.entry(), target.fd(), target.entry(), RENAME_EXCL) == 0) return;
    const bool unsupportedHere = errno == ENOTSUP;
#else
    if (::renameat2(source.fd(), source.entry(), target.fd(), target.entry(), RENAME_NOREPLACE) == 0) return;
    // The kernel or this file system lacks the no-replace flag.
    const bool unsupportedHere = errno == EINVAL || errno == ENOSYS;
#endif
    if (!unsupportedHere) throwErrno(to);
    // The file system cannot refuse to replace: test, then rename.
    struct stat st;
    // Not following: a dangling link at `to` counts as taken.
    if (::fstatat(target.fd(), target.entry(), &st, AT_SYMLINK_NOFOLLOW) == 0) throwErrno(EEXIST, to);
    if (::renameat(source.fd(), source.entry(), target.fd(), target.entry()) != 0) throwErrno(to);
}

int openFolder(const std::string& path) { return openFolderNoLinks(path); }

int openFile(const std::string& path, int flags, mode_t mode) {
    // O_NOFOLLOW below makes a link as the last component fail with ELOOP.
    const Parent at(path);
    // Without waiting: opening a pipe waits for the other end, a device may
    // never answer. Only then is the kind known, on the open file itself.
    Fd fd(::openat(at.fd(), at.entry(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
    // A socket, or a pipe nobody reads from, cannot be opened at all.
    if (fd.get() < 0 && errno == ENXIO) throw FileSystemError(ENXIO, "Not a regular file", path);
    if (fd.get() < 0) throwErrno(path);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throwErrno(path);
    // The kind is checked on the open descriptor, so the file checked is the one opened.
    if (!S_ISREG(st.st_mode)) throw FileSystemError(EINVAL, "Not a regular file", path);
    const int status = ::fcntl(fd.get(), F_GETFL);
    // Regular files get blocking reads and writes again once the kind is known.
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) throwErrno(path);
    // Ownership passes to the caller; each earlier throw had the Fd close the descriptor.
    return fd.release();
}

void copyFile(const std::string& from, const std::string& to) {
    Fd in(openFile(from, O_RDONLY));
    struct stat st;
    if (::fstat(in.get(), &st) != 0) throwErrno(from);
    // O_EXCL: an existing `to` fails with EEXIST, so whatever is removed below was made by this
    // call.
    Fd out(openFile(to, O_WRONLY | O_CREAT | O_EXCL, st.st_mode & 07777));
    try {
        copyContents(in.get(), out.get(), to);
        // Inside the try, so a write error reported only at close also removes the partial copy.
        out.close(to);
    } catch (const FileSystemError&) {
        // A copy cut short (a full disk) must not pass for the file under its name.
        try {
            removeFile(to);
        } catch (const FileSystemError&) {
            // The copy's own failure is the one to report.
        }
        throw;
    }
}

void makeLink(const std::string& target, const std::string& at) {
    const Parent place(at);
    // The target is stored as text, not resolved; it may dangle.
    if (::symlinkat(cpath(target), place.fd(), place.entry()) != 0) throwErrno(at);
}

std::string readLink(const std::string& path) {
    const Parent at(path);
    // readlinkat neither terminates nor reports cutting, so a result that fills the buffer is
    // retried with double the size: a 300-byte target gives 256, then fits in 512.
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(at.fd(), at.entry(), buffer.data(), buffer.size());
        if (n < 0) throwErrno(path);
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

void setAttributes(const std::string& path, const Status& from) {
    const Parent at(path);
    // A link's own permission bits are not set.
    if (!from.isLink() && ::fchmodat(at.fd(), at.entry(), from.mode, AT_SYMLINK_NOFOLLOW) != 0) throwErrno(path);
    // UTIME_OMIT leaves the access time as it is; only the modification time is copied.
    const timespec times[2] = {{0, UTIME_OMIT}, from.modified};
    if (::utimensat(at.fd(), at.entry(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        // Some systems cannot set a link's own times; its target is not ours to touch.
        if (!(from.isLink() && (errno == EOPNOTSUPP || errno == ENOSYS))) throwErrno(path);
    }
}

void writeNewFile(const std::string& path, const std::string& bytes, mode_t mode) {
    // O_EXCL: fails when anything is at `path`; close reports a delayed write error.
    Fd out(openFile(path, O_WRONLY | O_CREAT | O_EXCL, mode));
    writeAll(out.get(), bytes.data(), bytes.size(), path);
    out.close(path);
}

void removeFile(const std::string& path) {
    const Parent at(path);
    if (::unlinkat(at.fd(), at.entry(), 0) != 0) throwErrno(path);
}

void removeFolder(const std::string& path) {
    const Parent at(path);
    if (::unlinkat(at.fd(), at.entry(), AT_REMOVEDIR) != 0) throwErrno(path);
}

void removeTree(const std::string& path) {
    const Parent at(path);
    struct stat st;
    // Not following: a link is removed as a link, never with its target's tree.
    if (::fstatat(at.fd(), at.entry(), &st, AT_SYMLINK_NOFOLLOW) != 0) throwErrno(path);
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(at.fd(), at.entry(), 0) != 0) throwErrno(path);
        return;
    }
    removeTreeAt(at.fd(), at.entry(), path);
}

}  // namespace obrisk::fs
