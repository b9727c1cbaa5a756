/*
 * Runs a test HTTP or HTTPS server on cpp-httplib and exposes its state through DevServer's public
 * methods. Every request goes through Impl::dispatch, which records it if asked and applies the
 * first matching scripted override (a delay, a dropped connection or a canned reply). Otherwise it
 * routes /dev/ to the loopback-only control API, /api/ to the agent API and anything else to the
 * web assets. Public methods and handlers share one mutex in Impl. A change calls changedLocked,
 * which wakes delayed requests through `changed` and blocking waits such as waitFor through
 * `generation` and `watched`. start must run before any request is served; stop ends delayed
 * requests, joins the listener and clears `stopping` so start can run again.
 */
#include "devserver/dev_server.h"

#include "connection.h"
#include "impl.h"
#include "plain_server.h"
#include "web_assets.h"
#include "wire.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace obrisk::devserver {
namespace json = boost::json;
using detail::HttpError;

namespace {
// Lowercases byte by byte, passing each char as unsigned char so bytes above 127 stay valid input
// to tolower, e.g. "Content-Type" becomes "content-type".
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// An empty method matches any method, and the path test is only a prefix test: "/api" matches
// "/api/agent" and also "/apix", and an empty prefix matches every path.
bool matches(std::string_view method, std::string_view pathPrefix, const std::string& reqMethod,
             const std::string& path) {
    return (method.empty() || method == reqMethod) && path.starts_with(pathPrefix);
}

// Only SO_REUSEADDR: a restart binds its port again while old connections
// linger, and no second server can share the port.
void reuseAddress(int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}
}  // namespace

// ---- RecordedRequest ----

std::string RecordedRequest::header(std::string_view name) const {
    // dispatch stores header names lowercased, so the wanted name is lowercased too and lookup
    // ignores case; the first match wins. A missing header gives the same empty string as an empty
    // one, which is what hasHeader tells apart.
    std::string wanted = lower(name);
    for (const auto& [key, value] : headers)
        if (key == wanted) return value;
    return {};
}

bool RecordedRequest::hasHeader(std::string_view name) const {
    std::string wanted = lower(name);
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == wanted; });
}

// Unlike headers, parameter names are compared exactly, case included; with duplicates the first
// one wins.
std::string RecordedRequest::param(std::string_view name) const {
    for (const auto& [key, value] : params)
        if (key == name) return value;
    return {};
}

// A body that is not valid JSON, including an empty one, gives a null value instead of throwing.
json::value RecordedRequest::json() const {
    json::error_code ec;
    json::value value = json::parse(body, ec);
    return ec ? json::value() : value;
}

// ---- Impl: the request path ----

DevServer::Impl::Impl(DevServer& owner, Options options)
    : owner(owner), options(std::move(options)), boundPort(this->options.port) {}

// `changed` wakes requests held in sleepLocked; watchedLocked then bumps the generation so waitFor
// callers re-check their conditions too.
void DevServer::Impl::changedLocked() {
    changed.notify_all();
    watchedLocked();
}

void DevServer::Impl::watchedLocked() {
    // The counter lets waitFor notice a change that happened while it ran its condition unlocked,
    // before it started waiting.
    ++generation;
    watched.notify_all();
}

// Entering and leaving the hold use watchedLocked and not changedLocked, so holding() and waitFor
// see the count change without waking the other held requests. The wait can end early on any
// change, so callers loop until their deadline.
bool DevServer::Impl::sleepLocked(std::unique_lock<std::mutex>& lock, Clock::time_point until) {
    if (stopping) return false;
    ++holding;
    watchedLocked();
    changed.wait_until(lock, until);
    --holding;
    watchedLocked();
    return !stopping;
}

