// The request layer and the endpoints of AgentApi over real HTTP on 127.0.0.1.

#include "core/net/api.h"
#include "core/base/errors.h"
#include "core/net/index_batch.h"

#include "support/memory_body.h"
#include "support/run_task.h"
#include "support/wait_until.h"
#include "unit/canned_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QNetworkReply>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <functional>
#include <variant>

using namespace obrisk;
using obrisk::test::bodyOf;
using obrisk::test::Canned;
using obrisk::test::CannedServer;
using obrisk::test::runTask;
using obrisk::test::sinkInto;

namespace obrisk {
// The request layer, reached as the client's friend.
struct AgentApiTest {
    // Forwards any argument list to the private _send, so tests can reach the raw request layer
    // without going through an endpoint wrapper.
    template <typename... Args>
    static auto _send(const std::shared_ptr<AgentApi>& api, Args&&... args) {
        return api->_send(std::forward<Args>(args)...);
    }
    // _auth gives the header map the client would add to a request; _json and _statusMessage are
    // static and need no client at all.
    static std::map<std::string, std::string> _auth(const std::shared_ptr<AgentApi>& api) { return api->_auth(); }
    static std::optional<json::value> _json(std::string_view text) { return AgentApi::_json(text); }
    static std::string _statusMessage(int status) { return AgentApi::_statusMessage(status); }
};
}  // namespace obrisk

namespace {

// The text given when an answer with status 200 has a body that is not JSON, whatever its content
// type; several cases below expect it.
constexpr const char* kNotAServer = "That address didn't answer like a Zenthra server. Check the server address.";

// The token defaults to "tok"; passing std::nullopt gives a client that sends no Authorization
// header at all.
std::shared_ptr<AgentApi> client(const CannedServer& server, std::optional<std::string> token = "tok",
                                 Timing timing = {}) {
    return std::make_shared<AgentApi>(server.url(), std::move(token), std::move(timing));
}

// Runs the call and gives "ApiException 404: text", "UnauthorizedException", ... or "ok".
std::string outcome(const std::function<void()>& call) {
    // Handlers are tried in order, so a type listed first wins over any base class listed after
    // it; any exception type not listed escapes and fails the test.
    try {
        call();
        return "ok";
    } catch (const UnauthorizedException& e) {
        return "UnauthorizedException";
    } catch (const ApiException& e) {
        return "ApiException " + std::to_string(e.status()) + ": " + e.what();
    } catch (const TypeError& e) {
        return "TypeError";
    } catch (const TimeoutError& e) {
        return "TimeoutError";
    } catch (const TransferGone& e) {
        return std::string("TransferGone: ") + e.what();
    } catch (const TransportError& e) {
        return "TransportError " + std::to_string(e.code());
    } catch (const StateError& e) {
        return "StateError";
    }
}

// Shrinks the client's time limits so that timeouts are reached within milliseconds in tests.
Timing fastTiming() {
    Timing timing;
    timing.scale = 0.01;  // 30 s head limit -> 300 ms
    return timing;
}

}  // namespace

TEST(ApiRequest, TrailingSlashesAreDroppedFromTheAddress) {
    CannedServer server;
    // Each suffix must be trimmed back to the bare server URL, and the target is then appended
    // with its query kept intact.
    for (const std::string suffix : {"", "/", "///"}) {
        auto api = std::make_shared<AgentApi>(server.url() + suffix, "tok");
        EXPECT_EQ(api->baseUrl(), server.url());
        runTask(AgentApiTest::_send(api, "GET", "/api/agent/thing?x=1"));
        EXPECT_EQ(server.last().target, "/api/agent/thing?x=1");
    }
}

TEST(ApiRequest, HeadersCarryJsonTypeAndTheBearerTokenOnlyWhenSet) {
    CannedServer server;
    runTask(AgentApiTest::_send(client(server, "secret"), "GET", "/a"));
    EXPECT_EQ(server.last().header("Content-Type"), "application/json");
    EXPECT_EQ(server.last().header("Authorization"), "Bearer secret");

    // With no token the header is left out entirely rather than sent empty, and the JSON body is
    // written compactly with no spaces.
    runTask(AgentApiTest::_send(client(server, std::nullopt), "POST", "/b", json::value{{"k", 1}}));
    EXPECT_EQ(server.last().method, "POST");
    EXPECT_EQ(server.last().header("Content-Type"), "application/json");
    EXPECT_FALSE(server.last().hasHeader("Authorization"));
    EXPECT_EQ(server.last().body, R"({"k":1})");

    // _auth uses a lowercase key; HTTP header names are case-insensitive, so this is the same
    // Authorization header checked above.
    EXPECT_EQ(AgentApiTest::_auth(client(server, "t")),
              (std::map<std::string, std::string>{{"authorization", "Bearer t"}}));
    EXPECT_TRUE(AgentApiTest::_auth(client(server, std::nullopt)).empty());
}

