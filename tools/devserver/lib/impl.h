#pragma once

// The server's state and request handling, shared by the library's sources.

#include "devserver/dev_server.h"
#include "wire.h"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace obrisk::devserver {

struct CommandRecord {
    Command command;
    Clock::time_point readyAt;  // when a deferred command may go out again
};

struct IndexedItem {
    boost::json::object entry;
    std::string scanId;  // the scan that last sent it
};

struct DeviceIndex {
    std::map<std::string, IndexedItem> items;  // by path
    IndexStats stats;
};

struct TransferRecord {
    Transfer transfer;
    std::optional<detail::Sha256> uploadDigest;  // running SHA-256 of an upload, if hashWholeUploads
    // Download: the digests of the whole chunks that were there when it was
    // added, by offset; any other chunk is hashed each time it is asked for.
    std::map<std::uint64_t, std::string> chunkDigests;
};

// The digests of the whole chunks among a download's first `available` bytes.
std::map<std::uint64_t, std::string> wholeChunkDigests(const Transfer& download, std::uint64_t available);

// A request body hashed as it arrived; its bytes are kept only when something
// reads them later (see dispatchStreamed).
struct StreamedBody {
    std::uint64_t size = 0;
    std::string sha256;
};

struct DevServer::Impl {
    Impl(DevServer& owner, Options options);

    // Every request passes here: recorded, matched against overrides, routed.
    // `streamed`: the body was hashed as it arrived (dispatchStreamed).
    void dispatch(const httplib::Request& req, httplib::Response& res, const StreamedBody* streamed = nullptr);
    // Chunk uploads: the body is hashed while it arrives, then dispatched.
    void dispatchStreamed(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read);

    // Agent endpoints (agent_api.cpp).
    void routeAgentApi(const httplib::Request& req, httplib::Response& res, const StreamedBody* streamed);
    void pair(const httplib::Request& req, httplib::Response& res);
    std::string authenticate(const httplib::Request& req);  // gives the device id
    void heartbeat(const httplib::Request& req, httplib::Response& res, const std::string& deviceId);
    void pollCommands(const httplib::Request& req, httplib::Response& res, const std::string& deviceId);
    void postResult(const httplib::Request& req, httplib::Response& res, const std::string& deviceId,
                    const std::string& commandId);
    void index(const httplib::Request& req, httplib::Response& res, const std::string& deviceId);
    void getChunk(const httplib::Request& req, httplib::Response& res, const std::string& transferId);
    // A download's bytes, or a complete upload's where they are kept.
    void replyTransferBytes(const std::string& transferId, httplib::Response& res);
    void putChunk(const httplib::Request& req, httplib::Response& res, const std::string& transferId,
                  const StreamedBody* streamed);

    // The /dev/ control endpoints (control_api.cpp).
    void routeControlApi(const httplib::Request& req, httplib::Response& res, const StreamedBody* streamed);

    // Shared pieces; the `Locked` ones expect `mutex` held.
    PairedDevice addDeviceLocked(Device device);
    std::string issueCodeLocked(std::string code);
    std::string queueCommandLocked(const std::string& deviceId, std::string type, boost::json::object payload);
    std::string lastDeviceLocked() const;  // the last paired device still valid, or empty
    std::string addTransferLocked(Transfer transfer);
    int pendingCommandsLocked(const std::string& deviceId) const;
    // Wakes held requests and waiters after any change.
    void changedLocked();
    // Waits on `changed` until `until` or the next change, counted in
    // `holding` meanwhile; false once the server stops.
    bool sleepLocked(std::unique_lock<std::mutex>& lock, Clock::time_point until);
    // Wakes the blocking waits of the public API: any change, and a request
    // entering or leaving its hold (which must not wake the other holds).
    void watchedLocked();

    DevServer& owner;  // the control endpoints work through the public API
    const Options options;
    int boundPort = 0;
    std::unique_ptr<httplib::Server> http;
    std::thread listener;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::condition_variable watched;
    std::uint64_t generation = 0;
    int holding = 0;  // requests waiting in sleepLocked now
    bool stopping = false;

    std::map<std::string, bool> pairingCodes;  // normalized code -> used
    std::vector<std::string> deviceOrder;
    std::map<std::string, Device> devicesById;
    std::map<std::string, std::string> deviceByToken;

    std::vector<std::string> commandOrder;
    std::map<std::string, CommandRecord> commands;

    std::map<std::string, DeviceIndex> indexes;
    std::map<std::string, TransferRecord> transfers;

    std::deque<Override> overrides;
    std::vector<RecordedRequest> recorded;
};

}  // namespace obrisk::devserver
