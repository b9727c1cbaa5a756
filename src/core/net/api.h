#pragma once

// The agent's client of the server's agent API: JSON over HTTP(S) with a
// bearer token, plus the index upload and the transfer chunk endpoints.

#include "core/base/timing.h"
#include "core/base/version.h"
#include "core/net/api_replies.h"
#include "core/net/http_client.h"
#include "core/net/index_entry.h"

#include <QByteArray>
#include <QCoroTask>
#include <boost/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace obrisk {

namespace json = boost::json;

struct RootReport {
    std::string path;
    bool available = true;
};

// One successful chunk download: how many bytes went to the sink and the
// x-chunk-sha256 header ("" when missing).
struct ChunkGet {
    int64_t size = 0;
    std::string sha256;       // as the server announced it
    std::string bytesSha256;  // of the bytes as they arrived
};

// The largest chunk either way.
constexpr int64_t kMaxChunkSize = 64 * 1024 * 1024;

// Takes a chunk's bytes as they arrive, in order, a piece at a time.
using ChunkSink = std::function<QCoro::Task<void>(QByteArray piece)>;

// "linux" on Linux, "macos" on macOS.
const char* platformName();

// Shared by several coroutines at once: when owned by a shared_ptr, every
// operation keeps the client alive until it ends.
class AgentApi : public std::enable_shared_from_this<AgentApi> {
public:
    // `serverUrl` loses every trailing "/".
    explicit AgentApi(const std::string& serverUrl, std::optional<std::string> token = std::nullopt,
                      Timing timing = {});
    ~AgentApi();
    AgentApi(const AgentApi&) = delete;
    AgentApi& operator=(const AgentApi&) = delete;

    const std::string& baseUrl() const { return _baseUrl; }
    const std::optional<std::string>& token() const { return _token; }
    const Timing& timing() const { return _timing; }
    // Releases the HTTP client; no requests afterwards.
    void close();

    QCoro::Task<PairResult> pair(std::string code, std::string name);
    // Returns the server's count of pending commands.
    QCoro::Task<int64_t> heartbeat(int64_t freeBytes, std::vector<RootReport> roots, int64_t totalBytes);
    QCoro::Task<std::vector<AgentCommand>> pollCommands();
    QCoro::Task<void> reportResult(std::string commandId, bool ok, std::optional<json::value> result = std::nullopt,
                                   std::optional<std::string> error = std::nullopt, bool defer = false);
    // POST /api/agent/index with the batch written member by member.
    QCoro::Task<void> index(std::vector<IndexEntry> entries, std::vector<std::string> removedPaths = {},
                            std::optional<std::string> scanId = std::nullopt,
                            std::vector<std::string> completedDirs = {});
    // The same with a body indexBatch wrote, so that a scan can write it
    // away from this thread and send it again as it is.
    QCoro::Task<void> index(QByteArray body);
    // Nothing on 204. The bytes go to `sink`, every piece taken when this returns.
    QCoro::Task<std::optional<ChunkGet>> getChunk(std::string transferId, int64_t offset, ChunkSink sink);
    // The chunk's bytes are read from `bytes` as they are sent.
    QCoro::Task<ChunkPut> putChunk(std::string transferId, int64_t offset, BodySource bytes, std::string sha256Hex);

private:
    friend struct AgentApiTest;  // the tests' access

    // The request layer every JSON endpoint goes through.
    QCoro::Task<std::optional<json::value>> _send(std::string method, std::string path,
                                                  std::optional<json::value> body = std::nullopt,
                                                  std::optional<Millis> timeout = std::nullopt);
    // Same, with the body already serialized as JSON (empty: no body).
    QCoro::Task<std::optional<json::value>> _sendBody(std::string method, std::string path, QByteArray body,
                                                      std::optional<Millis> timeout = std::nullopt);
    static std::optional<json::value> _json(std::string_view text);
    static std::string _statusMessage(int status);
    std::map<std::string, std::string> _auth() const;
    // A request to `path` below the server's address, with the token.
    HttpRequest _request(const char* method, const std::string& path) const;
    // A chunk exchange: repeatable, and bounded by its progress instead of its length.
    void _boundByProgress(HttpRequest& request) const;

    // The HTTP client; throws StateError after close().
    HttpClient& _http();

    std::string _baseUrl;
    std::optional<std::string> _token;
    Timing _timing;
    std::unique_ptr<HttpClient> _client;
};

}  // namespace obrisk
