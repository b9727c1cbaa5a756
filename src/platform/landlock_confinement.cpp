/*
 * Confines the calling process with Linux Landlock according to a ConfinementPolicy, and reports
 * either the ABI in force or why there is none. confineProcess probes the kernel's ABI, requires
 * the process to have a single thread, and builds a Ruleset whose attributes are sized for that
 * ABI. It then adds one path rule per listed path with its group's rights, adds TCP connect rules,
 * and only then restricts the process. Every failure returns early with a reason, before the
 * restriction, so the process stays unconfined. Paths that do not exist are skipped and listed.
 * Builds for other systems always report ABI 0 and a reason.
 */
#include "platform/landlock_confinement.h"

#if defined(__linux__)

#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

// Debian 12's headers stop at ABI 2; the rights of later ABIs are stable
// kernel interface and are named here when the header lacks them.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

namespace obrisk {
namespace {

// The ruleset attributes as ABI 6 knows them; the kernel takes a shorter
// size from an older ABI.
struct RulesetAttributes {
    // The fields follow the kernel's layout in order; only the first _size bytes are passed, so an
    // older kernel never sees the network or scope fields.
    __u64 handledAccessFs = 0;
    __u64 handledAccessNet = 0;
    __u64 scoped = 0;
};

struct NetPortAttributes {
    __u64 allowedAccess;
    __u64 port;
};
// The rule type passed to landlock_add_rule along with NetPortAttributes.
constexpr int kRuleNetPort = 2;

constexpr __u64 kReadFile = LANDLOCK_ACCESS_FS_READ_FILE;
constexpr __u64 kRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr __u64 kReadExecute = kRead | LANDLOCK_ACCESS_FS_EXECUTE;
// TRUNCATE is only part of the handled set from ABI 3; on older kernels allowPath masks it off.
constexpr __u64 kWriteFile = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE;
// Everything a folder of files needs; no device nodes, and nothing run from it.
constexpr __u64 kFull = kRead | kWriteFile | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                        LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                        LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_SYM | LANDLOCK_ACCESS_FS_REFER;
// Rights that only make sense on a folder: the kernel refuses them on a file.
constexpr __u64 kFolderOnly = LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                              LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                              LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                              LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                              LANDLOCK_ACCESS_FS_MAKE_SYM | LANDLOCK_ACCESS_FS_REFER;

// The file rights each ABI handles: a right not handled stays allowed.
__u64 handledFs(int abi) {
    // The rights every ABI handles.
    __u64 rights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
                   LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                   LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                   LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                   LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    // No group below grants IOCTL_DEV, so on ABI 5 and later it is refused on every path.
    if (abi >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    return rights;
}

// Returns a ruleset descriptor, or the highest supported ABI when given the version flag and no
// attributes. It returns -1 with errno set on failure.
int createRuleset(const RulesetAttributes* attributes, size_t size, __u32 flags) {
    return static_cast<int>(::syscall(SYS_landlock_create_ruleset, attributes, size, flags));
}

// Threads other than the caller keep their rights: the kernel restricts only
// the calling thread and what it starts from then on.
int threadCount() {
    // Each entry in the directory is one thread; "." and ".." are left out by their first
    // character. A directory that cannot be opened gives -1.
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(tasks);
    return count;
}

class Ruleset {
public:
    explicit Ruleset(int abi) : _abi(abi) {
        RulesetAttributes attributes;
        attributes.handledAccessFs = handledFs(abi);
        // Size by ABI: 1 to 3 pass only handledAccessFs (8 bytes), 4 and 5 pass up to scoped (16
        // bytes), and 6 and later pass all 24.
        size_t size = offsetof(RulesetAttributes, handledAccessNet);
        if (abi >= 4) {
            attributes.handledAccessNet = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
            size = offsetof(RulesetAttributes, scoped);
        }
        if (abi >= 6) size = sizeof attributes;
        _attributes = attributes;
        _size = size;
    }
    ~Ruleset() {
        if (_fd >= 0) ::close(_fd);
    }
    Ruleset(const Ruleset&) = delete;
    Ruleset& operator=(const Ruleset&) = delete;

    void scope(__u64 scopes) {
        // Below ABI 6 the size passed stops before this field, so scopes are dropped.
        if (_abi >= 6) _attributes.scoped = scopes;
    }

    bool create() {
        // The descriptor belongs to the Ruleset and is closed by its destructor.
        _fd = createRuleset(&_attributes, _size, 0);
        return _fd >= 0;
    }

    // False with errno set; a path that is not there is skipped (ENOENT).
    bool allowPath(const std::string& path, __u64 rights) {
        // O_PATH names the hierarchy for parent_fd without opening it for reading.
        const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            // errno is kept across close so that failed() reports the call that failed.
            const int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        // The kernel refuses a rule granting rights outside the handled set. On ABI 1, for
        // example, kFull loses REFER and kWriteFile loses TRUNCATE.
        rights &= _attributes.handledAccessFs;
        // On a file, only the file rights remain: kRead becomes READ_FILE alone.
        if (!S_ISDIR(info.st_mode)) rights &= ~kFolderOnly;
        landlock_path_beneath_attr rule{};
        rule.allowed_access = rights;
        rule.parent_fd = fd;
        const long done = ::syscall(SYS_landlock_add_rule, _fd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
        const int error = errno;
        ::close(fd);
        errno = error;
        return done == 0;
    }

    bool allowConnect(std::uint16_t port) {
        // Below ABI 4 the network is not handled, so there is no rule to add and connecting stays
        // allowed.
        if (_abi < 4) return true;
        NetPortAttributes rule{LANDLOCK_ACCESS_NET_CONNECT_TCP, port};
        return ::syscall(SYS_landlock_add_rule, _fd, kRuleNetPort, &rule, 0) == 0;
    }

    bool restrictSelf() {
        // Required of an unprivileged process, and what the service's unit asks anyway.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
        // On success the restriction outlives the descriptor, which the destructor then closes.
        return ::syscall(SYS_landlock_restrict_self, _fd, 0) == 0;
    }

private:
    int _abi;
    RulesetAttributes _attributes;
    size_t _size = 0;
    int _fd = -1;
};

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

int landlockAbi() {
    const int abi = createRuleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    // Failure and zero both give 0. errno is left as the probe set it, so confineProcess can tell
    // why.
    return abi > 0 ? abi : 0;
}

ConfinementOutcome confineProcess(const ConfinementPolicy& policy) {
    ConfinementOutcome outcome;
    const int abi = landlockAbi();
    if (abi == 0) {
        outcome.reason = errno == EOPNOTSUPP ? "Landlock is disabled in this kernel"
                         : errno == ENOSYS   ? "this kernel has no Landlock"
                                             : failed("Landlock cannot be used");
        return outcome;
    }
    // With three threads, for example, the reason reads "2 other threads already run, unconfined".
    if (const int threads = threadCount(); threads != 1) {
        outcome.reason = threads < 0 ? "its threads cannot be counted"
                                     : std::to_string(threads - 1) + " other threads already run, unconfined";
        return outcome;
    }
    Ruleset ruleset(abi);
    __u64 scopes = 0;
    if (policy.scopeSignals) scopes |= LANDLOCK_SCOPE_SIGNAL;
    if (policy.scopeAbstractSockets) scopes |= LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET;
    ruleset.scope(scopes);
    if (!ruleset.create()) {
        outcome.reason = failed("the Landlock rules could not be made");
        return outcome;
    }
    // Each path gets its group's rights, in this order.
    const std::pair<const std::vector<std::string>*, __u64> groups[] = {
        {&policy.fullAccess, kFull},
        {&policy.readExecute, kReadExecute},
        {&policy.readOnly, kRead},
        {&policy.readWriteFiles, kReadFile | kWriteFile},
    };
    for (const auto& [paths, rights] : groups) {
        for (const std::string& path : *paths) {
            if (ruleset.allowPath(path, rights)) continue;
            // ENOENT means a missing path; ENOTDIR means a component of the path is not a folder.
            // Both are recorded as skipped rather than failing.
            if (errno == ENOENT || errno == ENOTDIR) {
                outcome.skipped.push_back(path);
                continue;
            }
            // Returning here comes before restrictSelf, so the process keeps all its rights.
            outcome.reason = failed("no rule for " + path);
            return outcome;
        }
    }
    for (const std::uint16_t port : policy.connectPorts) {
        if (!ruleset.allowConnect(port)) {
            outcome.reason = failed("no rule for port " + std::to_string(port));
            return outcome;
        }
    }
    if (!ruleset.restrictSelf()) {
        outcome.reason = failed("the process could not be restricted");
        return outcome;
    }
    // abi is set only here, after the restriction has taken effect.
    outcome.abi = abi;
    return outcome;
}

}  // namespace obrisk

#else

namespace obrisk {

int landlockAbi() { return 0; }

// There is no Landlock off Linux, so nothing is confined and nothing is skipped.
ConfinementOutcome confineProcess(const ConfinementPolicy&) {
    return ConfinementOutcome{.abi = 0, .reason = "this system has no Landlock", .skipped = {}};
}

}  // namespace obrisk

#endif
