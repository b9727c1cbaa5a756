// The controller's operations with in-memory stores, a fake runner and,
// for pairing, a canned HTTP server on 127.0.0.1.

#include "app/agent_controller.h"
#include "app/server_address.h"
#include "core/agent/config.h"
#include "core/base/errors.h"
#include "platform/device_identity.h"

#include "support/memory_stores.h"
#include "support/run_task.h"
#include "support/wait_until.h"
#include "unit/canned_server.h"

#include <gtest/gtest.h>
#include <QCoroTimer>

using namespace obrisk;

namespace obrisk {
// Lets googletest print an AgentStatus as its JSON form in failure messages.
void PrintTo(const AgentStatus& status, std::ostream* out) { *out << json::serialize(toJson(status)); }
}  // namespace obrisk

using obrisk::test::Canned;
using obrisk::test::CannedServer;
using obrisk::test::MemoryCredentials;
using obrisk::test::MemoryPreferences;
using obrisk::test::runTask;

namespace {

// Stands in for the agent runner. It keeps the API, status callback and roots the controller's
// factory gave it. run reports starting and then throws if failRun is set. stop marks itself
// stopped and reports stopped through the same callback.
class FakeRunner final : public RunnerControl {
public:
    FakeRunner(std::shared_ptr<AgentApi> api, StatusCallback onStatus, std::vector<std::string> roots)
        : api(std::move(api)), onStatus(std::move(onStatus)), roots(std::move(roots)) {}

    QCoro::Task<void> run() override {
        ++runs;
        onStatus(AgentStatus{.state = AgentState::starting});
        // The throw comes after the starting status, so the controller sees a start before the
        // failure.
        if (failRun) throw std::runtime_error("The runner broke.");
        co_return;
    }
    void stop() override {
        stopped = true;
        onStatus(AgentStatus{.state = AgentState::stopped});
    }