TEST(ApiRequest, AnswersMapToValuesAndErrors) {
    struct Case {
        Canned answer;
        std::string expected;  // outcome, or "value:" + serialized JSON, or "absent"
    };
    // An error text of 5000 bytes shows the server's message is passed through whole rather than
    // cut to some limit.
    const std::string bigError(5000, 'x');
    // An empty 200 or a 204 gives no value rather than an error. Any 401 gives
    // UnauthorizedException whatever its body. An error answer uses the JSON "error" member only
    // when it is a string; otherwise it falls back to the status message. json::serialize writes
    // doubles in exponent form, hence 2.5E0.
    const std::vector<Case> cases = {
        {{200, R"({"a":[1,2.5,"\u00e9"]})"}, R"(value:{"a":[1,2.5E0,"é"]})"},
        {{200, ""}, "absent"},
        {{204, "", ""}, "absent"},
        {{200, "<html><body>Welcome</body></html>", "text/html"}, "ApiException 200: " + std::string(kNotAServer)},
        {{200, "{not json", "application/json"}, "ApiException 200: " + std::string(kNotAServer)},
        {{302, "", "", {{"Location", "https://elsewhere.example/"}}},
         "ApiException 302: The server answered with a redirect (error 302), which the agent does not follow. Check "
         "the server address."},
        {{401, R"({"error":"nope"})"}, "UnauthorizedException"},
        {{401, "<html>login</html>", "text/html"}, "UnauthorizedException"},
        {{401, ""}, "UnauthorizedException"},
        {{404, "<html>Not Found</html>", "text/html"},
         "ApiException 404: That address doesn't have a Zenthra server. Check the server address."},
        {{400, R"({"error":"That code has expired."})"}, "ApiException 400: That code has expired."},
        {{400, R"({"error":42})"}, "ApiException 400: The server refused this (error 400)."},
        {{400, "bad request", "text/plain"}, "ApiException 400: The server refused this (error 400)."},
        {{403, "[\"error\"]"}, "ApiException 403: The server refused this (error 403)."},
        {{503, ""}, "ApiException 503: Zenthra had a problem on its side (error 503). Try again in a minute."},
        {{500, R"({"error":"Database down"})"}, "ApiException 500: Database down"},
        {{422, R"({"error":")" + bigError + R"("})"}, "ApiException 422: " + bigError},
    };
    CannedServer server;
    auto api = client(server);
    for (const auto& [answer, expected] : cases) {
        server.answer(answer);
        std::optional<json::value> value;
        const std::string result = outcome([&] { value = runTask(AgentApiTest::_send(api, "GET", "/x")); });
        // Folds errors, values and absent answers into one string, so that a single expectation
        // covers every case.
        const std::string got = result != "ok" ? result
                                : value        ? "value:" + json::serialize(*value)
                                               : std::string("absent");
        EXPECT_EQ(got, expected) << "status " << answer.status << " body " << answer.body.substr(0, 60);
    }
}

TEST(ApiRequest, BodyTextIsDecodedByTheContentTypeCharset) {
    struct Case {
        std::string contentType;
        std::string body;
        std::string expected;
    };
    // The same word in Latin-1 and in UTF-8; every readable case must decode back to "café".
    const std::string latin1 = "{\"n\":\"caf\xe9\"}";
    const std::string utf8 = "{\"n\":\"caf\xc3\xa9\"}";
    // Without a charset, JSON is read as UTF-8 and anything else as Latin-1, an empty type
    // included. The last case shows that JSON bytes which are not valid UTF-8 fail to parse rather
    // than falling back to Latin-1.
    const std::vector<Case> cases = {
        {"application/json", utf8, "café"},
        {"application/json; charset=utf-8", utf8, "café"},
        {"text/plain", latin1, "café"},  // no charset, not JSON: Latin-1
        {"application/json; charset=ISO-8859-1", latin1, "café"},
        {"text/plain; charset=\"utf-8\"", utf8, "café"},
        {"", latin1, "café"},
        {"application/json", latin1, "not json"},  // bytes that are not UTF-8
    };
    CannedServer server;
    auto api = client(server);
    for (const auto& [contentType, body, expected] : cases) {
        server.answer({200, body, contentType});
        std::optional<json::value> value;
        const std::string result = outcome([&] { value = runTask(AgentApiTest::_send(api, "GET", "/x")); });
        // value is only dereferenced when the call succeeded; every failure is folded to "not
        // json".
        const std::string got = result == "ok" ? std::string(value->at("n").as_string()) : "not json";
        EXPECT_EQ(got, expected) << contentType;
    }
}

TEST(ApiRequest, JsonAndStatusMessages) {
    // _json accepts only one complete document. Empty text, text cut short, a prefix of a literal
    // or trailing text all give nothing, while surrounding spaces are allowed.
    EXPECT_FALSE(AgentApiTest::_json(""));
    EXPECT_FALSE(AgentApiTest::_json("{"));
    EXPECT_FALSE(AgentApiTest::_json("nul"));
    EXPECT_FALSE(AgentApiTest::_json("{} x"));
    // A literal null parses to a present null value, distinct from the absent result of bad text.
    EXPECT_EQ(AgentApiTest::_json("null"), json::value(nullptr));
    EXPECT_EQ(AgentApiTest::_json(" [1, {\"a\": true}] "), json::parse(R"([1,{"a":true}])"));
    // The largest uint64 must parse exactly as an unsigned integer, not be rounded through a
    // double.
    EXPECT_EQ(AgentApiTest::_json("18446744073709551615")->as_uint64(), 18446744073709551615ull);

    // The 5xx text covers the whole 500 to 599 range and 404 has its own text. Other statuses such
    // as 409 and 302 get the generic refusal; the redirect text seen in real answers is chosen
    // elsewhere in the request layer.
    EXPECT_EQ(AgentApiTest::_statusMessage(500),
              "Zenthra had a problem on its side (error 500). Try again in a minute.");
    EXPECT_EQ(AgentApiTest::_statusMessage(599),
              "Zenthra had a problem on its side (error 599). Try again in a minute.");
    EXPECT_EQ(AgentApiTest::_statusMessage(404),
              "That address doesn't have a Zenthra server. Check the server address.");
    EXPECT_EQ(AgentApiTest::_statusMessage(409), "The server refused this (error 409).");
    EXPECT_EQ(AgentApiTest::_statusMessage(302), "The server refused this (error 302).");
}