void DevServer::Impl::dispatchStreamed(const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& read) {
    // Hashing while the bytes arrive keeps the sender's next chunk from
    // waiting on a pass over this one; the bytes themselves are dropped
    // unless something reads them later.
    bool keep = false;
    {
        std::lock_guard lock(mutex);
        // The body is kept only when recording, an override's bodyContains test or the upload
        // handlers may need it. The choice is made once, under the lock, before any byte is read.
        keep = options.keepUploadBytes || options.hashWholeUploads || options.recordRequests || !overrides.empty();
    }
    // The request is const, so a copy receives the body bytes that are kept.
    httplib::Request whole = req;
    StreamedBody streamed;
    detail::Sha256 digest;
    // read gives false when the stream ends before the whole body arrived; the callback itself
    // always returns true, so it never stops the read.
    const bool arrived = read([&](const char* data, std::size_t length) {
        digest.update({data, length});
        streamed.size += length;
        if (keep) whole.body.append(data, length);
        return true;
    });
    if (!arrived) {
        detail::replyError(res, 400, "The body was cut short.");
        return;
    }
    // The digest and size cover every byte even when the bytes were dropped, so handlers given
    // `streamed` can check a chunk without its body.
    streamed.sha256 = digest.finishHex();
    dispatch(whole, res, &streamed);
}

void DevServer::Impl::dispatch(const httplib::Request& req, httplib::Response& res, const StreamedBody* streamed) {
    std::optional<Override> scripted;
    {
        std::unique_lock lock(mutex);
        // Recording happens before override matching, so dropped and scripted requests are
        // recorded as well. The query is the text after the first '?', e.g. "/a?x=1" gives "x=1".
        if (options.recordRequests) {
            RecordedRequest record;
            record.method = req.method;
            record.path = req.path;
            if (auto mark = req.target.find('?'); mark != std::string::npos) record.query = req.target.substr(mark + 1);
            for (const auto& [name, value] : req.headers) record.headers.emplace_back(lower(name), value);
            for (const auto& [name, value] : req.params) record.params.emplace_back(name, value);
            record.body = req.body;
            record.time = Clock::now();
            recorded.push_back(std::move(record));
        }
        // The earliest added override wins. An empty bodyContains matches any body, since find("")
        // returns 0.
        auto it = std::find_if(overrides.begin(), overrides.end(), [&](const Override& o) {
            return matches(o.method, o.pathPrefix, req.method, req.path) &&
                   req.body.find(o.bodyContains) != std::string::npos;
        });
        if (it != overrides.end()) {
            // The copy is taken before the count drops, so an override added with times 2 answers
            // two requests and is then erased.
            scripted = *it;
            if (--it->times <= 0) overrides.erase(it);
        }
        // Called on every request so that waitForRequests and other waiters re-check.
        changedLocked();
        if (scripted) {
            // sleepLocked releases the mutex while waiting, so other requests and the public API
            // keep working during a delay. It wakes on every change, hence the loop, and it ends
            // the delay early once stop() sets `stopping`.
            const auto until = Clock::now() + scripted->delay;
            while (Clock::now() < until && sleepLocked(lock, until)) {}
        }
    }
    // The connection is shut down by its port pair, so the client sees the connection close
    // instead of an answer.
    if (scripted && scripted->drop) {
        detail::shutDownConnection(req.local_port, req.remote_port);
        res.status = 500;  // written into the closed socket, never seen
        return;
    }
    // A canned reply gets Content-Type application/json only when its body is not empty and none
    // of its headers is named content-type in any case. An override with neither drop nor status
    // only delays the request, which then takes the normal route below.
    if (scripted && scripted->status) {
        res.status = *scripted->status;
        bool typed = false;
        for (const auto& [name, value] : scripted->headers) {
            res.set_header(name, value);
            typed = typed || lower(name) == "content-type";
        }
        res.body = scripted->body;
        if (!typed && !res.body.empty()) res.set_header("Content-Type", "application/json");
        return;
    }

    // HttpError keeps its status; any other exception becomes a 500 carrying its message.
    try {
        if (req.path.starts_with("/dev/")) {
            // The check uses the peer's address, so /dev/ is refused to remote clients even when
            // the server listens on every interface.
            if (!isLoopbackAddress(req.remote_addr))
                throw HttpError(403, "The control endpoints answer only on this computer.");
            routeControlApi(req, res, streamed);
        } else if (req.path.starts_with("/api/")) {
            routeAgentApi(req, res, streamed);
        } else if (!detail::serveWebApp(req, res)) {
            throw HttpError(404, "Nothing here.");
        }
    } catch (const HttpError& error) {
        detail::replyError(res, error.status, error.what());
    } catch (const std::exception& error) {
        detail::replyError(res, 500, error.what());
    }
}

