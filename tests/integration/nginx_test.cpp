// The agent behind Debian's nginx as a TLS reverse proxy in front of the
// development server, under a name the system resolves to a loopback
// address, with a certificate from a test authority the system trusts.
// Pairing, heartbeats, commands and transfers go through it; kept
// connections it closes often lose and double no result; a chunk it refuses
// before reading it fails the upload and the agent goes on; a certificate for
// another name or from an authority the system does not trust stops the
// agent before it sends anything.

#include "core/agent/runner.h"
#include "core/net/api.h"
#include "core/net/connection_errors.h"
#include "support/real_servers.h"
#include "support/run_task.h"
#include "support/scaled_timing.h"
#include "support/test_files.h"
#include "support/wait_until.h"

#include <devserver/dev_server.h>
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>
#include <mutex>
#include <sstream>

namespace obrisk {
namespace {

using namespace std::chrono_literals;
using test::kServerAddress;
using test::kServerName;
using test::Nginx;
using test::runTask;
using test::sha256;
using test::waitUntil;
namespace ds = devserver;

constexpr std::size_t kChunk = 64 * 1024;
constexpr const char* kValidFrom = "200101000000Z";
constexpr const char* kValidUntil = "491231000000Z";

std::string resultPath(const std::string& id) { return "/api/agent/commands/" + id + "/result"; }
std::string dataPath(const std::string& id) { return "/api/agent/transfers/" + id + "/data"; }

// The lines of nginx's log ("CONNECTION REQUESTS_ON_IT METHOD TARGET STATUS")
// for requests of this method whose target starts with the prefix.
QStringList logged(const QStringList& log, const QString& method, const std::string& prefix) {
    QStringList found;
    for (const QString& line : log) {
        const QStringList fields = line.split(' ');
        if (fields.size() == 5 && fields[2] == method && fields[3].startsWith(QString::fromStdString(prefix)))
            found << line;
    }
    return found;
}

std::string describe(const ds::Command& command) {
    std::ostringstream out;
    out << command.type << ": " << command.deliveries << " deliveries";
    for (const auto& result : command.results)
        out << "; "
            << (result.ok      ? "ok"
                : result.defer ? "deferred"
                               : "failed")
            << " " << (result.error ? *result.error : std::string());
    return out.str();
}

// The exchanges that failed, as the agent's obrisk.api debug lines tell them,
// while it lives.
class FailedExchanges {
public:
    FailedExchanges() {
        QLoggingCategory::setFilterRules("obrisk.api.debug=true");
        _previous = qInstallMessageHandler(&_collect);
    }
    ~FailedExchanges() {
        qInstallMessageHandler(_previous);
        QLoggingCategory::setFilterRules({});
    }
    QStringList lines() const {
        std::lock_guard lock(_mutex);
        return _lines;
    }

private:
    static void _collect(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (QByteArrayView(context.category) == "obrisk.api" &&
            (text.contains(QLatin1String(" failed")) || text.contains(QLatin1String(" timed out")))) {
            std::lock_guard lock(_mutex);
            _lines << text;
        }
        if (_previous && type != QtDebugMsg) _previous(type, context, text);
    }
    static inline std::mutex _mutex;
    static inline QStringList _lines;
    static inline QtMessageHandler _previous = nullptr;
};

class NginxTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = test::realServersUnavailable(); !why.empty()) GTEST_SKIP() << why;
        test::mapServerName();
        authority = &test::systemTrustedAuthority();
        certificate = authority->issue(QString("DNS:") + kServerName, kValidFrom, kValidUntil);
        ds::Options options;
        options.host = kServerAddress;
        options.maxWaitSeconds = 1;
        options.deferDelay = 200ms;
        server = std::make_unique<ds::DevServer>(options);
        server->start();
        nginx = std::make_unique<Nginx>(std::string(kServerAddress) + ":" + std::to_string(server->port()));
        ASSERT_TRUE(folder.isValid());
        shared = folder.path().toStdString() + "/Shared";
        QDir().mkpath(QString::fromStdString(shared));
    }

    void TearDown() override {
        stopRunner();
        // nginx first: the development server waits for the connections it keeps.
        if (nginx) nginx->stop();
        if (server) server->stop();
    }

    static Timing timing() { return test::scaledTiming(0.01, 120s); }

    void startRunner(const std::string& url, const std::string& token) {
        statuses = std::make_shared<std::vector<AgentStatus>>();
        api = std::make_shared<AgentApi>(url, token, timing());
        runner = std::make_shared<AgentRunner>(
            api, [statuses = statuses](const AgentStatus& status) { statuses->push_back(status); },
            std::vector<std::string>{shared}, RunnerOptions{.timing = timing()});
        runner->run();
    }

    void stopRunner() {
        if (!runner) return;
        if (runner->running()) runner->stop();
        const std::weak_ptr<AgentRunner> weak = runner;
        runner.reset();
        // Every coroutine of the runner holds it; all must end.
        EXPECT_TRUE(waitUntil([&] { return weak.expired(); }, 30s)) << "the runner was never released";
        api->close();
        api.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Until every command has a final result.
    bool waitForResults(const std::vector<std::string>& ids, std::chrono::milliseconds timeout) {
        return waitUntil(
            [&] {
                return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
                    return server->command(id)->state == ds::CommandState::Done;
                });
            },
            timeout);
    }

    std::string commandsText(const std::vector<std::string>& ids) const {
        std::string text;
        for (const auto& id : ids) text += "\n  " + describe(*server->command(id));
        return text;
    }

    std::string nginxText(int port) const {
        return "\nnginx's log:\n" + nginx->requests(port).join('\n').toStdString() + "\nnginx's errors:\n" +
               nginx->errorLog().toStdString();
    }

    QTemporaryDir folder;
    std::string shared;
    test::TestAuthority* authority = nullptr;
    std::unique_ptr<test::CertificateFiles> certificate;
    std::unique_ptr<ds::DevServer> server;
    std::unique_ptr<Nginx> nginx;
    std::shared_ptr<std::vector<AgentStatus>> statuses;
    std::shared_ptr<AgentApi> api;
    std::shared_ptr<AgentRunner> runner;
};

