// libFuzzer entry for the framing of the server's answers. The first byte
// sets the request (a HEAD, a body for a sink, the connection closed after
// the bytes), the second how the bytes are split as they arrive; the rest
// is what the connection carries. The framer must never crash, may only
// refuse with a TransportError, never lets a body past its limit, and shows
// every body byte once, in order, to the digest and to the caller.

#include "core/base/errors.h"
#include "core/net/response_framer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using namespace obrisk;

constexpr qint64 kLimit = 64 * 1024;

void frame(std::uint8_t options, std::uint8_t split, const char* bytes, qsizetype size) {
    QByteArray seen;
    ResponseFramer framer({.headOnly = (options & 1) != 0,
                           .sinking = (options & 2) != 0,
                           .bodyLimit = kLimit,
                           .onBody = [&seen](const char* data, qsizetype count) { seen.append(data, count); }});
    QByteArray body;
    // Runs of 1 to 16 bytes, or all at once.
    const qsizetype run = split == 0 ? size : 1 + split % 16;
    qsizetype at = 0;
    while (at < size && !framer.done()) {
        if (framer.pieceFull()) {
            const QByteArray piece = framer.takePiece();
            if (piece.isEmpty() || piece.size() > ResponseFramer::kPiece) std::abort();
            body += piece;
            continue;
        }
        const std::span<char> room = framer.room();
        if (room.empty()) std::abort();
        const qsizetype count = std::min({run, size - at, qsizetype(room.size())});
        std::memcpy(room.data(), bytes + at, std::size_t(count));
        at += count;
        framer.received(count);
    }
    const bool whole = framer.done() || ((options & 4) != 0 && framer.closed());
    body += framer.takePiece();
    if (!whole) return;
    const HttpResponse response = framer.take();
    body += response.body;
    if (response.status < 200 || response.status > 999) std::abort();
    if (body.size() > kLimit || body != seen) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    try {
        frame(data[0], data[1], reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));
    } catch (const TransportError&) {}
    return 0;
}
