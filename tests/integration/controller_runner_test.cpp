// The controller with the real runner against the development server on the
// default server address: pair, share a folder, come online, pause, resume,
// and lose the pairing when the server revokes the device.

#include "app/agent_controller.h"
#include "app/runner_factory.h"
#include "app/server_address.h"

#include "support/dev_server_fixture.h"
#include "support/memory_stores.h"
#include "support/run_task.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QUrl>

using namespace obrisk;
using obrisk::test::MemoryCredentials;
using obrisk::test::MemoryPreferences;
using obrisk::test::runTask;
using obrisk::test::waitUntil;

namespace {

// The runner always talks to the default server, so the development server
// listens there.
devserver::Options onDefaultAddress() {
    // Starts from the shared test options and takes host and port from the default URL. port(80)
    // gives 80 when the URL names no port.
    auto options = obrisk::test::devServerTestOptions();
    const QUrl url(QString::fromStdString(defaultServerUrl()));
    options.host = url.host().toStdString();
    options.port = url.port(80);
    return options;
}

class ControllerWithRunner : public ::testing::Test {
protected:
    void SetUp() override {
        const QUrl url(QString::fromStdString(defaultServerUrl()));
        // The runner cannot be pointed elsewhere, so the test runs only when the default address
        // is plain HTTP on 127.0.0.1.
        if (url.scheme() != "http" || url.host() != "127.0.0.1") {
            GTEST_SKIP() << "the default server " << defaultServerUrl() << " is not a local development server";
        }
        server = std::make_unique<devserver::DevServer>(onDefaultAddress());
        // Starting fails if something else already listens on that address, and the message names
        // it.
        ASSERT_NO_THROW(server->start()) << "cannot listen on " << defaultServerUrl();
    }

    std::unique_ptr<devserver::DevServer> server;
    // In-memory stores that the controller's ConfigStore writes to, so the test can check that
    // unpairing empties both.
    std::shared_ptr<MemoryPreferences> preferences = std::make_shared<MemoryPreferences>();
    std::shared_ptr<MemoryCredentials> credentials = std::make_shared<MemoryCredentials>();
};

}  // namespace

TEST_F(ControllerWithRunner, PairShareGoOnlinePauseResumeAndLoseThePairing) {
    QTemporaryDir folder;
    AgentController controller(std::make_shared<ConfigStore>(preferences, credentials), std::make_shared<NoAutostart>(),
                               agentRunnerFactory());
    // init() must run before pairing.
    runTask(controller.init());
    runTask(controller.pair(server->issuePairingCode(), "Runner PC", defaultServerUrl()));
    ASSERT_TRUE(controller.paired());
    const std::string deviceId = controller.config()->deviceId;

    // Setting a root with a fresh pairing starts the runner. Online, with a heartbeat that lists
    // the folder as available, must follow within 20 s.
    runTask(controller.setRoots({folder.path().toStdString()}));
    ASSERT_TRUE(waitUntil([&] { return controller.state() == "online"; }, std::chrono::seconds(20)))
        << controller.state().toStdString() << ": " << controller.message().toStdString();
    const auto beat = server->lastHeartbeat(deviceId);
    ASSERT_TRUE(beat);
    ASSERT_EQ(beat->roots.size(), 1u);
    EXPECT_EQ(beat->roots[0].path, folder.path().toStdString());
    EXPECT_TRUE(beat->roots[0].available);

    // Stopping is a pause: the runner is gone but the pairing stays.
    runTask(controller.stop());
    EXPECT_EQ(controller.state(), "stopped");
    EXPECT_EQ(controller.message(), "Paused");
    EXPECT_FALSE(controller.hasRunner());

    // Revoked while stopped, so the next start meets a refused token and ends in the unpaired
    // state.
    server->revokeDevice(deviceId);
    runTask(controller.start());
    ASSERT_TRUE(waitUntil([&] { return controller.state() == "unpaired"; }, std::chrono::seconds(20)))
        << controller.state().toStdString();
    EXPECT_FALSE(controller.paired());
    // Losing the pairing clears both stores; the wait uses the helper's default time-out.
    ASSERT_TRUE(waitUntil([&] { return credentials->values().empty() && preferences->values().empty(); }));
}