    std::shared_ptr<AgentApi> api;
    StatusCallback onStatus;
    std::vector<std::string> roots;
    int runs = 0;
    bool stopped = false;
    // Copied from the fixture's failNextRun when the factory creates the runner.
    bool failRun = false;
};

// Counts each call. When fail is set, enable and disable throw before changing on, so enabled()
// still reports the old state.
class FakeAutostart final : public Autostart {
public:
    QCoro::Task<void> enable() override {
        ++enables;
        if (fail) throw std::runtime_error("read-only home");
        on = true;
        co_return;
    }
    QCoro::Task<void> disable() override {
        ++disables;
        if (fail) throw std::runtime_error("read-only home");
        on = false;
        co_return;
    }
    QCoro::Task<bool> enabled() override { co_return on; }
    QCoro::Task<void> refresh() override {
        ++refreshes;
        co_return;
    }
    int enables = 0;
    int disables = 0;
    int refreshes = 0;
    bool on = false;
    bool fail = false;
};

// Credentials whose reads suspend for a moment, so that operations overlap.
class SlowCredentials final : public CredentialStore {
public:
    SlowCredentials(std::shared_ptr<MemoryCredentials> inner, std::chrono::milliseconds delay)
        : _inner(std::move(inner)), _delay(delay) {}
    QCoro::Task<std::optional<std::string>> read(std::string key) override {
        // The delay comes before the inner read. An unreachable inner store therefore still fails,
        // but only after the delay.
        co_await QCoro::sleepFor(_delay);
        co_return co_await _inner->read(key);
    }
    QCoro::Task<void> write(std::string key, std::string value) override { co_await _inner->write(key, value); }
    QCoro::Task<void> remove(std::string key) override { co_await _inner->remove(key); }

private:
    std::shared_ptr<MemoryCredentials> _inner;
    std::chrono::milliseconds _delay;
};

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Scales every timing to a thousandth, so retries and waits take milliseconds.
        timing.scale = 0.001;
        // Scaled down like the rest, the pairing request would have 30 ms.
        timing.requestTimeout = std::chrono::hours(8);
        // Records the label of each wait and checks that every wait lasts one credential retry
        // interval before calling the test's hook, if any.
        timing.onWait = [this](std::string_view what, Millis duration) {
            waits.emplace_back(what);
            EXPECT_EQ(duration, timing.credentialRetryEvery);
            if (onWait) onWait();
        };
    }

    // Stores a paired configuration (and the token, when given).
    void storeConfig(std::vector<std::string> roots, bool paused, std::optional<std::string> token = "tok-1") {
        AgentConfig config{.serverUrl = "https://my.zenthra.example",
                           .deviceId = "dev-1",
                           .deviceName = "Desk",
                           .workspaceName = "Home",
                           .roots = std::move(roots),
                           .paused = paused};
        // The token is written only when given. Without it, the stores hold the settings without a
        // token.
        runTask(ConfigStore(preferences, credentials).save(config));
        if (token) runTask(ConfigStore(preferences, credentials).writeToken(*token));
    }

    // Each call builds a new controller and destroys the previous one, so a reference from an
    // earlier call must not be used afterwards. With slowCredentials, the store reads through
    // SlowCredentials with the given delay. The factory records every runner it makes.
    AgentController& controller(bool slowCredentials = false,
                                std::chrono::milliseconds readTime = std::chrono::milliseconds(20)) {
        std::shared_ptr<CredentialStore> creds = credentials;
        if (slowCredentials) creds = std::make_shared<SlowCredentials>(credentials, readTime);
        store = std::make_shared<ConfigStore>(preferences, creds);
        _controller = std::make_unique<AgentController>(
            store, autostart,
            [this](std::shared_ptr<AgentApi> api, StatusCallback onStatus, std::vector<std::string> roots) {
                auto runner = std::make_shared<FakeRunner>(std::move(api), std::move(onStatus), std::move(roots));
                // A fixture flag rather than a runner field, because runners exist only once the
                // controller asks for them.
                runner->failRun = failNextRun;
                runners.push_back(runner);
                return runner;
            },
            timing);
        return *_controller;
    }

    // Runners that were created and not stopped.
    int liveRunners() const {
        int live = 0;
        for (const auto& runner : runners) live += runner->stopped ? 0 : 1;
        return live;
    }

    std::vector<std::string> storedRoots() const {
        // A missing key gives an empty list. A value stored as another type makes std::get throw.
        const auto found = preferences->values().find(keys::roots);
        if (found == preferences->values().end()) return {};
        return std::get<std::vector<std::string>>(found->second);
    }

    std::optional<bool> storedPaused() const {
        const auto found = preferences->values().find(keys::paused);
        if (found == preferences->values().end()) return std::nullopt;
        return std::get<bool>(found->second);
    }

    std::shared_ptr<MemoryPreferences> preferences = std::make_shared<MemoryPreferences>();
    std::shared_ptr<MemoryCredentials> credentials = std::make_shared<MemoryCredentials>();
    std::shared_ptr<FakeAutostart> autostart = std::make_shared<FakeAutostart>();
    std::shared_ptr<ConfigStore> store;
    std::vector<std::shared_ptr<FakeRunner>> runners;
    bool failNextRun = false;
    Timing timing;
    std::vector<std::string> waits;
    std::function<void()> onWait;

private:
    std::unique_ptr<AgentController> _controller;
};

// The default status, which is what a stopped controller reports. The paused one differs only by
// its message.
const AgentStatus kStopped{};
const AgentStatus kPaused{.message = "Paused"};

}  // namespace

// Nothing is stored: loading is true until init finishes, and since there is no configuration, no
// credential is ever read.
TEST_F(ControllerTest, FirstLaunchWithNothingStored) {
    auto& c = controller();
    EXPECT_TRUE(c.loading());
    EXPECT_EQ(c.fallbackServerUrl().toStdString(), defaultServerUrl());
    int changed = 0;
    QObject::connect(&c, &AgentController::changed, [&] { ++changed; });
    runTask(c.init());
    EXPECT_FALSE(c.loading());
    EXPECT_GE(changed, 1);
    EXPECT_FALSE(c.config());
    EXPECT_FALSE(c.paired());
    EXPECT_EQ(c.status(), kStopped);
    EXPECT_TRUE(runners.empty());
    EXPECT_EQ(credentials->reads(), 0);
}

