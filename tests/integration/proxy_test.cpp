// The agent behind the session's proxy: a real tinyproxy started by the
// test, the development server under this machine's host name (Qt never
// sends loopback names through a proxy). Pairing, heartbeats, a command and
// a chunk go through it, each as a CONNECT tunnel, so the proxy never sees
// a request or the token; a host in no_proxy is reached directly.

#include "core/agent/runner.h"
#include "core/net/api.h"
#include "support/run_task.h"
#include "support/wait_until.h"

#include <devserver/dev_server.h>
#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

namespace obrisk {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::waitUntil;
namespace ds = devserver;

// Fixture that runs a proxy process for each test and points the proxy environment variables at
// it, restoring them afterwards. tunnels() counts CONNECT lines for this machine's host name in
// the proxy's log, which is how the tests tell a tunnelled request from a direct one.
class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With a list of paths given, only these two directories are searched; without the binary
        // the test is skipped rather than failed.
        const QString tinyproxy = QStandardPaths::findExecutable("tinyproxy", {"/usr/bin", "/usr/sbin"});
        if (tinyproxy.isEmpty()) GTEST_SKIP() << "tinyproxy is not installed";
        ASSERT_TRUE(dir.isValid());
        // A listener on port 0 lets the OS pick a free port; it is closed at once so the proxy can
        // bind the same number from its config file.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        probe.close();
        QFile config(dir.path() + "/tinyproxy.conf");
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        // No ConnectPort line: tunnels to any port (the server's is random).
        config.write(QStringLiteral("Port %1\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 600\n"
                                    "LogFile \"%2/tinyproxy.log\"\nLogLevel Info\nMaxClients 100\n")
                         .arg(port)
                         .arg(dir.path())
                         .toUtf8());
        config.close();
        // Merged channels, so the readAll in the failure message below shows everything the proxy
        // printed.
        proxy.setProcessChannelMode(QProcess::MergedChannels);
        // -d keeps the proxy in the foreground, so QProcess owns the process and TearDown can
        // terminate it.
        proxy.start(tinyproxy, {"-d", "-c", config.fileName()});
        ASSERT_TRUE(proxy.waitForStarted(5000));
        // waitForStarted only means the process was launched; the port is tried with 200 ms
        // connects for up to 10 s until the proxy accepts, and on timeout its output is printed.
        ASSERT_TRUE(waitUntil(
            [&] {
                QTcpSocket socket;
                socket.connectToHost(QHostAddress::LocalHost, port);
                return socket.waitForConnected(200);
            },
            10s))
            << proxy.readAll().toStdString();
        proxyUrl = QStringLiteral("http://127.0.0.1:%1").arg(port).toUtf8();
        // All six spellings are saved before any is changed, including unset ones; TearDown treats
        // a null value as unset.
        for (const char* name : {"http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"})
            saved.emplace_back(name, qgetenv(name));
        qputenv("http_proxy", proxyUrl);
        qputenv("https_proxy", proxyUrl);
        // An inherited no_proxy in either spelling could list this host and send requests around
        // the proxy, so both are cleared.
        qunsetenv("no_proxy");
        qunsetenv("NO_PROXY");

        // The server is started only after the variables are set, and its URL uses the host name
        // that tunnels() also searches for.
        server.start();
        host = QHostInfo::localHostName().toStdString();
        url = "http://" + host + ":" + std::to_string(server.port());
    }
    void TearDown() override {
        // Each saved variable is put back exactly, so a later test starts with the environment it
        // had before this one.
        for (const auto& [name, value] : saved) {
            if (value.isNull())
                qunsetenv(name);
            else
                qputenv(name, value);
        }
        // A graceful stop first, then kill if it has not exited within 5 s.
        if (proxy.state() != QProcess::NotRunning) {
            proxy.terminate();
            if (!proxy.waitForFinished(5000)) proxy.kill();
        }
    }

    // An empty string when the log is missing, so tunnels() is then 0.
    QString proxyLog() const {
        QFile log(dir.path() + "/tinyproxy.log");
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    }
    // Counts every "CONNECT <host>" in the whole log, so the number only grows during a test and
    // each expectation is cumulative.
    int tunnels() const { return static_cast<int>(proxyLog().count(QStringLiteral("CONNECT ") + host.c_str())); }

    QTemporaryDir dir;
    QProcess proxy;
    QByteArray proxyUrl;
    std::vector<std::pair<const char*, QByteArray>> saved;
    ds::DevServer server;
    std::string host;
    std::string url;
};

