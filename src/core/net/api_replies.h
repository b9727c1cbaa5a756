#pragma once

// Reading the server's answers: from a decoded body to the values the agent
// acts on, or a TypeError / ApiException. No I/O, so every path through them
// can be fuzzed on its own.

#include "core/net/json_members.h"

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace obrisk {

namespace json = boost::json;

struct AgentCommand {
    std::string id;
    std::string type;
    json::object payload;
};

struct PairResult {
    std::string deviceId;
    std::string token;
    std::string workspaceName;
};

// One chunk upload answer: exactly one member is set.
struct ChunkPut {
    std::optional<int64_t> nextOffset;
    std::optional<std::chrono::milliseconds> retryAfter;
};

// A body as JSON; nothing when it is empty or not JSON.
std::optional<json::value> parseJsonReply(std::string_view text);

PairResult readPairReply(const std::optional<json::value>& reply);
// The number of commands waiting (0 when the answer does not say).
int64_t readHeartbeatReply(const std::optional<json::value>& reply);
std::vector<AgentCommand> readPollReply(const std::optional<json::value>& reply);
// An upload chunk's answer other than 401 and 410: its status, its decoded
// body and its retry-after header as sent.
ChunkPut readChunkPutReply(int status, std::string_view body, std::string_view retryAfter,
                           std::chrono::milliseconds defaultRetryAfter);

}  // namespace obrisk