TEST_F(ControllerTest, InitWithStoredStates) {
    struct Case {
        std::vector<std::string> roots;
        bool paused;
        std::optional<std::string> token;
        AgentStatus status;
        bool paired;
        int runners;
    };
    // Paused with roots gives the paused status and no runner. No roots gives stopped. No token
    // gives unpaired. Roots with a token and no pause start one runner.
    const std::vector<Case> cases = {
        {{"/a"}, true, "tok", kPaused, true, 0},
        {{}, false, "tok", kStopped, true, 0},
        {{"/a"}, false, std::nullopt, AgentStatus{.state = AgentState::unpaired}, false, 0},
        {{"/a", "/b"}, false, "tok", AgentStatus{.state = AgentState::starting}, true, 1},
    };
    for (const auto& c : cases) {
        // The stores are replaced for each case, so no case sees another's settings or token.
        preferences = std::make_shared<MemoryPreferences>();
        credentials = std::make_shared<MemoryCredentials>();
        runners.clear();
        storeConfig(c.roots, c.paused, c.token);
        const auto storedBefore = preferences->values();
        auto& agent = controller();
        runTask(agent.init());
        SCOPED_TRACE(std::to_string(c.roots.size()) + " roots, paused " + std::to_string(c.paused));
        EXPECT_EQ(agent.status(), c.status);
        EXPECT_EQ(agent.paired(), c.paired);
        EXPECT_EQ(static_cast<int>(runners.size()), c.runners);
        // Init never writes: an unpaired agent keeps its stored settings too.
        EXPECT_EQ(preferences->values(), storedBefore);
    }
}

TEST_F(ControllerTest, StartBuildsOneRunnerOnTheDefaultServerAndRefreshesAutostart) {
    storeConfig({"/a", "/b"}, false, "tok-9");
    auto& c = controller();
    runTask(c.init());
    ASSERT_EQ(runners.size(), 1u);
    EXPECT_EQ(runners[0]->roots, (std::vector<std::string>{"/a", "/b"}));
    // The runner talks to the default server, not the stored address.
    EXPECT_EQ(runners[0]->api->baseUrl(), defaultServerUrl());
    EXPECT_EQ(runners[0]->api->token(), "tok-9");
    EXPECT_EQ(runners[0]->runs, 1);
    EXPECT_TRUE(c.hasRunner());
    EXPECT_EQ(autostart->refreshes, 1);
    EXPECT_EQ(autostart->enables, 0);
    // The stored address is kept for the dashboard.
    EXPECT_EQ(c.config()->serverUrl, "https://my.zenthra.example");

    // A status sent through the runner's callback shows up in the controller's accessors.
    runners[0]->onStatus(AgentStatus{.state = AgentState::online, .lastActivity = "list ✓", .commandsRun = 3});
    EXPECT_EQ(c.state(), "online");
    EXPECT_EQ(c.lastActivity(), "list ✓");
    EXPECT_EQ(c.commandsRun(), 3);

    // A restart stops the old runner first; its later statuses no longer count.
    runTask(c.start());
    ASSERT_EQ(runners.size(), 2u);
    EXPECT_TRUE(runners[0]->stopped);
    EXPECT_EQ(liveRunners(), 1);
    runners[0]->onStatus(AgentStatus{.state = AgentState::offline, .message = "late"});
    EXPECT_EQ(c.status(), AgentStatus{.state = AgentState::starting});
    // Every start refreshes autostart once but never enables it.
    EXPECT_EQ(autostart->refreshes, 2);
    EXPECT_EQ(autostart->enables, 0);
}

