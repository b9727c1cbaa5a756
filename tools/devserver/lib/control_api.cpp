// The /dev/ control endpoints for scripts and the demo: JSON in, JSON out,
// loopback only (checked by the dispatcher). They work through the public
// API, so tests and scripts see the same server.
//
//   POST /dev/pairing-codes        {"code"?}                      -> {"code"}
//   GET  /dev/devices                                              -> {"devices": [...]}
//   POST /dev/devices              {"name"?}                      -> {"deviceId", "token"}
//   POST /dev/commands             {"deviceId"?, "type", "payload"?} -> {"id"}
//   GET  /dev/commands/ID?wait=S   (waits up to S s for a final result) -> the command
//   GET  /dev/index?deviceId=D                                     -> {"deviceId", "count", "stats", "entries"}
//                                  (stats.lastBatchMonotonicUs: when the newest batch arrived, CLOCK_MONOTONIC)
//   POST /dev/downloads            {"text" | "base64", "chunkSize"?, "availableBytes"?}
//                                                                  -> {"transferId", "totalBytes", "chunkSize"}
//   POST /dev/uploads              {"totalBytes", "chunkSize"}    -> {"transferId"}
//   GET  /dev/transfers/ID                                         -> the transfer (sha256 once complete, chunkSha256s)
//   GET  /dev/transfers/ID/bytes                                   -> the bytes (an upload's once complete)
//   POST /dev/transfers/ID/available {"availableBytes"?}          -> {}
//   POST /dev/transfers/ID/cancel                                  -> {}
//   PUT  /dev/sink                 any body, hashed as it arrives  -> {"sizeBytes", "sha256"}
//
// A missing "deviceId" (or "last") means the last paired device.

#include "impl.h"
#include "wire.h"