TEST_F(NginxTest, PairingHeartbeatsACommandAndBothTransfersGoThroughIt) {
    const int port = nginx->addSite({.certificate = certificate.get()});
    nginx->start();
    const std::string url = Nginx::url(port);

    auto pairing = std::make_shared<AgentApi>(url);
    const PairResult paired = runTask(pairing->pair(server->issuePairingCode(), "Behind nginx"));
    pairing->close();

    const std::string outgoing = test::randomBytes(3 * kChunk + 123, 7);
    test::writeFile(QString::fromStdString(shared + "/outgoing.bin"), outgoing);
    const std::string incoming = test::randomBytes(4 * kChunk + 45, 8);
    const std::string download = server->addDownload(incoming, kChunk);
    const std::string upload = server->addUpload(outgoing.size(), kChunk);
    const std::vector<std::string> ids = {
        server->queueCommand(paired.deviceId, "list", {{"path", shared}}),
        server->queueCommand(
            paired.deviceId, "transfer_receive",
            {{"transferId", download}, {"totalBytes", incoming.size()}, {"folder", shared}, {"name", "incoming.bin"}}),
        server->queueCommand(paired.deviceId, "transfer_send",
                             {{"transferId", upload},
                              {"totalBytes", outgoing.size()},
                              {"chunkSize", kChunk},
                              {"path", shared + "/outgoing.bin"}}),
    };
    startRunner(url, paired.token);
    ASSERT_TRUE(waitForResults(ids, 60s)) << commandsText(ids) << nginxText(port);
    for (const auto& id : ids) EXPECT_TRUE(server->commandResult(id)->ok) << describe(*server->command(id));
    EXPECT_EQ(test::fileSha256(shared + "/incoming.bin"), sha256(incoming));
    const auto sent = server->transfer(upload);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->complete);
    EXPECT_EQ(sent->sha256, sha256(outgoing));
    EXPECT_TRUE(waitUntil([&] { return server->device(paired.deviceId)->heartbeats.size() >= 2; }, 20s));
    stopRunner();

    // Each kind of request went through nginx.
    const QStringList log = nginx->requests(port);
    for (const auto& [method, prefix] : std::vector<std::pair<QString, std::string>>{
             {"POST", "/api/agent/pair"},
             {"POST", "/api/agent/heartbeat"},
             {"GET", "/api/agent/commands"},
             {"POST", resultPath(ids[0])},
             {"GET", dataPath(download) + "?offset=" + std::to_string(3 * kChunk)},
             {"PUT", dataPath(upload) + "?offset=" + std::to_string(3 * kChunk)},
         }) {
        EXPECT_FALSE(logged(log, method, prefix).isEmpty()) << method.toStdString() << " " << prefix << nginxText(port);
    }
}

