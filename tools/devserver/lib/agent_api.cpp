// The agent API: pairing, heartbeat, command long poll and results, index
// batches and transfer chunks. Requests are checked strictly, so that an
// agent that encodes something wrongly gets an error instead of a shrug.

#include "impl.h"
#include "wire.h"

#include <algorithm>
#include <cctype>

namespace obrisk::devserver {
namespace json = boost::json;
using detail::HttpError;

namespace {
// issueCodeLocked maps each random byte onto this alphabet by remainder, and 256 is exactly eight
// times 32, so each symbol comes from eight byte values.
constexpr std::string_view pairingAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";  // 32: no bias, no 0/O or 1/I

// Rejects with 405 when the request's method is none of those listed; the routes call it only
// after the path has matched, so a known path with the wrong method gets 405 and not 404.
void requireMethod(const httplib::Request& req, std::initializer_list<std::string_view> methods) {
    if (std::find(methods.begin(), methods.end(), req.method) == methods.end())
        throw HttpError(405, req.method + " is not allowed on " + req.path + ".");
}

// A JSON request body, which must say so in its content type.
json::object jsonBody(const httplib::Request& req, json::storage_ptr storage = {}) {
    std::string type = req.get_header_value("Content-Type");
    // This is a prefix test, so "application/json; charset=utf-8" passes, while a missing header
    // (httplib gives an empty string) fails with 415.
    if (!type.starts_with("application/json")) throw HttpError(415, "The body must be sent as application/json.");
    // The optional storage lets index parse into its per-batch arena; every other caller parses
    // with the default storage.
    return detail::parseObject(req.body, std::move(storage));
}

std::int64_t requiredOffset(const httplib::Request& req) {
    // A missing offset fails with 400 here, before integerParam sees the text; the parsed value is
    // taken under the name "offset" for its error messages.
    if (!req.has_param("offset")) throw HttpError(400, "The query parameter \"offset\" is missing.");
    return detail::integerParam(req.get_param_value("offset"), "offset", 0);
}

// Sets the long-poll deadline to now plus the requested seconds, capped at maxSeconds: wait=90
// with a cap of 30 gives now + 30 s. A deadline of now means the caller checks once and answers at
// once.
Clock::time_point waitDeadline(const httplib::Request& req, int maxSeconds) {
    std::int64_t seconds =
        std::min<std::int64_t>(detail::integerParam(req.get_param_value("wait"), "wait", 0), maxSeconds);
    return Clock::now() + std::chrono::seconds(seconds);
}

bool isTimestamp(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS.mmmZ
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    // The length is compared first, so the loop can index text at every position of shape.
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // A 'd' in the shape accepts any digit and any other position must match the shape's
        // character exactly; only character classes are checked, not whether the digits form a
        // real date. The cast keeps isdigit defined for bytes above 127.
        bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == shape[i];
        if (!ok) return false;
    }
    return true;
}

// Gives the folder that holds a slash-separated path: "/a/b" gives "/a", "/a" gives "/", and
// "name" with no slash gives an empty string. checkEntry compares an entry's parentPath with this.
std::string parentOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Checks one index entry; gives its path.
std::string checkEntry(const json::value& value) {
    // Messages begin in lower case because index prefixes them with "Entry N: ".
    if (!value.is_object()) throw HttpError(400, "an entry is not an object.");
    const json::object& entry = value.get_object();
    std::string path = detail::requireString(entry, "path");
    if (path.empty()) throw HttpError(400, "the member \"path\" is empty.");
    // parentPath must be present even when it is null; only a string value is compared with the
    // computed parent, so null skips that comparison.
    const json::value* parent = entry.if_contains("parentPath");
    if (!parent || !(parent->is_null() || parent->is_string()))
        throw HttpError(400, "the member \"parentPath\" must be a string or null.");
    if (parent->is_string() && parent->get_string() != parentOf(path))
        throw HttpError(400, "the member \"parentPath\" is not the folder that holds the path.");
    // The name must be a string, but it is not compared with the last segment of the path.
    detail::requireString(entry, "name");
    bool folder = detail::requireBool(entry, "isFolder");
    std::int64_t size = detail::requireInteger(entry, "sizeBytes");
    // A file's size must not be negative, and a folder must report exactly 0.
    if (size < 0 || (folder && size != 0)) throw HttpError(400, "the member \"sizeBytes\" is wrong.");
    const json::value* mime = entry.if_contains("mimeType");
    // mimeType must also be present: null is always accepted, a string only for a file, so a
    // folder with a type fails.
    if (!mime || !(mime->is_null() || (mime->is_string() && !folder)))
        throw HttpError(400, "the member \"mimeType\" must be a string for a file, null otherwise.");
    // modifiedAt may be left out; when present it must be a string of exactly the isTimestamp
    // shape.
    if (const json::value* modified = entry.if_contains("modifiedAt");
        modified && !(modified->is_string() && isTimestamp(modified->get_string())))
        throw HttpError(400, "the member \"modifiedAt\" must be a UTC time like 2024-01-31T12:00:00.000Z.");
    return path;
}

// The entries of an index batch, counted without parsing it: each has one
// "path" member, and a JSON string cannot hold that key's text, since a
// quote inside a string is escaped. "parentPath" ends differently.
std::uint64_t countEntryPaths(std::string_view body) {
    constexpr std::string_view key = "\"path\":";
    std::uint64_t count = 0;
    // Each search resumes just past the previous match; a body with no such key counts 0 entries.
    for (std::size_t at = body.find(key); at != std::string_view::npos; at = body.find(key, at + key.size())) ++count;
    return count;
}

// Only id, type and payload go to the agent; state, delivery count and results stay on the server.
json::object commandForAgent(const Command& command) {
    json::object out;
    out["id"] = command.id;
    out["type"] = command.type;
    out["payload"] = command.payload;
    return out;
}
}  // namespace

