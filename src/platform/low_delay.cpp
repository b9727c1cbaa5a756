/*
 * Walks the process's open descriptors, listed as a folder, and turns TCP_NODELAY on for each IPv4
 * or IPv6 stream socket that lacks it. installLowDelayConnections registers that sweep as the hook
 * the HTTP exchange runs whenever a request may have opened a connection, and hasLowDelay reads
 * the option back, so sockets already set are skipped.
 */
#include "platform/low_delay.h"

#include "core/net/http_exchange.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

namespace obrisk {
namespace {

#ifdef __linux__
constexpr const char* kOpenFiles = "/proc/self/fd";
#else
constexpr const char* kOpenFiles = "/dev/fd";
#endif

// SO_TYPE keeps out non-sockets and datagram sockets; getsockname then keeps out Unix-domain
// stream sockets, where TCP_NODELAY has no meaning.
bool isTcpSocket(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
    sockaddr_storage address{};
    socklen_t addressLength = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0) return false;
    return address.ss_family == AF_INET || address.ss_family == AF_INET6;
}

}  // namespace

void setLowDelayOnTcpSockets() {
    DIR* folder = ::opendir(kOpenFiles);
    if (!folder) return;
    // The directory stream holds a descriptor of its own, which shows up in the listing.
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        int fd = -1;
        // Entries such as "." and ".." do not parse as numbers and are passed over.
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc() || fd == own) continue;
        if (!isTcpSocket(fd) || hasLowDelay(fd)) continue;
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ::closedir(folder);
}

bool hasLowDelay(int fd) {
    int value = 0;
    socklen_t length = sizeof value;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0 && value != 0;
}

void installLowDelayConnections() { setNewConnectionHook(&setLowDelayOnTcpSockets); }

}  // namespace obrisk
