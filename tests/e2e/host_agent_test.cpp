// The desktop program's agent with a stored pairing: it comes online at the
// build's default server address, and it runs no agent while another program
// (the headless service) holds the agent lock. Runs the built `obrisk` with
// this test's temporary HOME and XDG folders, inside scripts/with-keyring.

#include "host_program.h"

#include "app/server_address.h"
#include "core/agent/config.h"
#include "devserver/dev_server.h"
#include "platform/agent_lock.h"
#include "platform/keychain_store.h"
#include "platform/settings_store.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QUrl>

#include <chrono>
#include <memory>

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
        const QString folder = testHome() + "/Documents";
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

    std::size_t heartbeats() const { return _server->requests("POST", "/api/agent/heartbeat").size(); }

    std::unique_ptr<devserver::DevServer> _server;
};

TEST_F(HostAgent, AStoredPairingComesOnlineInTheBackgroundAndHoldsTheLock) {
    Program program({"--background"});
    ASSERT_TRUE(waitUntil([&] { return heartbeats() > 0; }, 30s)) << "the agent never contacted the server";
    const auto holder = AgentLock::currentHolder();
    ASSERT_TRUE(holder);
    EXPECT_NE(holder->name.find("the Obrisk desktop program"), std::string::npos) << holder->name;
    EXPECT_TRUE(program.running());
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

}  // namespace
}  // namespace obrisk::test