// ---- DevServer ----

DevServer::DevServer(Options options) : _impl(std::make_unique<Impl>(*this, std::move(options))) {}

// Stopping here joins the listener, whose handlers capture a reference to Impl, before `_impl` is
// destroyed.
DevServer::~DevServer() { stop(); }

int DevServer::start() {
    Impl& d = *_impl;
    // A second start leaves the running server as it is and returns its port.
    if (isRunning()) return d.boundPort;
    detail::ignoreBrokenPipes();

    // Either file alone switches to HTTPS and then fails below; url() looks only at certFile.
    const bool tls = !d.options.certFile.empty() || !d.options.keyFile.empty();
    if (tls) {
        if (d.options.certFile.empty() || d.options.keyFile.empty())
            throw std::runtime_error("HTTPS needs both a certificate and a key.");
        d.http = std::make_unique<httplib::SSLServer>(d.options.certFile.c_str(), d.options.keyFile.c_str());
        if (!d.http->is_valid())
            throw std::runtime_error("Could not load the certificate " + d.options.certFile + " or the key " +
                                     d.options.keyFile + ".");
    } else {
        d.http = std::make_unique<detail::PlainServer>();
    }
    httplib::Server& http = *d.http;
    const int threads = d.options.threads;
    // Each handler thread can sit in a delay, so `threads` bounds how many requests are served at
    // once.
    http.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    // A one-second keep-alive lets idle connections close quickly, so stop() and the pool's join
    // finish fast.
    http.set_keep_alive_timeout(1);  // so stop() does not wait long for idle connections
    http.set_keep_alive_max_count(1000);
    // Answers go out at once: with Nagle's algorithm a client's delayed ACK
    // adds tens of milliseconds to every request/answer exchange.
    http.set_tcp_nodelay(true);
    http.set_socket_options(reuseAddress);
    auto handler = [&d](const httplib::Request& req, httplib::Response& res) { d.dispatch(req, res); };
    http.Get(".*", handler);
    http.Post(".*", handler);
    http.Put(".*", handler);
    // Chunk-upload data and /dev/sink go to dispatchStreamed, which hashes the body as it is read
    // instead of buffering it first.
    http.Put(R"(/api/agent/transfers/[^/]+/data|/dev/sink)",
             [&d](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
                 d.dispatchStreamed(req, res, read);
             });
    http.Delete(".*", handler);
    http.Patch(".*", handler);
    http.Options(".*", handler);

    // Port 0 asks the system for a free port. boundPort keeps that port after stop(), so a restart
    // binds the same port again, which is what SO_REUSEADDR allows.
    int port = d.boundPort;
    if (port == 0) {
        port = http.bind_to_any_port(d.options.host);
        if (port < 0) throw std::runtime_error("Could not listen on " + d.options.host + ".");
    } else if (!http.bind_to_port(d.options.host, port)) {
        throw std::runtime_error("Could not listen on " + d.options.host + " port " + std::to_string(port) +
                                 "; is it in use?");
    }
    d.boundPort = port;
    // The thread holds a reference into d.http; stop() joins it before resetting the pointer.
    d.listener = std::thread([&http] { http.listen_after_bind(); });
    // stop() only works once the loop runs; the socket already accepts connections.
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port;
}

