// The desktop program's agent with a stored pairing: it comes online at the
// build's default server address, it runs no agent while another program
// (the headless service) holds the agent lock, and it tells what needs the
// user with a desktop notification and its tray. Runs the built `obrisk` with
// this test's temporary HOME and XDG folders, inside scripts/with-keyring.

#include "host_program.h"

#include "app/server_address.h"
#include "core/agent/config.h"
#include "devserver/dev_server.h"
#include "platform/agent_lock.h"
#include "platform/keychain_store.h"
#include "platform/settings_store.h"

#include <gtest/gtest.h>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QUrl>

#include <chrono>
#include <memory>

#include "support/notification_server.h"
#include "support/run_task.h"
#include "support/test_env.h"

namespace obrisk::test {
namespace {

using namespace std::chrono_literals;

class HostAgent : public ::testing::Test {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs a Secret Service: run inside scripts/with-keyring";
        const QUrl address(QString::fromStdString(defaultServerUrl()));
        devserver::Options options;
        options.port = address.port();
        _server = std::make_unique<devserver::DevServer>(options);
        try {
            _server->start();
        } catch (const std::exception& error) {
            _server.reset();
            GTEST_SKIP() << "the default server address " << defaultServerUrl() << " is taken: " << error.what();
        }
        // A paired computer sharing one folder, as a previous run left it.
        const auto device = _server->createDevice("Studio");
        _deviceId = device.deviceId;
        const QString folder = testHome() + "/Documents";
        _folder = folder.toStdString();
        QDir().mkpath(folder);
        auto store =
            std::make_shared<ConfigStore>(std::make_shared<SettingsStore>(), std::make_shared<KeychainStore>());
        runTask(store->save(AgentConfig{.serverUrl = defaultServerUrl(),
                                        .deviceId = device.deviceId,
                                        .deviceName = "Studio",
                                        .workspaceName = "Dev workspace",
                                        .roots = {folder.toStdString()}}));
        runTask(store->writeToken(device.token));
    }

    void TearDown() override {
        if (!_server) return;
        auto store =
            std::make_shared<ConfigStore>(std::make_shared<SettingsStore>(), std::make_shared<KeychainStore>());
        runTask(store->clear());
    }

    // A transfer that fails for good, whatever the network: its chunk size is refused.
    void failATransfer() {
        const std::string id = _server->queueCommand(
            _deviceId, "transfer_send",
            {{"transferId", _server->addUpload(10, 1024)}, {"totalBytes", 10}, {"chunkSize", 0}, {"path", _folder}});
        const auto result = _server->waitForResult(id, 30s);
        ASSERT_TRUE(result && !result->ok && !result->defer);
    }

    std::size_t heartbeats() const { return _server->requests("POST", "/api/agent/heartbeat").size(); }