TEST(ApiRequest, HeadTimeOutAbortsAndThrows) {
    CannedServer server;
    // 300 ms allowed, the head comes after 3 s.
    server.answer({200, "{}", "application/json", {}, std::chrono::milliseconds(3000)});
    auto api = client(server, "tok", fastTiming());
    EXPECT_EQ(outcome([&] { runTask(AgentApiTest::_send(api, "GET", "/slow")); }), "TimeoutError");

    // The poll allows its own, longer time: 40 s scaled is 400 ms.
    Timing timing;
    timing.scale = 0.01;
    // A tiny general limit makes the heartbeat time out on an answer delayed 150 ms, while the
    // poll, with its own longer limit, still completes.
    timing.requestTimeout = Millis(10);
    server.answer({200, R"({"commands":[]})", "application/json", {}, std::chrono::milliseconds(150)});
    EXPECT_EQ(runTask(client(server, "tok", timing)->pollCommands()).size(), 0u);
    server.answer({200, R"({"freeBytes":1})", "application/json", {}, std::chrono::milliseconds(150)});
    EXPECT_EQ(outcome([&] { runTask(client(server, "tok", timing)->heartbeat(1, {}, 2)); }), "TimeoutError");
}

TEST(ApiRequest, StalledBodyTimesOutButASlowOneDoesNot) {
    CannedServer server;
    auto api = client(server, "tok", fastTiming());
    // About 100 kB of padding makes the body big enough that the server can pause partway through
    // it, after the head has gone out.
    const std::string body = R"({"pendingCommands":3,"padding":")" + std::string(100000, 'p') + R"("})";
    // The head comes at once, then the body stops for 3 s: longer than the 300 ms limit.
    server.answer({200, body, "application/json", {}, {}, std::chrono::milliseconds(3000), 10});
    EXPECT_EQ(outcome([&] { runTask(api->heartbeat(1, {}, 2)); }), "TimeoutError");
    // A pause shorter than the limit is fine.
    server.answer({200, body, "application/json", {}, {}, std::chrono::milliseconds(50), 10});
    // A 50 ms pause is below the 300 ms limit, so the limit bounds each silence rather than
    // failing every slow body.
    EXPECT_EQ(runTask(api->heartbeat(1, {}, 2)), 3);
}

// A connection that drops in the middle of an answer's body is a failure
// below HTTP, which callers retry; never a short answer taken as whole.
TEST(ApiRequest, AnswerCutMidBodyIsATransportFailure) {
    // A 1 MiB chunk and a 100 kB JSON body are both far larger than what the server sends before
    // it cuts the connection.
    const std::string json = R"({"pendingCommands":3,"padding":")" + std::string(100000, 'p') + R"("})";
    const std::string bytes(1 << 20, 'c');
    using Call = std::function<void(AgentApi&)>;
    const std::vector<std::pair<const char*, Call>> calls = {
        {"heartbeat", [](AgentApi& api) { runTask(api.heartbeat(1, {}, 2)); }},
        {"poll", [](AgentApi& api) { runTask(api.pollCommands()); }},
        {"chunk download",
         [](AgentApi& api) {
             QByteArray received;
             runTask(api.getChunk("tr-1", 0, sinkInto(received)));
         }},
        {"chunk upload", [](AgentApi& api) { runTask(api.putChunk("tr-1", 0, bodyOf("abc"), "00")); }},
    };
    for (const auto& [name, call] : calls) {
        CannedServer server;
        auto api = client(server);
        // Only the download expects a binary answer with a digest header; the other calls expect
        // JSON.
        const bool chunk = std::string_view(name) == "chunk download";
        Canned cut{200, chunk ? bytes : json, chunk ? "application/octet-stream" : "application/json"};
        if (chunk) cut.headers = {{"X-Chunk-Sha256", "abc123"}};
        // The server sends a little of the body, then closes the connection instead of finishing.
        cut.stallAfter = 10;
        cut.cut = true;
        // Qt may send a request once more by itself when its connection drops: that try is cut too.
        server.answer(cut);
        server.answer(cut);
        // Only the error kind is checked, not its code.
        EXPECT_THAT(outcome([&] { call(*api); }), ::testing::StartsWith("TransportError")) << name;
    }
}

TEST(ApiRequest, UnauthorizedWhateverTheBody) {
    CannedServer server;
    auto api = client(server);
    // A 4 MiB HTML body: a 401 is decided by its status alone, whatever the body's size or type.
    server.answer({401, std::string(4 * 1024 * 1024, 'x'), "text/html"});
    EXPECT_EQ(outcome([&] { runTask(AgentApiTest::_send(api, "GET", "/x")); }), "UnauthorizedException");
    server.answer({401, "{\"error\":\"Token revoked\"}", "application/json", {{"WWW-Authenticate", "Bearer"}}});
    EXPECT_EQ(outcome([&] { runTask(AgentApiTest::_send(api, "GET", "/x")); }), "UnauthorizedException");
}

TEST(ApiRequest, HugeHeadFailsWithoutHanging) {
    CannedServer server;
    auto api = client(server, "tok", fastTiming());
    // A 1 MiB header line. A timeout, a transport error or even success are all accepted; the call
    // is only required to end.
    server.answer({200, "{}", "application/json", {{"X-Padding", std::string(1024 * 1024, 'h')}}});
    const std::string result = outcome([&] { runTask(AgentApiTest::_send(api, "GET", "/x")); });
    EXPECT_THAT(result, testing::AnyOf("TimeoutError", testing::StartsWith("TransportError"), "ok"));
}

