// The development server's agent endpoints over real HTTP: tokens, pairing,
// heartbeats, the command queue and the index.

#include "support/dev_server_fixture.h"

#include <gmock/gmock.h>

#include <future>
#include <string>
#include <tuple>

namespace obrisk::test {
namespace {
namespace json = boost::json;
using devserver::CommandState;
using std::chrono::milliseconds;
using ::testing::ElementsAre;

using DevServerAgentApi = PairedDeviceTest;

// A complete pairing request; tests drop or replace members of it to make it invalid.
json::object pairBody(const std::string& code) {
    return {{"code", code}, {"name", "Laptop"}, {"platform", "linux"}, {"agentVersion", "0.3.2"}};
}

// The health endpoint alone needs no token.
TEST_F(DevServerAgentApi, HealthAnswersWithoutToken) {
    auto res = WireClient(server.url()).get("/api/health");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

// Builds one of each target: a queued command, a download, an upload of 3 bytes and a revoked
// device. Then it checks that all six agent endpoints answer 401 for an empty token, an unknown
// token and the revoked one.
TEST_F(DevServerAgentApi, EveryAgentEndpointRefusesAMissingOrWrongToken) {
    const std::string queued = server.queueCommand(device.deviceId, "list");
    const std::string download = server.addDownload("abc");
    const std::string upload = server.addUpload(3, 3);
    const devserver::PairedDevice revoked = server.createDevice("Old");
    server.revokeDevice(revoked.deviceId);

    for (const std::string& token : {std::string(), std::string("not-a-token"), revoked.token}) {
        SCOPED_TRACE("token '" + token + "'");
        WireClient client(server.url(), token);
        std::vector<httplib::Result> answers;
        answers.push_back(client.post("/api/agent/heartbeat", json::object{}));
        answers.push_back(client.get("/api/agent/commands?wait=0"));
        answers.push_back(client.post("/api/agent/commands/" + queued + "/result", json::object{{"ok", true}}));
        answers.push_back(client.post("/api/agent/index", json::object{{"entries", json::array{}}}));
        answers.push_back(client.get("/api/agent/transfers/" + download + "/data?offset=0&wait=0"));
        answers.push_back(client.put("/api/agent/transfers/" + upload + "/data?offset=0", "abc", "x"));
        for (const auto& res : answers) {
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 401);
        }
    }
    // The right token in another scheme is refused too.
    httplib::Client raw(server.url());
    // The valid token sent with the Token scheme instead of the Bearer scheme that the other
    // requests use.
    auto res = raw.Get("/api/agent/commands?wait=0", {{"Authorization", "Token " + device.token}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    // The refused result posts left the command untouched, still queued.
    EXPECT_EQ(server.command(queued)->state, CommandState::Queued);
}

TEST_F(DevServerAgentApi, PairingAcceptsAnIssuedCodeInItsWrittenForms) {
    // Four spellings of one code: as issued, without the hyphen, with a space for the hyphen, and
    // in lower case.
    const std::vector<std::function<std::string(std::string)>> forms = {
        [](std::string code) { return code; },                     // ABCD-EFGH
        [](std::string code) { return code.erase(4, 1); },         // ABCDEFGH
        [](std::string code) { return code.replace(4, 1, " "); },  // ABCD EFGH
        [](std::string code) {                                     // abcd-efgh
            for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return code;
        },
    };
    for (const auto& form : forms) {
        const std::string issued = server.issuePairingCode();
        // An issued code is nine characters with a hyphen at index 4, which the erase and replace
        // in the forms above depend on.
        ASSERT_EQ(issued.size(), 9u);
        ASSERT_EQ(issued[4], '-');
        const std::string sent = form(issued);
        SCOPED_TRACE(sent);

        auto res = WireClient(server.url()).post("/api/agent/pair", pairBody(sent));
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        json::object reply = WireClient::json(res).as_object();
        // The reply has exactly three members, in the order token, deviceId, workspaceName.
        ASSERT_EQ(reply.size(), 3u);
        auto member = reply.begin();
        EXPECT_EQ((member++)->key(), "token");
        EXPECT_EQ((member++)->key(), "deviceId");
        EXPECT_EQ((member++)->key(), "workspaceName");
        EXPECT_EQ(reply.at("workspaceName"), "Dev workspace");

        const std::string deviceId(reply.at("deviceId").as_string());
        auto paired = server.device(deviceId);
        ASSERT_TRUE(paired);
        // The device keeps the code in the form it was sent, not a normalised one.
        EXPECT_EQ(paired->pairingCode, sent);
        EXPECT_EQ(paired->name, "Laptop");
        EXPECT_EQ(paired->platform, "linux");
        EXPECT_EQ(paired->agentVersion, "0.3.2");

        // The token it gave works.
        auto poll = WireClient(server.url(), std::string(reply.at("token").as_string())).get("/api/agent/commands");
        // Proves the returned token is live by polling with it.
        ASSERT_TRUE(poll);
        EXPECT_EQ(poll->status, 200);
    }
}

// Pairs once with code so that a second use of it counts as reused.
TEST_F(DevServerAgentApi, PairingRefusesWrongReusedAndMalformedCodes) {
    const std::string code = server.issuePairingCode();
    WireClient client(server.url());
    ASSERT_EQ(client.post("/api/agent/pair", pairBody(code))->status, 200);

    json::object noPlatform = pairBody(server.issuePairingCode());
    noPlatform.erase("platform");
    const std::string fresh = server.issuePairingCode();
    // A code that was never issued is ZZZZ-ZZZZ, or YYYY-YYYY if that happens to be the issued
    // one. For "ABCD-EFGH", substr(0, 8) gives "ABCD-EFG": seven characters besides the hyphen.
    // Blanks around a code are not trimmed.
    const std::vector<std::pair<std::string, json::object>> cases = {
        {"reused", pairBody(code)},
        {"never issued", pairBody(code == "ZZZZ-ZZZZ" ? "YYYY-YYYY" : "ZZZZ-ZZZZ")},
        {"blanks around it", pairBody(" " + fresh + " ")},
        {"seven characters", pairBody(fresh.substr(0, 8))},
        {"no platform", noPlatform},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        auto res = client.post("/api/agent/pair", body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        json::value reply = WireClient::json(res);
        ASSERT_TRUE(reply.is_object());
        ASSERT_TRUE(reply.as_object().contains("error"));
        EXPECT_TRUE(reply.at("error").is_string());
        EXPECT_FALSE(reply.at("error").as_string().empty());
    }
    // The refusals paired nothing (the fixture's device and the first pairing
    // are all), and the fresh code still works.
    EXPECT_EQ(server.devices().size(), 2u);
    // The failed attempts did not use up fresh.
    EXPECT_EQ(client.post("/api/agent/pair", pairBody(fresh))->status, 200);
}

// Two commands are queued for this device and one for another. The heartbeat reply counts only the
// caller's, so 2.
TEST_F(DevServerAgentApi, HeartbeatIsRecordedAndCountsPendingCommands) {
    server.queueCommand(device.deviceId, "list", {{"path", "/a"}});
    server.queueCommand(device.deviceId, "list", {{"path", "/b"}});
    const devserver::PairedDevice other = server.createDevice("Other");
    server.queueCommand(other.deviceId, "list");

    json::object beat{{"freeBytes", 1000},
                      {"totalBytes", 5000},
                      {"agentVersion", "0.3.2"},
                      {"roots", json::array{json::object{{"path", "/home/u/Photos"}, {"available", true}},
                                            json::object{{"path", "/media/u/Disk"}, {"available", false}}}}};
    auto res = agent().post("/api/agent/heartbeat", beat);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(WireClient::json(res), (json::value{{"pendingCommands", 2}}));

    auto last = server.lastHeartbeat(device.deviceId);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->freeBytes, 1000);
    EXPECT_EQ(last->totalBytes, 5000);
    EXPECT_EQ(last->agentVersion, "0.3.2");
    ASSERT_EQ(last->roots.size(), 2u);
    EXPECT_EQ(last->roots[1].path, "/media/u/Disk");
    EXPECT_FALSE(last->roots[1].available);

    // A heartbeat with a mistyped member is refused, not half-read.
    beat["freeBytes"] = "1000";
    // A number sent as text makes the whole heartbeat fail with 400, and no second heartbeat is
    // stored.
    res = agent().post("/api/agent/heartbeat", beat);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(server.device(device.deviceId)->heartbeats.size(), 1u);
}

TEST_F(DevServerAgentApi, LongPollReturnsAtOnceWhenACommandIsQueuedDuringTheWait) {
    auto started = devserver::Clock::now();
    auto poll = std::async(std::launch::async, [this] { return agent().get("/api/agent/commands?wait=20"); });
    // Queued only once the poll is held: before, it would be answered at once
    // without a wake-up.
    ASSERT_TRUE(server.waitFor([&] { return server.holding() == 1; }, milliseconds(5000)));
    const std::string id = server.queueCommand(device.deviceId, "mkdir", {{"path", "/r/new"}});

    // Blocks until the held poll returns.
    auto res = poll.get();
    const auto elapsed = devserver::Clock::now() - started;
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Far below the 20 s wait, so the queueing woke the poll.
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    json::value expected = {
        {"commands", json::array{json::object{{"id", id}, {"type", "mkdir"}, {"payload", {{"path", "/r/new"}}}}}}};
    EXPECT_EQ(WireClient::json(res), expected);
    // Handing a command out moves it from Queued to Delivered.
    EXPECT_EQ(server.command(id)->state, CommandState::Delivered);
}

TEST_F(DevServerAgentApi, LongPollAnswersAnEmptyListAfterTheWait) {
    auto started = devserver::Clock::now();
    // Nothing is queued, so the poll waits out its full second.
    auto res = agent().get("/api/agent/commands?wait=1");
    const auto elapsed = devserver::Clock::now() - started;
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"commands":[]})");
    // Allows 100 ms of timer slack below the 1 s wait.
    EXPECT_GE(elapsed, milliseconds(900));
}

TEST_F(DevServerAgentApi, LongPollsDoNotStarveOtherRequests) {
    std::vector<std::future<httplib::Result>> polls;
    for (int i = 0; i < 12; ++i)
        polls.push_back(std::async(std::launch::async, [this] { return agent().get("/api/agent/commands?wait=3"); }));
    ASSERT_TRUE(server.waitForRequests("GET", "/api/agent/commands", 12, milliseconds(5000)));
    auto started = devserver::Clock::now();
    auto health = WireClient(server.url()).get("/api/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_LT(devserver::Clock::now() - started, milliseconds(1500));
    for (auto& poll : polls) EXPECT_EQ(poll.get()->status, 200);
}

TEST_F(DevServerAgentApi, CommandsAreHandedOutOnceAndTheirResultsStored) {
    const std::string first = server.queueCommand(device.deviceId, "list", {{"path", "/r"}});
    const std::string second = server.queueCommand(device.deviceId, "delete", {{"path", "/r/x"}});

    auto res = agent().get("/api/agent/commands?wait=0");
    json::array commands = WireClient::json(res).at("commands").as_array();
    ASSERT_EQ(commands.size(), 2u);
    // Commands come out in the order they were queued.
    EXPECT_EQ(commands[0].at("id"), first.c_str());
    EXPECT_EQ(commands[1].at("id"), second.c_str());
    // Handed out and unanswered: not handed out again.
    EXPECT_EQ(agent().get("/api/agent/commands?wait=0")->body, R"({"commands":[]})");

    // A success carries a result. The failure below carries both a result and an error text.
    res = agent().post("/api/agent/commands/" + first + "/result",
                       json::object{{"ok", true}, {"result", {{"entries", json::array{}}}}});
    ASSERT_EQ(res->status, 200) << res->body;
    res = agent().post("/api/agent/commands/" + second + "/result",
                       json::object{{"ok", false}, {"result", {{"code", "not_found"}}}, {"error", "No such file."}});
    ASSERT_EQ(res->status, 200) << res->body;

    // Returns the stored result at once, since it already exists.
    auto done = server.waitForResult(first, milliseconds(1000));
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->ok);
    EXPECT_EQ(*done->result, (json::value{{"entries", json::array{}}}));
    EXPECT_FALSE(done->error);
    auto failed = server.commandResult(second);
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->ok);
    EXPECT_EQ(*failed->error, "No such file.");
    EXPECT_EQ(server.command(second)->state, CommandState::Done);
    // Finished commands are not offered again.
    EXPECT_EQ(agent().get("/api/agent/commands?wait=0")->body, R"({"commands":[]})");