    std::unique_ptr<devserver::DevServer> _server;
    std::string _deviceId;
    std::string _folder;
};

TEST_F(HostAgent, AStoredPairingComesOnlineInTheBackgroundAndHoldsTheLock) {
    Program program({"--background"});
    ASSERT_TRUE(waitUntil([&] { return heartbeats() > 0; }, 30s)) << "the agent never contacted the server";
    const auto holder = AgentLock::currentHolder();
    ASSERT_TRUE(holder);
    EXPECT_NE(holder->name.find("the Obrisk desktop program"), std::string::npos) << holder->name;
    EXPECT_TRUE(program.running());
}

// The Secret Service's client stays loaded once used, with GLib's D-Bus
// thread: the hidden program leaves the token to the helper program, as the
// service does. Its heartbeats carry the token, so the helper read it.
TEST_F(HostAgent, TheHiddenProgramReadsItsTokenWithoutHoldingTheSecretServiceClient) {
    Program program({"--background"});
    ASSERT_TRUE(waitUntil([&] { return heartbeats() > 0; }, 30s)) << "the agent never contacted the server";
    QFile maps(QString("/proc/%1/maps").arg(program.process().processId()));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    ASSERT_TRUE(mapped.contains("libQt6Core"));
    for (const char* library : {"libqt6keychain", "libsecret-1", "libgio-2.0"})
        EXPECT_FALSE(mapped.contains(library)) << library;
}

TEST_F(HostAgent, RunsNoSecondAgentWhileAnotherProgramHoldsTheLock) {
    auto service = AgentLock::tryAcquire("obrisk-service");
    ASSERT_TRUE(service);
    Program program({"--background"});
    // Once the window is up, its controller has started the agent; a runner
    // would have sent its first heartbeat well within this.
    ASSERT_TRUE(program.waitUntilServing());
    spin(4s);
    EXPECT_TRUE(program.running());
    EXPECT_EQ(heartbeats(), 0u);
    EXPECT_TRUE(_server->requests("GET", "/api/agent/commands").empty());
}

TEST_F(HostAgent, TellsWhatNeedsTheUserOncePerCauseAndAClickShowsTheWindow) {
    NotificationServer notifications(QDBusConnection::sessionBus());
    ASSERT_TRUE(notifications.registered()) << "another notification server holds the name";
    QFile note(QString::fromStdString(_folder) + "/note.txt");
    ASSERT_TRUE(note.open(QIODevice::WriteOnly) && note.write("seen") == 4);
    note.close();
    Program program({"--background"});
    ASSERT_TRUE(program.waitUntilServing());
    // Scanned and connected: routine work, no notification. The scan's last
    // word comes before the failures below.
    ASSERT_TRUE(waitUntil([&] { return !_server->indexPaths(_deviceId).empty(); }, 30s));
    ASSERT_TRUE(waitUntil([] { return ask("tray-tooltip") == "Zenthra: connected"; }, 30s))
        << ask("tray-tooltip").toStdString();
    EXPECT_EQ(ask("tray-icon"), "emblem-ok-symbolic");

    failATransfer();
    ASSERT_TRUE(waitUntil([&] { return notifications.notified().size() == 1; }, 20s));
    const auto first = notifications.notified()[0];
    EXPECT_EQ(first.summary, "A transfer failed");
    EXPECT_NE(first.body.indexOf("Invalid chunk size: 0"), -1) << first.body.toStdString();
    EXPECT_EQ(ask("tray-icon"), "dialog-warning-symbolic");
    EXPECT_EQ(ask("tray-tooltip"), "Zenthra: A transfer failed");

    // Routine work ends the event; the next failure replaces the first notification.
    const auto listed = _server->waitForResult(_server->queueCommand(_deviceId, "list", {{"path", _folder}}), 30s);
    ASSERT_TRUE(listed && listed->ok);
    ASSERT_TRUE(waitUntil([] { return ask("tray-icon") == "emblem-ok-symbolic"; }, 20s));
    failATransfer();
    ASSERT_TRUE(waitUntil([&] { return notifications.notified().size() == 2; }, 20s));
    EXPECT_EQ(notifications.notified()[1].replacesId, first.id);

    _server->revokeDevice(_deviceId);
    ASSERT_TRUE(waitUntil([&] { return notifications.notified().size() == 3; }, 60s));
    const auto withdrawn = notifications.notified()[2];
    EXPECT_EQ(withdrawn.summary, "This computer was disconnected from Zenthra");
    EXPECT_EQ(ask("status"), "hidden");
    notifications.click(withdrawn.id);
    EXPECT_TRUE(waitUntil([] { return ask("status") == "visible"; }, 30s));
    // Still the one cause: told once.
    EXPECT_EQ(notifications.notified().size(), 3u);
    EXPECT_EQ(ask("tray-icon"), "dialog-warning-symbolic");
}

TEST_F(HostAgent, TheTrayMenuPausesAndResumesSharingAndTheIconFollows) {
    for (const char* tool : {"Xvfb", "trayer"})
        if (QStandardPaths::findExecutable(tool).isEmpty()) GTEST_SKIP() << tool << " is not installed";
    Child xvfb;
    const QString display = startXvfb(xvfb);
    ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";
    QProcessEnvironment x11 = QProcessEnvironment::systemEnvironment();
    x11.insert("DISPLAY", display);
    x11.remove("WAYLAND_DISPLAY");
    Child tray;
    tray.process.setProcessEnvironment(x11);
    tray.process.start(QStringLiteral("trayer"), {"--edge", "top", "--height", "24"});
    ASSERT_TRUE(tray.process.waitForStarted(5000));
    x11.insert("QT_QPA_PLATFORM", "xcb");
    Child program;
    program.process.setProcessEnvironment(x11);
    program.process.setProcessChannelMode(QProcess::ForwardedChannels);
    program.process.start(programPath(), {"--background"});
    ASSERT_TRUE(waitUntil([] { return ask("tray") == "shown"; }, 30s));
    ASSERT_TRUE(waitUntil([] { return ask("tray-tooltip") == "Zenthra: connected"; }, 30s));
    EXPECT_EQ(ask("tray-menu"), "Pause sharing | Open dashboard | Show Zenthra | Quit");

    EXPECT_EQ(ask("tray-menu Pause sharing"), "done");
    ASSERT_TRUE(waitUntil([] { return ask("tray-icon") == "media-playback-pause-symbolic"; }, 20s));
    EXPECT_EQ(ask("tray-tooltip"), "Zenthra: sharing paused");
    EXPECT_EQ(ask("tray-menu"), "Resume sharing | Open dashboard | Show Zenthra | Quit");
    auto store = std::make_shared<ConfigStore>(std::make_shared<SettingsStore>(), std::make_shared<KeychainStore>());
    EXPECT_TRUE(runTask(store->load())->paused);

    const std::size_t before = heartbeats();
    EXPECT_EQ(ask("tray-menu Resume sharing"), "done");
    EXPECT_TRUE(waitUntil([&] { return heartbeats() > before; }, 30s)) << "sharing did not resume";
    EXPECT_TRUE(waitUntil([] { return ask("tray-icon") == "emblem-ok-symbolic"; }, 30s));
    EXPECT_FALSE(runTask(store->load())->paused);
    EXPECT_EQ(ask("status"), "hidden");
}

}  // namespace
}  // namespace obrisk::test
