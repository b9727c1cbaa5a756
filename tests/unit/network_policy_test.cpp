/*
 * Checks which reason, if any, a network policy gives for holding transfers back. AlwaysAllowed
 * must never give one. PhoneNetworkPolicy is fed fixed NetworkStates through a counting
 * ConnectivitySource, which proves the state is asked for on every call. The same policy is then
 * run against SystemConnectivity on the host, and again inside an empty network namespace by
 * relaunching this binary with one test selected.
 */
#include "core/transfer/network_policy.h"
#include "platform/network_policy.h"
#include "support/run_task.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QProcess>

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace obrisk {
namespace {

using test::runTask;

// The exact texts the policy returns as block reasons.
const std::string kWaitForWifi = "Waiting for Wi-Fi (mobile data is off for transfers)";
const std::string kWaitForNetwork = "Waiting for a network connection";

// Returns the state it was built with and counts each call in `asked`.
class FixedConnectivity final : public ConnectivitySource {
public:
    explicit FixedConnectivity(NetworkState state) : _state(std::move(state)) {}
    NetworkState state() override {
        ++asked;
        return _state;
    }
    int asked = 0;

private:
    NetworkState _state;
};

TEST(NetworkPolicyTest, AlwaysAllowedNeverHoldsBack) {
    AlwaysAllowed policy;
    EXPECT_EQ(runTask(policy.blockReason()), std::nullopt);
}

struct PhoneCase {
    const char* what;
    bool allowMobileData;
    NetworkState state;
    std::optional<std::string> reason;
};

// With mobile data allowed, only a missing connection blocks. With it off, cellular-only or
// metered links block, even when the kind is unknown. Cellular beside wi-fi or ethernet, and a
// state the platform leaves unset, do not block.
TEST(NetworkPolicyTest, PhonePolicyWaitsForAConnectionAndHoldsBackKnownMobileData) {
    using enum NetworkKind;
    const std::vector<PhoneCase> cases = {
        {"mobile data allowed, cellular only", true, {.online = true, .kinds = std::vector{cellular}}, std::nullopt},
        {"mobile data allowed, metered",
         true,
         {.online = true, .kinds = std::vector{wifi}, .metered = true},
         std::nullopt},
        {"mobile data allowed, kinds unknown", true, NetworkState{}, std::nullopt},
        {"mobile data allowed, no connection", true, {.online = false}, kWaitForNetwork},
        {"no connection", false, {.online = false}, kWaitForNetwork},
        {"cellular only", false, {.online = true, .kinds = std::vector{cellular}}, kWaitForWifi},
        {"a phone's hotspot: metered wi-fi",
         false,
         {.online = true, .kinds = std::vector{wifi}, .metered = true},
         kWaitForWifi},
        {"metered, kind unknown", false, {.metered = true}, kWaitForWifi},
        {"wi-fi", false, {.online = true, .kinds = std::vector{wifi}}, std::nullopt},
        {"ethernet", false, {.online = true, .kinds = std::vector{ethernet}}, std::nullopt},
        {"cellular beside wi-fi", false, {.online = true, .kinds = std::vector{cellular, wifi}}, std::nullopt},
        {"cellular beside ethernet", false, {.online = true, .kinds = std::vector{ethernet, cellular}}, std::nullopt},
        {"platform cannot tell", false, NetworkState{}, std::nullopt},
        {"reachable, kind unknown", false, {.online = true}, std::nullopt},
        {"bluetooth only", false, {.online = true, .kinds = std::vector{bluetooth}}, std::nullopt},
        {"nothing named", false, {.kinds = std::vector<NetworkKind>{}}, std::nullopt},
    };
    for (const PhoneCase& c : cases) {
        auto connectivity = std::make_shared<FixedConnectivity>(c.state);
        PhoneNetworkPolicy policy(c.allowMobileData, connectivity);
        EXPECT_EQ(runTask(policy.blockReason()), c.reason) << c.what;
        // Asked afresh every time: the connection changes while the agent runs.
        EXPECT_EQ(runTask(policy.blockReason()), c.reason) << c.what;
        // Two blockReason calls must mean two state() calls, never a cached answer.
        EXPECT_EQ(connectivity->asked, 2) << c.what;
    }
}

// The platform's own view: here, where a route leads out, transfers go; in
// a network namespace of its own (no link, no route) they wait for a
// connection. The namespace part runs as a copy of this test under unshare.
TEST(NetworkPolicyTest, SystemConnectivityWaitsOnlyWithoutAnyConnection) {
    auto connectivity = std::make_shared<SystemConnectivity>();
    const NetworkState state = connectivity->state();
    PhoneNetworkPolicy policy(false, connectivity);
    // Set only in the copy started under unshare below, so this branch runs inside the empty
    // namespace.
    if (qEnvironmentVariableIsSet("OBRISK_TEST_EMPTY_NETNS")) {
        // A backend that cannot tell reachability leaves `online` unset, and nothing is tested
        // then.
        if (!state.online.has_value()) GTEST_SKIP() << "no backend tells reachability here";
        EXPECT_EQ(state.online, false);
        EXPECT_EQ(runTask(policy.blockReason()), kWaitForNetwork);
        // Even with mobile data allowed, no connection still means waiting.
        EXPECT_EQ(runTask(PhoneNetworkPolicy(true, connectivity).blockReason()), kWaitForNetwork);
        return;
    }
    // On the host, an unknown reachability passes; only a definite "offline" fails.
    EXPECT_NE(state.online, false);
    // Checked only when !state.metered holds, since a metered host link could hold transfers back
    // with mobile data off.
    if (!state.metered) {
        EXPECT_EQ(runTask(policy.blockReason()), std::nullopt);
    }

    // unshare --net needs root, so the namespace half is skipped for other users.
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    QProcess inside;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("OBRISK_TEST_EMPTY_NETNS", "1");
    inside.setProcessEnvironment(env);
    // Reruns this very binary in a new network namespace with no link or route, filtered to this
    // one test.
    inside.start("unshare", {"--net", QCoreApplication::applicationFilePath(),
                             "--gtest_filter=NetworkPolicyTest.SystemConnectivityWaitsOnlyWithoutAnyConnection"});
    ASSERT_TRUE(inside.waitForFinished(60000));
    const QByteArray out = inside.readAllStandardOutput() + inside.readAllStandardError();
    // A skip inside the namespace, where no backend reports reachability, becomes a skip here
    // rather than a failure.
    if (out.contains("[  SKIPPED ]")) GTEST_SKIP() << out.toStdString();
    EXPECT_EQ(inside.exitCode(), 0) << out.toStdString();
    // gtest's summary must show that exactly one test passed inside the namespace.
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
}

}  // namespace
}  // namespace obrisk
