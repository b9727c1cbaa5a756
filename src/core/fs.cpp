/*
 * Wraps POSIX calls so that failures become FileSystemError through throwErrno and absence becomes
 * an empty optional. Paths pass through cpath, which refuses embedded NUL bytes. Folder walks use
 * descriptors: readEntries lists an open folder through a duplicate, and removeTreeAt deletes a
 * tree relative to each parent's descriptor, with O_NOFOLLOW so a link put in place of a folder is
 * not entered. Copies open the source without following links, require a regular file, and write
 * to an exclusively created target that is unlinked if the copy fails.
 */
#include "core/fs.h"

#include "core/errors.h"
#include "core/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif

#include <cerrno>
#include <climits>
#include <memory>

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
    // Only the permission, setuid, setgid and sticky bits are kept.
    s.mode = st.st_mode & 07777;
#ifdef __APPLE__
    // macOS and Linux name the modification time field differently.
    s.modified = st.st_mtimespec;
#else
    s.modified = st.st_mtim;
#endif
    s.device = st.st_dev;
    s.owner = st.st_uid;
    return s;
}

// ENOTDIR also means absent: a file in the middle of the path, as in "/f.txt/x".
bool isAbsence(int error) { return error == ENOENT || error == ENOTDIR; }

class Fd {
public:
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd() {
        // A descriptor already passed to close() is -1 and is not closed twice.
        if (_fd >= 0) ::close(_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }
    // Closes now so that a failed close (a delayed write error) is reported.
    void close(const std::string& path) {
        const int fd = _fd;
        // Cleared before the call, so the destructor does not close it again even if close fails.
        _fd = -1;
        if (::close(fd) != 0) throwErrno(path);
    }

private:
    int _fd;
};

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Reads every entry of an open folder. `fd` stays open and owned by the caller.
std::vector<Entry> readEntries(int fd, const std::string& path) {
    // fdopendir takes over the descriptor it is given, and closedir closes it, so a duplicate is
    // used and the caller's fd stays open.
    const int own = ::dup(fd);
    if (own < 0) throwErrno(path);
    DirPtr dir(::fdopendir(own));
    if (!dir) {
        const int error = errno;
        ::close(own);
        throwErrno(error, path);
    }
    std::vector<Entry> entries;
    for (;;) {
        // readdir returns null both at the end and on error; errno, cleared first, tells the two
        // apart.
        errno = 0;
        const dirent* e = ::readdir(dir.get());
        if (!e) {
            if (errno != 0) throwErrno(path);
            break;
        }
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        Kind kind = kindOf(e->d_type);
        // Some file systems leave d_type unknown. fstatat without following links fills it in; if
        // that fails, the entry stays Other.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) kind = kindOf(st.st_mode);
        }
        entries.push_back({std::string(name), kind});
    }
    return entries;
}

int openFolder(int at, const char* name, const std::string& path, int flags = 0) {
    const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
    if (fd < 0) throwErrno(path);
    return fd;
}

void removeTreeAt(int parentFd, const char* name, const std::string& path) {
    {
        // The inner scope closes the folder before the folder itself is unlinked.
        Fd fd(openFolder(parentFd, name, path, O_NOFOLLOW));
        for (const Entry& entry : readEntries(fd.get(), path)) {
            const std::string child = paths::join(path, entry.name);
            if (entry.kind == Kind::Folder) {
                // Folders recurse through the open descriptor. Everything else, links included, is
                // unlinked, and an entry already gone is ignored.
                removeTreeAt(fd.get(), entry.name.c_str(), child);
            } else if (::unlinkat(fd.get(), entry.name.c_str(), 0) != 0 && errno != ENOENT) {
                throwErrno(child);
            }
        }
    }
    // Fails if something appeared in the folder during the walk.
    if (::unlinkat(parentFd, name, AT_REMOVEDIR) != 0) throwErrno(path);
}

void copyBytes(int in, int out, const std::string& to) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(to);
        }
        if (n == 0) return;
        // write may take fewer bytes than asked; the inner loop sends the rest.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                throwErrno(to);
            }
            done += w;
        }
    }
}