namespace obrisk::devserver {
namespace json = boost::json;
using detail::HttpError;

namespace {
json::object controlBody(const httplib::Request& req) {
    // An empty body counts as an empty object, so endpoints whose members are all optional accept
    // no body at all; unlike the agent API, no content type is required.
    return req.body.empty() ? json::object{} : detail::parseObject(req.body);
}

// A time as microseconds of the monotonic clock (CLOCK_MONOTONIC), which
// every process of this computer reads alike; 0 for the epoch (never).
std::int64_t monotonicMicros(Clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

const char* stateName(CommandState state) {
    switch (state) {
    case CommandState::Queued: return "queued";
    case CommandState::Delivered: return "delivered";
    case CommandState::Deferred: return "deferred";
    case CommandState::Done: return "done";
    }
    // A value outside the four states gives an empty name.
    return "";
}

json::object envelopeJson(const CommandResult& result) {
    json::object out;
    out["ok"] = result.ok;
    // Members the agent left out stay out instead of appearing as null.
    if (result.result) out["result"] = *result.result;
    if (result.defer) out["defer"] = true;
    if (result.error) out["error"] = *result.error;
    return out;
}

json::object commandJson(const Command& command) {
    json::object out;
    out["id"] = command.id;
    out["deviceId"] = command.deviceId;
    out["type"] = command.type;
    out["payload"] = command.payload;
    out["state"] = stateName(command.state);
    out["deliveries"] = command.deliveries;
    // result is the newest envelope, or null before any arrives; results is the whole history,
    // oldest first.
    out["result"] = command.results.empty() ? json::value() : json::value(envelopeJson(command.results.back()));
    json::array history;
    for (const CommandResult& result : command.results) history.push_back(envelopeJson(result));
    out["results"] = std::move(history);
    return out;
}

json::object transferJson(const Transfer& t) {
    json::object out;
    out["id"] = t.id;
    out["direction"] = t.direction == TransferDirection::Download ? "download" : "upload";
    out["totalBytes"] = t.totalBytes;
    out["chunkSize"] = t.chunkSize;
    out["cancelled"] = t.cancelled;
    out["chunkRequests"] = t.chunkRequests;
    // A download reports how many bytes are available; an upload reports its progress, chunk
    // digests and mismatches.
    if (t.direction == TransferDirection::Download) {
        out["availableBytes"] = t.availableBytes;
    } else {
        out["receivedBytes"] = t.receivedBytes;
        out["complete"] = t.complete;
        // The whole-upload digest is shown only once complete and only if one was computed;
        // otherwise it is null.
        out["sha256"] = t.complete && !t.sha256.empty() ? json::value(t.sha256) : json::value();
        json::array chunks;
        for (const std::string& digest : t.chunkSha256s) chunks.emplace_back(digest);
        out["chunkSha256s"] = std::move(chunks);
        out["digestMismatches"] = t.digestMismatches;
    }
    return out;
}

std::uint64_t positive(std::optional<std::int64_t> value, std::string_view key) {
    // A missing, zero or negative value gives 400, so "chunkSize" is required wherever this is
    // given the plain optional.
    if (!value || *value <= 0)
        throw HttpError(400, "The member \"" + std::string(key) + "\" must be a positive integer.");
    return static_cast<std::uint64_t>(*value);
}
}  // namespace

void DevServer::Impl::routeControlApi(const httplib::Request& req, httplib::Response& res,
                                      const StreamedBody* streamed) {
    // substr(5) strips "/dev/" before splitting.
    const std::vector<std::string> parts = detail::pathSegments(std::string_view(req.path).substr(5));
    const std::string& m = req.method;
    // Matches when the method and the number of segments agree and each fixed segment is equal;
    // "*" takes any one segment, so GET /dev/commands/cmd-1 matches {"commands", "*"}.
    const auto is = [&](std::string_view method, std::initializer_list<std::string_view> shape) {
        if (m != method || parts.size() != shape.size()) return false;
        auto part = parts.begin();
        for (std::string_view expected : shape) {
            if (expected != "*" && expected != *part) return false;
            ++part;
        }
        return true;
    };
    // The device a request names, or the last paired one.
    const auto deviceFor = [&](std::string requested) {
        std::lock_guard lock(mutex);
        // Empty or "last" resolves to the newest device that is not revoked; an explicit id only
        // has to exist, revoked or not.
        if (requested.empty() || requested == "last") {
            requested = lastDeviceLocked();
            if (requested.empty()) throw HttpError(404, "No device is paired yet.");
        } else if (!devicesById.contains(requested)) {
            throw HttpError(404, "There is no device " + requested + ".");
        }
        return requested;
    };
    const auto transferFor = [&](const std::string& id) {
        // Gives a copy of the transfer; callers also use it just to answer 404 before acting.
        std::optional<Transfer> t = owner.transfer(id);
        if (!t) throw HttpError(404, "There is no transfer " + id + ".");
        return *t;
    };

    if (is("POST", {"pairing-codes"})) {
        json::object body = controlBody(req);
        std::string code = detail::optionalString(body, "code").value_or("");
        // This is the same check issueCodeLocked makes, done here so that a malformed code gives
        // 400.
        if (!code.empty() && normalizePairingCode(code).empty())
            throw HttpError(400, "A pairing code has 8 letters or digits.");
        detail::replyJson(
            res, json::object{{"code", code.empty() ? owner.issuePairingCode() : owner.issuePairingCode(code)}});
    } else if (is("GET", {"devices"})) {
        json::array list;
        // The lock is held for the whole list, so every device is reported as of the same instant.
        std::lock_guard lock(mutex);
        const Clock::time_point now = Clock::now();
        for (const std::string& id : deviceOrder) {
            const Device& d = devicesById.at(id);
            const Heartbeat* last = d.heartbeats.empty() ? nullptr : &d.heartbeats.back();
            json::object out;
            out["id"] = d.id;
            out["name"] = d.name;
            out["platform"] = d.platform;
            // The newest heartbeat's agent version wins over the one given at pairing.
            out["agentVersion"] = last ? last->agentVersion : d.agentVersion;
            // A device that never sent a heartbeat is "new"; otherwise it is "online" when its
            // newest heartbeat is within onlineWindow, else "offline".
            out["state"] = d.revoked                                 ? "revoked"
                           : !last                                   ? "new"
                           : now - last->time < options.onlineWindow ? "online"
                                                                     : "offline";
            out["pendingCommands"] = pendingCommandsLocked(d.id);
            out["lastHeartbeatSecondsAgo"] =
                last ? json::value(std::chrono::duration<double>(now - last->time).count()) : json::value();
            out["freeBytes"] = last ? json::value(last->freeBytes) : json::value();
            out["totalBytes"] = last ? json::value(last->totalBytes) : json::value();
            json::array roots;
            if (last)
                for (const RootReport& root : last->roots)
                    roots.push_back(json::object{{"path", root.path}, {"available", root.available}});
            out["roots"] = std::move(roots);
            list.push_back(std::move(out));
        }
        detail::replyJson(res, json::object{{"devices", std::move(list)}});
    } else if (is("POST", {"devices"})) {
        json::object body = controlBody(req);
        // A device created here is named "Test device" unless the body gives a name.
        PairedDevice paired = owner.createDevice(detail::optionalString(body, "name").value_or("Test device"));
        detail::replyJson(res, json::object{{"deviceId", paired.deviceId}, {"token", paired.token}});
    } else if (is("POST", {"commands"})) {
        json::object body = controlBody(req);
        std::string deviceId = deviceFor(detail::optionalString(body, "deviceId").value_or(""));
        std::string type = detail::requireString(body, "type");
        json::object payload;
        if (const json::value* value = body.if_contains("payload")) {
            if (!value->is_object()) throw HttpError(400, "The member \"payload\" must be an object.");
            // The payload is optional and must be an object when given; without one, an empty
            // object is queued.
            payload = value->get_object();
        }
        detail::replyJson(res, json::object{{"id", owner.queueCommand(deviceId, std::move(type), std::move(payload))}});
    } else if (is("GET", {"commands", "*"})) {
        const std::string& id = parts[1];
        // With a positive wait, capped at maxWaitSeconds, the request waits until the command is
        // Done, disappears or the server stops; then the command is read as it is, even if not yet
        // Done.
        const auto wait = std::chrono::seconds(std::min<std::int64_t>(
            detail::integerParam(req.get_param_value("wait"), "wait", 0), options.maxWaitSeconds));
        if (wait.count() > 0)
            owner.waitFor(
                [&] {
                    std::lock_guard lock(mutex);
                    auto it = commands.find(id);
                    return stopping || it == commands.end() || it->second.command.state == CommandState::Done;
                },
                wait);
        std::optional<Command> command = owner.command(id);
        if (!command) throw HttpError(404, "There is no command " + id + ".");
        detail::replyJson(res, commandJson(*command));
    } else if (is("GET", {"index"})) {
        // An empty deviceId parameter means the last paired device.
        std::string deviceId = deviceFor(req.get_param_value("deviceId"));
        json::array entries;
        for (json::object& entry : owner.indexEntries(deviceId)) entries.push_back(std::move(entry));
        IndexStats stats = owner.indexStats(deviceId);
        json::object out;
        out["deviceId"] = deviceId;
        // count is the number of entries returned, while the stats count everything received.
        out["count"] = entries.size();
        out["stats"] = json::object{{"batches", stats.batches},
                                    {"entriesReceived", stats.entriesReceived},
                                    {"removedPathsReceived", stats.removedPathsReceived},
                                    {"completedDirsReceived", stats.completedDirsReceived},
                                    {"lastBatchMonotonicUs", monotonicMicros(stats.lastBatch)}};
        out["entries"] = std::move(entries);
        detail::replyJson(res, out);
    } else if (is("POST", {"downloads"})) {
        json::object body = controlBody(req);
        std::optional<std::string> text = detail::optionalString(body, "text");
        std::optional<std::string> base64 = detail::optionalString(body, "base64");
        // Exactly one of "text" and "base64" must be given.
        if (text.has_value() == base64.has_value())
            throw HttpError(400, "Give the bytes as either \"text\" or \"base64\".");
        if (base64) {
            text = detail::decodeBase64(*base64);
            if (!text) throw HttpError(400, "The member \"base64\" is not Base64.");
        }
        std::optional<std::int64_t> chunkSize = detail::optionalInteger(body, "chunkSize");
        std::optional<std::int64_t> available = detail::optionalInteger(body, "availableBytes");
        if (available && *available < 0) throw HttpError(400, "The member \"availableBytes\" cannot be negative.");
        // A missing chunkSize is passed on as 0 and a missing availableBytes as nullopt.
        std::string id = owner.addDownload(std::move(*text), chunkSize ? positive(chunkSize, "chunkSize") : 0,
                                           available ? std::optional<std::uint64_t>(*available) : std::nullopt);
        Transfer t = transferFor(id);
        detail::replyJson(res,
                          json::object{{"transferId", id}, {"totalBytes", t.totalBytes}, {"chunkSize", t.chunkSize}});
    } else if (is("POST", {"uploads"})) {
        json::object body = controlBody(req);
        std::int64_t total = detail::requireInteger(body, "totalBytes");
        if (total < 0) throw HttpError(400, "The member \"totalBytes\" cannot be negative.");
        // Unlike a download's, an upload's chunkSize is required.
        std::uint64_t chunkSize = positive(detail::optionalInteger(body, "chunkSize"), "chunkSize");
        detail::replyJson(res,
                          json::object{{"transferId", owner.addUpload(static_cast<std::uint64_t>(total), chunkSize)}});
    } else if (is("GET", {"transfers", "*"})) {
        detail::replyJson(res, transferJson(transferFor(parts[1])));
    } else if (is("PUT", {"sink"}) && streamed) {
        // What a plain HTTP client achieves against this server: nothing
        // kept, nothing parsed.
        detail::replyJson(res, json::object{{"sizeBytes", streamed->size}, {"sha256", streamed->sha256}});
    } else if (is("GET", {"transfers", "*", "bytes"})) {
        replyTransferBytes(parts[1], res);
    } else if (is("POST", {"transfers", "*", "available"})) {
        // The transfer is looked up first, so an unknown id gives 404 before the body is read;
        // makeAvailable's invalid_argument becomes 400.
        transferFor(parts[1]);
        std::optional<std::int64_t> available = detail::optionalInteger(controlBody(req), "availableBytes");
        if (available && *available < 0) throw HttpError(400, "The member \"availableBytes\" cannot be negative.");
        try {
            owner.makeAvailable(parts[1], available ? std::optional<std::uint64_t>(*available) : std::nullopt);
        } catch (const std::invalid_argument& error) {
            throw HttpError(400, error.what());
        }
        detail::replyJson(res, json::object{});
    } else if (is("POST", {"transfers", "*", "cancel"})) {
        transferFor(parts[1]);
        owner.cancelTransfer(parts[1]);
        detail::replyJson(res, json::object{});
    } else {
        throw HttpError(404, "No control endpoint " + m + " " + req.path + ".");
    }
}

}  // namespace obrisk::devserver
