#pragma once

// The development server: a local stand-in for the Zenthra server's agent API.
// It reads and writes the wire on its own (no agent code), so that a mistake
// in the agent's encoding fails a test instead of cancelling out.
//
// Thread-safety: every member may be called from any thread (start and stop
// from one thread at a time). The HTTP server runs on its own threads.
// Queries never block; the wait* members block the calling thread, so call
// them off the thread that runs the agent's event loop (or poll the queries
// with the tests' waitUntil instead).
//
// Scripts reach the same control over HTTP under /dev/ (this computer only);
// the endpoints are listed in lib/control_api.cpp.

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace obrisk::devserver {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port, kept for later restarts
    // Both set: HTTPS with this PEM certificate and key.
    std::string certFile;
    std::string keyFile;
    std::string workspaceName = "Dev workspace";
    // Chunk size of downloads added without one.
    std::size_t downloadChunkSize = 1024 * 1024;
    // A deferred command is offered again after this.
    std::chrono::milliseconds deferDelay{3000};
    // Upper bound for the `wait` query of long polls and chunk downloads.
    int maxWaitSeconds = 60;
    // A device counts as online while its last heartbeat is this recent.
    std::chrono::milliseconds onlineWindow{75000};
    // false: index batches are counted, not kept (benchmarks).
    bool keepIndexEntries = true;
    // true: an index batch is neither parsed nor checked nor kept; its entries
    // are counted by their "path" members (a key text that cannot occur
    // inside a JSON string) and it is answered at once, so that a benchmark's
    // server costs next to nothing. Only batches and entriesReceived count.
    bool countIndexOnly = false;
    // false: uploads are verified and hashed, their bytes not kept (benchmarks).
    bool keepUploadBytes = true;
    // false: each chunk's digest is checked, but no SHA-256 of the whole upload
    // is made; Transfer::chunkSha256s tells what arrived (benchmarks).
    bool hashWholeUploads = true;
    // false: requests are not recorded (benchmarks).
    bool recordRequests = true;
    // Worker threads; every long poll holds one.
    int threads = 64;
};

// One HTTP request as it arrived (recorded before it is answered).
struct RecordedRequest {
    std::string method;
    std::string path;                                         // without the query
    std::string query;                                        // the text after "?", empty when none
    Headers headers;                                          // names in lower case, in arrival order
    std::vector<std::pair<std::string, std::string>> params;  // the query, decoded
    std::string body;
    Clock::time_point time;

    // The first header of that name (any case), or empty.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    // The first value of a query parameter, or empty.
    std::string param(std::string_view name) const;
    // The body parsed as JSON; null when it is not JSON.
    boost::json::value json() const;
};

struct PairedDevice {
    std::string deviceId;
    std::string token;
};

struct RootReport {
    std::string path;
    bool available = false;
};

struct Heartbeat {
    std::int64_t freeBytes = 0;
    std::int64_t totalBytes = 0;
    std::string agentVersion;
    std::vector<RootReport> roots;
    Clock::time_point time;
};

struct Device {
    std::string id;
    std::string token;
    // The members of the pairing request (empty for devices created directly).
    std::string pairingCode;
    std::string name;
    std::string platform;
    std::string agentVersion;
    bool revoked = false;
    std::vector<Heartbeat> heartbeats;  // oldest first
};

// The result envelope the agent posted for a command.
struct CommandResult {
    bool ok = false;
    std::optional<boost::json::value> result;
    bool defer = false;
    std::optional<std::string> error;
    Clock::time_point time;
};

enum class CommandState {
    Queued,     // waiting to be handed out
    Delivered,  // handed out, no result yet
    Deferred,   // the agent deferred it; offered again after the defer delay
    Done,       // a final (not deferred) result arrived
};

struct Command {
    std::string id;
    std::string deviceId;
    std::string type;
    boost::json::object payload;
    CommandState state = CommandState::Queued;
    int deliveries = 0;                  // how often it was handed out
    std::vector<CommandResult> results;  // every envelope, oldest first
};

struct IndexStats {
    std::uint64_t batches = 0;
    std::uint64_t entriesReceived = 0;
    std::uint64_t removedPathsReceived = 0;
    std::uint64_t completedDirsReceived = 0;
    Clock::time_point lastBatch{};  // when the newest batch arrived; the epoch before any
};

enum class TransferDirection {
    Download,  // server to agent (transfer_receive)
    Upload,    // agent to server (transfer_send)
};

struct Transfer {
    std::string id;
    TransferDirection direction = TransferDirection::Download;
    std::uint64_t totalBytes = 0;
    std::size_t chunkSize = 0;
    bool cancelled = false;
    // Download: the bytes to serve and how many of them are there yet.
    // Upload: the bytes received (unless not kept) and how many.
    std::string bytes;
    std::uint64_t availableBytes = 0;       // download only
    std::uint64_t receivedBytes = 0;        // upload only: the next expected offset
    bool complete = false;                  // upload: all bytes arrived
    std::string sha256;                     // upload: digest of all bytes, once complete (if hashWholeUploads)
    std::vector<std::string> chunkSha256s;  // upload: each accepted chunk's digest, in order
    int chunkRequests = 0;                  // GET or PUT requests that reached it
    int digestMismatches = 0;               // upload chunks refused for their digest
};

