#include "platform/agent_lock.h"

#include "core/base/errors.h"

#include <QCoreApplication>
#include <QDir>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

namespace obrisk {

std::string userRuntimeDir() {
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) return dir;
    std::string dir = QDir::tempPath().toStdString() + "/obrisk-runtime-" + std::to_string(::getuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throwErrno(dir);
    // Someone else's folder (or a link planted in a shared /tmp) must not be used.
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) throwErrno(dir);
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) throwErrno(EPERM, dir);
    return dir;
}

std::string AgentLock::lockPath() { return userRuntimeDir() + "/obrisk-agent.lock"; }

namespace {
int openLockFile() {
    const std::string path = AgentLock::lockPath();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throwErrno(path);
    return fd;
}

std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
    return text;
}
}  // namespace

std::unique_ptr<AgentLock> AgentLock::tryAcquire(const std::string& holder) {
    const int fd = openLockFile();
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return nullptr;
        throwErrno(error, lockPath());
    }
    std::unique_ptr<AgentLock> lock(new AgentLock(fd, holder + " (process " + std::to_string(::getpid()) + ")\n"));
    lock->_write(lock->_holderLine);
    return lock;
}

std::unique_ptr<AgentLock> AgentLock::adopt(int fd, const std::string& holder, long supervisor) {
    // Only a descriptor of the lock file that holds the lock will do.
    struct stat given {
    }, file{};
    if (::fstat(fd, &given) != 0 || ::stat(lockPath().c_str(), &file) != 0 || given.st_ino != file.st_ino ||
        given.st_dev != file.st_dev)
        return nullptr;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return std::unique_ptr<AgentLock>(
        new AgentLock(fd, holder + " (process " + std::to_string(supervisor) + ")\n", true));
}

void AgentLock::setStatus(const std::string& line) { _write(_holderLine + line + "\n"); }

void AgentLock::_write(const std::string& text) {
    // Written over the old text, then cut to length: a reader never sees an
    // empty file, at worst a torn status line, which it ignores.
    [[maybe_unused]] const ssize_t written = ::pwrite(_fd, text.data(), text.size(), 0);
    [[maybe_unused]] const int cut = ::ftruncate(_fd, static_cast<off_t>(text.size()));
}

std::optional<AgentLock::Holder> AgentLock::currentHolder() {
    const int fd = openLockFile();
    // A shared lock is granted exactly when nobody holds the exclusive one.
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::close(fd);
        return std::nullopt;
    }
    const std::string text = readAll(fd);
    ::close(fd);
    Holder holder;
    const size_t end = text.find('\n');
    holder.name = text.substr(0, end);
    if (holder.name.empty()) holder.name = "another program";
    if (end != std::string::npos && end + 1 < text.size()) {
        std::string status = text.substr(end + 1);
        if (!status.empty() && status.back() == '\n') status.pop_back();
        if (status.find('\n') == std::string::npos) holder.status = std::move(status);
    }
    return holder;
}

AgentLock::~AgentLock() {
    // Cleared first so a later reader never names a holder that has gone;
    // under a supervisor, which still holds it, only the status goes.
    if (_adopted) {
        _write(_holderLine);
    } else {
        [[maybe_unused]] const int cleared = ::ftruncate(_fd, 0);
    }
    ::close(_fd);
}

std::string alreadyRunningMessage(const std::string& holder) {
    return QCoreApplication::translate(
               "Service", "Obrisk is already running for this user in %1. Only one agent can run per user at a time.")
        .arg(QString::fromStdString(holder))
        .toStdString();
}

}  // namespace obrisk