    // A command the agent took but never answered can be offered again.
    const std::string lost = server.queueCommand(device.deviceId, "list");
    ASSERT_EQ(WireClient::json(agent().get("/api/agent/commands?wait=0")).at("commands").as_array().size(), 1u);
    // Puts a delivered but unanswered command back in the queue. Its deliveries count reaches 2
    // when it is taken again.
    server.reofferCommand(lost);
    commands = WireClient::json(agent().get("/api/agent/commands?wait=0")).at("commands").as_array();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].at("id"), lost.c_str());
    EXPECT_EQ(server.command(lost)->deliveries, 2);
}

TEST_F(DevServerAgentApi, ADeferredCommandIsOfferedAgainAfterTheDelay) {
    const std::string id = server.queueCommand(device.deviceId, "transfer_send", {{"transferId", "t"}});
    ASSERT_EQ(WireClient::json(agent().get("/api/agent/commands?wait=0")).at("commands").as_array().size(), 1u);

    // A deferral is ok false with defer true. It leaves the command Deferred rather than Done.
    auto res = agent().post("/api/agent/commands/" + id + "/result",
                            json::object{{"ok", false}, {"defer", true}, {"error", "Waiting for Wi-Fi"}});
    ASSERT_EQ(res->status, 200) << res->body;
    auto deferred = server.commandResult(id);
    ASSERT_TRUE(deferred);
    EXPECT_TRUE(deferred->defer);
    EXPECT_EQ(server.command(id)->state, CommandState::Deferred);
    // Not at once (the delay is 200 ms) ...
    EXPECT_EQ(agent().get("/api/agent/commands?wait=0")->body, R"({"commands":[]})");
    // ... but a held poll gets it when the delay has passed.
    auto started = devserver::Clock::now();
    // The held poll returns the command once the delay ends, well within 2 s.
    json::array commands = WireClient::json(agent().get("/api/agent/commands?wait=5")).at("commands").as_array();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].at("id"), id.c_str());
    EXPECT_LT(devserver::Clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(server.command(id)->deliveries, 2);
    EXPECT_FALSE(server.waitForResult(id, milliseconds(10)));  // a deferral is not a final result
}