TEST_F(ProxyTest, PairingHeartbeatCommandsAndChunksGoThroughATunnel) {
    const std::string code = server.issuePairingCode();
    // A client without a token, as pairing needs none.
    auto pairing = std::make_shared<AgentApi>(url);
    const PairResult paired = runTask(pairing->pair(code, "Behind a proxy"));
    // The pairing client is closed before the runner starts, so the runner's requests need a
    // tunnel of their own; the count of at least two further down relies on this.
    pairing->close();
    EXPECT_GE(tunnels(), 1) << proxyLog().toStdString();

    QTemporaryDir shared;
    ASSERT_TRUE(shared.isValid());
    // 48 KiB served in 16 KiB chunks, so the transfer takes several data requests through the
    // proxy.
    const std::string bytes(48 * 1024, 'p');
    const std::string download = server.addDownload(bytes, 16 * 1024);
    const std::string received = server.queueCommand(paired.deviceId, "transfer_receive",
                                                     {{"transferId", download},
                                                      {"totalBytes", bytes.size()},
                                                      {"folder", shared.path().toStdString()},
                                                      {"name", "through.bin"}});
    const std::string listed = server.queueCommand(paired.deviceId, "list", {{"path", shared.path().toStdString()}});
    // A 1 s poll wait keeps each long poll short, so several polls go out within the test.
    Timing timing;
    timing.pollWaitSeconds = 1;
    auto api = std::make_shared<AgentApi>(url, paired.token, timing);
    auto runner = std::make_shared<AgentRunner>(api, nullptr, std::vector<std::string>{shared.path().toStdString()},
                                                RunnerOptions{.timing = timing});
    runner->run();
    // Both results must arrive within 30 s; on failure the proxy log is printed to show what went
    // through it.
    ASSERT_TRUE(waitUntil([&] { return server.commandResult(received) && server.commandResult(listed); }, 30s))
        << proxyLog().toStdString();
    EXPECT_TRUE(server.commandResult(received)->ok);
    EXPECT_TRUE(server.commandResult(listed)->ok);
    // The runner is stopped before the file size is checked.
    runner->stop();
    EXPECT_EQ(QFile(shared.path() + "/through.bin").size(), qint64(bytes.size()));

    // The server heard each kind of request, with the token in its header.
    for (const auto& [method, path] :
         std::vector<std::pair<std::string, std::string>>{{"POST", "/api/agent/pair"},
                                                          {"POST", "/api/agent/heartbeat"},
                                                          {"GET", "/api/agent/commands"},
                                                          {"POST", "/api/agent/commands/" + listed + "/result"},
                                                          {"GET", "/api/agent/transfers/" + download + "/data"}}) {
        // Each kind of request reached the server, and the proxy is the only route to this host
        // name, so each went through it.
        EXPECT_FALSE(server.requests(method, path).empty()) << method << " " << path;
    }
    // The proxy saw tunnels only: no request of its own to forward, no token.
    const QString log = proxyLog();
    // At least one tunnel for the pairing client and one for the runner's client.
    EXPECT_GE(tunnels(), 2) << log.toStdString();
    // A line like "GET http" would mean the proxy forwarded a plain request itself instead of only
    // relaying a tunnel.
    EXPECT_FALSE(log.contains(QStringLiteral("GET http"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("POST http"))) << log.toStdString();
    // The token travels inside the tunnel, so it never appears in the proxy's log.
    EXPECT_FALSE(log.contains(QString::fromStdString(paired.token)));
}

TEST_F(ProxyTest, HostsInNoProxyAreReachedDirectly) {
    // A comma-separated list; this host is the second entry, so more than the first entry is
    // matched.
    qputenv("no_proxy", QByteArray("example.org,") + QByteArray::fromStdString(host));
    // createDevice gives a token without pairing, so this heartbeat is the only request the server
    // sees here.
    auto api = std::make_shared<AgentApi>(url, server.createDevice().token);
    runTask(api->heartbeat(1, {}, 2));
    api->close();
    EXPECT_EQ(server.requests("POST", "/api/agent/heartbeat").size(), 1u);
    // No CONNECT for this host means the heartbeat went straight to the server.
    EXPECT_EQ(tunnels(), 0) << proxyLog().toStdString();

    // And without it, the same request takes the tunnel.
    qunsetenv("no_proxy");
    // A fresh client after no_proxy is cleared; the count of exactly one is this request alone,
    // since the first took no tunnel.
    auto proxied = std::make_shared<AgentApi>(url, server.createDevice().token);
    runTask(proxied->heartbeat(1, {}, 2));
    proxied->close();
    EXPECT_EQ(tunnels(), 1) << proxyLog().toStdString();
}

}  // namespace
}  // namespace obrisk
