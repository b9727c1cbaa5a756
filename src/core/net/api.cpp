/*
 * Talks to the Zenthra server on the agent's behalf: each request gets the base URL plus a path
 * and, once a token is known, a bearer header, and goes through the one HttpClient. The JSON calls
 * share _send and _sendBody, which turn 401, redirects and error statuses into exceptions. Chunk
 * downloads and uploads instead use _boundByProgress, so they are limited by stalls rather than by
 * a total time, and incoming pieces are digested on a worker as they arrive. Each coroutine first
 * locks weak_from_this(), which keeps the object alive across its suspensions when it is owned by
 * a shared_ptr.
 */
#include "core/net/api.h"

#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/base/sha256.h"
#include "core/base/worker.h"
#include "core/net/http_client.h"
#include "core/net/index_batch.h"

#include <QNetworkReply>
#include <QUrl>

namespace obrisk {

namespace {

// Thrown when a successful reply has a body that is not JSON, such as an HTML page answered with
// 200.
constexpr const char* kNotAServer = "That address didn't answer like a Zenthra server. Check the server address.";
// Error texts sent with a result report are cut to this many code points.
constexpr std::size_t kErrorCut = 2000;

// At most `count` code points of `text`, invalid UTF-8 replaced.
std::string cutText(const std::string& text, std::size_t count) {
    // fromUtf8 replaces invalid bytes. The loop below counts a surrogate pair as one code point,
    // so a cut never splits one: "a😀b" with count 2 gives "a😀".
    const QString whole = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    qsizetype end = 0;
    for (std::size_t n = 0; n < count && end < whole.size(); ++n) {
        end += (whole[end].isHighSurrogate() && end + 1 < whole.size()) ? 2 : 1;
    }
    return whole.left(end).toUtf8().toStdString();
}

// The size is passed explicitly, so bytes after an embedded NUL are kept.
QByteArray bytesOf(const std::string& text) { return QByteArray(text.data(), static_cast<qsizetype>(text.size())); }

// A redirect would take the request, and the token with it, somewhere the
// user did not pair with: it is never followed, and never taken for success.
void refuseRedirect(int status) {
    // Only 3xx is refused here: 302 throws, while 200 or 404 return to the caller's own handling.
    if (status < 300 || status >= 400) return;
    throw ApiException(status, "The server answered with a redirect (error " + std::to_string(status) +
                                   "), which the agent does not follow. Check the server address.");
}

// An id from the server as one segment of a path: never a way to another
// endpoint, and refused when it could end the request's line.
std::string pathSegment(const std::string& id) {
    // The explicit length of 3 makes the NUL part of the set; a plain literal would stop at it.
    if (id.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        throw TransportError(QNetworkReply::ProtocolInvalidOperationError,
                             "The request was not sent: an id from the server holds a line break or a NUL.");
    }
    // With no characters exempted, '/', '?' and '#' are encoded too, so "a/b" becomes "a%2Fb" and
    // stays one segment.
    return QUrl::toPercentEncoding(QString::fromStdString(id)).toStdString();
}

// A download's chunk as its pieces arrive: the sink they go to (one, for it
// keeps its place in the chunk) and their digest.
struct ArrivingChunk {
    ChunkSink sink;
    Sha256 sha256;
    // Bytes handed to the digest, reported as the chunk's size in ChunkGet.
    int64_t size = 0;
};

// Hands a piece to the sink and, beside it on the digests' one thread (so in
// the order the pieces came), to the digest: the thread that reads the
// socket only reads it. Ends once both are done with the piece.
QCoro::Task<void> digestAndSink(std::shared_ptr<ArrivingChunk> chunk, QByteArray piece) {
    // The piece is captured by copy before it is moved into the sink below; the other order would
    // digest an emptied array.
    auto add = [chunk, piece] {
        chunk->sha256.add(piece.constData(), size_t(piece.size()));
        chunk->size += piece.size();
    };
    QCoro::Task<void> adding = onWorker(std::move(add), WorkPool::digests);
    QCoro::Task<void> taking = chunk->sink(std::move(piece));
    // The sink's failure is held and rethrown only after the digest step has been awaited, so this
    // task never ends while that step still touches the chunk.
    std::exception_ptr failure;
    try {
        co_await std::move(taking);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await std::move(adding);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

// Sent as "platform" when pairing.
const char* platformName() {
#ifdef Q_OS_MACOS
    return "macos";
#else
    return "linux";
#endif
}

AgentApi::AgentApi(const std::string& serverUrl, std::optional<std::string> token, Timing timing)
    : _baseUrl(serverUrl), _token(std::move(token)), _timing(std::move(timing)),
      _client(std::make_unique<HttpClient>(_timing.real(_timing.connectionAttemptDelay))) {
    while (!_baseUrl.empty() && _baseUrl.back() == '/') _baseUrl.pop_back();
}

AgentApi::~AgentApi() { close(); }

// After this, _http() throws StateError; a second call, including the destructor's, does nothing
// because _client is already null.
void AgentApi::close() {
    // Later, not now: requests still in flight wake from the event loop and
    // fail, instead of resuming inside this call.
    if (_client) _client.release()->deleteLater();
}

// Used for both directions of chunk transfer.
void AgentApi::_boundByProgress(HttpRequest& request) const {
    // A chunk names its offset: sending it twice writes the same bytes.
    request.repeatable = true;
    // However slow the line, a chunk goes through while its bytes move.
    request.headLimit.reset();
    request.stallLimit = _timing.real(_timing.chunkStallLimit);
}

HttpClient& AgentApi::_http() {
    if (!_client) throw StateError("The connection to the server was closed.");
    return *_client;
}

// Before pairing there is no token, so requests carry no authorization header.
std::map<std::string, std::string> AgentApi::_auth() const {
    if (!_token) return {};
    return {{"authorization", "Bearer " + *_token}};
}

// The path is appended verbatim, so any server id in it must already have gone through
// pathSegment.
HttpRequest AgentApi::_request(const char* method, const std::string& path) const {
    HttpRequest request;
    request.method = method;
    request.url = QUrl(QString::fromStdString(_baseUrl + path));
    for (const auto& [name, value] : _auth()) request.headers.emplace_back(bytesOf(name), bytesOf(value));
    return request;
}

// For example, 503 gives the server-side message, 404 the no-server message, and 403 the generic
// refusal. 401 never reaches here from _sendBody, which throws first.
std::string AgentApi::_statusMessage(int status) {
    const std::string code = std::to_string(status);
    if (status >= 500) return "Zenthra had a problem on its side (error " + code + "). Try again in a minute.";
    if (status == 404) return "That address doesn't have a Zenthra server. Check the server address.";
    return "The server refused this (error " + code + ").";
}

std::optional<json::value> AgentApi::_json(std::string_view text) { return parseJsonReply(text); }

// With no body, an empty body is sent, still labelled as JSON by _sendBody.
QCoro::Task<std::optional<json::value>> AgentApi::_send(std::string method, std::string path,
                                                        std::optional<json::value> body,
                                                        std::optional<Millis> timeout) {
    const auto keep = weak_from_this().lock();
    QByteArray bytes;
    if (body) bytes = bytesOf(json::serialize(*body));
    co_return co_await _sendBody(std::move(method), std::move(path), std::move(bytes), timeout);
}

QCoro::Task<std::optional<json::value>> AgentApi::_sendBody(std::string method, std::string path, QByteArray body,
                                                            std::optional<Millis> timeout) {
    const auto keep = weak_from_this().lock();
    HttpRequest request = _request(method.c_str(), path);
    request.headers.emplace_back("content-type", "application/json");
    request.body = std::move(body);
    // The time-out covers the answer's head; then the body may take as long
    // as it keeps arriving, but never stall for that long.
    request.headLimit = _timing.real(timeout.value_or(_timing.requestTimeout));
    request.stallLimit = *request.headLimit;
    // Only GET is marked repeatable; the POSTs here, such as pairing or a result report, are not.
    request.repeatable = method == "GET";
    const HttpResponse reply = co_await _http().send(std::move(request));
    const int status = reply.status;
    // Checked before anything else, so an expired token becomes UnauthorizedException whatever the
    // body says.
    if (status == 401) throw UnauthorizedException();
    refuseRedirect(status);
    const std::string text = decodeBody(reply.body, reply.header("content-type"));
    std::optional<json::value> value = _json(text);

    if (status >= 400) {
        std::string message = _statusMessage(status);
        // A string "error" in a JSON body replaces the generic text: a 400 with {"error":"Code
        // expired"} throws "Code expired".
        if (value && value->is_object()) {
            const json::value* error = value->as_object().if_contains("error");
            if (error && error->is_string()) message = std::string(error->as_string());
        }
        throw ApiException(status, message);
    }
    // An empty successful body is a valid answer of nothing; a non-empty one must parse as JSON.
    if (text.empty()) co_return std::nullopt;
    if (!value) throw ApiException(status, kNotAServer);
    co_return value;
}

QCoro::Task<PairResult> AgentApi::pair(std::string code, std::string name) {
    const auto keep = weak_from_this().lock();
    json::object body;
    body["code"] = code;
    body["name"] = name;
    body["platform"] = platformName();
    body["agentVersion"] = kAgentVersion;
    const auto reply = co_await _send("POST", "/api/agent/pair", json::value(std::move(body)));
    PairResult result = readPairReply(reply);
    // Stored so that _auth adds it to every later request.
    _token = result.token;
    co_return result;
}

QCoro::Task<int64_t> AgentApi::heartbeat(int64_t freeBytes, std::vector<RootReport> roots, int64_t totalBytes) {
    const auto keep = weak_from_this().lock();
    json::array rootArray;
    rootArray.reserve(roots.size());
    for (auto& root : roots) {
        json::object item;
        item["path"] = root.path;
        item["available"] = root.available;
        rootArray.emplace_back(std::move(item));
    }
    json::object body;
    body["freeBytes"] = freeBytes;
    body["totalBytes"] = totalBytes;
    body["agentVersion"] = kAgentVersion;
    body["roots"] = std::move(rootArray);
    const auto reply = co_await _send("POST", "/api/agent/heartbeat", json::value(std::move(body)));
    co_return readHeartbeatReply(reply);
}

QCoro::Task<std::vector<AgentCommand>> AgentApi::pollCommands() {
    const auto keep = weak_from_this().lock();
    // The server may hold this request for the wait given in the query, so pollTimeout replaces
    // the usual time-out for it.
    const auto reply = co_await _send("GET", "/api/agent/commands?wait=" + std::to_string(_timing.pollWaitSeconds),
                                      std::nullopt, _timing.pollTimeout);
    co_return readPollReply(reply);
}

QCoro::Task<void> AgentApi::reportResult(std::string commandId, bool ok, std::optional<json::value> result,
                                         std::optional<std::string> error, bool defer) {
    const auto keep = weak_from_this().lock();
    json::object body;
    body["ok"] = ok;
    if (result) body["result"] = std::move(*result);
    // "defer" and "error" are only present when set.
    if (defer) body["defer"] = true;
    if (error) body["error"] = cutText(*error, kErrorCut);
    co_await _send("POST", "/api/agent/commands/" + pathSegment(commandId) + "/result", json::value(std::move(body)));
}

QCoro::Task<void> AgentApi::index(std::vector<IndexEntry> entries, std::vector<std::string> removedPaths,
                                  std::optional<std::string> scanId, std::vector<std::string> completedDirs) {
    const auto keep = weak_from_this().lock();
    // The batch is serialized first and the entries are freed before the upload is awaited, so a
    // large list is not held during the send.
    QByteArray body = indexBatch(entries, removedPaths, scanId, completedDirs);
    entries.clear();
    entries.shrink_to_fit();
    co_await index(std::move(body));
}

QCoro::Task<void> AgentApi::index(QByteArray body) {
    const auto keep = weak_from_this().lock();
    co_await _sendBody("POST", "/api/agent/index", std::move(body));
}

QCoro::Task<std::optional<ChunkGet>> AgentApi::getChunk(std::string transferId, int64_t offset, ChunkSink sink) {
    const auto keep = weak_from_this().lock();
    HttpRequest request =
        _request("GET", "/api/agent/transfers/" + pathSegment(transferId) + "/data?offset=" + std::to_string(offset) +
                            "&wait=" + std::to_string(_timing.chunkWaitSeconds));
    _boundByProgress(request);
    // The chunk's body may not exceed kMaxChunkSize.
    request.bodyLimit = kMaxChunkSize;
    auto arriving = std::make_shared<ArrivingChunk>();
    arriving->sink = std::move(sink);
    // Every piece goes through digestAndSink, so the sink and the digest see the same bytes in
    // arrival order.
    request.bodySink = [arriving](QByteArray piece) { return digestAndSink(arriving, std::move(piece)); };
    const HttpResponse reply = co_await _http().send(std::move(request));

    const int status = reply.status;
    // The server's claimed digest and the one computed here are both returned; comparing them is
    // left to the caller.
    if (status == 200)
        co_return ChunkGet{arriving->size, reply.header("x-chunk-sha256").toStdString(), arriving->sha256.hex()};
    // 204 means there is no data at this offset yet.
    if (status == 204) co_return std::nullopt;
    if (status == 401) throw UnauthorizedException();
    // 410 means the server has dropped the transfer.
    if (status == 410) throw TransferGone();
    refuseRedirect(status);
    throw ApiException(status, "Download failed (HTTP " + std::to_string(status) + ")");
}

QCoro::Task<ChunkPut> AgentApi::putChunk(std::string transferId, int64_t offset, BodySource bytes,
                                         std::string sha256Hex) {
    const auto keep = weak_from_this().lock();
    HttpRequest request =
        _request("PUT", "/api/agent/transfers/" + pathSegment(transferId) + "/data?offset=" + std::to_string(offset));
    request.headers.emplace_back("content-type", "application/octet-stream");
    // The chunk's expected digest travels in a header beside the body.
    request.headers.emplace_back("x-chunk-sha256", bytesOf(sha256Hex));
    request.bodySource = std::move(bytes);
    _boundByProgress(request);
    const HttpResponse reply = co_await _http().send(std::move(request));

    const int status = reply.status;
    if (status == 401) throw UnauthorizedException();
    if (status == 410) throw TransferGone();
    refuseRedirect(status);
    const std::string body = decodeBody(reply.body, reply.header("content-type"));
    // Statuses other than 401, 410 and 3xx, including errors, are read by readChunkPutReply
    // together with the body and any retry-after.
    co_return readChunkPutReply(status, body, reply.header("retry-after").toStdString(), _timing.defaultRetryAfter);
}

}  // namespace obrisk
