#include "plain_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

namespace obrisk::devserver::detail {
namespace {

constexpr std::size_t kReadSize = 256 * 1024;

int millisOf(time_t seconds, time_t micros) { return static_cast<int>(seconds * 1000 + micros / 1000); }

// Whether `events` come on the socket within `millis`.
bool waitFor(socket_t sock, short events, int millis) {
    pollfd entry{sock, events, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, millis);
        if (ready >= 0) return ready > 0;
        if (errno != EINTR) return false;
    }
}

void addressOf(socket_t sock, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? ::getpeername(sock, raw, &size) : ::getsockname(sock, raw, &size)) != 0) return;
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (::getnameinfo(raw, size, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return;
    ip = host;
    port = std::atoi(service);
}

// One connection's bytes, read in large pieces and kept from one request to
// the next.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(socket_t sock, int readMillis, int writeMillis)
        : _sock(sock), _readMillis(readMillis), _writeMillis(writeMillis),
          _buffer(std::make_unique<char[]>(kReadSize)) {}

    using httplib::Stream::write;

    bool is_readable() const override { return _begin < _end || waitFor(_sock, POLLIN, _readMillis); }
    bool is_writable() const override { return waitFor(_sock, POLLOUT, _writeMillis); }

    ssize_t read(char* into, std::size_t size) override {
        if (_begin == _end) {
            if (!waitFor(_sock, POLLIN, _readMillis)) return -1;
            ssize_t got = 0;
            do {
                got = ::recv(_sock, _buffer.get(), kReadSize, 0);
            } while (got < 0 && errno == EINTR);
            if (got <= 0) return got;
            _begin = 0;
            _end = static_cast<std::size_t>(got);
        }
        const std::size_t given = std::min(size, _end - _begin);
        std::memcpy(into, _buffer.get() + _begin, given);
        _begin += given;
        return static_cast<ssize_t>(given);
    }

    ssize_t write(const char* bytes, std::size_t size) override {
        if (!is_writable()) return -1;
        ssize_t sent = 0;
        do {
            sent = ::send(_sock, bytes, size, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        return sent;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(_sock, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(_sock, false, ip, port); }
    socket_t socket() const override { return _sock; }

    // Waits for the next request's first bytes for up to `seconds`; false
    // when none came, or `stopWatch` reported a hang-up (the server stops).
    // A client that left wakes it too, and the next read says so.
    bool awaitRequest(time_t seconds, int stopWatch) const {
        if (_begin < _end) return true;
        using std::chrono::steady_clock;
        const auto until = steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - steady_clock::now());
            if (left.count() <= 0) return false;
            // No events asked of the copy: only its hang-up wakes us, never a
            // connection waiting to be accepted.
            pollfd entries[2] = {{_sock, POLLIN, 0}, {stopWatch, 0, 0}};
            const int ready = ::poll(entries, 2, static_cast<int>(left.count()));
            if (ready < 0 && errno != EINTR) return false;
            if (ready <= 0) continue;
            if (entries[1].revents != 0) return false;
            if (entries[0].revents != 0) return true;
        }
    }

private:
    socket_t _sock;
    int _readMillis;
    int _writeMillis;
    std::unique_ptr<char[]> _buffer;
    std::size_t _begin = 0;
    std::size_t _end = 0;
};

}  // namespace

PlainServer::~PlainServer() {
    if (_listening >= 0) ::close(_listening);
}

int PlainServer::_stopWatch() {
    std::lock_guard lock(_mutex);
    if (_listening >= 0) return _listening;
    const socket_t listening = svr_sock_;
    if (listening == INVALID_SOCKET) return -1;
    const int copy = ::fcntl(listening, F_DUPFD_CLOEXEC, 0);
    // stop() marks the socket gone before it closes it: still there now,
    // the copy is of the listening socket and not of a descriptor that
    // took its number.
    if (copy >= 0 && svr_sock_ == listening) {
        _listening = copy;
    } else if (copy >= 0) {
        ::close(copy);
    }
    return _listening;
}

bool PlainServer::process_and_close_socket(socket_t sock) {
    ConnectionStream stream(sock, millisOf(read_timeout_sec_, read_timeout_usec_),
                            millisOf(write_timeout_sec_, write_timeout_usec_));
    // Without a copy (descriptors used up) an idle connection still ends at
    // its keep-alive time-out.
    const int stopWatch = _stopWatch();
    const auto stopping = [this] { return svr_sock_ == INVALID_SOCKET; };
    bool served = false;
    for (std::size_t left = keep_alive_max_count_;
         left > 0 && !stopping() && stream.awaitRequest(keep_alive_timeout_sec_, stopWatch); --left) {
        bool closed = false;
        served = process_request(stream, left == 1, closed, nullptr);
        if (!served || closed) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
}

}  // namespace obrisk::devserver::detail
