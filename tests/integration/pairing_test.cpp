// Pairing with the development server: a code it issued, the token in the
// real Secret Service, the settings in QSettings (this test's own
// XDG_CONFIG_HOME), and both loaded back by fresh stores.

#include "app/agent_controller.h"
#include "platform/keychain_store.h"
#include "platform/settings_store.h"

#include "core/base/version.h"
#include "support/dev_server_fixture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QFile>

using namespace obrisk;
using obrisk::test::runTask;

namespace {

const QString kTestService = "com.obrisk.agent.test";

std::shared_ptr<ConfigStore> realStores() {
    return std::make_shared<ConfigStore>(std::make_shared<SettingsStore>(),
                                         std::make_shared<KeychainStore>(kTestService));
}

RunnerFactory noRunners() {
    return [](std::shared_ptr<AgentApi>, StatusCallback, std::vector<std::string>) -> std::shared_ptr<RunnerControl> {
        throw std::logic_error("no runner expected");
    };
}

class Pairing : public obrisk::test::DevServerTest {};

}  // namespace

TEST_F(Pairing, PairsStoresAndLoadsBack) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        GTEST_SKIP() << "DBUS_SESSION_BUS_ADDRESS is unset; run the tests inside scripts/with-keyring";
    }
    runTask(realStores()->clear());
    const std::string code = server.issuePairingCode();

    AgentController controller(realStores(), std::make_shared<NoAutostart>(), noRunners());
    runTask(controller.init());
    ASSERT_FALSE(controller.paired());
    runTask(controller.pair(" " + code + " ", " Integration PC ", server.url() + "/"));

    const auto devices = server.devices();
    ASSERT_EQ(devices.size(), 1u);
    const auto& device = devices[0];
    EXPECT_EQ(device.name, "Integration PC");
    EXPECT_EQ(device.platform, "linux");
    EXPECT_EQ(device.agentVersion, kAgentVersion);

    // Fresh stores over the same places find everything again.
    const auto store = realStores();
    const auto config = runTask(store->load());
    ASSERT_TRUE(config);
    EXPECT_EQ(*config, (AgentConfig{.serverUrl = server.url(),
                                    .deviceId = device.id,
                                    .deviceName = "Integration PC",
                                    .workspaceName = "Dev workspace"}));
    const auto token = runTask(store->readToken());
    EXPECT_EQ(token, device.token);

    // The stored token is accepted by the server.
    auto api = std::make_shared<AgentApi>(config->serverUrl, token);
    EXPECT_EQ(runTask(api->heartbeat(1, {}, 2)), 0);

    // It is in the keyring only, not in the settings file.
    QFile settings(QString::fromStdString(SettingsStore().location()));
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    const QByteArray text = settings.readAll();
    EXPECT_TRUE(text.contains("ob.deviceId"));
    EXPECT_FALSE(text.contains(QByteArray::fromStdString(device.token)));

    // A second start of the program comes up paired, with nothing to run yet.
    AgentController again(realStores(), std::make_shared<NoAutostart>(), noRunners());
    runTask(again.init());
    EXPECT_TRUE(again.paired());
    EXPECT_EQ(again.workspaceName(), "Dev workspace");
    EXPECT_EQ(again.state(), "stopped");

    runTask(again.unpair());
    EXPECT_FALSE(runTask(realStores()->load()));
    EXPECT_EQ(runTask(realStores()->readToken()), std::nullopt);
}