void DevServer::stop() {
    Impl& d = *_impl;
    // Running is judged by the listener thread, so stopping a server that is not running, as the
    // destructor may do, does nothing.
    if (!d.listener.joinable()) return;
    {
        std::lock_guard lock(d.mutex);
        // Held requests must end first: handler threads still waiting out a delay would keep
        // stop() from finishing.
        d.stopping = true;
        d.changedLocked();
    }
    d.http->stop();
    d.listener.join();
    // The server object is destroyed only after the listener thread that used it has been joined.
    d.http.reset();
    std::lock_guard lock(d.mutex);
    // Cleared so that a later start() serves delays and holds normally again.
    d.stopping = false;
}

bool DevServer::isRunning() const { return _impl->listener.joinable(); }

int DevServer::port() const { return _impl->boundPort; }

std::string DevServer::url() const {
    const Options& o = _impl->options;
    const std::string host = o.host.find(':') == std::string::npos ? o.host : "[" + o.host + "]";
    return std::string(o.certFile.empty() ? "http" : "https") + "://" + host + ":" + std::to_string(port());
}

std::string DevServer::issuePairingCode() {
    std::lock_guard lock(_impl->mutex);
    return _impl->issueCodeLocked({});
}

std::string DevServer::issuePairingCode(std::string code) {
    // An explicit empty code is refused; only the overload without a code hands issueCodeLocked an
    // empty string.
    if (code.empty()) throw std::invalid_argument("A pairing code cannot be empty.");
    std::lock_guard lock(_impl->mutex);
    return _impl->issueCodeLocked(std::move(code));
}

PairedDevice DevServer::createDevice(std::string name) {
    Device device;
    device.name = std::move(name);
    std::lock_guard lock(_impl->mutex);
    return _impl->addDeviceLocked(std::move(device));
}

void DevServer::revokeDevice(const std::string& deviceId) {
    std::lock_guard lock(_impl->mutex);
    auto it = _impl->devicesById.find(deviceId);
    if (it == _impl->devicesById.end()) throw std::invalid_argument("No device " + deviceId + ".");
    // A revoked device stays listed in devices() and device(); removing its token stops later
    // token lookups from finding it.
    it->second.revoked = true;
    _impl->deviceByToken.erase(it->second.token);
    _impl->changedLocked();
}

std::vector<Device> DevServer::devices() const {
    std::lock_guard lock(_impl->mutex);
    std::vector<Device> out;
    // deviceOrder keeps the order devices were added; at() throws if an id in it has no device.
    for (const std::string& id : _impl->deviceOrder) out.push_back(_impl->devicesById.at(id));
    return out;
}

std::optional<Device> DevServer::device(const std::string& deviceId) const {
    std::lock_guard lock(_impl->mutex);
    auto it = _impl->devicesById.find(deviceId);
    if (it == _impl->devicesById.end()) return std::nullopt;
    return it->second;
}

std::optional<Heartbeat> DevServer::lastHeartbeat(const std::string& deviceId) const {
    std::lock_guard lock(_impl->mutex);
    auto it = _impl->devicesById.find(deviceId);
    if (it == _impl->devicesById.end() || it->second.heartbeats.empty()) return std::nullopt;
    return it->second.heartbeats.back();
}

std::string DevServer::queueCommand(const std::string& deviceId, std::string type, json::object payload) {
    std::lock_guard lock(_impl->mutex);
    if (!_impl->devicesById.contains(deviceId)) throw std::invalid_argument("No device " + deviceId + ".");
    return _impl->queueCommandLocked(deviceId, std::move(type), std::move(payload));
}

std::optional<Command> DevServer::command(const std::string& id) const {
    std::lock_guard lock(_impl->mutex);
    auto it = _impl->commands.find(id);
    if (it == _impl->commands.end()) return std::nullopt;
    return it->second.command;
}

