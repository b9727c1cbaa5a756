// libFuzzer entry for the readers of the server's answers. The first byte
// picks the reader (and, for chunk uploads, the status); the rest is the body.
// The readers must never crash, and may only refuse with the agent's own
// errors: a TypeError for a malformed answer, an ApiException for a refusal.

#include "core/base/errors.h"
#include "core/net/api_replies.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace obrisk;

void read(std::uint8_t selector, std::string_view body) {
    const auto reply = parseJsonReply(body);
    switch (selector % 4) {
    case 0: {
        const PairResult pair = readPairReply(reply);
        (void)pair;
        break;
    }
    case 1: (void)readHeartbeatReply(reply); break;
    case 2: (void)readPollReply(reply); break;
    default: {
        static constexpr int statuses[] = {200, 409, 429, 400, 500, 503};
        const int status = statuses[(selector / 4) % 6];
        // The retry-after header rides at the end, after a NUL.
        const auto nul = body.find('\0');
        const std::string_view text = body.substr(0, nul);
        const std::string_view header = nul == std::string_view::npos ? std::string_view() : body.substr(nul + 1);
        const ChunkPut put = readChunkPutReply(status, text, header, std::chrono::seconds(1));
        // Exactly one member is set.
        if (put.nextOffset.has_value() == put.retryAfter.has_value()) std::abort();
        if (put.retryAfter && put.retryAfter->count() < 0) std::abort();
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    try {
        read(data[0], std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    } catch (const TypeError&) {
    } catch (const ApiException&) {}
    return 0;
}
