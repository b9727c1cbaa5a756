#pragma once

#include <httplib.h>

namespace obrisk::devserver::detail {

// The HTTP library's plain (not TLS) server with connections of its own
// making: the library's stream reads a socket 4 KiB per call, each after a
// poll, which caps a chunk upload's body at a few hundred MiB/s on loopback.
// Here each connection reads its socket up to 256 KiB at a time and hands the
// library what it asks for from that, keeping what belongs to the next
// request for it. Requests are still parsed and answered by the library.
class PlainServer final : public httplib::Server {
private:
    bool process_and_close_socket(socket_t sock) override;
};

}  // namespace obrisk::devserver::detail