#ifdef __linux__
// Errors that mean "this kernel call cannot copy between these two files".
bool unsupported(int error) {
    return error == ENOSYS || error == EXDEV || error == EINVAL || error == EOPNOTSUPP || error == ENOTSUP;
}

// In-kernel copy: copy_file_range, then sendfile, then plain reads and writes.
void copyContents(int in, int out, const std::string& to) {
    // Each call copies at most 1 GiB; calls repeat until one returns 0 at the end of input.
    constexpr size_t chunk = size_t(1) << 30;
    bool copied = false;
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, chunk, 0);
        if (n > 0) {
            copied = true;
            continue;
        }
        if (n == 0) return;
        if (errno == EINTR) continue;
        // Falls back to the next method only if nothing was copied yet; after a partial copy, or
        // for any other error, it throws.
        if (copied || !unsupported(errno)) throwErrno(to);
        break;
    }
    for (;;) {
        const ssize_t n = ::sendfile(out, in, nullptr, chunk);
        if (n > 0) {
            copied = true;
            continue;
        }
        if (n == 0) return;
        if (errno == EINTR) continue;
        // Same rule as for copy_file_range.
        if (copied || !unsupported(errno)) throwErrno(to);
        break;
    }
    // Plain reads and writes are used when neither kernel call applies.
    copyBytes(in, out, to);
}
#else
void copyContents(int in, int out, const std::string& to) { copyBytes(in, out, to); }
#endif

}  // namespace

int64_t Status::modifiedMillis() const {
    // Nanoseconds are truncated: 5 s and 999999999 ns give 5999.
    return static_cast<int64_t>(modified.tv_sec) * 1000 + modified.tv_nsec / 1000000;
}

std::optional<Status> lstat(const std::string& path) {
    struct stat st;
    if (::lstat(cpath(path), &st) == 0) return toStatus(st);
    // Only absence gives nullopt; permission or loop errors throw.
    if (isAbsence(errno)) return std::nullopt;
    throwErrno(path);
}

std::optional<Status> stat(const std::string& path) {
    struct stat st;
    // stat follows links, so a dangling link reads as missing.
    if (::stat(cpath(path), &st) == 0) return toStatus(st);
    if (isAbsence(errno)) return std::nullopt;
    throwErrno(path);
}

// Built on lstat, so a dangling link exists.
bool exists(const std::string& path) { return lstat(path).has_value(); }

std::string realPath(const std::string& path) {
    // realpath with a null buffer allocates its result, which unique_ptr frees.
    std::unique_ptr<char, decltype(&::free)> real(::realpath(cpath(path), nullptr), &::free);
    if (!real) throwErrno(path);
    return std::string(real.get());
}

std::vector<Entry> list(const std::string& folder) {
    Fd fd(openFolder(AT_FDCWD, cpath(folder), folder));
    return readEntries(fd.get(), folder);
}

bool isEmptyFolder(const std::string& folder) {
    DirPtr dir(::opendir(cpath(folder)));
    if (!dir) throwErrno(folder);
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir.get());
        if (!e) {
            if (errno != 0) throwErrno(folder);
            return true;
        }
        const std::string_view name(e->d_name);
        if (name != "." && name != "..") return false;
    }
}

void makeFolders(const std::string& path, mode_t mode) {
    if (::mkdir(cpath(path), mode) == 0) return;
    int error = errno;
    // On ENOENT the parent chain is made recursively and mkdir is retried; the retry's error
    // replaces the first one.
    if (error == ENOENT) {
        const std::string up = paths::parent(path);
        if (up != path) {
            makeFolders(up, mode);
            if (::mkdir(path.c_str(), mode) == 0) return;
            error = errno;
        }
    }
    // An existing folder, or a link to one since stat follows links, counts as success; an
    // existing file stays EEXIST.
    if (error == EEXIST) {
        const auto st = stat(path);
        if (st && st->isFolder()) return;
    }
    throwErrno(error, path);
}