TEST_F(DevServerAgentApi, ResultsThatCannotBeRightAreRefused) {
    const std::string id = server.queueCommand(device.deviceId, "list");
    const devserver::PairedDevice other = server.createDevice("Other");
    const std::string othersCommand = server.queueCommand(other.deviceId, "list");
    // Each case holds its name, the command id, the result body and the expected status. Malformed
    // bodies get 400. An unknown id, or another device's command, gets 404.
    const std::vector<std::tuple<std::string, std::string, json::object, int>> cases = {
        {"ok missing", id, {{"result", 1}}, 400},
        {"ok as text", id, {{"ok", "true"}}, 400},
        {"deferred and ok", id, {{"ok", true}, {"defer", true}}, 400},
        {"defer false", id, {{"ok", false}, {"defer", false}}, 400},
        {"error not text", id, {{"ok", false}, {"error", 5}}, 400},
        {"error over 2000 characters", id, {{"ok", false}, {"error", std::string(2001, 'e')}}, 400},
        {"unknown command", "cmd-nope", {{"ok", true}}, 404},
        {"another device's command", othersCommand, {{"ok", true}}, 404},
    };
    for (const auto& [name, commandId, body, status] : cases) {
        SCOPED_TRACE(name);
        auto res = agent().post("/api/agent/commands/" + commandId + "/result", body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, status);
        EXPECT_TRUE(WireClient::json(res).as_object().contains("error"));
    }
    // No refused result was stored on either command.
    EXPECT_TRUE(server.command(id)->results.empty());
    EXPECT_TRUE(server.command(othersCommand)->results.empty());
}