TEST(ApiRequest, CloseEndsRequestsInFlightAndRefusesNewOnes) {
    CannedServer server;
    auto api = client(server);
    server.answer({200, "{}", "application/json", {}, std::chrono::milliseconds(2000)});
    // pending is created before close and only awaited after it; close must end it with
    // OperationCanceledError.
    auto pending = AgentApiTest::_send(api, "GET", "/held");
    api->close();
    EXPECT_EQ(outcome([&] { runTask(std::move(pending)); }),
              "TransportError " + std::to_string(QNetworkReply::OperationCanceledError));
    // Once closed, the client refuses new requests with StateError.
    EXPECT_EQ(outcome([&] { runTask(AgentApiTest::_send(api, "GET", "/after")); }), "StateError");
}

TEST(ApiRequest, OneClientServesConcurrentRequests) {
    CannedServer server;
    auto api = client(server);
    // The first queued answer is held back 300 ms and the second is immediate; the server hands
    // out queued answers in the order requests arrive.
    server.answer({200, R"({"commands":[]})", "application/json", {}, std::chrono::milliseconds(300)});
    server.answer({200, R"({"pendingCommands":4})"});
    auto poll = api->pollCommands();
    // Answers go out in the order requests arrive: the poll must be first.
    ASSERT_TRUE(obrisk::test::waitUntil([&] { return server.seen().size() == 1; }));
    auto beat = api->heartbeat(1, {}, 2);
    // The heartbeat is sent while the poll is still unanswered; each must still receive its own
    // answer.
    EXPECT_EQ(runTask(std::move(beat)), 4);
    EXPECT_TRUE(runTask(std::move(poll)).empty());
}

// Nagle's algorithm would hold the last piece of every body until the server
// acknowledges the rest, which servers delay: 40 ms per request here.
TEST(ApiRequest, ConnectionsToTheServerSendWithoutNaglesDelay) {
    CannedServer server;
    auto api = client(server);
    // Bodies of about 100 kB each span many TCP segments, which is where a Nagle delay on the last
    // piece would show.
    for (int i = 0; i < 2; ++i)
        runTask(AgentApiTest::_send(api, "POST", "/a", json::value{{"k", std::string(100'001, 'x')}}));
    int clientSockets = 0;
    // Scans this process's descriptors below 1024 for sockets whose peer port is the canned
    // server's. These are the client's connections; the server's own accepted sockets have the
    // client's port as peer.
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != server.port()) {
            continue;
        }
        ++clientSockets;
        int lowDelay = 0;
        socklen_t size = sizeof lowDelay;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &lowDelay, &size), 0);
        // Every such socket must have TCP_NODELAY set.
        EXPECT_NE(lowDelay, 0) << "socket " << fd;
    }
    // At least one socket must be found, or the loop above would pass without checking anything.
    EXPECT_GE(clientSockets, 1);
}

// --- Endpoints

TEST(ApiEndpoints, PairSendsItsMembersInOrderAndKeepsTheToken) {
    CannedServer server;
    // No token: pairing is the call that obtains one.
    auto api = client(server, std::nullopt);
    server.answer({200, R"({"workspaceName":"Home","deviceId":"dev-1","token":"tk-9","extra":1})"});
    const PairResult result = runTask(api->pair("ABCD-EFGH", "Büro PC"));
    EXPECT_EQ(server.last().target, "/api/agent/pair");
    EXPECT_EQ(server.last().method, "POST");
    EXPECT_FALSE(server.last().hasHeader("Authorization"));
    // The members go out in a fixed order, with platform and agent version added by the client,
    // and the non-ASCII name is sent as raw UTF-8. The unknown "extra" member of the reply is
    // ignored.
    EXPECT_EQ(server.last().body, R"({"code":"ABCD-EFGH","name":"Büro PC","platform":"linux","agentVersion":"0.3.2"})");
    EXPECT_EQ(result.deviceId, "dev-1");
    EXPECT_EQ(result.token, "tk-9");
    EXPECT_EQ(result.workspaceName, "Home");
    // A successful pair stores the returned token in the client, and later requests send it.
    EXPECT_EQ(api->token(), "tk-9");

    runTask(AgentApiTest::_send(api, "GET", "/next"));
    EXPECT_EQ(server.last().header("Authorization"), "Bearer tk-9");
}

TEST(ApiEndpoints, PairRefusesMalformedReplies) {
    CannedServer server;
    auto api = client(server, std::nullopt);
    // Each reply lacks a member, has a wrong type, is not an object, or holds a token with a
    // control character that could not go into a header; each must give TypeError.
    for (const std::string body :
         {R"({"deviceId":"d","workspaceName":"w"})", R"({"token":5,"deviceId":"d","workspaceName":"w"})",
          R"({"token":"t","deviceId":null,"workspaceName":"w"})", R"({"token":"t","deviceId":"d"})", R"(["token"])",
          R"("token")", "", R"({"token":"t\r\nX-Evil: 1","deviceId":"d","workspaceName":"w"})",
          R"({"token":"t\u0000","deviceId":"d","workspaceName":"w"})"}) {
        server.answer({200, body});
        EXPECT_EQ(outcome([&] { runTask(api->pair("ABCD-EFGH", "n")); }), "TypeError") << body;
    }
    // A refused reply leaves the client without a token.
    EXPECT_FALSE(api->token());
}

TEST(ApiEndpoints, HeartbeatBodyAndPendingCount) {
    CannedServer server;
    auto api = client(server);
    server.answer({200, R"({"pendingCommands":2})"});
    // The arguments are free bytes, roots, total bytes, but the body writes freeBytes, totalBytes,
    // agentVersion, then roots, with root paths JSON-escaped.
    EXPECT_EQ(runTask(api->heartbeat(1000, {{"/a", true}, {"/b \"q\"", false}}, 5000)), 2);
    EXPECT_EQ(server.last().target, "/api/agent/heartbeat");
    EXPECT_EQ(server.last().body, R"({"freeBytes":1000,"totalBytes":5000,"agentVersion":"0.3.2",)"
                                  R"("roots":[{"path":"/a","available":true},{"path":"/b \"q\"","available":false}]})");

    // A missing or null count gives 0 and a fraction is cut toward zero, 2.7 giving 2. A string, a
    // number far out of range, a non-object or an empty body gives TypeError.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{}", "0"},
        {R"({"pendingCommands":null})", "0"},
        {R"({"pendingCommands":2.7})", "2"},
        {R"({"pendingCommands":7})", "7"},
        {R"({"pendingCommands":"3"})", "TypeError"},
        {R"({"pendingCommands":1e300})", "TypeError"},
        {"[]", "TypeError"},
        {"", "TypeError"},
    };
    for (const auto& [body, expected] : cases) {
        server.answer({200, body});
        int64_t count = -1;
        const std::string result = outcome([&] { count = runTask(api->heartbeat(1, {}, 2)); });
        EXPECT_EQ(result == "ok" ? std::to_string(count) : result, expected) << body;
    }
}