// Accepts "ABCD-EFGH", "ABCD EFGH" or "abcdefgh" and gives "ABCDEFGH". The separator at index 4 is
// removed only from 9-character text; any other length, or any character that is not a letter or
// digit, gives an empty string, which callers treat as invalid.
std::string normalizePairingCode(std::string_view text) {
    std::string code(text);
    if (code.size() == 9 && (code[4] == '-' || code[4] == ' ')) code.erase(4, 1);
    if (code.size() != 8) return {};
    for (char& c : code) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return {};
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return code;
}

// ---- shared state changes ----

std::string DevServer::Impl::issueCodeLocked(std::string code) {
    // With no code given, draws 8 random symbols and draws again if the result matches any code
    // already issued, used or not; a given code is normalized and rejected with invalid_argument
    // when malformed.
    std::string normalized;
    if (code.empty()) {
        do {
            normalized = detail::randomBytes(8);
            for (char& c : normalized) c = pairingAlphabet[static_cast<unsigned char>(c) % pairingAlphabet.size()];
        } while (pairingCodes.contains(normalized));
    } else {
        normalized = normalizePairingCode(code);
        if (normalized.empty()) throw std::invalid_argument("A pairing code has 8 letters or digits.");
    }
    // Issuing a code that already exists sets it back to unused.
    pairingCodes[normalized] = false;
    changedLocked();
    // The key is stored without a dash, and the returned form has one after four symbols:
    // "ABCDEFGH" becomes "ABCD-EFGH", which normalizePairingCode turns back into the key.
    return normalized.substr(0, 4) + "-" + normalized.substr(4);
}

