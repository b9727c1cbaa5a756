#include "core/transfer/network_policy.h"
#include "platform/network_policy.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace obrisk {
namespace {

using test::runTask;

const std::string kWaitForWifi = "Waiting for Wi-Fi (mobile data is off for transfers)";

class FixedConnectivity final : public ConnectivitySource {
public:
    explicit FixedConnectivity(std::optional<std::vector<NetworkKind>> kinds) : _kinds(std::move(kinds)) {}
    std::optional<std::vector<NetworkKind>> connectedKinds() override {
        ++asked;
        return _kinds;
    }
    int asked = 0;

private:
    std::optional<std::vector<NetworkKind>> _kinds;
};

TEST(NetworkPolicyTest, AlwaysAllowedNeverHoldsBack) {
    AlwaysAllowed policy;
    EXPECT_EQ(runTask(policy.blockReason()), std::nullopt);
}

struct PhoneCase {
    const char* what;
    bool allowMobileData;
    std::optional<std::vector<NetworkKind>> kinds;
    std::optional<std::string> reason;
};

TEST(NetworkPolicyTest, PhonePolicyHoldsBackOnlyKnownMobileData) {
    using enum NetworkKind;
    const std::vector<PhoneCase> cases = {
        {"mobile data allowed, cellular only", true, std::vector{cellular}, std::nullopt},
        {"mobile data allowed, kinds unknown", true, std::nullopt, std::nullopt},
        {"cellular only", false, std::vector{cellular}, kWaitForWifi},
        {"wi-fi", false, std::vector{wifi}, std::nullopt},
        {"ethernet", false, std::vector{ethernet}, std::nullopt},
        {"cellular beside wi-fi", false, std::vector{cellular, wifi}, std::nullopt},
        {"cellular beside ethernet", false, std::vector{ethernet, cellular}, std::nullopt},
        {"platform cannot tell", false, std::nullopt, std::nullopt},
        {"bluetooth only", false, std::vector{bluetooth}, std::nullopt},
        {"nothing named", false, std::vector<NetworkKind>{}, std::nullopt},
    };
    for (const PhoneCase& c : cases) {
        auto connectivity = std::make_shared<FixedConnectivity>(c.kinds);
        PhoneNetworkPolicy policy(c.allowMobileData, connectivity);
        EXPECT_EQ(runTask(policy.blockReason()), c.reason) << c.what;
        // Asked afresh every time: the connection changes while the agent runs.
        EXPECT_EQ(runTask(policy.blockReason()), c.reason) << c.what;
        EXPECT_EQ(connectivity->asked, c.allowMobileData ? 0 : 2) << c.what;
    }
}

// A machine whose network manager cannot name its connection (a server, a
// container) must not wait for Wi-Fi for ever.
TEST(NetworkPolicyTest, SystemConnectivityThatCannotTellLetsTransfersGo) {
    auto connectivity = std::make_shared<SystemConnectivity>();
    if (connectivity->connectedKinds()) GTEST_SKIP() << "this machine's network manager names its connection";
    PhoneNetworkPolicy policy(false, connectivity);
    EXPECT_EQ(runTask(policy.blockReason()), std::nullopt);
}

}  // namespace
}  // namespace obrisk