TEST(ApiEndpoints, PollReturnsCommandsInOrderAndRefusesMalformedOnes) {
    CannedServer server;
    auto api = client(server);
    server.answer({200, R"({"commands":[{"id":"c1","type":"list","payload":{"path":"/a"}},)"
                        R"({"id":"c2","type":"delete","payload":{}}]})"});
    const auto commands = runTask(api->pollCommands());
    EXPECT_EQ(server.last().method, "GET");
    // The poll is a GET with a wait value in its query, and it still carries the JSON content
    // type.
    EXPECT_EQ(server.last().target, "/api/agent/commands?wait=25");
    EXPECT_EQ(server.last().header("Content-Type"), "application/json");
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].id, "c1");
    EXPECT_EQ(commands[0].type, "list");
    EXPECT_EQ(json::value(commands[0].payload), json::parse(R"({"path":"/a"})"));
    EXPECT_EQ(commands[1].id, "c2");

    // One malformed command fails the whole poll, even after valid ones, as the last JSON body
    // shows with a valid command before a bare 7.
    for (const std::string body :
         {"{}", R"({"commands":{}})", R"({"commands":[{"id":"c","type":"t"}]})",
          R"({"commands":[{"id":"c","type":"t","payload":[]}]})", R"({"commands":[{"id":1,"type":"t","payload":{}}]})",
          R"({"commands":[{"id":"a","type":"t","payload":{}},7]})", ""}) {
        server.answer({200, body});
        EXPECT_EQ(outcome([&] { runTask(api->pollCommands()); }), "TypeError") << body;
    }
}

TEST(ApiEndpoints, ReportResultBodies) {
    CannedServer server;
    auto api = client(server);
    // 1999 ASCII bytes, a two-byte é, then 500 more. The error is cut after 2000 characters,
    // counting é as one, so its bytes stay whole and the z's are dropped.
    const std::string longError = std::string(1999, 'e') + "é" + std::string(500, 'z');
    struct Case {
        bool ok;
        std::optional<json::value> result;
        std::optional<std::string> error;
        bool defer;
        std::string body;
    };
    // ok comes first and error last. result and error appear only when given, and defer only when
    // true.
    const std::vector<Case> cases = {
        {true, std::nullopt, std::nullopt, false, R"({"ok":true})"},
        {true, json::parse(R"({"entries":[1]})"), std::nullopt, false, R"({"ok":true,"result":{"entries":[1]}})"},
        {false, json::parse(R"({"code":"not_found"})"), "Gone.", false,
         R"({"ok":false,"result":{"code":"not_found"},"error":"Gone."})"},
        {false, std::nullopt, "Waiting for Wi-Fi", true, R"({"ok":false,"defer":true,"error":"Waiting for Wi-Fi"})"},
        {false, std::nullopt, longError, false, R"({"ok":false,"error":")" + std::string(1999, 'e') + "é" + R"("})"},
    };
    for (const auto& c : cases) {
        runTask(api->reportResult("cmd-7", c.ok, c.result, c.error, c.defer));
        EXPECT_EQ(server.last().target, "/api/agent/commands/cmd-7/result");
        EXPECT_EQ(server.last().method, "POST");
        EXPECT_EQ(server.last().body, c.body);
    }
    server.answer({404, "<html></html>", "text/html"});
    // The defaults for result, error and defer give the plain {"ok":true} body, and error statuses
    // map as in the request layer.
    EXPECT_EQ(outcome([&] { runTask(api->reportResult("x", true)); }),
              "ApiException 404: That address doesn't have a Zenthra server. Check the server address.");
}

