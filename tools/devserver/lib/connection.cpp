/*
 * Socket helpers for a POSIX server: a loopback test for textual addresses, and a way to cut one
 * accepted TCP connection by scanning /dev/fd for the socket whose local and peer ports match.
 * Ignoring SIGPIPE makes writes to a closed peer fail as calls instead of ending the process.
 */
#include "connection.h"

#include "devserver/dev_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <system_error>

namespace obrisk::devserver {

bool isLoopbackAddress(std::string_view address) {
    std::string text(address);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace obrisk::devserver

namespace obrisk::devserver::detail {
namespace {
int portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}
}  // namespace

bool shutDownConnection(int localPort, int remotePort) {
    std::error_code ec;
    // Non-numeric names are skipped, and so are descriptors that are not connected sockets, since
    // getsockname or getpeername fails on them; only ports are compared, and the first match is
    // shut down, not closed.
    for (const auto& entry : std::filesystem::directory_iterator("/dev/fd", ec)) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_storage local{}, peer{};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) continue;
        if (portOf(local) == localPort && portOf(peer) == remotePort) {
            ::shutdown(fd, SHUT_RDWR);
            return true;
        }
    }
    return false;
}

void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace obrisk::devserver::detail