TEST_F(ControllerTest, SetRootsDropsDuplicatesAndRestarts) {
    storeConfig({}, false);
    auto& c = controller();
    runTask(c.init());
    // Duplicates are dropped in first-seen order: {"/a", "/b", "/a"} becomes {"/a", "/b"}, both in
    // the store and in the new runner.
    runTask(c.setRoots({"/a", "/b", "/a"}));
    EXPECT_EQ(storedRoots(), (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(c.roots(), (QStringList{"/a", "/b"}));
    ASSERT_EQ(runners.size(), 1u);
    EXPECT_EQ(runners[0]->roots, (std::vector<std::string>{"/a", "/b"}));

    // An empty list stops the runner and leaves the status stopped, not paused.
    runTask(c.setRoots({}));
    EXPECT_TRUE(storedRoots().empty());
    EXPECT_EQ(liveRunners(), 0);
    EXPECT_FALSE(c.hasRunner());
    EXPECT_EQ(c.status(), kStopped);
}

TEST_F(ControllerTest, SetRootsResumesAPausedAgent) {
    storeConfig({"/a"}, true);
    auto& c = controller();
    runTask(c.init());
    EXPECT_EQ(c.status(), kPaused);
    // Changing roots clears a stored pause as well as starting a runner.
    runTask(c.setRoots({"/a", "/c"}));
    EXPECT_EQ(storedPaused(), false);
    EXPECT_FALSE(c.paused());
    EXPECT_EQ(liveRunners(), 1);
}

TEST_F(ControllerTest, StopTwiceSavesOnceAndStaysPaused) {
    storeConfig({"/a"}, false);
    auto& c = controller();
    runTask(c.init());
    const auto logBefore = preferences->log().size();
    runTask(c.stop());
    EXPECT_EQ(storedPaused(), true);
    EXPECT_TRUE(runners[0]->stopped);
    EXPECT_FALSE(c.hasRunner());
    EXPECT_EQ(c.status(), kPaused);
    const auto logAfterFirst = preferences->log().size();
    // A save writes all seven settings keys, so the first stop adds 7 log entries. The second stop
    // adds none because the agent is already paused.
    EXPECT_EQ(logAfterFirst - logBefore, 7u);  // one save: all seven keys

    runTask(c.stop());
    EXPECT_EQ(preferences->log().size(), logAfterFirst);
    EXPECT_EQ(c.status(), kPaused);

    // Resume: the pause is cleared for good.
    runTask(c.start());
    EXPECT_EQ(storedPaused(), false);
    EXPECT_EQ(liveRunners(), 1);
}

TEST_F(ControllerTest, PairTrimsAndStoresWithoutStarting) {
    CannedServer server;
    server.answer({200, R"({"token":"new-token","deviceId":"dev-7","workspaceName":"Studio"})"});
    auto& c = controller();
    runTask(c.init());
    int changed = 0;
    QObject::connect(&c, &AgentController::changed, [&] { ++changed; });
    // Code and name are trimmed of spaces, tabs and newlines. The trailing slashes on the URL are
    // dropped, so the stored address equals server.url().
    runTask(c.pair("  abcd-efgh \n", "\t My Laptop  ", server.url() + "//"));

    EXPECT_EQ(server.last().target, "/api/agent/pair");
    const auto body = json::parse(server.last().body);
    EXPECT_EQ(body.at("code").as_string(), "abcd-efgh");
    EXPECT_EQ(body.at("name").as_string(), "My Laptop");

    const AgentConfig expected{
        .serverUrl = server.url(), .deviceId = "dev-7", .deviceName = "My Laptop", .workspaceName = "Studio"};
    EXPECT_EQ(c.config(), expected);
    EXPECT_EQ(runTask(ConfigStore(preferences, credentials).load()), expected);
    EXPECT_EQ(credentials->values().at(keys::deviceToken), "new-token");
    EXPECT_GE(changed, 1);
    EXPECT_EQ(c.status(), kStopped);
    EXPECT_TRUE(runners.empty());
    // Start at sign-in is on from pairing.
    EXPECT_EQ(autostart->enables, 1);
    EXPECT_TRUE(c.startsAtSignIn());
}

// Three failures: a refusal, a token that cannot be written, and settings that cannot be saved.
// Each passes its error up to the caller.
TEST_F(ControllerTest, FailedPairingStoresNothing) {
    CannedServer server;
    auto& c = controller();
    runTask(c.init());

    server.answer({400, R"({"error":"That pairing code is not valid."})"});
    try {
        runTask(c.pair("ABCD-EFGH", "Desk", server.url()));
        FAIL() << "pairing succeeded";
    } catch (const ApiException& e) {
        // The server's error text becomes the exception message unchanged.
        EXPECT_EQ(std::string(e.what()), "That pairing code is not valid.");
    }

    // The token cannot be written: the failure passes, nothing is stored.
    server.answer({200, R"({"token":"t","deviceId":"d","workspaceName":"w"})"});
    credentials->setReachable(false);
    EXPECT_THROW(runTask(c.pair("ABCD-EFGH", "Desk", server.url())), CredentialStoreError);

    EXPECT_TRUE(preferences->values().empty());
    EXPECT_TRUE(credentials->values().empty());
    EXPECT_FALSE(c.paired());

    // The settings cannot be saved: the token stays, the failure passes.
    credentials->setReachable(true);
    preferences->setFailing(true);
    server.answer({200, R"({"token":"t2","deviceId":"d","workspaceName":"w"})"});
    EXPECT_THROW(runTask(c.pair("ABCD-EFGH", "Desk", server.url())), PreferencesError);
    // The token is written before the settings, so it is left behind when the settings fail.
    EXPECT_EQ(credentials->values().at(keys::deviceToken), "t2");
}

// The self-signed certificate is refused during the handshake, so no request reaches the server.
// The message names host, port and the untrusted certificate.
TEST_F(ControllerTest, PairingWithARefusedCertificateSaysWhyAsTheStatusLineDoes) {
    const test::SelfSignedCertificate certificate;
    CannedServer server(certificate);
    auto& c = controller();
    runTask(c.init());
    try {
        runTask(c.pair("ABCD-EFGH", "Desk", server.url()));
        FAIL() << "pairing succeeded";
    } catch (const TransportError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Couldn't make a secure connection to 127.0.0.1:" + std::to_string(server.port()) +
                      ". Check the server address. The server's certificate isn't trusted by "
                      "this computer.");
    }
    EXPECT_TRUE(server.seen().empty());
    EXPECT_FALSE(c.paired());
}

TEST_F(ControllerTest, PairingWhilePairedIsRefusedAndChangesNothing) {
    CannedServer server;
    storeConfig({"/a"}, false);
    auto& c = controller();
    runTask(c.init());
    ASSERT_EQ(liveRunners(), 1);
    const auto before = c.config();
    server.answer({200, R"({"token":"t","deviceId":"new","workspaceName":"w"})"});
    // Pairing from the dashboard and pairing directly are both refused with the same message
    // before any request is sent.
    const std::function<void()> pairings[] = {
        [&] { runTask(c.pairFromDashboard("WXYZ-1234")); },
        [&] { runTask(c.pair("WXYZ-1234", "Desk", server.url())); },
    };
    for (const auto& pairing : pairings) {
        try {
            pairing();
            ADD_FAILURE() << "pairing while paired succeeded";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), "This computer is already connected. Unpair it first.");
        }
    }
    EXPECT_TRUE(server.seen().empty());
    EXPECT_EQ(c.config(), before);
    EXPECT_EQ(runTask(ConfigStore(preferences, credentials).load()), before);
    EXPECT_EQ(credentials->values().at(keys::deviceToken), "tok-1");
    EXPECT_EQ(liveRunners(), 1);
}

