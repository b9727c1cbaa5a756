// The agent behind Debian's squid as the session's proxy: plain http to the
// development server and https through nginx, both under a name that is not
// loopback to Qt. Everything goes through CONNECT tunnels, so squid's log
// holds nothing but tunnels and never a request or the token.

#include "core/agent/runner.h"
#include "core/net/api.h"
#include "support/real_servers.h"
#include "support/run_task.h"
#include "support/scaled_timing.h"
#include "support/test_files.h"
#include "support/wait_until.h"

#include <devserver/dev_server.h>
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>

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

// Both payloads in `work` are a few bytes past a whole number of chunks, so each transfer ends
// with a short chunk. For example, 2 * 65536 + 5 = 131077 bytes are sent as two full chunks and
// one chunk of 5 bytes.
constexpr std::size_t kChunk = 64 * 1024;

class SquidTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test is skipped, with the reason, when the real servers it needs cannot be used.
        if (const std::string why = test::realServersUnavailable(); !why.empty()) GTEST_SKIP() << why;
        test::mapServerName();
        // nginx serves https under kServerName with this certificate. It is issued by the
        // authority the system trusts, so the agent's TLS check passes without any test-only
        // setting.
        certificate =
            test::systemTrustedAuthority().issue(QString("DNS:") + kServerName, "200101000000Z", "491231000000Z");
        ds::Options options;
        options.host = kServerAddress;
        options.maxWaitSeconds = 1;
        server = std::make_unique<ds::DevServer>(options);
        server->start();
        // nginx forwards to the development server's address and port, so https requests end up at
        // the same server as plain ones.
        nginx = std::make_unique<Nginx>(std::string(kServerAddress) + ":" + std::to_string(server->port()));
        nginxPort = nginx->addSite({.certificate = certificate.get()});
        nginx->start();
        // squid is given the two ports the agent reaches: the development server's and nginx's.
        squid = std::make_unique<test::Squid>(std::vector<int>{server->port(), nginxPort});
        squid->start();

        // All six proxy variables are saved, in both spellings, so TearDown can restore them. A
        // null value records that the variable was unset.
        for (const char* name : {"http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"})
            saved.emplace_back(name, qgetenv(name));
        // Only the lower-case http and https proxies point at squid. The four others are unset so
        // that no no_proxy list can exclude the server, and so no upper-case value can send
        // traffic elsewhere.
        qputenv("http_proxy", squid->url());
        qputenv("https_proxy", squid->url());
        for (const char* name : {"no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"}) qunsetenv(name);

        ASSERT_TRUE(folder.isValid());
        shared = folder.path().toStdString() + "/Shared";
        QDir().mkpath(QString::fromStdString(shared));
    }

    void TearDown() override {
        // isNull tells an unset variable from one set to an empty value, so each one goes back to
        // exactly its earlier state.
        for (const auto& [name, value] : saved) {
            if (value.isNull())
                qunsetenv(name);
            else
                qputenv(name, value);
        }
        // The servers stop in the reverse order of their start. The null checks cover a SetUp that
        // skipped or failed before creating them.
        if (squid) squid->stop();
        if (nginx) nginx->stop();
        if (server) server->stop();
    }

    // Pairs, then runs the agent against `url` until a listing, a download
    // and an upload are done and checked, and heartbeats came.
    void work(const std::string& url, const PairResult& paired) {
        // The two payloads use different seeds, 11 and 12, so a file that was swapped or mixed up
        // cannot pass the digest checks.
        const std::string outgoing = test::randomBytes(2 * kChunk + 5, 11);
        // `shared` lasts for the whole test while `work` runs twice. nameCount gives each run its
        // own names, such as outgoing-0 and then outgoing-1, so the second run cannot see the
        // first run's files.
        const std::string outgoingPath = shared + "/outgoing-" + std::to_string(nameCount) + ".bin";
        const std::string incomingName = "incoming-" + std::to_string(nameCount++) + ".bin";
        test::writeFile(QString::fromStdString(outgoingPath), outgoing);
        const std::string incoming = test::randomBytes(3 * kChunk + 7, 12);
        const std::string download = server->addDownload(incoming, kChunk);
        const std::string upload = server->addUpload(outgoing.size(), kChunk);
        // All three commands are queued before the runner starts, so a single run of the agent has
        // to pick up a listing, a download and an upload.
        const std::vector<std::string> ids = {
            server->queueCommand(paired.deviceId, "list", {{"path", shared}}),
            server->queueCommand(paired.deviceId, "transfer_receive",
                                 {{"transferId", download},
                                  {"totalBytes", incoming.size()},
                                  {"folder", shared},
                                  {"name", incomingName}}),
            server->queueCommand(paired.deviceId, "transfer_send",
                                 {{"transferId", upload},
                                  {"totalBytes", outgoing.size()},
                                  {"chunkSize", kChunk},
                                  {"path", outgoingPath}}),
        };
        // The earlier count is taken so that only heartbeats from this run meet the check below.
        const std::size_t heartbeatsBefore = server->device(paired.deviceId)->heartbeats.size();
        const Timing timing = test::scaledTiming(0.01, 120s);
        auto api = std::make_shared<AgentApi>(url, paired.token, timing);
        auto runner = std::make_shared<AgentRunner>(api, nullptr, std::vector<std::string>{shared},
                                                    RunnerOptions{.timing = timing});
        runner->run();
        // If the commands do not finish, squid's log is printed. It shows whether the agent's
        // connections reached the proxy at all.
        EXPECT_TRUE(waitUntil(
            [&] {
                return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
                    return server->command(id)->state == ds::CommandState::Done;
                });
            },
            60s))
            << log().join('\n').toStdString();
        EXPECT_TRUE(
            waitUntil([&] { return server->device(paired.deviceId)->heartbeats.size() >= heartbeatsBefore + 2; }, 20s));
        runner->stop();
        // A weak pointer tells whether anything else still holds the runner once the test's own
        // reference is dropped.
        const std::weak_ptr<AgentRunner> weak = runner;
        runner.reset();
        EXPECT_TRUE(waitUntil([&] { return weak.expired(); }, 30s)) << "the runner was never released";
        // Closing the connections ends the tunnels, which squid then logs.
        api->close();
        // Flushing deferred deletes runs any pending deleteLater calls, so the closed connections
        // are really torn down and squid can write their tunnel lines.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        for (const auto& id : ids) {
            const auto result = server->commandResult(id);
            ASSERT_TRUE(result);
            EXPECT_TRUE(result->ok) << result->error.value_or("");
        }
        EXPECT_EQ(test::fileSha256(shared + "/" + incomingName), sha256(incoming));
        EXPECT_EQ(server->transfer(upload)->sha256, sha256(outgoing));
    }

    // squid's log without connections that ended before a request (the
    // fixture's check that squid listens is one).
    QStringList log() const {
        // Each line squid wrote so far, with the ones that ended before any headers removed.
        QStringList lines = squid->log();
        lines.removeIf([](const QString& line) { return line.contains(" error:transaction-end-before-headers "); });
        return lines;
    }

    // squid's log lines for transactions of `method` to `target` (native format:
    // time, duration, client, result/status, bytes, method, target, ...).
    QStringList logged(const QString& method, const QString& target) const {
        QStringList found;
        for (const QString& line : log()) {
            // SkipEmptyParts keeps runs of spaces that pad the columns from producing empty
            // fields, which would shift the indices below.
            const QStringList fields = line.split(' ', Qt::SkipEmptyParts);
            // Field 5 is the method and field 6 the target. Lines with fewer than seven fields are
            // ignored instead of being indexed out of range.
            if (fields.size() > 6 && fields[5] == method && fields[6] == target) found << line;
        }
        return found;
    }

    QTemporaryDir folder;
    std::string shared;
    int nameCount = 0;
    std::unique_ptr<test::CertificateFiles> certificate;
    std::unique_ptr<ds::DevServer> server;
    std::unique_ptr<Nginx> nginx;
    int nginxPort = 0;
    std::unique_ptr<test::Squid> squid;
    std::vector<std::pair<const char*, QByteArray>> saved;
};