// A file entry whose name is the text after the last slash. It has 10 bytes, a MIME type, and a
// time with milliseconds in UTC, the form the format checks below require.
json::object fileEntry(const std::string& path, const std::string& parent) {
    std::string name = path.substr(path.rfind('/') + 1);
    return {{"path", path},
            {"parentPath", parent},
            {"name", name},
            {"isFolder", false},
            {"sizeBytes", 10},
            {"mimeType", "text/plain"},
            {"modifiedAt", "2024-05-01T10:00:00.000Z"}};
}

// The parent is a json::value so a root can pass null. Folders carry size 0 and a null MIME type.
json::object folderEntry(const std::string& path, const json::value& parent) {
    std::string name = path.substr(path.rfind('/') + 1);
    return {{"path", path},
            {"parentPath", parent},
            {"name", name},
            {"isFolder", true},
            {"sizeBytes", 0},
            {"mimeType", nullptr},
            {"modifiedAt", "2024-05-01T10:00:00.000Z"}};
}

TEST_F(DevServerAgentApi, IndexHonoursRemovedPathsAndCompletedDirs) {
    auto send = [this](json::object batch) {
        auto res = agent().post("/api/agent/index", batch);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
    };
    // First scan: /r with a, b, sub/{c, deep/d}.
    send({{"entries", json::array{folderEntry("/r", nullptr), fileEntry("/r/a", "/r"), fileEntry("/r/b", "/r"),
                                  folderEntry("/r/sub", "/r"), fileEntry("/r/sub/c", "/r/sub"),
                                  folderEntry("/r/sub/deep", "/r/sub"), fileEntry("/r/sub/deep/d", "/r/sub/deep")}},
          {"scanId", "00000000000000000001-aaaaaaaa"},
          {"completedDirs", json::array{"/r", "/r/sub", "/r/sub/deep"}}});
    // The first scan completes all three folders, and all seven paths are kept.
    EXPECT_THAT(server.indexPaths(device.deviceId),
                ElementsAre("/r", "/r/a", "/r/b", "/r/sub", "/r/sub/c", "/r/sub/deep", "/r/sub/deep/d"));

    // Second scan of /r one level deep: b and sub are gone (sub with all below
    // it), a changed size, e is new. /r/sub/deep is not completed by this scan.
    json::object changed = fileEntry("/r/a", "/r");
    changed["sizeBytes"] = 99;
    // This scan completes only /r. What it did not send under /r is dropped: b, and sub with
    // everything below it, although sub/deep is not completed here.
    send({{"entries", json::array{folderEntry("/r", nullptr), changed, fileEntry("/r/e", "/r")}},
          {"scanId", "00000000000000000002-bbbbbbbb"},
          {"completedDirs", json::array{"/r"}}});
    EXPECT_THAT(server.indexPaths(device.deviceId), ElementsAre("/r", "/r/a", "/r/e"));
    EXPECT_EQ(server.indexEntry(device.deviceId, "/r/a")->at("sizeBytes"), 99);

    // A scan that completes a folder over two batches keeps what it sent in the first.
    send({{"entries", json::array{fileEntry("/r/x", "/r")}}, {"scanId", "00000000000000000003-cccccccc"}});
    // Same scanId as the batch before. Completing /r here keeps x from the first batch and drops a
    // and e.
    send({{"entries", json::array{fileEntry("/r/y", "/r")}},
          {"scanId", "00000000000000000003-cccccccc"},
          {"completedDirs", json::array{"/r"}}});
    EXPECT_THAT(server.indexPaths(device.deviceId), ElementsAre("/r", "/r/x", "/r/y"));

    // A removal report drops the path and everything below it, and nothing else.
    send({{"entries", json::array{folderEntry("/r/z", "/r"), fileEntry("/r/z/1", "/r/z"), fileEntry("/r/zz", "/r")}},
          {"scanId", "00000000000000000004-dddddddd"}});
    // Removing /r/z also drops /r/z/1 but keeps /r/zz. Matching is by whole path components, not
    // by text prefix.
    send({{"entries", json::array{}}, {"removedPaths", json::array{"/r/z", "/r/y"}}});
    EXPECT_THAT(server.indexPaths(device.deviceId), ElementsAre("/r", "/r/x", "/r/zz"));

    // Six batches were posted: 1 + 1 + 2 + 2. Entries were 7 + 3 + 1 + 1 + 3 + 0 = 15. Completed
    // folders were 3 + 1 + 1 = 5.
    devserver::IndexStats stats = server.indexStats(device.deviceId);
    EXPECT_EQ(stats.batches, 6u);
    EXPECT_EQ(stats.entriesReceived, 15u);
    EXPECT_EQ(stats.removedPathsReceived, 2u);
    EXPECT_EQ(stats.completedDirsReceived, 5u);
}

