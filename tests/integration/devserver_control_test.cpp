// Controlling the development server: scripted answers, dropped connections,
// the request record, restarts, HTTPS, and the /dev/ endpoints for scripts.

#include "support/dev_server_fixture.h"

#include <gmock/gmock.h>
#include <QProcess>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

namespace obrisk::test {
namespace {
namespace json = boost::json;
using devserver::Override;
using std::chrono::milliseconds;

using DevServerControl = PairedDeviceTest;

// Three override scenarios run in turn: a scripted answer with a use count, matching in the order
// overrides were added, and narrowing a match by body text.
TEST_F(DevServerControl, OverrideAnswersTheNextRequestsThenTheEndpointIsNormalAgain) {
    Override o;
    o.method = "POST";
    o.pathPrefix = "/api/agent/heartbeat";
    o.times = 2;
    o.status = 503;
    o.body = "<html>busy</html>";
    o.headers = {{"Content-Type", "text/html"}, {"Retry-After", "7"}};
    server.addOverride(o);
    // This heartbeat body is used for the overridden calls, the normal call, and as the base of
    // the marked copy below.
    const json::object beat{{"freeBytes", 1}, {"totalBytes", 2}, {"agentVersion", "0.3.2"}, {"roots", json::array{}}};

    // Another method or path is not affected.
    EXPECT_EQ(agent().get("/api/agent/commands?wait=0")->status, 200);
    // Both passes should get the scripted 503, body and headers, because the override allows two
    // uses.
    for (int i = 0; i < 2; ++i) {
        auto res = agent().post("/api/agent/heartbeat", beat);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 503);
        EXPECT_EQ(res->body, "<html>busy</html>");
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");
        EXPECT_EQ(res->get_header_value("Retry-After"), "7");
    }
    // No heartbeat is stored for the device, so an overridden request never changes server state.
    EXPECT_FALSE(server.lastHeartbeat(device.deviceId));  // the overridden ones were not handled
    // The override is used up, so this heartbeat gets 200 and is stored, as the next line checks.
    EXPECT_EQ(agent().post("/api/agent/heartbeat", beat)->status, 200);
    EXPECT_TRUE(server.lastHeartbeat(device.deviceId));

    // Overrides are used in order; an empty method matches any; clearOverrides drops them.
    server.addOverride({.pathPrefix = "/api/health", .status = 500});
    // The /api/health override answers the first call (500) and the next call falls to this one
    // (418), so an override without times answers only once.
    server.addOverride({.pathPrefix = "/api/", .status = 418});
    server.addOverride({.pathPrefix = "/api/", .status = 429});
    // This client is built without a token and still gets overridden answers on /api/health.
    WireClient anyone(server.url());
    EXPECT_EQ(anyone.get("/api/health")->status, 500);
    EXPECT_EQ(anyone.get("/api/health")->status, 418);
    // Removes the unused 429 override, so the third call reaches the real health handler and gets
    // 200.
    server.clearOverrides();
    EXPECT_EQ(anyone.get("/api/health")->status, 200);