TEST_F(NginxTest, KeptConnectionsItClosesOftenLoseNoResultAndDoubleNone) {
    // Two requests a connection, and quiet a little shorter than the agent's
    // heartbeat period (0.3 s here) closes one: a heartbeat often takes a
    // kept connection just as nginx closes it.
    const int port = nginx->addSite(
        {.certificate = certificate.get(), .serverDirectives = "keepalive_requests 2; keepalive_timeout 280ms;"});
    nginx->start();
    const ds::PairedDevice device = server->createDevice();
    const FailedExchanges failed;
    const std::string outgoing = test::randomBytes(5 * kChunk + 9, 3);
    test::writeFile(QString::fromStdString(shared + "/outgoing.bin"), outgoing);
    const std::string incoming = test::randomBytes(5 * kChunk + 11, 4);
    const std::string download = server->addDownload(incoming, kChunk);
    const std::string upload = server->addUpload(outgoing.size(), kChunk);
    startRunner(Nginx::url(port), device.token);

    // Commands come in waves with quiet between them, in which heartbeats
    // alone keep connections busy. A command run twice would show: its
    // second mkdir fails.
    std::vector<std::string> ids;
    for (int wave = 0; wave < 12; ++wave) {
        ids.push_back(
            server->queueCommand(device.deviceId, "mkdir", {{"path", shared + "/wave-" + std::to_string(wave)}}));
        if (wave == 3) {
            ids.push_back(server->queueCommand(device.deviceId, "transfer_receive",
                                               {{"transferId", download},
                                                {"totalBytes", incoming.size()},
                                                {"folder", shared},
                                                {"name", "incoming.bin"}}));
        }
        if (wave == 6) {
            ids.push_back(server->queueCommand(device.deviceId, "transfer_send",
                                               {{"transferId", upload},
                                                {"totalBytes", outgoing.size()},
                                                {"chunkSize", kChunk},
                                                {"path", shared + "/outgoing.bin"}}));
        }
        test::spin(std::chrono::milliseconds(850 + 50 * (wave % 6)));
    }
    ASSERT_TRUE(waitForResults(ids, 60s)) << commandsText(ids) << nginxText(port);
    const std::size_t heartbeats = server->device(device.deviceId)->heartbeats.size();
    stopRunner();

    const QStringList log = nginx->requests(port);
    for (const auto& id : ids) {
        const auto command = server->command(id);
        EXPECT_EQ(command->results.size(), 1u) << describe(*command);
        EXPECT_TRUE(command->results.front().ok) << describe(*command);
        EXPECT_EQ(server->requests("POST", resultPath(id)).size(), 1u) << describe(*command);
        EXPECT_EQ(logged(log, "POST", resultPath(id)).size(), 1) << describe(*command) << nginxText(port);
    }
    EXPECT_EQ(test::fileSha256(shared + "/incoming.bin"), sha256(incoming));
    EXPECT_EQ(server->transfer(upload)->sha256, sha256(outgoing));
    // A kept connection nginx closed is not a server out of reach. A request
    // safe to repeat (a poll, a chunk) is sent again on a new connection and
    // never fails for it; a POST that meets one fails to its caller, who
    // knows what sending it again means: the runner sends a result again
    // (each arrived once, above), a heartbeat's timer sends the next. The
    // agent never told the user it was offline.
    const QStringList repeatableFailed = failed.lines().filter(QRegularExpression(QStringLiteral("^(GET|PUT) ")));
    EXPECT_TRUE(repeatableFailed.isEmpty()) << repeatableFailed.join('\n').toStdString();
    EXPECT_GE(heartbeats, std::size_t(10));
    for (const AgentStatus& status : *statuses)
        EXPECT_NE(status.state, AgentState::offline) << status.message.value_or("");

    // nginx did close them: no connection carried more than two requests.
    int most = 0;
    for (const QString& line : log) most = std::max(most, line.section(' ', 1, 1).toInt());
    EXPECT_EQ(most, 2) << nginxText(port);
}