// An unpaired report clears the settings this code owns but leaves the unrelated key. The clearing
// finishes later, hence the wait until one value remains. Autostart is not touched.
TEST_F(ControllerTest, RunnerReportingUnpairedClearsTheStoresButKeepsAutostart) {
    storeConfig({"/a"}, false);
    runTask(preferences->setString("other.key", "kept"));
    auto& c = controller();
    runTask(c.init());
    runners[0]->onStatus(AgentStatus{.state = AgentState::unpaired});
    EXPECT_EQ(c.state(), "unpaired");
    EXPECT_FALSE(c.paired());
    ASSERT_TRUE(obrisk::test::waitUntil([&] { return preferences->values().size() == 1; }));
    EXPECT_TRUE(preferences->values().count("other.key"));
    EXPECT_TRUE(credentials->values().empty());
    EXPECT_EQ(autostart->disables, 0);

    // Stopping afterwards keeps showing that the pairing is gone.
    runTask(c.start());
    EXPECT_EQ(c.state(), "unpaired");
}

TEST_F(ControllerTest, StartAtSignInStaysAsTheUserLeftIt) {
    storeConfig({"/a"}, false);
    autostart->on = true;
    auto& c = controller();
    runTask(c.init());
    EXPECT_TRUE(c.startsAtSignIn());

    // Off by the switch: restarts and new folders never turn it back on.
    runTask(c.setStartAtSignIn(false));
    EXPECT_FALSE(c.startsAtSignIn());
    runTask(c.start());
    runTask(c.setRoots({"/a", "/b"}));
    EXPECT_FALSE(autostart->on);
    EXPECT_EQ(autostart->enables, 0);

    // Off by the desktop's settings while running: seen at the next start-up.
    runTask(c.setStartAtSignIn(true));
    EXPECT_TRUE(c.startsAtSignIn());
    autostart->on = false;
    // The new controller replaces the first. At init it reads autostart from the fake, which is
    // now off, so the switch shows off. Enables stays at 1, from the earlier switch-on.
    auto& again = controller();
    runTask(again.init());
    EXPECT_FALSE(again.startsAtSignIn());
    EXPECT_EQ(autostart->enables, 1);

    // A change that fails is reported, and the switch shows what is.
    autostart->fail = true;
    // The failed enable throws, and the switch still reports off.
    EXPECT_THROW(runTask(again.setStartAtSignIn(true)), std::runtime_error);
    EXPECT_FALSE(again.startsAtSignIn());
}

