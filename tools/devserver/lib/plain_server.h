#pragma once

#include <httplib.h>

#include <mutex>

namespace obrisk::devserver::detail {

// The HTTP library's plain (not TLS) server with connections of its own
// making: the library's stream reads a socket 4 KiB per call, each after a
// poll, which caps a chunk upload's body at a few hundred MiB/s on loopback.
// Here each connection reads its socket up to 256 KiB at a time and hands the
// library what it asks for from that, keeping what belongs to the next
// request for it. Requests are still parsed and answered by the library.
//
// A kept connection waiting for its next request sleeps until bytes come or
// the server stops: it also watches a copy of the listening socket, which
// reports a hang-up once stop() shuts the original down.
//
// This overrides a private virtual and reads protected members of the
// library's Server, which change between its releases: the build accepts
// only the version this was written against (tools/devserver/CMakeLists.txt).
class PlainServer final : public httplib::Server {
public:
    PlainServer() = default;
    ~PlainServer() override;
    PlainServer(const PlainServer&) = delete;
    PlainServer& operator=(const PlainServer&) = delete;

private:
    bool process_and_close_socket(socket_t sock) override;
    // The copy of the listening socket, made by the first connection; -1
    // when the server is stopping or no copy could be made.
    int _stopWatch();

    std::mutex _mutex;
    int _listening = -1;
};

}  // namespace obrisk::devserver::detail
