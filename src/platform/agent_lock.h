#pragma once

// At most one agent runner per user account: the desktop program and the
// headless service each take this lock before they run one.

#include <memory>
#include <optional>
#include <string>

namespace obrisk {

// The user's private folder for run-time files: $XDG_RUNTIME_DIR when set,
// else a folder of this user's own in the temporary folder (made 0700).
std::string userRuntimeDir();

class AgentLock {
public:
    // Takes the lock for this process, naming it `holder` ("obrisk-service",
    // "the Obrisk desktop program"); nothing when another process holds it.
    // Fails with FileSystemError when the lock file cannot be opened.
    static std::unique_ptr<AgentLock> tryAcquire(const std::string& holder);

    // The lock a supervising process took, held through the descriptor `fd`
    // it handed down: the status is written as the supervisor's, and ending
    // leaves the lock (and the holder's name) with the supervisor.
    static std::unique_ptr<AgentLock> adopt(int fd, const std::string& holder, long supervisor);
    int descriptor() const { return _fd; }

    struct Holder {
        std::string name;                   // "obrisk-service (process 123)"
        std::optional<std::string> status;  // its last status line, when it shares one
    };
    // Who holds the lock now, or nothing when nobody does.
    static std::optional<Holder> currentHolder();

    // Shares one line (the holder's current status as JSON) with readers of
    // currentHolder. The lock file is only read while the lock is held, so
    // what it says is never stale.
    void setStatus(const std::string& line);

    static std::string lockPath();

    ~AgentLock();
    AgentLock(const AgentLock&) = delete;
    AgentLock& operator=(const AgentLock&) = delete;

private:
    AgentLock(int fd, std::string holderLine, bool adopted = false)
        : _fd(fd), _holderLine(std::move(holderLine)), _adopted(adopted) {}
    void _write(const std::string& text);
    int _fd;
    std::string _holderLine;
    bool _adopted = false;
};

// The sentence for a second runner: "Obrisk is already running for this
// user in " + holder + ". Only one agent can run per user at a time."
std::string alreadyRunningMessage(const std::string& holder);

}  // namespace obrisk