    // A body text narrows the match to the requests that carry it.
    server.addOverride({.method = "POST",
                        .pathPrefix = "/api/agent/heartbeat",
                        .bodyContains = "\"freeBytes\":9",
                        .times = 5,
                        .status = 422});
    // The plain beat serializes freeBytes as 1, so the body lacks the match text and the request
    // is handled normally.
    EXPECT_EQ(agent().post("/api/agent/heartbeat", beat)->status, 200);
    json::object marked = beat;
    marked["freeBytes"] = 9;
    // boost::json serializes without spaces, so the body contains "freeBytes":9 exactly and the
    // override answers 422.
    EXPECT_EQ(agent().post("/api/agent/heartbeat", marked)->status, 422);
}

// An override that sets only a delay holds the request, then lets the normal handler answer it.
TEST_F(DevServerControl, ADelayAloneHoldsTheRequestThenHandlesItNormally) {
    server.addOverride({.method = "GET", .pathPrefix = "/api/agent/commands", .delay = milliseconds(600)});
    // The command is queued first so that the delayed poll has something to return.
    const std::string id = server.queueCommand(device.deviceId, "list");
    auto started = devserver::Clock::now();
    auto res = agent().get("/api/agent/commands?wait=0");
    // The 550 ms bound leaves 50 ms of slack below the 600 ms delay.
    EXPECT_GE(devserver::Clock::now() - started, milliseconds(550));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The queued command id in the answer shows that the real handler ran after the delay.
    EXPECT_EQ(WireClient::json(res).at("commands").as_array().at(0).at("id"), id.c_str());
}

TEST_F(DevServerControl, DroppedConnectionsGetNoAnswer) {
    // With drop set, the connection closes without any response, twice, because times is 2.
    server.addOverride({.method = "GET", .pathPrefix = "/api/health", .times = 2, .drop = true});
    WireClient client(server.url());
    for (int i = 0; i < 2; ++i) {
        auto res = client.get("/api/health");
        EXPECT_FALSE(res);
        // httplib reports Error::Read when the connection closes before a response arrives.
        EXPECT_EQ(res.error(), httplib::Error::Read);
    }
    auto res = client.get("/api/health");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The count of 3 is the two dropped requests plus the one answered normally.
    EXPECT_EQ(server.requests("GET", "/api/health").size(), 3u);  // the dropped ones are recorded too
}

// The prefix ends in "/", so it catches result posts under commands/ but not GET
// /api/agent/commands, which also differs by method.
TEST_F(DevServerControl, DroppedConnectionDoesNotHandleTheRequest) {
    server.addOverride({.method = "POST", .pathPrefix = "/api/agent/commands/", .drop = true});
    const std::string id = server.queueCommand(device.deviceId, "list");
    // The agent fetches the queued command first, as it would before posting a result.
    agent().get("/api/agent/commands?wait=0");
    // The result post is dropped, so the client gets no response.
    EXPECT_FALSE(agent().post("/api/agent/commands/" + id + "/result", json::object{{"ok", true}}));
    // No result is stored, because the dropped request never reached the handler.
    EXPECT_TRUE(server.command(id)->results.empty());
    // The drop override had no times, so it was used once; the retry is handled and its result
    // stored.
    EXPECT_EQ(agent().post("/api/agent/commands/" + id + "/result", json::object{{"ok", true}})->status, 200);
    EXPECT_EQ(server.command(id)->results.size(), 1u);
}

TEST_F(DevServerControl, EveryRequestIsRecorded) {
    // Emptying the record makes all[0] to all[2] exactly the three requests below, in the order
    // they were sent.
    server.clearRequests();
    auto before = devserver::Clock::now();
    // This is sent first, so it appears as all[0].
    agent().post("/api/agent/index", json::object{{"entries", json::array{}}, {"removedPaths", json::array{"/a"}}});
    agent().get("/api/agent/commands?wait=0");
    // A request with no token to an unknown path is recorded as well.
    WireClient(server.url()).get("/nowhere?x=1");

    auto all = server.requests();
    ASSERT_EQ(all.size(), 3u);
    const devserver::RecordedRequest& index = all[0];
    EXPECT_EQ(index.method, "POST");
    EXPECT_EQ(index.path, "/api/agent/index");
    EXPECT_EQ(index.query, "");
    // The lowercase name is looked up and the agent's bearer token is found.
    EXPECT_EQ(index.header("authorization"), "Bearer " + device.token);
    EXPECT_EQ(index.header("Content-Type"), "application/json");
    // body holds the raw text as sent: compact JSON with keys in insertion order.
    EXPECT_EQ(index.body, R"({"entries":[],"removedPaths":["/a"]})");
    EXPECT_EQ(index.json().at("removedPaths").at(0), "/a");
    // time comes from devserver::Clock, so it can be compared with a reading taken before sending.
    EXPECT_GE(index.time, before);
    EXPECT_EQ(all[1].query, "wait=0");
    EXPECT_EQ(all[1].param("wait"), "0");
    EXPECT_LE(all[0].time, all[1].time);
    EXPECT_EQ(all[2].path, "/nowhere");
    // The GET method with the "/api/" prefix matches only the commands poll; the index request is
    // a POST and /nowhere has another prefix.
    EXPECT_THAT(server.requests("GET", "/api/"), ::testing::SizeIs(1));
    // An empty method matches any method, so both /api/agent/ requests are counted.
    EXPECT_THAT(server.requests("", "/api/agent/"), ::testing::SizeIs(2));
}

// Reads what arrives on `sock` for up to `millis`, until `answers` status lines came.
std::string readAnswers(int sock, int answers, int millis) {
    // got keeps every byte received, because responses can be split across reads or merged into
    // one read.
    std::string got;
    const auto until = std::chrono::steady_clock::now() + milliseconds(millis);
    // count rescans the whole buffer each time; searching again from at + 1 moves past each match
    // so it is counted once.
    auto count = [&got] {
        int found = 0;
        for (std::size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1))
            ++found;
        return found;
    };
    // The loop ends when enough status lines have arrived or the deadline passes; a body
    // containing "HTTP/1.1 " would also be counted.
    while (count() < answers && std::chrono::steady_clock::now() < until) {
        pollfd entry{sock, POLLIN, 0};
        // Waiting in 50 ms slices lets the deadline be checked again; a timeout or error just
        // repeats the loop.
        if (::poll(&entry, 1, 50) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
        // 0 means the peer closed the connection and a negative value is an error; either one ends
        // reading.
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// Requests that arrive in one piece, a body and the next request's head
// together, are each read to their own end and answered in turn.
TEST_F(DevServerControl, RequestsArrivingTogetherOnOneConnectionAreAnsweredInTurn) {
    // Clearing the record lets indices 0 to 2 match the three requests sent together.
    server.clearRequests();
    // A raw socket is used, not WireClient, so that all three requests leave in a single send.
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The server's port is converted to network byte order; the address is IPv4 loopback.
    address.sin_port = htons(static_cast<uint16_t>(server.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Each body is followed directly by the next request line, so the server must stop reading at
    // Content-Length (5, then 3) rather than at the end of the buffer.
    const std::string requests =
        "POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"
        "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"
        "POST /elsewhere HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nbye";
    // MSG_NOSIGNAL stops a closed socket from raising SIGPIPE in the test; a partial send fails
    // the assertion.
    ASSERT_EQ(::send(sock, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));

    // The test waits up to 5 s for three status lines.
    const std::string answers = readAnswers(sock, 3, 5000);
    ::close(sock);
    // 404, 200, 404 in that order shows that answers follow request order: the two unknown paths
    // and then health.
    EXPECT_THAT(answers, ::testing::ContainsRegex("^HTTP/1.1 404 .*HTTP/1.1 200 .*HTTP/1.1 404 "));
    const auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 3u);
    // A body of exactly "hello", without the following GET line, shows that the body was bounded
    // by Content-Length.
    EXPECT_EQ(recorded[0].body, "hello");
    EXPECT_EQ(recorded[1].path, "/api/health");
    EXPECT_EQ(recorded[2].path, "/elsewhere");
    EXPECT_EQ(recorded[2].body, "bye");
}

TEST_F(DevServerControl, RestartsOnTheSamePortAndKeepsItsState) {
    // The port is saved to check that start() binds to it again.
    const int port = server.port();
    const std::string id = server.queueCommand(device.deviceId, "list");

    // A held long poll does not keep stop() waiting.
    auto held = std::async(std::launch::async, [this] { return agent().get("/api/agent/commands?wait=0"); });
    // This first poll takes the queued command, so the next poll has nothing to return and stays
    // held.
    held.get();
    // wait=30 keeps this request open on the server for up to 30 s unless the stop ends it.
    auto poll = std::async(std::launch::async, [this] { return agent().get("/api/agent/commands?wait=30"); });
    // Waiting until both polls appear in the record ensures that stop runs while the second poll
    // is held.
    ASSERT_TRUE(server.waitForRequests("GET", "/api/agent/commands", 2, milliseconds(5000)));
    auto started = devserver::Clock::now();
    server.stop();
    // stop returns well before the held poll's 30 s wait would have ended.
    EXPECT_LT(devserver::Clock::now() - started, std::chrono::seconds(5));
    EXPECT_FALSE(server.isRunning());
    // The held poll completes once the server stops; its outcome is not checked.
    poll.get();
    // After the stop nothing listens on the port, so the request fails.
    EXPECT_FALSE(WireClient(server.url()).get("/api/health"));

    // start returns the port it listens on, which is the one used before.
    EXPECT_EQ(server.start(), port);
    EXPECT_EQ(server.port(), port);
    // This request uses the device token issued before the restart.
    auto res = agent().post("/api/agent/commands/" + id + "/result", json::object{{"ok", true}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);  // the token and the command survived
}

TEST_F(DevServerControl, ControlEndpointsDriveTheServer) {
    // script has no device token, yet the /dev/ endpoints answer it.
    WireClient script(server.url());
    // A pairing code, used by an agent.
    std::string code(WireClient::json(script.post("/dev/pairing-codes", json::object{})).at("code").as_string());
    // A new device is paired with the code from /dev/pairing-codes, using a client with no token.
    auto paired =
        WireClient(server.url())
            .post("/api/agent/pair",
                  json::object{{"code", code}, {"name", "Desk"}, {"platform", "linux"}, {"agentVersion", "0.3.2"}});
    ASSERT_EQ(paired->status, 200) << paired->body;
    // desk authenticates with the token that the pair answer returned.
    WireClient desk(server.url(), std::string(WireClient::json(paired).at("token").as_string()));
    const std::string deskId(WireClient::json(paired).at("deviceId").as_string());
    // This heartbeat makes Desk "online" and supplies the freeBytes and roots that /dev/devices
    // reports back.
    ASSERT_EQ(desk.post("/api/agent/heartbeat",
                        json::object{{"freeBytes", 123},
                                     {"totalBytes", 456},
                                     {"agentVersion", "0.3.2"},
                                     {"roots", json::array{json::object{{"path", "/srv"}, {"available", true}}}}})
                  ->status,
              200);

    // The fixture's device comes first and Desk second.
    json::array devices = WireClient::json(script.get("/dev/devices")).at("devices").as_array();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[1].at("id"), deskId.c_str());
    EXPECT_EQ(devices[1].at("name"), "Desk");
    EXPECT_EQ(devices[1].at("state"), "online");
    EXPECT_EQ(devices[1].at("freeBytes"), 123);
    EXPECT_EQ(devices[1].at("roots"), (json::array{json::object{{"path", "/srv"}, {"available", true}}}));
    // The fixture's device is reported as "new", unlike Desk, which sent a heartbeat.
    EXPECT_EQ(devices[0].at("state"), "new");

    // A command for the last paired device, answered, read back (waiting for it).
    auto queued = script.post("/dev/commands", json::object{{"type", "list"}, {"payload", {{"path", "/srv"}}}});
    ASSERT_EQ(queued->status, 200) << queued->body;
    const std::string id(WireClient::json(queued).at("id").as_string());
    // The reader long-polls this command for up to 10 s on its own thread, so it can complete when
    // the result is posted.
    auto reading = std::async(std::launch::async,
                              [&] { return WireClient(server.url()).get("/dev/commands/" + id + "?wait=10"); });
    // Desk receives the command with the payload the script posted.
    json::array handed = WireClient::json(desk.get("/api/agent/commands?wait=0")).at("commands").as_array();
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].at("payload"), (json::object{{"path", "/srv"}}));
    // Posting the result ends the command and releases the waiting reader.
    desk.post("/api/agent/commands/" + id + "/result", json::object{{"ok", true}, {"result", {{"entries", 0}}}});
    // get() blocks until the reader's answer arrives; it holds state "done" and the whole posted
    // result object.
    json::value command = WireClient::json(reading.get());
    EXPECT_EQ(command.at("deviceId"), deskId.c_str());
    EXPECT_EQ(command.at("state"), "done");
    EXPECT_EQ(command.at("result"), (json::object{{"ok", true}, {"result", {{"entries", 0}}}}));
    // ... or for a device named by id.
    auto forFirst = script.post("/dev/commands", json::object{{"deviceId", device.deviceId}, {"type", "list"}});
    EXPECT_EQ(server.command(std::string(WireClient::json(forFirst).at("id").as_string()))->deviceId, device.deviceId);
    // An unknown device id gives 404 instead of queuing a command.
    EXPECT_EQ(script.post("/dev/commands", json::object{{"deviceId", "dev-none"}, {"type", "list"}})->status, 404);

    // The index.
    desk.post("/api/agent/index", json::object{{"entries", json::array{json::object{{"path", "/srv"},
                                                                                    {"parentPath", nullptr},
                                                                                    {"name", "srv"},
                                                                                    {"isFolder", true},
                                                                                    {"sizeBytes", 0},
                                                                                    {"mimeType", nullptr}}}}});
    // /dev/index returns the stored entries and their count.
    json::value index = WireClient::json(script.get("/dev/index"));
    EXPECT_EQ(index.at("count"), 1);
    EXPECT_EQ(index.at("entries").at(0).at("path"), "/srv");
    // When the batch arrived, on the monotonic clock other processes read too.
    const auto arrived = server.indexStats(deskId).lastBatch;
    // A non-default time point shows that Desk's index batch was recorded.
    EXPECT_NE(arrived, devserver::Clock::time_point{});
    // The JSON value is the lastBatch time point converted to whole microseconds since the clock's
    // epoch, so the two must be equal.
    EXPECT_EQ(index.at("stats").at("lastBatchMonotonicUs"),
              std::chrono::duration_cast<std::chrono::microseconds>(arrived.time_since_epoch()).count());

    // A download the agent can fetch.
    auto added = script.post("/dev/downloads", json::object{{"base64", "aGVsbG8gd29ybGQ="}, {"chunkSize", 5}});
    // totalBytes in the answer is the length of the decoded data, 11.
    ASSERT_EQ(added->status, 200) << added->body;
    const std::string download(WireClient::json(added).at("transferId").as_string());
    EXPECT_EQ(WireClient::json(added).at("totalBytes"), 11);
    // Reading at offset 5 with chunkSize 5 returns the second 5-byte chunk.
    EXPECT_EQ(desk.get("/api/agent/transfers/" + download + "/data?offset=5")->body, " worl");

    // An upload and its digest.
    added = script.post("/dev/uploads", json::object{{"totalBytes", 3}, {"chunkSize", 10}});
    const std::string upload(WireClient::json(added).at("transferId").as_string());
    // One put carries all 3 bytes at offset 0 together with a hex digest.
    desk.put("/api/agent/transfers/" + upload + "/data?offset=0", "abc",
             "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    json::value transfer = WireClient::json(script.get("/dev/transfers/" + upload));
    // The transfer is complete because the single chunk covered all 3 bytes; the digest is
    // reported back unchanged.
    EXPECT_EQ(transfer.at("complete"), true);
    EXPECT_EQ(transfer.at("sha256"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // Cancelling.
    EXPECT_EQ(script.post("/dev/transfers/" + download + "/cancel", json::object{})->status, 200);
    EXPECT_EQ(desk.get("/api/agent/transfers/" + download + "/data?offset=0")->status, 410);
    EXPECT_EQ(script.get("/dev/transfers/tr-none")->status, 404);
}

// The first IPv4 address of this computer that is not loopback, if any.
std::string outsideAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::string found;
    // The loop stops at the first address found.
    for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
        // Entries without an address, or whose address is not IPv4, are skipped.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN];
        // INET_ADDRSTRLEN fits any dotted IPv4 text.
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        // The server's own loopback test decides what counts as outside, so both agree on 127.x
        // addresses.
        if (!devserver::isLoopbackAddress(text)) found = text;
    }
    freeifaddrs(list);
    return found;
}

TEST(DevServerControlAccess, ControlEndpointsRefuseOtherComputers) {
    const std::string address = outsideAddress();
    // Without an outside address, the test cannot connect from a non-loopback peer, so it is
    // skipped.
    if (address.empty()) GTEST_SKIP() << "this computer has no address besides loopback";
    devserver::Options options;
    options.host = "0.0.0.0";
    devserver::DevServer server(options);
    const int port = server.start();

    // Connecting to our own outside address comes from that address, not loopback.
    WireClient outside("http://" + address + ":" + std::to_string(port));
    auto res = outside.post("/dev/pairing-codes", json::object{});
    ASSERT_TRUE(res);
    // A non-loopback peer gets 403 on /dev/, with a JSON error message.
    EXPECT_EQ(res->status, 403);
    EXPECT_TRUE(WireClient::json(res).at("error").is_string());
    EXPECT_EQ(outside.get("/dev/devices")->status, 403);
    // /api/ endpoints still answer outside peers.
    EXPECT_EQ(outside.get("/api/health")->status, 200);
    // The same /dev/ endpoint answers 200 over loopback.
    EXPECT_EQ(WireClient("http://127.0.0.1:" + std::to_string(port)).get("/dev/devices")->status, 200);
}

TEST(DevServerControlAccess, LoopbackAddresses) {
    // The cases span all of 127/8, ::1, IPv4-mapped forms, link-local, the empty string and a host
    // name; only literal loopback addresses are true.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"127.0.0.1", true},        {"127.1.2.3", true},  {"::1", true},
        {"::ffff:127.0.0.1", true}, {"192.0.2.2", false}, {"10.0.0.1", false},
        {"::ffff:10.0.0.1", false}, {"fe80::1", false},   {"", false},
        {"localhost", false},       {"128.0.0.1", false},
    };
    // Streaming the address names whichever case failed.
    for (const auto& [address, loopback] : cases) EXPECT_EQ(devserver::isLoopbackAddress(address), loopback) << address;
}

TEST(DevServerTls, ServesHttpsWithTheGivenCertificate) {
    // QTemporaryDir removes the certificate and key when it goes out of scope.
    QTemporaryDir dir;
    const QString cert = dir.filePath("cert.pem"), key = dir.filePath("key.pem");
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                              "-keyout", key, "-out", cert});
    // The test waits up to 60 s and is skipped if openssl is missing or fails.
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
        GTEST_SKIP() << "openssl could not make a certificate";

    devserver::Options options;
    options.certFile = cert.toStdString();
    options.keyFile = key.toStdString();
    devserver::DevServer server(options);
    server.start();
    // Giving both a certificate and a key makes the server use an https URL.
    EXPECT_TRUE(server.url().starts_with("https://127.0.0.1:"));
    auto res = WireClient(server.url()).get("/api/health");
    // to_string turns a failed connection or handshake into readable text.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    // A drop override also applies over HTTPS, so no response comes back.
    server.addOverride({.pathPrefix = "/api/health", .drop = true});
    EXPECT_FALSE(WireClient(server.url()).get("/api/health"));
    // Plain HTTP on the same port gets no answer.
    EXPECT_FALSE(WireClient("http://127.0.0.1:" + std::to_string(server.port())).get("/api/health"));

    // A key file that does not exist makes start() throw instead of serving.
    options.keyFile = dir.filePath("missing.pem").toStdString();
    devserver::DevServer broken(options);
    EXPECT_THROW(broken.start(), std::runtime_error);
}

}  // namespace
}  // namespace obrisk::test