// Gives the device a new id and a new bearer token. The token maps to the id for authenticate, and
// deviceOrder records pairing order for lastDeviceLocked and the device list.
PairedDevice DevServer::Impl::addDeviceLocked(Device device) {
    device.id = "dev-" + detail::randomHex(6);
    device.token = detail::randomHex(32);
    deviceOrder.push_back(device.id);
    deviceByToken[device.token] = device.id;
    // The id and token are copied out before the device is moved into the map.
    PairedDevice paired{device.id, device.token};
    devicesById.emplace(device.id, std::move(device));
    changedLocked();
    return paired;
}

// Walks the devices from the most recently paired, skipping revoked ones; gives an empty string
// when none remain, which deviceFor turns into a 404.
std::string DevServer::Impl::lastDeviceLocked() const {
    for (auto it = deviceOrder.rbegin(); it != deviceOrder.rend(); ++it)
        if (!devicesById.at(*it).revoked) return *it;
    return {};
}

// commandOrder keeps the order of queueing, which pollCommands follows when handing commands out;
// the map holds each record by id.
std::string DevServer::Impl::queueCommandLocked(const std::string& deviceId, std::string type, json::object payload) {
    CommandRecord record;
    record.command.id = "cmd-" + detail::randomHex(6);
    record.command.deviceId = deviceId;
    record.command.type = std::move(type);
    record.command.payload = std::move(payload);
    // The id is copied before the record is moved into the map.
    std::string id = record.command.id;
    commandOrder.push_back(id);
    commands.emplace(id, std::move(record));
    changedLocked();
    return id;
}

// Counts this device's commands still to be handed out, queued or deferred, whether or not a
// deferral's delay has passed; it scans the commands of every device.
int DevServer::Impl::pendingCommandsLocked(const std::string& deviceId) const {
    int pending = 0;
    for (const auto& [id, record] : commands) {
        const Command& c = record.command;
        if (c.deviceId == deviceId && (c.state == CommandState::Queued || c.state == CommandState::Deferred)) ++pending;
    }
    return pending;
}

std::string DevServer::Impl::addTransferLocked(Transfer transfer) {
    transfer.id = "tr-" + detail::randomHex(8);
    TransferRecord record;
    // A whole-upload digest exists only for uploads when hashWholeUploads is set; putChunk feeds
    // it each chunk and stores its hex in the transfer when the last byte arrives.
    if (transfer.direction == TransferDirection::Upload && options.hashWholeUploads) record.uploadDigest.emplace();
    std::string id = transfer.id;
    record.transfer = std::move(transfer);
    transfers.emplace(id, std::move(record));
    changedLocked();
    return id;
}

// ---- routing ----

void DevServer::Impl::routeAgentApi(const httplib::Request& req, httplib::Response& res, const StreamedBody* streamed) {
    // Health and pairing need no token.
    if (req.path == "/api/health") {
        requireMethod(req, {"GET", "HEAD"});
        detail::replyJson(res, json::object{{"status", "ok"}});
        return;
    }
    if (req.path == "/api/agent/pair") {
        requireMethod(req, {"POST"});
        pair(req, res);
        return;
    }
    if (!req.path.starts_with("/api/agent/")) throw HttpError(404, "Nothing here.");
    // Every other /api/agent/ path is authenticated before its rest is matched, so an unpaired
    // client gets 401 even on an unknown path.
    const std::string deviceId = authenticate(req);
    // Strips the 11-character prefix "/api/agent/" before splitting; the segments are matched by
    // count and fixed names, and the middle one of three is taken as an id.
    const std::vector<std::string> parts = detail::pathSegments(std::string_view(req.path).substr(11));
    if (parts.size() == 1 && parts[0] == "heartbeat") {
        requireMethod(req, {"POST"});
        heartbeat(req, res, deviceId);
    } else if (parts.size() == 1 && parts[0] == "commands") {
        requireMethod(req, {"GET"});
        pollCommands(req, res, deviceId);
    } else if (parts.size() == 3 && parts[0] == "commands" && parts[2] == "result") {
        requireMethod(req, {"POST"});
        postResult(req, res, deviceId, parts[1]);
    } else if (parts.size() == 1 && parts[0] == "index") {
        requireMethod(req, {"POST"});
        index(req, res, deviceId);
    } else if (parts.size() == 3 && parts[0] == "transfers" && parts[2] == "data") {
        // Both directions share this path: GET reads a download and PUT writes an upload, and each
        // handler answers 404 for a transfer of the other kind.
        requireMethod(req, {"GET", "PUT"});
        if (req.method == "GET")
            getChunk(req, res, parts[1]);
        else
            putChunk(req, res, parts[1], streamed);
    } else {
        throw HttpError(404, "No endpoint " + req.path + ".");
    }
}