TEST_F(NginxTest, AChunkItRefusesBeforeReadingItFailsTheUploadAndTheAgentGoesOn) {
    const int port = nginx->addSite({.certificate = certificate.get(), .chunkDirectives = "client_max_body_size 16k;"});
    nginx->start();
    const ds::PairedDevice device = server->createDevice();
    const std::string outgoing = test::randomBytes(2 * kChunk, 5);
    test::writeFile(QString::fromStdString(shared + "/outgoing.bin"), outgoing);
    const std::string upload = server->addUpload(outgoing.size(), kChunk);
    startRunner(Nginx::url(port), device.token);
    ASSERT_TRUE(waitUntil([&] { return !server->device(device.deviceId)->heartbeats.empty(); }, 20s))
        << nginxText(port);

    const std::string sent = server->queueCommand(device.deviceId, "transfer_send",
                                                  {{"transferId", upload},
                                                   {"totalBytes", outgoing.size()},
                                                   {"chunkSize", kChunk},
                                                   {"path", shared + "/outgoing.bin"}});
    ASSERT_TRUE(waitForResults({sent}, 20s)) << commandsText({sent}) << nginxText(port);
    const ds::CommandResult failed = *server->commandResult(sent);
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.error.value_or("").find("413"), std::string::npos) << failed.error.value_or("");
    // nginx answered the chunk itself; it never reached the server.
    EXPECT_FALSE(logged(nginx->requests(port), "PUT", dataPath(upload) + "?offset=0")
                     .filter(QRegularExpression(" 413$"))
                     .isEmpty())
        << nginxText(port);
    EXPECT_TRUE(server->requests("PUT", dataPath(upload)).empty());

    // The agent goes on at its own pace: heartbeats (every 0.3 s here) and the next command.
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto last = server->lastHeartbeat(device.deviceId);
            return last && last->time > failed.time;
        },
        5s))
        << nginxText(port);
    const std::string next = server->queueCommand(device.deviceId, "mkdir", {{"path", shared + "/after"}});
    ASSERT_TRUE(waitForResults({next}, 10s)) << commandsText({next}) << nginxText(port);
    EXPECT_TRUE(server->commandResult(next)->ok);
}

TEST_F(NginxTest, ACertificateForAnotherNameOrFromAnUntrustedAuthorityStopsTheAgentBeforeItSendsAnything) {
    test::TestAuthority stranger("Obrisk Untrusted CA");
    const auto otherName = authority->issue("DNS:other.test", kValidFrom, kValidUntil);
    const auto untrusted = stranger.issue(QString("DNS:") + kServerName, kValidFrom, kValidUntil);
    struct Case {
        const char* name;
        const test::CertificateFiles* certificate;
        int port = 0;
    };
    std::vector<Case> cases = {
        {"a certificate for another name", otherName.get()},
        {"a certificate from an authority the system does not trust", untrusted.get()},
    };
    for (Case& c : cases) c.port = nginx->addSite({.certificate = c.certificate});
    nginx->start();
    const ds::PairedDevice device = server->createDevice();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = Nginx::url(c.port);
        const std::string sentence =
            "Couldn't make a secure connection to " + std::string(kServerName) + ":" + std::to_string(c.port) + ".";

        // Pairing tells the user the sentence.
        auto pairing = std::make_shared<AgentApi>(url);
        std::string told = "paired";
        try {
            runTask(pairing->pair(server->issuePairingCode(), "Refused"));
        } catch (const std::exception& error) {
            told = describeConnectionError(error, url);
        }
        pairing->close();
        EXPECT_TRUE(told.starts_with(sentence)) << told;

        // So does the agent's status.
        startRunner(url, device.token);
        EXPECT_TRUE(waitUntil(
            [&] {
                const AgentStatus& status = runner->status();
                return status.state == AgentState::offline && status.message && status.message->starts_with(sentence);
            },
            20s))
            << runner->status().message.value_or("no message");
        stopRunner();

        // Nothing went through: nginx read no request; it saw the agent's
        // connections end in the handshake or right after it.
        EXPECT_TRUE(nginx->requests(c.port).isEmpty()) << nginxText(c.port);
        // (One of its connections is the fixture's check that nginx listens.)
        const QString site = QString("server: %1:%2").arg(kServerAddress).arg(c.port);
        EXPECT_GT(nginx->errorLog().count(site), 1) << nginxText(c.port);
    }
    EXPECT_TRUE(server->requests().empty());
    EXPECT_TRUE(server->device(device.deviceId)->heartbeats.empty());
}

}  // namespace
}  // namespace obrisk
