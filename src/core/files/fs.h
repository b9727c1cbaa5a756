#pragma once

// A thin layer over POSIX file calls. Paths are byte strings; every failure
// is a FileSystemError (errno, the OS message, the path). Nothing here follows
// a symbolic link unless its name says so. Blocking: call from worker threads
// for anything that walks a tree.
//
// Every call that reads a folder or a file's contents, or changes the disk,
// works in the folder that holds its entry, opened without following any
// link on the way (openat2 with RESOLVE_NO_SYMLINKS, or a walk with
// O_NOFOLLOW), and acts on the entry by name. A link swapped in for a folder
// after a path was checked makes the call fail with ELOOP instead of
// redirecting it. The paths they get must therefore be canonical: resolved
// by the sandbox, or made canonical by the caller.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace obrisk::fs {

enum class Kind { File, Folder, Link, Other };

struct Status {
    Kind kind = Kind::Other;
    int64_t size = 0;
    mode_t mode = 0;  // permission bits only (07777)
    timespec modified{};
    dev_t device = 0;
    uid_t owner = 0;

    bool isFolder() const { return kind == Kind::Folder; }
    bool isFile() const { return kind == Kind::File; }
    bool isLink() const { return kind == Kind::Link; }
    // Modification time in milliseconds since the epoch.
    int64_t modifiedMillis() const;
};

// Status of the entry itself (a link is a Link), or nothing when no entry is
// there (ENOENT, ENOTDIR). Other errors throw.
std::optional<Status> lstat(const std::string& path);
// Status following links; nothing when no entry is there or a link dangles.
std::optional<Status> stat(const std::string& path);
// Something is there, not following links (a dangling link exists).
bool exists(const std::string& path);
// The same question where an answer must come without a throw: false only
// when the system says nothing is there (ENOENT, ENOTDIR). An error that
// hides the answer (no search right above, a link loop on the way, EIO)
// counts as there, so a caller never takes an entry it cannot see for gone.
bool existsNoFollow(const std::string& path) noexcept;
// Every symbolic link resolved; the path must exist.
std::string realPath(const std::string& path);

struct Entry {
    std::string name;
    Kind kind;  // of the entry itself, links not followed
};
// The entries of a folder except "." and "..", in the order the file system
// gives them. The entries are not followed.
std::vector<Entry> list(const std::string& folder);
// Reads only as far as the first entry.
bool isEmptyFolder(const std::string& folder);

// mkdir -p; an existing folder (or a link to one) is fine.
void makeFolders(const std::string& path, mode_t mode = 0777);
// Renames without replacing anything at `to` (EEXIST when taken).
void renameNoReplace(const std::string& from, const std::string& to);
// Copies a regular file's bytes into a new file (`to` must not exist),
// created with the source's permission bits (umask applies).
void copyFile(const std::string& from, const std::string& to);
// Creates a symbolic link at `at` whose target is `target`.
void makeLink(const std::string& target, const std::string& at);
// The target text of a symbolic link.
std::string readLink(const std::string& path);
// Sets permission bits and access/modification times of the entry itself
// (for a link only the times, where the system allows).
void setAttributes(const std::string& path, const Status& from);
// Writes a new file (`path` must not exist) with the given bytes and mode.
void writeNewFile(const std::string& path, const std::string& bytes, mode_t mode = 0600);

// Owns a file descriptor; closes it on every path out.
class Fd {
public:
    explicit Fd(int fd = -1) : _fd(fd) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return _fd; }
    int release();
    // Closes now so that a failed close (a delayed write error) is reported.
    void close(const std::string& path);

private:
    int _fd;
};

// Opens the regular file at `path` (never a link) with `flags`; the caller
// owns the descriptor. Anything else (a pipe, a socket, a device) is refused
// at once with "Not a regular file: PATH", never waited for.
int openFile(const std::string& path, int flags, mode_t mode = 0);

// Opens the folder at the absolute `path` without following a link anywhere
// on the way (ELOOP when one is there); the caller owns the descriptor.
int openFolder(const std::string& path);

// Calls on an open file; `path` only names it in errors.
// The size of the open file.
int64_t fileSize(int fd, const std::string& path);
// Writes all of `size` bytes.
void writeAll(int fd, const char* data, size_t size, const std::string& path);
// Writes all of `size` bytes at `offset`.
void writeAllAt(int fd, const char* data, size_t size, int64_t offset, const std::string& path);
// Cuts the open file to `size` bytes.
void truncateFile(int fd, int64_t size, const std::string& path);
// Reads `size` bytes at `offset`, fewer only where the file ends; gives the
// count read.
size_t readAt(int fd, char* data, size_t size, int64_t offset, const std::string& path);
// Flushes the file's bytes to the disk.
void syncFile(int fd, const std::string& path);
// Makes a rename in `folder` durable. File systems that cannot sync a
// folder say so with EINVAL; there is nothing more to do on them.
void syncFolder(const std::string& folder);

// Removes a file, link or other non-folder entry.
void removeFile(const std::string& path);
// Removes an empty folder.
void removeFolder(const std::string& path);
// Removes a folder and everything below it, never following links.
void removeTree(const std::string& path);

}  // namespace obrisk::fs