TEST_F(DevServerAgentApi, IndexBatchesThatBreakTheFormatAreRefused) {
    // Helpers that build a one-entry batch, or an entry with one member changed or removed.
    auto batchWith = [](json::object entry) { return json::object{{"entries", json::array{entry}}}; };
    auto changed = [](json::object entry, const char* key, json::value value) {
        entry[key] = std::move(value);
        return entry;
    };
    auto without = [](json::object entry, const char* key) {
        entry.erase(key);
        return entry;
    };
    const json::object file = fileEntry("/r/a.txt", "/r");
    const json::object folder = folderEntry("/r/f", "/r");
    const std::vector<std::pair<std::string, json::object>> cases = {
        {"no entries", {{"removedPaths", json::array{"/r/a"}}}},
        {"fractional size", batchWith(changed(file, "sizeBytes", 10.5))},
        {"negative size", batchWith(changed(file, "sizeBytes", -1))},
        {"parentPath missing", batchWith(without(file, "parentPath"))},
        {"parentPath not the folder", batchWith(changed(file, "parentPath", "/other"))},
        {"mimeType missing", batchWith(without(file, "mimeType"))},
        {"folder with a MIME type", batchWith(changed(folder, "mimeType", "text/plain"))},
        {"folder with a size", batchWith(changed(folder, "sizeBytes", 4096))},
        {"time without milliseconds", batchWith(changed(file, "modifiedAt", "2024-05-01T10:00:00Z"))},
        {"time not in UTC", batchWith(changed(file, "modifiedAt", "2024-05-01T10:00:00.000+02:00"))},
        {"isFolder as text", batchWith(changed(file, "isFolder", "false"))},
        {"completedDirs without scanId", {{"entries", json::array{}}, {"completedDirs", json::array{"/r"}}}},
        {"empty removedPaths", {{"entries", json::array{}}, {"removedPaths", json::array{}}}},
        {"removed path not text", {{"entries", json::array{}}, {"removedPaths", json::array{7}}}},
    };
    for (const auto& [name, batch] : cases) {
        SCOPED_TRACE(name);
        auto res = agent().post("/api/agent/index", batch);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_TRUE(WireClient::json(res).as_object().contains("error"));
    }
    // No refused batch stored anything.
    EXPECT_TRUE(server.indexPaths(device.deviceId).empty());
    // The unchanged entries pass; an entry without modifiedAt is allowed.
    auto res = agent().post("/api/agent/index",
                            json::object{{"entries", json::array{file, folder, without(file, "modifiedAt")}}});
    // The unchanged file and folder pass, as does a file with no modifiedAt.
    EXPECT_EQ(res->status, 200) << res->body;
}

