#include "core/files/fs.h"

#include "core/base/errors.h"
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

bool isAbsence(int error) { return error == ENOENT || error == ENOTDIR; }

class Fd {
public:
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd() {
        if (_fd >= 0) ::close(_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }
    int release() { return std::exchange(_fd, -1); }
    // Closes now so that a failed close (a delayed write error) is reported.
    void close(const std::string& path) {
        const int fd = _fd;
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

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

}  // namespace

int _openFolderStepwise(const std::string& path) {
    int fd = ::open("/", kFolderFlags);
    size_t start = 0;
    while (fd >= 0) {
        while (start < path.size() && path[start] == '/') ++start;
        if (start >= path.size()) return fd;
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(start, end - start);
        const int next = ::openat(fd, name.c_str(), kFolderFlags | O_NOFOLLOW);
        int error = errno;
        // Some systems say ENOTDIR for a link opened as a folder without following it.
        struct stat st;
        if (next < 0 && error == ENOTDIR && ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
            error = ELOOP;
        }
        ::close(fd);
        errno = error;
        fd = next;
        start = end;
    }
    return -1;
}

namespace {

// The folder at the absolute `path`, opened without following any link on
// the way (ELOOP when one is there).
int openFolderNoLinks(const std::string& path) {
    if (path.empty() || path.front() != '/') throwErrno(EINVAL, path);
#ifdef __linux__
    open_how how{};
    how.flags = kFolderFlags;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, cpath(path), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // Kernels before 5.6 lack openat2; some sandboxes refuse it.
    if (errno != ENOSYS && errno != EPERM) throwErrno(path);
#endif
    const int fd2 = _openFolderStepwise(cpath(path));
    if (fd2 < 0) throwErrno(path);
    return fd2;
}

// The folder holding an entry, opened without following links, and the
// entry's name in it: what every call that acts on the entry goes through.
struct Parent {
    Fd folder;
    std::string name;

    explicit Parent(const std::string& path) : folder(open(path)), name(paths::lastComponent(path)) {
        if (name.empty() || name == "." || name == "..") throwErrno(EINVAL, path);
    }
    int fd() const { return folder.get(); }
    const char* entry() const { return name.c_str(); }

private:
    static int open(const std::string& path) {
        const std::string parent = paths::parent(path);
        if (parent == path) throwErrno(EINVAL, path);
        return openFolderNoLinks(parent);
    }
};

// Reads every entry of an open folder. `fd` stays open and owned by the caller.
std::vector<Entry> readEntries(int fd, const std::string& path) {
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
        errno = 0;
        const dirent* e = ::readdir(dir.get());
        if (!e) {
            if (errno != 0) throwErrno(path);
            break;
        }
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        Kind kind = kindOf(e->d_type);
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
        Fd fd(openFolder(parentFd, name, path, O_NOFOLLOW));
        for (const Entry& entry : readEntries(fd.get(), path)) {
            const std::string child = paths::join(path, entry.name);
            if (entry.kind == Kind::Folder) {
                removeTreeAt(fd.get(), entry.name.c_str(), child);
            } else if (::unlinkat(fd.get(), entry.name.c_str(), 0) != 0 && errno != ENOENT) {
                throwErrno(child);
            }
        }
    }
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
        if (copied || !unsupported(errno)) throwErrno(to);
        break;
    }
    copyBytes(in, out, to);
}
#else
void copyContents(int in, int out, const std::string& to) { copyBytes(in, out, to); }
#endif

}  // namespace