void renameNoReplace(const std::string& from, const std::string& to) {
#ifdef __APPLE__
    if (::renamex_np(cpath(from), cpath(to), RENAME_EXCL) == 0) return;
    const bool unsupportedHere = errno == ENOTSUP;
#else
    if (::renameat2(AT_FDCWD, cpath(from), AT_FDCWD, cpath(to), RENAME_NOREPLACE) == 0) return;
    // These errors mean the kernel or file system lacks RENAME_NOREPLACE; any other failure is
    // final.
    const bool unsupportedHere = errno == EINVAL || errno == ENOSYS;
#endif
    if (!unsupportedHere) throwErrno(to);
    // The file system cannot refuse to replace: test, then rename.
    if (exists(to)) throwErrno(EEXIST, to);
    if (::rename(from.c_str(), to.c_str()) != 0) throwErrno(to);
}

void copyFile(const std::string& from, const std::string& to) {
    // Non-blocking so that a pipe swapped in after a type check cannot hang us.
    Fd in(::open(cpath(from), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) throwErrno(from);
    struct stat st;
    if (::fstat(in.get(), &st) != 0) throwErrno(from);
    if (!S_ISREG(st.st_mode)) throwErrno(EINVAL, from);
    // Clears every status flag, O_NONBLOCK included, once the source is known to be a regular
    // file, so reads block normally.
    if (::fcntl(in.get(), F_SETFL, 0) != 0) throwErrno(from);
    // O_EXCL makes an existing target fail with EEXIST rather than be overwritten; the source's
    // permission bits apply, less the umask.
    Fd out(::open(cpath(to), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
    if (out.get() < 0) throwErrno(to);
    try {
        copyContents(in.get(), out.get(), to);
        // Closed inside the try, so a delayed write error on close also removes the target.
        out.close(to);
    } catch (const FileSystemError&) {
        // A copy cut short (a full disk) must not pass for the file under its name.
        ::unlink(to.c_str());
        throw;
    }
}

void makeLink(const std::string& target, const std::string& at) {
    if (::symlink(cpath(target), cpath(at)) != 0) throwErrno(at);
}

std::string readLink(const std::string& path) {
    std::string buffer(256, '\0');
    for (;;) {
        // readlink neither adds a NUL nor reports truncation; a result that fills the buffer may
        // be cut, so the buffer doubles (256, 512, …) and the call is retried.
        const ssize_t n = ::readlink(cpath(path), buffer.data(), buffer.size());
        if (n < 0) throwErrno(path);
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

void setAttributes(const std::string& path, const Status& from) {
    // chmod follows links, so a link's mode is left alone.
    if (!from.isLink() && ::chmod(cpath(path), from.mode) != 0) throwErrno(path);
    // UTIME_OMIT keeps the access time; only the modification time is set, on the link itself
    // because of AT_SYMLINK_NOFOLLOW.
    const timespec times[2] = {{0, UTIME_OMIT}, from.modified};
    if (::utimensat(AT_FDCWD, cpath(path), times, AT_SYMLINK_NOFOLLOW) != 0) {
        // Some systems cannot set a link's own times; its target is not ours to touch.
        if (!(from.isLink() && (errno == EOPNOTSUPP || errno == ENOSYS))) throwErrno(path);
    }
}

void writeNewFile(const std::string& path, const std::string& bytes, mode_t mode) {
    // O_EXCL: the call fails with EEXIST if the path already exists, which lets callers use the
    // file as a reservation.
    Fd out(::open(cpath(path), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (out.get() < 0) throwErrno(path);
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t w = ::write(out.get(), bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            throwErrno(path);
        }
        done += static_cast<size_t>(w);
    }
    out.close(path);
}

void removeFile(const std::string& path) {
    if (::unlink(cpath(path)) != 0) throwErrno(path);
}

void removeFolder(const std::string& path) {
    if (::rmdir(cpath(path)) != 0) throwErrno(path);
}

void removeTree(const std::string& path) {
    const auto st = lstat(path);
    if (!st) throwErrno(ENOENT, path);
    // A link to a folder is removed as a link and never followed.
    if (!st->isFolder()) return removeFile(path);
    removeTreeAt(AT_FDCWD, path.c_str(), path);
}

}  // namespace obrisk::fs
