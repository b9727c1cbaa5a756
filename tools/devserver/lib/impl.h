#pragma once

// The server's state and request handling, shared by the library's sources.

#include "devserver/dev_server.h"

#include <httplib.h>
#include <openssl/evp.h>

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

struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

struct TransferRecord {
    Transfer transfer;
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> uploadDigest;  // running SHA-256 of an upload
};

struct DevServer::Impl {
    Impl(DevServer& owner, Options options);

    // Every request passes here: recorded, matched against overrides, routed.
    void dispatch(const httplib::Request& req, httplib::Response& res);

    // Agent endpoints (agent_api.cpp).
    void routeAgentApi(const httplib::Request& req, httplib::Response& res);
    void pair(const httplib::Request& req, httplib::Response& res);
    std::string authenticate(const httplib::Request& req);  // gives the device id
    void heartbeat(const httplib::Request& req, httplib::Response& res, const std::string& deviceId);
    void pollCommands(const httplib::Request& req, httplib::Response& res, const std::string& deviceId);
    void postResult(const httplib::Request& req, httplib::Response& res, const std::string& deviceId,
                    const std::string& commandId);
    void index(const httplib::Request& req, httplib::Response& res, const std::string& deviceId);
    void getChunk(const httplib::Request& req, httplib::Response& res, const std::string& transferId);
    void putChunk(const httplib::Request& req, httplib::Response& res, const std::string& transferId);

    // The /dev/ control endpoints (control_api.cpp).
    void routeControlApi(const httplib::Request& req, httplib::Response& res);

    // Shared pieces; the `Locked` ones expect `mutex` held.
    PairedDevice addDeviceLocked(Device device);
    std::string issueCodeLocked(std::string code);
    std::string queueCommandLocked(const std::string& deviceId, std::string type, boost::json::object payload);
    std::string lastDeviceLocked() const;  // the last paired device still valid, or empty
    std::string addTransferLocked(Transfer transfer);
    int pendingCommandsLocked(const std::string& deviceId) const;
    // Wakes held requests and waiters after any change.
    void changedLocked();
    // Waits on `changed` until `until` or the next change; false once the server stops.
    bool sleepLocked(std::unique_lock<std::mutex>& lock, Clock::time_point until);

    DevServer& owner;  // the control endpoints work through the public API
    const Options options;
    int boundPort = 0;
    std::unique_ptr<httplib::Server> http;
    std::thread listener;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t generation = 0;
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