std::optional<CommandResult> DevServer::commandResult(const std::string& id) const {
    std::lock_guard lock(_impl->mutex);
    auto it = _impl->commands.find(id);
    if (it == _impl->commands.end() || it->second.command.results.empty()) return std::nullopt;
    return it->second.command.results.back();
}

void DevServer::reofferCommand(const std::string& id) {
    std::lock_guard lock(_impl->mutex);
    auto it = _impl->commands.find(id);
    if (it == _impl->commands.end()) throw std::invalid_argument("No command " + id + ".");
    // Only a command not yet Done can be offered again; its state goes back to Queued and readyAt
    // is left as it was.
    if (it->second.command.state == CommandState::Done) throw std::logic_error("Command " + id + " is done.");
    it->second.command.state = CommandState::Queued;
    _impl->changedLocked();
}

std::vector<json::object> DevServer::indexEntries(const std::string& deviceId) const {
    std::lock_guard lock(_impl->mutex);
    std::vector<json::object> out;
    if (auto it = _impl->indexes.find(deviceId); it != _impl->indexes.end())
        for (const auto& [path, item] : it->second.items) out.push_back(item.entry);
    return out;
}

std::vector<std::string> DevServer::indexPaths(const std::string& deviceId) const {
    std::lock_guard lock(_impl->mutex);
    std::vector<std::string> out;
    if (auto it = _impl->indexes.find(deviceId); it != _impl->indexes.end())
        for (const auto& [path, item] : it->second.items) out.push_back(path);
    return out;
}

std::optional<json::object> DevServer::indexEntry(const std::string& deviceId, const std::string& path) const {
    std::lock_guard lock(_impl->mutex);
    auto it = _impl->indexes.find(deviceId);
    if (it == _impl->indexes.end()) return std::nullopt;
    auto item = it->second.items.find(path);
    if (item == it->second.items.end()) return std::nullopt;
    return item->second.entry;
}

IndexStats DevServer::indexStats(const std::string& deviceId) const {
    std::lock_guard lock(_impl->mutex);
    auto it = _impl->indexes.find(deviceId);
    // A device with no index gives default stats instead of an error.
    return it == _impl->indexes.end() ? IndexStats{} : it->second.stats;
}

std::string DevServer::addDownload(std::string bytes, std::size_t chunkSize,
                                   std::optional<std::uint64_t> availableBytes) {
    Transfer transfer;
    transfer.direction = TransferDirection::Download;
    transfer.totalBytes = bytes.size();
    // A chunk size of 0 means options.downloadChunkSize. Available bytes default to the whole
    // download and are capped at its size: 10 bytes with 20 asked gives 10.
    transfer.chunkSize = chunkSize ? chunkSize : _impl->options.downloadChunkSize;
    transfer.availableBytes = std::min<std::uint64_t>(availableBytes.value_or(bytes.size()), bytes.size());
    transfer.bytes = std::move(bytes);
    // Hashed now, so that no chunk waits for its digest when asked for.
    std::map<std::uint64_t, std::string> digests = wholeChunkDigests(transfer, transfer.availableBytes);
    std::lock_guard lock(_impl->mutex);
    std::string id = _impl->addTransferLocked(std::move(transfer));
    // at() finds the record just added under the same lock.
    _impl->transfers.at(id).chunkDigests = std::move(digests);
    return id;
}

void DevServer::makeAvailable(const std::string& transferId, std::optional<std::uint64_t> availableBytes) {
    std::lock_guard lock(_impl->mutex);
    auto it = _impl->transfers.find(transferId);
    if (it == _impl->transfers.end() || it->second.transfer.direction != TransferDirection::Download)
        throw std::invalid_argument("No download " + transferId + ".");
    Transfer& t = it->second.transfer;
    // Available bytes only grow, capped at the total: with 100 total and 40 available, asking for
    // 30 leaves 40, and no value makes all 100 available.
    t.availableBytes = std::max(t.availableBytes, std::min(availableBytes.value_or(t.totalBytes), t.totalBytes));
    _impl->changedLocked();
}