TEST_F(SquidTest, PlainAndSecureExchangesAllGoThroughTunnels) {
    // The plain URL uses kServerName, not the address, so the request cannot skip the proxy as
    // loopback.
    const std::string plain = "http://" + std::string(kServerName) + ":" + std::to_string(server->port());
    const std::string secure = Nginx::url(nginxPort);
    // A CONNECT line names its target as host:port, with no scheme, so the expected targets are
    // built that way.
    const QString plainTarget = QString("%1:%2").arg(kServerName).arg(server->port());
    const QString secureTarget = QString("%1:%2").arg(kServerName).arg(nginxPort);

    // Pairing uses its own api over plain http and is closed right away. Its tunnel then ends too,
    // and its line is among those checked below.
    auto pairing = std::make_shared<AgentApi>(plain);
    const PairResult paired = runTask(pairing->pair(server->issuePairingCode(), "Behind squid"));
    pairing->close();
    {
        SCOPED_TRACE("plain http");
        work(plain, paired);
    }
    {
        SCOPED_TRACE("https through nginx");
        work(secure, paired);
    }

    // squid writes a tunnel's line once it is closed.
    EXPECT_TRUE(waitUntil(
        [&] { return !logged("CONNECT", plainTarget).isEmpty() && !logged("CONNECT", secureTarget).isEmpty(); }, 20s))
        << log().join('\n').toStdString();
    // Every transaction was a tunnel it made, to one of the two.
    const QStringList lines = log();
    // The two counts together must equal the whole log. Any line that was not a CONNECT to one of
    // the two targets would make the sum smaller.
    EXPECT_EQ(logged("CONNECT", plainTarget).size() + logged("CONNECT", secureTarget).size(), lines.size())
        << lines.join('\n').toStdString();
    // TCP_TUNNEL/200 marks a tunnel squid opened. A request squid forwarded itself would show a
    // different result code.
    for (const QString& line : lines) EXPECT_TRUE(line.contains(" TCP_TUNNEL/200 ")) << line.toStdString();
    // The token travels only inside the tunnels, so it must not appear anywhere in squid's log.
    EXPECT_FALSE(lines.join('\n').contains(QString::fromStdString(paired.token)));

    // The requests themselves reached the server, the secure ones through nginx.
    EXPECT_FALSE(server->requests("POST", "/api/agent/pair").empty());
    // Each entry is one line of nginx's log for that site. Field 3, split on spaces, is read as
    // the request path.
    const QStringList viaNginx = nginx->requests(nginxPort);
    // The transfers prefix matches both the download and the upload data paths.
    for (const char* path : {"/api/agent/heartbeat", "/api/agent/commands", "/api/agent/transfers/"})
        EXPECT_TRUE(std::any_of(viaNginx.begin(), viaNginx.end(), [&](const QString& line) {
            return line.section(' ', 3, 3).startsWith(QLatin1String(path));
        })) << path;
}

}  // namespace
}  // namespace obrisk