TEST_F(ControllerTest, UnpairStopsClearsAndDisablesAutostart) {
    storeConfig({"/a"}, false);
    auto& c = controller();
    runTask(c.init());
    runners[0]->onStatus(AgentStatus{.state = AgentState::online, .commandsRun = 4});
    // The failing autostart does not stop the unpair. The disable still counts once.
    autostart->fail = true;  // ignored
    runTask(c.unpair());
    EXPECT_TRUE(runners[0]->stopped);
    EXPECT_FALSE(c.hasRunner());
    EXPECT_FALSE(c.paired());
    EXPECT_EQ(c.status(), kStopped);
    EXPECT_TRUE(preferences->values().empty());
    EXPECT_TRUE(credentials->values().empty());
    EXPECT_EQ(autostart->disables, 1);
    // These keys are not part of the seven saved settings, yet unpair removes each of them, as the
    // removal log shows.
    for (const char* key : {keys::rootVolumes, keys::knownVolumes, keys::allowMobileData}) {
        EXPECT_NE(std::find(preferences->log().begin(), preferences->log().end(), std::string("remove ") + key),
                  preferences->log().end());
    }
}

// The credential store becomes reachable during the third wait. Meanwhile the status shows
// starting with "Connecting", and the runner then gets the stored token.
TEST_F(ControllerTest, UnreachableCredentialStoreIsWaitedFor) {
    storeConfig({"/a"}, false);
    credentials->setReachable(false);
    auto& c = controller();
    std::vector<AgentStatus> seen;
    QObject::connect(&c, &AgentController::changed, [&] { seen.push_back(c.status()); });
    onWait = [&] {
        if (waits.size() == 3) credentials->setReachable(true);
    };
    runTask(c.init());
    EXPECT_EQ(waits, std::vector<std::string>(3, "credentials"));
    const AgentStatus connecting{.state = AgentState::starting, .message = "Connecting"};
    EXPECT_NE(std::find(seen.begin(), seen.end(), connecting), seen.end());
    ASSERT_EQ(runners.size(), 1u);
    EXPECT_EQ(runners[0]->api->token(), "tok-1");
    EXPECT_TRUE(c.paired());
}

TEST_F(ControllerTest, CredentialStoreUnreachableForTheWholeWaitCountsAsNoToken) {
    storeConfig({"/a"}, false);
    const auto storedBefore = preferences->values();
    credentials->setReachable(false);
    auto& c = controller();
    runTask(c.init());
    // The wait is measured on the clock: late timers can only make for fewer retries.
    EXPECT_GE(waits.size(), 1u);
    EXPECT_LE(waits.size(), static_cast<size_t>(timing.credentialWaitMax / timing.credentialRetryEvery));
    EXPECT_EQ(c.state(), "unpaired");
    EXPECT_FALSE(c.paired());
    EXPECT_TRUE(runners.empty());
    EXPECT_EQ(preferences->values(), storedBefore);
}

TEST_F(ControllerTest, EachReadsOwnTimeCountsTowardsTheCredentialWait) {
    // Each read runs into its own time limit (here 40 ms against a 120 ms
    // wait): counting only the pauses between reads would try 24 times.
    storeConfig({"/a"}, false);
    credentials->setReachable(false);
    auto& c = controller(true, std::chrono::milliseconds(40));
    const auto started = std::chrono::steady_clock::now();
    runTask(c.init());
    // Finishing well under 1 s confirms that the slow reads' own time counted towards the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_LE(waits.size(), 3u);
    EXPECT_EQ(c.state(), "unpaired");
    EXPECT_TRUE(runners.empty());
}