// How to answer the next requests that match a method and path prefix.
struct Override {
    std::string method;      // "GET", "POST", ...; empty matches any
    std::string pathPrefix;  // matched against the path without the query
    // Matches only requests whose body holds this text; empty matches any.
    std::string bodyContains;
    int times = 1;
    // Waited first (cut short when the server stops).
    std::chrono::milliseconds delay{0};
    // Close the connection without answering.
    bool drop = false;
    // Answer with this instead of the normal handling; absent: after the
    // delay, the request is handled normally.
    std::optional<int> status;
    std::string body;
    Headers headers;  // content-type defaults to application/json
};

class DevServer {
public:
    explicit DevServer(Options options = {});
    ~DevServer();  // stops
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    // Listens and serves on its own threads; gives the port. A later start
    // after stop() listens on the same port again. State survives a restart.
    // Throws std::runtime_error when it cannot listen.
    int start();
    // Stops listening, ends held requests and waits for the threads.
    void stop();
    bool isRunning() const;
    int port() const;
    std::string url() const;  // "http://127.0.0.1:PORT" (https with a certificate)

    // Pairing.
    std::string issuePairingCode();                  // "ABCD-EFGH"
    std::string issuePairingCode(std::string code);  // a fixed code; throws when not 8 characters
    PairedDevice createDevice(std::string name = "Test device");
    void revokeDevice(const std::string& deviceId);  // its token gets 401 from now on

    std::vector<Device> devices() const;  // in pairing order
    std::optional<Device> device(const std::string& deviceId) const;
    std::optional<Heartbeat> lastHeartbeat(const std::string& deviceId) const;

    // Commands. queueCommand throws std::invalid_argument for an unknown device.
    std::string queueCommand(const std::string& deviceId, std::string type, boost::json::object payload = {});
    std::optional<Command> command(const std::string& id) const;
    // The last envelope posted for the command, deferrals included.
    std::optional<CommandResult> commandResult(const std::string& id) const;
    // Hands a delivered or deferred command out again at the next poll.
    void reofferCommand(const std::string& id);

    // Index.
    std::vector<boost::json::object> indexEntries(const std::string& deviceId) const;  // by path
    std::vector<std::string> indexPaths(const std::string& deviceId) const;            // sorted
    std::optional<boost::json::object> indexEntry(const std::string& deviceId, const std::string& path) const;
    IndexStats indexStats(const std::string& deviceId) const;

    // Transfers. Ids are unique across runs (they name the agent's partial files).
    // A download of `bytes` whose first `availableBytes` are there now (all
    // when absent); chunkSize 0 takes the option's default.
    std::string addDownload(std::string bytes, std::size_t chunkSize = 0,
                            std::optional<std::uint64_t> availableBytes = std::nullopt);
    // More of a download's bytes arrive (all when absent).
    void makeAvailable(const std::string& transferId, std::optional<std::uint64_t> availableBytes = std::nullopt);
    std::string addUpload(std::uint64_t totalBytes, std::size_t chunkSize);
    void cancelTransfer(const std::string& transferId);
    std::optional<Transfer> transfer(const std::string& transferId) const;

    // Scripted answers, used in the order they were added.
    void addOverride(Override override);
    void clearOverrides();

    // Recorded requests.
    std::vector<RecordedRequest> requests() const;
    // Those whose method matches (empty: any) and whose path starts with the prefix.
    std::vector<RecordedRequest> requests(std::string_view method, std::string_view pathPrefix) const;
    void clearRequests();

    // Requests held open now, waiting for something to arrive: a long poll,
    // a chunk not there yet, a scripted delay.
    int holding() const;

    // Blocking waits. Each gives false / nothing when the time-out passes.
    // `condition` is evaluated without the server's lock held, whenever the
    // server's state changes; it may call the queries above.
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
    // Until a final (not deferred) result of the command arrives.
    std::optional<CommandResult> waitForResult(const std::string& commandId, std::chrono::milliseconds timeout);
    // Until at least `count` matching requests have been recorded.
    bool waitForRequests(std::string_view method, std::string_view pathPrefix, std::size_t count,
                         std::chrono::milliseconds timeout);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// Whether an address text names the loopback interface (127.0.0.0/8, ::1 and
// their IPv4-mapped forms); the /dev/ control endpoints answer only those.
bool isLoopbackAddress(std::string_view address);

// Pairing code as the server compares it: upper case, without the one dash or
// space between the halves; empty when the text cannot be a code (also with
// blanks around it).
std::string normalizePairingCode(std::string_view text);

}  // namespace obrisk::devserver