std::string DevServer::Impl::authenticate(const httplib::Request& req) {
    constexpr std::string_view scheme = "Bearer ";
    std::string header = req.get_header_value("Authorization");
    // Only an exact "Bearer " prefix is accepted and the rest of the header is looked up as the
    // token; a missing header, another scheme and an unknown token all end in the same 401.
    if (header.starts_with(scheme)) {
        std::lock_guard lock(mutex);
        auto it = deviceByToken.find(header.substr(scheme.size()));
        if (it != deviceByToken.end()) return it->second;
    }
    throw HttpError(401, "This device is not paired.");
}

// ---- endpoints ----

void DevServer::Impl::pair(const httplib::Request& req, httplib::Response& res) {
    // The body is read and checked before the lock is taken, so a malformed request fails without
    // touching shared state.
    json::object body = jsonBody(req);
    Device device;
    device.pairingCode = detail::requireString(body, "code");
    device.name = detail::requireString(body, "name");
    device.platform = detail::requireString(body, "platform");
    device.agentVersion = detail::requireString(body, "agentVersion");

    std::lock_guard lock(mutex);
    // The code is normalized the same way as at issue, so "abcd efgh" finds "ABCD-EFGH"; a
    // malformed code normalizes to empty and is reported as not valid.
    auto code = pairingCodes.find(normalizePairingCode(device.pairingCode));
    if (code == pairingCodes.end()) throw HttpError(400, "That pairing code is not valid. Check it and try again.");
    if (code->second) throw HttpError(400, "That pairing code was already used. Get a new one and try again.");
    // The lookup and the marking happen under one lock, so two requests racing with the same code
    // cannot both pair.
    code->second = true;
    PairedDevice paired = addDeviceLocked(std::move(device));
    json::object reply;
    reply["token"] = paired.token;
    reply["deviceId"] = paired.deviceId;
    reply["workspaceName"] = options.workspaceName;
    detail::replyJson(res, reply);
}

void DevServer::Impl::heartbeat(const httplib::Request& req, httplib::Response& res, const std::string& deviceId) {
    json::object body = jsonBody(req);
    Heartbeat beat;
    beat.freeBytes = detail::requireInteger(body, "freeBytes");
    beat.totalBytes = detail::requireInteger(body, "totalBytes");
    beat.agentVersion = detail::requireString(body, "agentVersion");
    // Each root must be an object with a string path and a bool available; one bad element fails
    // the whole heartbeat.
    for (const json::value& root : detail::requireArray(body, "roots")) {
        if (!root.is_object()) throw HttpError(400, "Every element of \"roots\" must be an object.");
        beat.roots.push_back(
            {detail::requireString(root.get_object(), "path"), detail::requireBool(root.get_object(), "available")});
    }
    beat.time = Clock::now();

    std::lock_guard lock(mutex);
    // The id came from authenticate's token map; the beat is appended to the device's history, and
    // the device list reads the newest one.
    devicesById.at(deviceId).heartbeats.push_back(std::move(beat));
    changedLocked();
    // The reply carries the count of this device's queued and deferred commands.
    detail::replyJson(res, json::object{{"pendingCommands", pendingCommandsLocked(deviceId)}});
}