TEST_F(ControllerTest, OverlappingStartsLeaveOneRunnerWithTheLatestRoots) {
    storeConfig({}, false);
    // Slow credential reads make the three operations overlap. Only the last roots, {"/b"},
    // survive in the store and in the one live runner.
    auto& c = controller(true);
    runTask(c.init());
    auto first = c.setRoots({"/a"});
    auto second = c.setRoots({"/b"});
    auto third = c.start();
    runTask(std::move(first));
    runTask(std::move(second));
    runTask(std::move(third));
    EXPECT_EQ(liveRunners(), 1);
    ASSERT_FALSE(runners.empty());
    EXPECT_EQ(runners.back()->roots, (std::vector<std::string>{"/b"}));
    EXPECT_EQ(storedRoots(), (std::vector<std::string>{"/b"}));

    // A pause while a start still reads the token wins.
    auto resume = c.start();
    auto pause = c.stop();
    runTask(std::move(resume));
    runTask(std::move(pause));
    EXPECT_EQ(liveRunners(), 0);
    EXPECT_EQ(c.status(), kPaused);
    EXPECT_EQ(storedPaused(), true);
}

TEST_F(ControllerTest, RunnerThatFailsShowsWhy) {
    storeConfig({"/a"}, false);
    failNextRun = true;
    auto& c = controller();
    runTask(c.init());
    EXPECT_FALSE(c.hasRunner());
    // The exception text becomes the status message, with the default state, and no runner is
    // kept.
    EXPECT_EQ(c.status(), (AgentStatus{.message = "The runner broke."}));
}

TEST_F(ControllerTest, TicketsReportTheEndOfOperations) {
    CannedServer server;
    auto& c = controller();
    runTask(c.init());
    std::map<int, std::pair<bool, QString>> outcome;
    QObject::connect(&c, &AgentController::operationFinished, [&](int ticket, bool ok, const QString& error) {
        outcome[ticket] = {ok, error};
    });

    server.answer({404, "<html></html>", "text/html"});
    // Each request returns a ticket at once. Its result arrives later through operationFinished,
    // which is why the outcome map is still empty right after both calls.
    const int pairTicket = c.requestPair("ABCD-EFGH", "Desk", QString::fromStdString(server.url()));
    const int rootsTicket = c.requestSetRoots({"/a"});  // not paired
    EXPECT_TRUE(outcome.empty());                       // never before the ticket is known
    ASSERT_TRUE(obrisk::test::waitUntil([&] { return outcome.size() == 2; }));
    // A 404 with an HTML body reads as an address that has no server. Setting roots while unpaired
    // fails with a bad-state text.
    EXPECT_EQ(outcome[pairTicket],
              std::make_pair(false, QString("That address doesn't have a Zenthra server. Check the server address.")));
    EXPECT_EQ(outcome[rootsTicket], std::make_pair(false, QString("Bad state: This device isn't paired.")));

    // failureText gives an empty string for an operation that succeeds.
    EXPECT_EQ(runTask(AgentController::failureText(c.stop())), "");

    // A refusal without a text is still a failure, with a text to show.
    server.answer({400, R"({"error":""})"});
    const int emptyTicket = c.requestPair("ABCD-EFGH", "Desk", QString::fromStdString(server.url()));
    ASSERT_TRUE(obrisk::test::waitUntil([&] { return outcome.count(emptyTicket) > 0; }));
    // An empty error text still gives a message, built from the status code: 400 here.
    EXPECT_EQ(outcome[emptyTicket],
              std::make_pair(false, QString("The Zenthra server refused the request (error 400).")));
    EXPECT_FALSE(c.paired());
}

TEST_F(ControllerTest, DisposeReleasesTheListeners) {
    storeConfig({"/a"}, false);
    auto& c = controller();
    int notified = 0;
    QObject::connect(&c, &AgentController::changed, [&] { ++notified; });
    runTask(c.init());
    EXPECT_GT(notified, 0);
    const int before = notified;
    // After dispose, the changed signal no longer reaches listeners. The controller still records
    // statuses from its runner, which keeps running.
    c.dispose();
    runners[0]->onStatus(AgentStatus{.state = AgentState::online});
    EXPECT_EQ(notified, before);
    // The runner keeps running.
    EXPECT_FALSE(runners[0]->stopped);
    EXPECT_EQ(c.state(), "online");
}