std::string DevServer::addUpload(std::uint64_t totalBytes, std::size_t chunkSize) {
    // A download may pass 0 to get the default chunk size, but an upload has no default and needs
    // one.
    if (chunkSize == 0) throw std::invalid_argument("An upload needs a chunk size.");
    Transfer transfer;
    transfer.direction = TransferDirection::Upload;
    transfer.totalBytes = totalBytes;
    transfer.chunkSize = chunkSize;
    std::lock_guard lock(_impl->mutex);
    return _impl->addTransferLocked(std::move(transfer));
}

void DevServer::cancelTransfer(const std::string& transferId) {
    std::lock_guard lock(_impl->mutex);
    auto it = _impl->transfers.find(transferId);
    if (it == _impl->transfers.end()) throw std::invalid_argument("No transfer " + transferId + ".");
    it->second.transfer.cancelled = true;
    _impl->changedLocked();
}

std::optional<Transfer> DevServer::transfer(const std::string& transferId) const {
    std::lock_guard lock(_impl->mutex);
    auto it = _impl->transfers.find(transferId);
    if (it == _impl->transfers.end()) return std::nullopt;
    return it->second.transfer;
}

void DevServer::addOverride(Override override) {
    // An override that would never answer is dropped without being stored.
    if (override.times <= 0) return;
    std::lock_guard lock(_impl->mutex);
    _impl->overrides.push_back(std::move(override));
}

void DevServer::clearOverrides() {
    std::lock_guard lock(_impl->mutex);
    _impl->overrides.clear();
}

std::vector<RecordedRequest> DevServer::requests() const {
    std::lock_guard lock(_impl->mutex);
    // Returns a copy, so callers may read it while new requests keep arriving.
    return _impl->recorded;
}

std::vector<RecordedRequest> DevServer::requests(std::string_view method, std::string_view pathPrefix) const {
    std::lock_guard lock(_impl->mutex);
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : _impl->recorded)
        if (matches(method, pathPrefix, r.method, r.path)) out.push_back(r);
    return out;
}

void DevServer::clearRequests() {
    std::lock_guard lock(_impl->mutex);
    _impl->recorded.clear();
}

// The condition runs without the lock because conditions call public methods that take it. The
// generation is read before the condition runs, so a change made meanwhile ends the next wait at
// once. On timeout the condition is tried one last time.
bool DevServer::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(_impl->mutex);
    for (;;) {
        const std::uint64_t seen = _impl->generation;
        lock.unlock();
        if (condition()) return true;
        lock.lock();
        if (!_impl->watched.wait_until(lock, deadline, [&] { return _impl->generation != seen; })) {
            lock.unlock();
            return condition();
        }
    }
}

std::optional<CommandResult> DevServer::waitForResult(const std::string& commandId, std::chrono::milliseconds timeout) {
    std::optional<CommandResult> result;
    waitFor(
        [&] {
            auto c = command(commandId);
            // A result counts only once the command is Done; the last result sent is the one
            // returned.
            if (c && c->state == CommandState::Done && !c->results.empty()) result = c->results.back();
            return result.has_value();
        },
        timeout);
    return result;
}

// The number of requests held in a delay right now.
int DevServer::holding() const {
    std::lock_guard lock(_impl->mutex);
    return _impl->holding;
}

bool DevServer::waitForRequests(std::string_view method, std::string_view pathPrefix, std::size_t count,
                                std::chrono::milliseconds timeout) {
    return waitFor(
        [&] {
            std::lock_guard lock(_impl->mutex);
            // Counts recorded requests, so this can only succeed when options.recordRequests is
            // set; otherwise nothing is recorded.
            return static_cast<std::size_t>(
                       std::count_if(_impl->recorded.begin(), _impl->recorded.end(), [&](const RecordedRequest& r) {
                           return matches(method, pathPrefix, r.method, r.path);
                       })) >= count;
        },
        timeout);
}

}  // namespace obrisk::devserver