void DevServer::Impl::pollCommands(const httplib::Request& req, httplib::Response& res, const std::string& deviceId) {
    // Long poll: each pass hands out, in queue order, every queued command and every deferred one
    // whose delay has passed, marking it delivered; a deferral still waiting pulls the wake-up
    // earlier. With a deadline 30 s away and one deferral ready in 5 s, the poll sleeps 5 s and
    // then delivers it.
    const Clock::time_point deadline = waitDeadline(req, options.maxWaitSeconds);
    json::array handedOut;
    std::unique_lock lock(mutex);
    for (;;) {
        const Clock::time_point now = Clock::now();
        Clock::time_point wakeUp = deadline;
        for (const std::string& id : commandOrder) {
            CommandRecord& record = commands.at(id);
            Command& c = record.command;
            if (c.deviceId != deviceId) continue;
            if (c.state == CommandState::Deferred && record.readyAt > now) {
                wakeUp = std::min(wakeUp, record.readyAt);
            } else if (c.state == CommandState::Queued || c.state == CommandState::Deferred) {
                c.state = CommandState::Delivered;
                ++c.deliveries;
                handedOut.push_back(commandForAgent(c));
            }
        }
        // The loop ends once something was handed out, when the deadline has passed, or when
        // sleepLocked returns false.
        if (!handedOut.empty() || now >= deadline || !sleepLocked(lock, wakeUp)) break;
    }
    // changedLocked runs only when some command changed state.
    if (!handedOut.empty()) changedLocked();
    detail::replyJson(res, json::object{{"commands", std::move(handedOut)}});
}

void DevServer::Impl::postResult(const httplib::Request& req, httplib::Response& res, const std::string& deviceId,
                                 const std::string& commandId) {
    json::object body = jsonBody(req);
    CommandResult result;
    result.ok = detail::requireBool(body, "ok");
    // The optional result value is kept as sent, of any JSON type.
    if (const json::value* value = body.if_contains("result")) result.result = *value;
    // defer may only be sent as true, and never together with ok.
    if (body.contains("defer")) {
        if (!detail::requireBool(body, "defer")) throw HttpError(400, "The member \"defer\" is only sent as true.");
        if (result.ok) throw HttpError(400, "A deferred command cannot be \"ok\".");
        result.defer = true;
    }
    result.error = detail::optionalString(body, "error");
    // The error text is limited to 2000 by std::string size.
    if (result.error && result.error->size() > 2000) throw HttpError(400, "The error text is over 2000 characters.");
    result.time = Clock::now();

    std::lock_guard lock(mutex);
    auto it = commands.find(commandId);
    // A command of another device gets the same 404 as an unknown id.
    if (it == commands.end() || it->second.command.deviceId != deviceId)
        throw HttpError(404, "This device has no command " + commandId + ".");
    Command& c = it->second.command;
    // A Done command stays Done, but later results are still appended to its history. Any other
    // result moves the command to Deferred or Done and sets readyAt to now + deferDelay, which
    // pollCommands waits for: with a 2 s delay, it is handed out again 2 s later at the earliest.
    if (c.state != CommandState::Done) {
        c.state = result.defer ? CommandState::Deferred : CommandState::Done;
        it->second.readyAt = result.time + options.deferDelay;
    }
    c.results.push_back(std::move(result));
    changedLocked();
    detail::replyJson(res, json::object{});
}

