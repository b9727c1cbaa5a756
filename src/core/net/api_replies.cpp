/*
 * Turns the server's decoded answers into the values the agent acts on, throwing TypeError when a
 * required member is missing or of the wrong kind and ApiException when a chunk upload failed.
 * parseJsonReply gives the optional value the read functions take, and replyObject refuses
 * anything that is not an object before any member is read. readChunkPutReply differs from the
 * others: it parses its own body and picks between a next offset, a resume offset and a retry
 * delay by the HTTP status.
 */
#include "core/net/api_replies.h"

#include "core/base/errors.h"

#include <cstdint>

namespace obrisk {
namespace {

// An absent reply (an empty or unparseable body) and a JSON value that is not an object both end
// here in the same TypeError, so no caller reads members of a missing object.
const json::object& replyObject(const std::optional<json::value>& reply) {
    if (!reply || !reply->is_object()) throw TypeError("The server's answer was not a JSON object.");
    return reply->as_object();
}

std::string requireText(const json::object& object, std::string_view key) {
    return requiredText(object, key, "The server's answer has no text \"{}\".");
}

int64_t requireNumber(const json::object& object, std::string_view key) {
    return requiredNumber(object, key, "The server's answer has no number \"{}\".");
}

// A retry-after header in whole seconds; anything else is not one, nor is a
// number too large to count in milliseconds.
std::optional<std::chrono::seconds> retrySeconds(std::string_view header) {
    while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) header.remove_prefix(1);
    while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
    // At most 12 digits, so at most 999999999999 seconds: the accumulation below cannot overflow
    // int64, nor can the later conversion to milliseconds (about 10^15).
    if (header.empty() || header.size() > 12) return std::nullopt;
    int64_t seconds = 0;
    for (const char c : header) {
        // Any other character, such as a sign, a decimal point or an HTTP date, means the header
        // is not a count of seconds; for example "  30\t" trims to "30" and gives 30 s, while
        // "1.5" gives nothing.
        if (c < '0' || c > '9') return std::nullopt;
        seconds = seconds * 10 + (c - '0');
    }
    return std::chrono::seconds(seconds);
}

}  // namespace

std::optional<json::value> parseJsonReply(std::string_view text) {
    if (text.empty()) return std::nullopt;
    json::parse_options options;
    // Nesting deeper than 512 levels makes the parse fail, and the body then counts as not JSON.
    options.max_depth = 512;
    std::error_code error;
    // This overload reports a failure through `error` instead of throwing, so malformed text
    // becomes an empty optional.
    json::value value = json::parse(text, error, {}, options);
    if (error) return std::nullopt;
    return value;
}

PairResult readPairReply(const std::optional<json::value>& reply) {
    const json::object& object = replyObject(reply);
    PairResult result;
    result.token = requireText(object, "token");
    // The token goes into every request's head, where a line break or a NUL
    // would end its line early.
    if (result.token.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        // Refused before deviceId and workspaceName are read, so such a reply never yields a
        // PairResult.
        throw TypeError("The server's pairing reply has a token that cannot be sent.");
    }
    result.deviceId = requireText(object, "deviceId");
    result.workspaceName = requireText(object, "workspaceName");
    return result;
}

int64_t readHeartbeatReply(const std::optional<json::value>& reply) {
    const json::value* pending = presentMember(replyObject(reply), "pendingCommands");
    // A missing member means nothing pending; a present one that wholeNumber cannot read is
    // refused rather than taken as 0.
    if (!pending) return 0;
    const auto count = wholeNumber(*pending);
    if (!count) throw TypeError("The server's answer has no number \"pendingCommands\".");
    return *count;
}

std::vector<AgentCommand> readPollReply(const std::optional<json::value>& reply) {
    const json::value* commands = replyObject(reply).if_contains("commands");
    // A missing or non-array "commands" throws, while an empty array gives an empty list.
    if (!commands || !commands->is_array()) throw TypeError("The server's answer has no list \"commands\".");
    std::vector<AgentCommand> result;
    result.reserve(commands->as_array().size());
    for (const json::value& item : commands->as_array()) {
        // One malformed command rejects the whole poll: none of the batch is returned.
        if (!item.is_object()) throw TypeError("The server sent a command that is not a JSON object.");
        const json::object& object = item.as_object();
        AgentCommand command;
        command.id = requireText(object, "id");
        command.type = requireText(object, "type");
        const json::value* payload = object.if_contains("payload");
        if (!payload || !payload->is_object()) throw TypeError("The server sent a command without a payload.");
        command.payload = payload->as_object();
        result.push_back(std::move(command));
    }
    return result;
}

ChunkPut readChunkPutReply(int status, std::string_view body, std::string_view retryAfter,
                           std::chrono::milliseconds defaultRetryAfter) {
    const auto value = parseJsonReply(body);
    // An empty or non-object body reads as this empty object, so a 200 or 409 without its number
    // throws TypeError and any other status falls to the generic message below.
    const json::object empty;
    const json::object& answer = value && value->is_object() ? value->as_object() : empty;

    if (status == 200) return ChunkPut{requireNumber(answer, "nextOffset"), std::nullopt};
    // A conflict names the offset the server already holds; it is returned in nextOffset, so the
    // caller carries on from there as after a 200.
    if (status == 409) return ChunkPut{requireNumber(answer, "resumeFrom"), std::nullopt};
    if (status == 429) {
        // For example a header of "120" gives 120000 ms, while a missing or unreadable header
        // gives defaultRetryAfter.
        const auto seconds = retrySeconds(retryAfter);
        return ChunkPut{std::nullopt,
                        seconds ? std::chrono::duration_cast<std::chrono::milliseconds>(*seconds) : defaultRetryAfter};
    }
    const json::value* error = answer.if_contains("error");
    // A null "error" counts as absent and falls through to the generic message; a non-text one is
    // a TypeError rather than an ApiException.
    if (error && !error->is_null()) {
        if (!error->is_string()) throw TypeError("The server's answer has an \"error\" that is not text.");
        throw ApiException(status, std::string(error->as_string()));
    }
    // For example status 500 with an empty body throws "Upload failed (HTTP 500)".
    throw ApiException(status, "Upload failed (HTTP " + std::to_string(status) + ")");
}

}  // namespace obrisk
