#pragma once

// Holds the process to the folders and ports it needs, with Linux's Landlock:
// once confined, a file outside the granted folders cannot be opened, listed,
// made or run (EACCES), and a TCP connection can only go to the granted ports.
// The restriction is the kernel's, cannot be lifted, and passes to every
// program started afterwards. Elsewhere (macOS) nothing is restricted.

#include <cstdint>
#include <string>
#include <vector>

namespace obrisk {

// What the process may reach, by the kind of right.
struct ConfinementPolicy {
    // Every file right: read, write, make, remove, rename, truncate.
    std::vector<std::string> fullAccess;
    // Read, list and run programs and libraries.
    std::vector<std::string> readExecute;
    // Read and list.
    std::vector<std::string> readOnly;
    // Files read and written as they are (device files such as /dev/null).
    std::vector<std::string> readWriteFiles;
    // TCP ports a connection may go to; any other is refused, and nothing may
    // listen. Applied where the kernel restricts the network (ABI 4).
    std::vector<std::uint16_t> connectPorts;
    // Signals only to the process and what it started; abstract Unix sockets
    // only among them (ABI 6). Off when a needed peer listens on one.
    bool scopeSignals = true;
    bool scopeAbstractSockets = true;
};

struct ConfinementOutcome {
    // The Landlock ABI in force, 0 when the process is not confined.
    int abi = 0;
    // Why not, when abi is 0.
    std::string reason;
    // The policy's folders that were not there and got no rule.
    std::vector<std::string> skipped;
    bool confined() const { return abi > 0; }
};

// The highest Landlock ABI the kernel offers, 0 without Landlock (not built
// in, disabled at boot, or another system).
int landlockAbi();

// Restricts the calling process (all its threads) to the policy, with the
// highest ABI offered. A folder missing from the policy is skipped; any other
// failure leaves the process as it was and says why.
ConfinementOutcome confineProcess(const ConfinementPolicy& policy);

}  // namespace obrisk