void DevServer::Impl::index(const httplib::Request& req, httplib::Response& res, const std::string& deviceId) {
    // The time is taken before parsing, so lastBatch marks when the batch arrived, not when its
    // processing ended.
    const Clock::time_point arrived = Clock::now();
    if (options.countIndexOnly) {
        // In count-only mode the body is never parsed or checked; only the stats change.
        const std::uint64_t entries = countEntryPaths(req.body);
        std::lock_guard lock(mutex);
        IndexStats& stats = indexes[deviceId].stats;
        stats.batches += 1;
        stats.entriesReceived += entries;
        stats.lastBatch = arrived;
        changedLocked();
        detail::replyJson(res, json::object{});
        return;
    }
    // One arena per batch, freed at once: a full scan sends a million
    // entries through here, and node-by-node allocation made this server
    // the benchmark's bottleneck. Kept entries are copied out of it.
    json::monotonic_resource arena;
    json::object body = jsonBody(req, &arena);
    json::value* entriesValue = body.if_contains("entries");
    if (!entriesValue || !entriesValue->is_array()) throw HttpError(400, "The member \"entries\" must be an array.");
    json::array& entries = entriesValue->get_array();
    std::vector<std::string> entryPaths;
    entryPaths.reserve(entries.size());
    // Every entry is checked before shared state changes, so a batch with one bad entry changes
    // nothing, and the error names that entry's index.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        try {
            entryPaths.push_back(checkEntry(entries[i]));
        } catch (const HttpError& error) {
            throw HttpError(400, "Entry " + std::to_string(i) + ": " + error.what());
        }
    }
    std::vector<std::string> removed, completed;
    if (const json::array* array = detail::optionalArray(body, "removedPaths")) {
        // Empty lists must be left out rather than sent.
        if (array->empty()) throw HttpError(400, "The member \"removedPaths\" is sent only when not empty.");
        removed = detail::stringsOf(*array, "removedPaths");
    }
    std::optional<std::string> scanId = detail::optionalString(body, "scanId");
    if (const json::array* array = detail::optionalArray(body, "completedDirs")) {
        if (array->empty()) throw HttpError(400, "The member \"completedDirs\" is sent only when not empty.");
        // completedDirs needs a scanId because staleness is judged by comparing each child's
        // scanId with it.
        if (!scanId) throw HttpError(400, "The member \"completedDirs\" needs a \"scanId\".");
        completed = detail::stringsOf(*array, "completedDirs");
    }

    std::lock_guard lock(mutex);
    DeviceIndex& index = indexes[deviceId];
    index.stats.batches += 1;
    // The stats count what was received, whether or not the entries are kept.
    index.stats.entriesReceived += entries.size();
    index.stats.removedPathsReceived += removed.size();
    index.stats.completedDirsReceived += completed.size();
    index.stats.lastBatch = arrived;
    if (options.keepIndexEntries) {
        auto& items = index.items;
        // Drops a path and everything below it.
        auto removeTree = [&items](const std::string& path) {
            items.erase(path);
            const std::string prefix = path == "/" ? "/" : path + "/";
            for (auto it = items.lower_bound(prefix); it != items.end() && it->first.starts_with(prefix);)
                it = items.erase(it);
        };
        // A later entry for the same path overwrites an earlier one; entries sent without a scanId
        // are tagged with an empty string.
        for (std::size_t i = 0; i < entries.size(); ++i)
            items[entryPaths[i]] =
                IndexedItem{json::object(entries[i].get_object(), json::storage_ptr()), scanId.value_or("")};
        // Entries are stored first, then removals and then completed folders are applied, so a
        // path both sent and removed in one batch ends up removed.
        for (const std::string& path : removed) removeTree(path);
        // For each completed folder, direct children whose scanId differs from this batch's are
        // stale and removed with their subtrees: completing "/a" in scan "s2" drops "/a/old"
        // tagged "s1" and all below it and keeps "/a/new" tagged "s2". Stale paths are collected
        // first because removeTree erases from the map being walked.
        for (const std::string& folder : completed) {
            const std::string prefix = folder == "/" ? "/" : folder + "/";
            std::vector<std::string> stale;
            for (auto it = items.lower_bound(prefix); it != items.end() && it->first.starts_with(prefix); ++it) {
                // A direct child has no further slash after the folder's prefix.
                bool directChild = it->first.find('/', prefix.size()) == std::string::npos;
                if (directChild && it->second.scanId != *scanId) stale.push_back(it->first);
            }
            for (const std::string& path : stale) removeTree(path);
        }
    }
    changedLocked();
    detail::replyJson(res, json::object{});
}