TEST(ApiEndpoints, IndexBatchIsWrittenMemberByMember) {
    CannedServer server;
    auto api = client(server);
    // The body shows the positional fields are path, parent path, name, folder flag, size, mime
    // type and modified time in milliseconds since the epoch.
    std::vector<IndexEntry> entries = {
        {"/r", std::nullopt, "r", true, 0, std::nullopt, 1700000000123},
        {"/r/a \"b\"\\c\n\x01.jpg", "/r", "a \"b\"\\c\n\x01.jpg", false, 9007199254740993, "image/jpeg", 0},
        {"/r/é", "/r", "é", false, 5, std::nullopt, std::nullopt},
        {"/r/old", "/r", "old", false, 1, std::nullopt, -1},
        {"/r/future", "/r", "future", false, 1, std::nullopt, 253402300800000},
    };
    // The later arguments are removed paths, an optional scan id and the finished directories; an
    // empty list of removed paths is left out of the body.
    runTask(api->index(entries, {}, "00001700000000000000-0a1b2c3d", {"/r"}));
    EXPECT_EQ(server.last().target, "/api/agent/index");
    EXPECT_EQ(server.last().method, "POST");
    EXPECT_EQ(server.last().header("Content-Type"), "application/json");
    EXPECT_EQ(server.last().header("Authorization"), "Bearer tok");
    EXPECT_EQ(server.last().body,
              R"({"entries":[)"
              R"({"path":"/r","parentPath":null,"name":"r","isFolder":true,"sizeBytes":0,"mimeType":null,)"
              R"("modifiedAt":"2023-11-14T22:13:20.123Z"},)"
              R"({"path":"/r/a \"b\"\\c\n\u0001.jpg","parentPath":"/r","name":"a \"b\"\\c\n\u0001.jpg",)"
              R"("isFolder":false,"sizeBytes":9007199254740993,"mimeType":"image/jpeg",)"
              R"("modifiedAt":"1970-01-01T00:00:00.000Z"},)"
              R"({"path":"/r/é","parentPath":"/r","name":"é","isFolder":false,"sizeBytes":5,"mimeType":null},)"
              R"({"path":"/r/old","parentPath":"/r","name":"old","isFolder":false,"sizeBytes":1,"mimeType":null,)"
              R"("modifiedAt":"1969-12-31T23:59:59.999Z"},)"
              R"({"path":"/r/future","parentPath":"/r","name":"future","isFolder":false,"sizeBytes":1,)"
              R"("mimeType":null,"modifiedAt":"+010000-01-01T00:00:00.000Z"}],)"
              R"("scanId":"00001700000000000000-0a1b2c3d","completedDirs":["/r"]})");
    // What went out is JSON any parser reads back.
    EXPECT_EQ(json::parse(server.last().body).at("entries").at(1).at("name").as_string(), "a \"b\"\\c\n\x01.jpg");

    // Without a scan id or finished directories those members are left out, but entries is always
    // written, even when empty.
    runTask(api->index({}, {"/r/gone", "/r/x"}));
    EXPECT_EQ(server.last().body, R"({"entries":[],"removedPaths":["/r/gone","/r/x"]})");

    // Leap day, and the errors of the request layer.
    runTask(api->index({{"/p", "/", "p", false, 0, std::nullopt, 951782400000}}));
    EXPECT_EQ(json::parse(server.last().body).at("entries").at(0).at("modifiedAt").as_string(),
              "2000-02-29T00:00:00.000Z");
    // A text far longer than the body's first estimate, and a year past six digits.
    const std::string controls(1000, '\x01');
    // 1000 control bytes each grow from one byte to six when escaped, so the body grows far past
    // its first size estimate.
    runTask(api->index({{"/r/" + controls, "/r", controls, false, 0, std::nullopt, 40000000000000000}}));
    const json::value grown = json::parse(server.last().body);
    EXPECT_EQ(grown.at("entries").at(0).at("name").as_string(), controls);
    // The year is written with as many digits as it needs beyond six.
    EXPECT_EQ(grown.at("entries").at(0).at("modifiedAt").as_string(), "+1269519-07-17T23:06:40.000Z");
    server.answer({401, ""});
    EXPECT_EQ(outcome([&] { runTask(api->index({}, {"/a"})); }), "UnauthorizedException");
    // For the index call, 429 is an ordinary ApiException with the generic refusal text.
    server.answer({429, ""});
    EXPECT_EQ(outcome([&] { runTask(api->index({}, {"/a"})); }),
              "ApiException 429: The server refused this (error 429).");
}

// The writer takes eight plain bytes at a time: each character that needs a
// second look, at every place in and around such a stretch, is written right.
TEST(ApiEndpoints, IndexBatchWritesEveryCharacterAtEveryPlace) {
    // Space and DEL sit at the edges of the byte ranges that need care. The other characters need
    // escapes or span two to four UTF-8 bytes.
    const std::vector<std::string> characters = {"\"", "\\",   "\n", "\x01",   "\x1f",
                                                 " ",  "\x7f", "é",  "\u20ac", "\U0001F600"};
    for (const std::string& character : characters) {
        // Inserting the character at each offset from 0 to 17 of a 20-byte name puts it before,
        // inside, across and after each eight-byte stretch the writer reads.
        for (std::size_t at = 0; at <= 17; ++at) {
            std::string name(20, 'a');
            name.insert(at, character);
            // indexBatch builds the body without any server, so each case is checked by parsing it
            // back.
            const QByteArray body =
                indexBatch({{"/r/" + name, "/r", name, false, 0, std::nullopt, std::nullopt}}, {}, std::nullopt, {});
            const json::value read = json::parse(std::string_view(body.constData(), std::size_t(body.size())));
            EXPECT_EQ(read.at("entries").at(0).at("name").as_string(), name) << "at " << at;
            EXPECT_EQ(read.at("entries").at(0).at("path").as_string(), "/r/" + name) << "at " << at;
        }
    }
    // Any byte that is no UTF-8, wherever it stands, is refused.
    for (std::size_t at = 0; at <= 17; ++at) {
        std::string name(20, 'a');
        name.insert(at, "\xff");
        EXPECT_THROW(
            indexBatch({{"/r/" + name, "/r", name, false, 0, std::nullopt, std::nullopt}}, {}, std::nullopt, {}),
            TypeError)
            << "at " << at;
    }
}