int64_t Status::modifiedMillis() const {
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

std::string realPath(const std::string& path) {
    std::unique_ptr<char, decltype(&::free)> real(::realpath(cpath(path), nullptr), &::free);
    if (!real) throwErrno(path);
    return std::string(real.get());
}

std::vector<Entry> list(const std::string& folder) {
    Fd fd(openFolderNoLinks(folder));
    return readEntries(fd.get(), folder);
}

bool isEmptyFolder(const std::string& folder) {
    const int fd = openFolderNoLinks(folder);
    DirPtr dir(::fdopendir(fd));
    if (!dir) {
        const int error = errno;
        ::close(fd);
        throwErrno(error, folder);
    }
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
    if (paths::parent(path) == path) return;  // "/"
    int error = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            const Parent at(path);
            if (::mkdirat(at.fd(), at.entry(), mode) == 0) return;
            error = errno;
            if (error == EEXIST) {
                struct stat st;
                if (::fstatat(at.fd(), at.entry(), &st, 0) == 0 && S_ISDIR(st.st_mode)) return;
            }
        } catch (const FileSystemError& failure) {
            error = failure.errorNumber();
        }
        if (error != ENOENT || attempt == 1) break;
        makeFolders(paths::parent(path), mode);
    }
    throwErrno(error, path);
}

void renameNoReplace(const std::string& from, const std::string& to) {
    const Parent source(from);
    const Parent target(to);
#ifdef __APPLE__
    if (::renameatx_np(source.fd(), source.entry(), target.fd(), target.entry(), RENAME_EXCL) == 0) return;
    const bool unsupportedHere = errno == ENOTSUP;
#else
    if (::renameat2(source.fd(), source.entry(), target.fd(), target.entry(), RENAME_NOREPLACE) == 0) return;
    const bool unsupportedHere = errno == EINVAL || errno == ENOSYS;
#endif
    if (!unsupportedHere) throwErrno(to);
    // The file system cannot refuse to replace: test, then rename.
    struct stat st;
    if (::fstatat(target.fd(), target.entry(), &st, AT_SYMLINK_NOFOLLOW) == 0) throwErrno(EEXIST, to);
    if (::renameat(source.fd(), source.entry(), target.fd(), target.entry()) != 0) throwErrno(to);
}

int openFolder(const std::string& path) { return openFolderNoLinks(path); }

int openFile(const std::string& path, int flags, mode_t mode) {
    const Parent at(path);
    // Without waiting: opening a pipe waits for the other end, a device may
    // never answer. Only then is the kind known, on the open file itself.
    Fd fd(::openat(at.fd(), at.entry(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
    // A socket, or a pipe nobody reads from, cannot be opened at all.
    if (fd.get() < 0 && errno == ENXIO) throw FileSystemError(ENXIO, "Not a regular file", path);
    if (fd.get() < 0) throwErrno(path);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throwErrno(path);
    if (!S_ISREG(st.st_mode)) throw FileSystemError(EINVAL, "Not a regular file", path);
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) throwErrno(path);
    return fd.release();
}

void copyFile(const std::string& from, const std::string& to) {
    Fd in(openFile(from, O_RDONLY));
    struct stat st;
    if (::fstat(in.get(), &st) != 0) throwErrno(from);
    Fd out(openFile(to, O_WRONLY | O_CREAT | O_EXCL, st.st_mode & 07777));
    try {
        copyContents(in.get(), out.get(), to);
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
    if (::symlinkat(cpath(target), place.fd(), place.entry()) != 0) throwErrno(at);
}

std::string readLink(const std::string& path) {
    const Parent at(path);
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
    if (!from.isLink() && ::fchmodat(at.fd(), at.entry(), from.mode, AT_SYMLINK_NOFOLLOW) != 0) throwErrno(path);
    const timespec times[2] = {{0, UTIME_OMIT}, from.modified};
    if (::utimensat(at.fd(), at.entry(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        // Some systems cannot set a link's own times; its target is not ours to touch.
        if (!(from.isLink() && (errno == EOPNOTSUPP || errno == ENOSYS))) throwErrno(path);
    }
}

void writeNewFile(const std::string& path, const std::string& bytes, mode_t mode) {
    Fd out(openFile(path, O_WRONLY | O_CREAT | O_EXCL, mode));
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
    if (::fstatat(at.fd(), at.entry(), &st, AT_SYMLINK_NOFOLLOW) != 0) throwErrno(path);
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(at.fd(), at.entry(), 0) != 0) throwErrno(path);
        return;
    }
    removeTreeAt(at.fd(), at.entry(), path);
}

}  // namespace obrisk::fs