namespace {

// Chunks are chunkSize long except the last, which holds what remains: total 10 and chunk size 4
// give 4, 4 and 2. The offset must be below totalBytes.
std::uint64_t wholeChunkSize(const Transfer& download, std::uint64_t offset) {
    return std::min<std::uint64_t>(download.chunkSize, download.totalBytes - offset);
}

}  // namespace

// Hashes each chunk that lies wholly within the first available bytes, keyed by offset, and stops
// at the first that does not: total 10, chunk size 4 and 9 available give digests for offsets 0
// and 4 only.
std::map<std::uint64_t, std::string> wholeChunkDigests(const Transfer& download, std::uint64_t available) {
    std::map<std::uint64_t, std::string> digests;
    for (std::uint64_t offset = 0; offset < download.totalBytes; offset += download.chunkSize) {
        const std::uint64_t size = wholeChunkSize(download, offset);
        if (offset + size > available) break;
        digests.emplace(offset, detail::sha256Hex(std::string_view(download.bytes).substr(offset, size)));
    }
    return digests;
}

void DevServer::Impl::getChunk(const httplib::Request& req, httplib::Response& res, const std::string& transferId) {
    // Waits until bytes at offset are available, the transfer is cancelled, or the deadline
    // passes. It serves from offset to the chunk boundary, or fewer bytes when fewer are
    // available: total 10, chunk 4, offset 4 and 6 available give 2 bytes. chunkRequests counts
    // every request, failed ones too.
    const auto offset = static_cast<std::uint64_t>(requiredOffset(req));
    const Clock::time_point deadline = waitDeadline(req, options.maxWaitSeconds);
    // A download's bytes never change once added, and transfers are never
    // removed: the chunk is sent from where it lies.
    std::string_view chunk;
    std::optional<std::string> digest;
    {
        std::unique_lock lock(mutex);
        auto it = transfers.find(transferId);
        if (it == transfers.end() || it->second.transfer.direction != TransferDirection::Download)
            throw HttpError(404, "There is no download " + transferId + ".");
        Transfer& t = it->second.transfer;
        ++t.chunkRequests;
        changedLocked();
        for (;;) {
            // Cancellation and the offset are checked again after every sleep, so a cancel during
            // the wait ends it with 410.
            if (t.cancelled) throw HttpError(410, "This transfer was canceled.");
            if (offset >= t.totalBytes) throw HttpError(400, "The offset is at or past the end of the transfer.");
            if (t.availableBytes > offset) {
                const std::uint64_t size = std::min(wholeChunkSize(t, offset), t.availableBytes - offset);
                chunk = std::string_view(t.bytes).substr(offset, size);
                // A stored digest is used only when the chunk served is whole; a partial chunk is
                // hashed afresh after the lock is released.
                if (auto known = it->second.chunkDigests.find(offset);
                    known != it->second.chunkDigests.end() && size == wholeChunkSize(t, offset))
                    digest = known->second;
                break;
            }
            if (Clock::now() >= deadline || !sleepLocked(lock, deadline)) {
                // 204 with no body tells the agent nothing arrived before the deadline.
                res.status = 204;
                return;
            }
        }
    }
    res.set_header("x-chunk-sha256", digest ? *digest : detail::sha256Hex(chunk));
    res.set_content_provider(chunk.size(), "application/octet-stream",
                             [chunk](std::size_t at, std::size_t length, httplib::DataSink& sink) {
                                 // The provider writes from position at within the view, never
                                 // past its end.
                                 return sink.write(chunk.data() + at, std::min(length, chunk.size() - at));
                             });
}