TEST(ApiEndpoints, IndexRefusesTextThatIsNotUtf8) {
    CannedServer server;
    auto api = client(server);
    const auto before = server.seen().size();
    // Each path is malformed UTF-8 in a different way; each must be refused with TypeError.
    for (const std::string bad : {"/r/\xff", "/r/\xc3", "/r/\xed\xa0\x80", "/r/\xc0\xaf"}) {
        EXPECT_EQ(outcome([&] {
                      runTask(api->index({{bad, "/r", "x", false, 0, std::nullopt, std::nullopt}}));
                  }),
                  "TypeError");
    }
    // Refusal happens before anything is sent: the server sees no new request.
    EXPECT_EQ(server.seen().size(), before);
}

TEST(ApiChunks, DownloadAnswers) {
    CannedServer server;
    auto api = client(server);
    // Nine bytes including a zero byte; the explicit length keeps the bytes that a C string would
    // cut off.
    const std::string bytes("\x00\x01\xff chunk", 9);
    server.answer({200, bytes, "application/octet-stream", {{"X-Chunk-Sha256", "abc123"}}});
    QByteArray received;
    const auto chunk = runTask(api->getChunk("tr-1", 4096, sinkInto(received)));
    EXPECT_EQ(server.last().method, "GET");
    // A download sends no Content-Type, and its query carries both the offset and a wait value.
    EXPECT_EQ(server.last().target, "/api/agent/transfers/tr-1/data?offset=4096&wait=20");
    EXPECT_EQ(server.last().header("Authorization"), "Bearer tok");
    EXPECT_FALSE(server.last().hasHeader("Content-Type"));
    ASSERT_TRUE(chunk);
    EXPECT_EQ(received, QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
    EXPECT_EQ(chunk->size, int64_t(bytes.size()));
    EXPECT_EQ(chunk->sha256, "abc123");

    // The digest of what arrived is the client's own, whatever the server announced.
    server.answer({200, "abc", "application/octet-stream", {{"X-Chunk-Sha256", "abc123"}}});
    EXPECT_EQ(runTask(api->getChunk("tr-1", 0, sinkInto(received)))->bytesSha256,
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    server.answer({200, "xy", "application/octet-stream"});
    // Without the digest header, sha256 is empty rather than an error.
    EXPECT_EQ(runTask(api->getChunk("tr-1", 0, sinkInto(received)))->sha256, "");
    server.answer({204, "", ""});
    // A 204 gives an empty result rather than an error.
    EXPECT_FALSE(runTask(api->getChunk("tr-1", 0, sinkInto(received))));

    // Download failures ignore the server's error text. 401 gives UnauthorizedException and 410
    // gives TransferGone; other statuses give a generic download message with the status.
    const std::vector<std::pair<Canned, std::string>> failures = {
        {{401, ""}, "UnauthorizedException"},
        {{410, R"({"error":"gone"})"}, "TransferGone: Transfer was canceled"},
        {{404, R"({"error":"no such transfer"})"}, "ApiException 404: Download failed (HTTP 404)"},
        {{429, ""}, "ApiException 429: Download failed (HTTP 429)"},
        {{503, ""}, "ApiException 503: Download failed (HTTP 503)"},
    };
    received.clear();
    for (const auto& [answer, expected] : failures) {
        server.answer(answer);
        EXPECT_EQ(outcome([&] { runTask(api->getChunk("tr-1", 0, sinkInto(received))); }), expected);
    }
    EXPECT_TRUE(received.isEmpty()) << "a refusal's text is no chunk's bytes";
}

TEST(ApiChunks, UploadAnswers) {
    CannedServer server;
    auto api = client(server);
    const QByteArray bytes("0123456789");
    // The digest goes in the X-Chunk-Sha256 header as hex of the exact bytes sent.
    const std::string digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
    server.answer({200, R"({"nextOffset":10})"});
    const ChunkPut put = runTask(api->putChunk("tr-2", 0, bodyOf(bytes), digest));
    EXPECT_EQ(server.last().method, "PUT");
    EXPECT_EQ(server.last().target, "/api/agent/transfers/tr-2/data?offset=0");
    EXPECT_EQ(server.last().header("Authorization"), "Bearer tok");
    EXPECT_EQ(server.last().header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(server.last().header("X-Chunk-Sha256"), digest);
    EXPECT_EQ(server.last().body, "0123456789");
    EXPECT_EQ(put.nextOffset, 10);
    // A plain success gives nextOffset and no retry time.
    EXPECT_FALSE(put.retryAfter);

    // An empty chunk announces an empty file.
    server.answer({200, R"({"nextOffset":0})"});
    runTask(api->putChunk("tr-2", 0, bodyOf(QByteArray()), digest));
    EXPECT_EQ(server.last().body, "");

    struct Case {
        Canned answer;
        std::string expected;
    };
    // Only 200 gives an offset from nextOffset and only 409 from resumeFrom, cut toward zero. 429
    // gives Retry-After in whole seconds, spaces trimmed, or 2000 ms when the value is missing,
    // not a number, negative or too large. The wrong member for a status, or a non-string error,
    // gives TypeError.
    const std::vector<Case> cases = {
        {{200, R"({"nextOffset":20.9})"}, "next 20"},
        {{409, R"({"resumeFrom":4})"}, "next 4"},
        {{429, "", "", {{"Retry-After", "7"}}}, "retry 7000"},
        {{429, ""}, "retry 2000"},
        {{429, "", "", {{"Retry-After", "soon"}}}, "retry 2000"},
        {{429, "", "", {{"Retry-After", "-3"}}}, "retry 2000"},
        {{429, "", "", {{"Retry-After", " 12 "}}}, "retry 12000"},
        // Too many seconds to count in milliseconds.
        {{429, "", "", {{"Retry-After", "99999999999999999999"}}}, "retry 2000"},
        {{200, "{}"}, "TypeError"},
        {{200, ""}, "TypeError"},
        {{200, R"({"nextOffset":"10"})"}, "TypeError"},
        {{409, R"({"nextOffset":3})"}, "TypeError"},
        {{401, R"({"nextOffset":3})"}, "UnauthorizedException"},
        {{410, ""}, "TransferGone: Transfer was canceled"},
        {{500, R"({"error":"Disk full"})"}, "ApiException 500: Disk full"},
        {{500, ""}, "ApiException 500: Upload failed (HTTP 500)"},
        {{400, "<html></html>", "text/html"}, "ApiException 400: Upload failed (HTTP 400)"},
        {{422, R"({"error":null})"}, "ApiException 422: Upload failed (HTTP 422)"},
        {{400, R"({"error":5})"}, "TypeError"},
    };
    for (const auto& [answer, expected] : cases) {
        server.answer(answer);
        ChunkPut result;
        const std::string got = outcome([&] { result = runTask(api->putChunk("tr-2", 0, bodyOf(bytes), digest)); });
        // An answer with nextOffset set is an offset; otherwise retryAfter is read.
        const std::string text = got != "ok"         ? got
                                 : result.nextOffset ? "next " + std::to_string(*result.nextOffset)
                                                     : "retry " + std::to_string(result.retryAfter->count());
        EXPECT_EQ(text, expected) << answer.status << " " << answer.body;
    }
}

TEST(ApiChunks, ChunkExchangesEndWhenNothingMovesForTheirLimit) {
    CannedServer server;
    Timing timing;
    timing.scale = 0.002;  // 60 s -> 120 ms
    auto api = client(server, "tok", timing);
    QByteArray received;
    // The head comes at once, the body only after 3 s: a pause in the body counts too.
    server.answer(
        {200, std::string(1000, 'b'), "application/octet-stream", {}, {}, std::chrono::milliseconds(3000), 1});
    EXPECT_EQ(outcome([&] { runTask(api->getChunk("t", 0, sinkInto(received))); }), "TimeoutError");
    server.answer({200, R"({"nextOffset":1})", "application/json", {}, std::chrono::milliseconds(3000)});
    // For the upload, the head itself arrives 3 s late, past the same limit.
    EXPECT_EQ(outcome([&] { runTask(api->putChunk("t", 0, bodyOf("x"), "d")); }), "TimeoutError");
}

TEST(ApiRequest, ARedirectIsRefusedWhateverTheEndpointAndNeverFollowed) {
    // A second server serves as the redirect target; it must never receive a request.
    CannedServer elsewhere;
    CannedServer server;
    auto api = client(server);
    const std::string redirect =
        "The server answered with a redirect (error %1), which the agent does not follow. "
        "Check the server address.";
    const auto refused = [&](int status) {
        return "ApiException " + std::to_string(status) + ": " +
               QString::fromStdString(redirect).arg(status).toStdString();
    };
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"result", [&] { runTask(api->reportResult("c1", true)); }},
        {"index batch", [&] { runTask(api->index(QByteArray(R"({"entries":[]})"))); }},
        {"heartbeat", [&] { runTask(api->heartbeat(1, {}, 2)); }},
        {"chunk download",
         [&] {
             QByteArray received;
             runTask(api->getChunk("t1", 0, sinkInto(received)));
         }},
        {"chunk upload", [&] { runTask(api->putChunk("t1", 0, bodyOf("x"), "d")); }},
    };
    for (const auto& [name, call] : calls) {
        // All four redirect codes are refused, including 307 and 308, which would keep the method
        // and body if followed.
        for (const int status : {301, 302, 307, 308}) {
            server.answer({status, "", "", {{"Location", elsewhere.url() + "/api/agent/x"}}});
            EXPECT_EQ(outcome(call), refused(status)) << name;
        }
    }
    // Nothing reached the target, so no redirect was followed.
    EXPECT_TRUE(elsewhere.seen().empty());
}

TEST(ApiRequest, AnIdFromTheServerStaysInItsPathSegmentOrIsNotSent) {
    CannedServer server;
    auto api = client(server);
    // The id is percent-encoded as a single path segment, so slashes, dots, ? and # cannot change
    // which endpoint is reached.
    runTask(api->reportResult("a/../../pair?x=1#f", true));
    EXPECT_EQ(server.last().target, "/api/agent/commands/a%2F..%2F..%2Fpair%3Fx%3D1%23f/result");
    const std::size_t sent = server.seen().size();
    const std::string refused = "TransportError " + std::to_string(QNetworkReply::ProtocolInvalidOperationError);
    // A CR LF, a bare LF and an embedded NUL (kept by the explicit length) each fail with
    // ProtocolInvalidOperationError for all three calls that put an id in the path.
    for (const std::string& id : {std::string("c1\r\nX-Evil: 1"), std::string("c1\n"), std::string("c\0 1", 4)}) {
        EXPECT_EQ(outcome([&] { runTask(api->reportResult(id, true)); }), refused);
        QByteArray received;
        EXPECT_EQ(outcome([&] { runTask(api->getChunk(id, 0, sinkInto(received))); }), refused);
        EXPECT_EQ(outcome([&] { runTask(api->putChunk(id, 0, bodyOf("x"), "d")); }), refused);
    }
    // None of these requests reached the server.
    EXPECT_EQ(server.seen().size(), sent);
}