TEST(DevServerIndexCounting, CountsEntriesWithoutKeepingThem) {
    devserver::Options options;
    // With keepIndexEntries off, batches are counted but their entries are not stored.
    options.keepIndexEntries = false;
    devserver::DevServer server(options);
    server.start();
    const devserver::PairedDevice device = server.createDevice();
    auto res = WireClient(server.url(), device.token)
                   .post("/api/agent/index",
                         json::object{{"entries", json::array{fileEntry("/r/a", "/r"), fileEntry("/r/b", "/r")}},
                                      {"scanId", "s"},
                                      {"completedDirs", json::array{"/r"}}});
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_TRUE(server.indexPaths(device.deviceId).empty());
    EXPECT_EQ(server.indexStats(device.deviceId).entriesReceived, 2u);
}

TEST(DevServerIndexCounting, CountOnlyCountsEntriesByTheirPathKeyWithoutParsing) {
    devserver::Options options;
    // With countIndexOnly on, entries are counted by finding their "path" keys in the raw body. In
    // the quoted case, the serializer escapes the quotes inside the name, so a backslash breaks
    // the key's text and only the two real keys count. A value ending in path is not followed by a
    // colon, so it counts for nothing. A truncated body still counts its one key.
    options.countIndexOnly = true;
    devserver::DevServer server(options);
    server.start();
    const devserver::PairedDevice device = server.createDevice();
    auto serialized = [](json::array entries) {
        return json::serialize(json::object{{"entries", std::move(entries)}});
    };
    json::object quoted = fileEntry("/r/a\"path\":b", "/r");
    quoted["name"] = "a\"path\":b";
    const std::vector<std::tuple<std::string, std::string, std::uint64_t>> cases = {
        {"two entries", serialized({fileEntry("/r/a", "/r"), folderEntry("/r/f", "/r")}), 2},
        {"the key's text inside names", serialized({quoted, fileEntry("/r/path", "/r")}), 2},
        {"completed folders only", R"({"entries":[],"scanId":"s","completedDirs":["/r/path","/r"]})", 0},
        {"removals only", R"({"entries":[],"removedPaths":["/r/\"path\":x"]})", 0},
        // Nothing is checked: a benchmark's agent is checked by the tests.
        {"not JSON", R"({"entries":[{"path":"/r/x",)", 1},
    };
    WireClient agent(server.url(), device.token);
    std::uint64_t total = 0;
    for (const auto& [name, body, entries] : cases) {
        SCOPED_TRACE(name);
        const auto before = devserver::Clock::now();
        // Posts the text unchanged through the raw client, since the body may not be JSON; the
        // Bearer header is added by hand.
        auto res = agent.raw().Post("/api/agent/index", {{"Authorization", "Bearer " + device.token}}, body,
                                    "application/json");
        const auto after = devserver::Clock::now();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << res->body;
        total += entries;
        const devserver::IndexStats stats = server.indexStats(device.deviceId);
        EXPECT_EQ(stats.entriesReceived, total);
        // The time of the last batch falls within the request's own span.
        EXPECT_GE(stats.lastBatch, before);
        EXPECT_LE(stats.lastBatch, after);
    }
    // One batch per case, and none of their entries kept.
    EXPECT_EQ(server.indexStats(device.deviceId).batches, cases.size());
    EXPECT_TRUE(server.indexPaths(device.deviceId).empty());
}

}  // namespace
}  // namespace obrisk::test