void DevServer::Impl::replyTransferBytes(const std::string& transferId, httplib::Response& res) {
    // Sent from where they lie: a download's bytes never change, nor do a
    // complete upload's, and transfers are never removed.
    std::string_view bytes;
    {
        std::lock_guard lock(mutex);
        auto it = transfers.find(transferId);
        if (it == transfers.end()) throw HttpError(404, "There is no transfer " + transferId + ".");
        const Transfer& t = it->second.transfer;
        // An upload's bytes are served only once complete and only when keepUploadBytes is set; a
        // download's bytes are served whole, however many of them have been made available.
        if (t.direction == TransferDirection::Upload) {
            if (!t.complete) throw HttpError(409, "The upload " + t.id + " is not complete yet.");
            if (!options.keepUploadBytes) throw HttpError(409, "This server does not keep the bytes of uploads.");
        }
        bytes = t.bytes;
    }
    res.set_content_provider(bytes.size(), "application/octet-stream",
                             [bytes](std::size_t at, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(bytes.data() + at, std::min(length, bytes.size() - at));
                             });
}

void DevServer::Impl::putChunk(const httplib::Request& req, httplib::Response& res, const std::string& transferId,
                               const StreamedBody* streamed) {
    // Uploads are strictly sequential. Checks run in order: cancelled gives 410, a wrong offset
    // gives 409, a digest mismatch is counted and gives 400, then bounds and size. With total 10
    // and chunk 4, a PUT at 0 of 4 bytes gives nextOffset 4; repeating it gives 409 with
    // resumeFrom 4.
    const auto offset = static_cast<std::uint64_t>(requiredOffset(req));
    if (req.get_header_value("Content-Type") != "application/octet-stream")
        throw HttpError(415, "Chunks must be sent as application/octet-stream.");
    // A streamed body was hashed and measured as it arrived; otherwise the buffered body is hashed
    // here.
    const std::string digest = streamed ? streamed->sha256 : detail::sha256Hex(req.body);
    const std::uint64_t size = streamed ? streamed->size : req.body.size();

    std::lock_guard lock(mutex);
    auto it = transfers.find(transferId);
    if (it == transfers.end() || it->second.transfer.direction != TransferDirection::Upload)
        throw HttpError(404, "There is no upload " + transferId + ".");
    Transfer& t = it->second.transfer;
    // chunkRequests counts every request, failed ones too.
    ++t.chunkRequests;
    changedLocked();
    if (t.cancelled) throw HttpError(410, "This transfer was canceled.");
    if (offset != t.receivedBytes) {
        // The 409 reply carries where the upload can continue.
        detail::replyJson(res, json::object{{"resumeFrom", t.receivedBytes}}, 409);
        return;
    }
    if (req.get_header_value("x-chunk-sha256") != digest) {
        ++t.digestMismatches;
        throw HttpError(400, "The chunk's SHA-256 does not match its bytes.");
    }
    if (offset + size > t.totalBytes) throw HttpError(400, "The chunk goes past the end of the file.");
    if (size > t.chunkSize) throw HttpError(400, "The chunk is larger than the transfer's chunk size.");
    // A zero-length chunk is accepted only for an empty file; the first one completes it, and a
    // repeat reaches the branch below.
    if (size == 0 && t.totalBytes != 0) throw HttpError(400, "Only an empty file is sent as an empty chunk.");

    if (t.complete) {  // an empty file announced again
        detail::replyJson(res, json::object{{"nextOffset", t.receivedBytes}});
        return;
    }
    std::optional<detail::Sha256>& whole = it->second.uploadDigest;
    if (whole) whole->update(req.body);
    if (options.keepUploadBytes) t.bytes += req.body;
    t.chunkSha256s.push_back(digest);
    t.receivedBytes += size;
    // The upload completes exactly when the received bytes reach the total, and only then is the
    // whole-upload digest finished.
    if (t.receivedBytes == t.totalBytes) {
        if (whole) t.sha256 = whole->finishHex();
        t.complete = true;
    }
    detail::replyJson(res, json::object{{"nextOffset", t.receivedBytes}});
}

}  // namespace obrisk::devserver
