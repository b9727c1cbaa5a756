#pragma once

// The network policy of the background service: transfers wait for a
// connection, and for Wi-Fi or Ethernet unless the user allows mobile data.

#include "core/transfer/network_policy.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace obrisk {

enum class NetworkKind { wifi, ethernet, cellular, bluetooth };

// What the platform tells of the connection now.
struct NetworkState {
    // Whether a network is reachable at all; nothing when the platform cannot tell.
    std::optional<bool> online;
    // The kinds connected; nothing when the platform cannot tell them.
    std::optional<std::vector<NetworkKind>> kinds;
    // Paid by the amount, as a phone's hotspot is marked.
    bool metered = false;
};

class ConnectivitySource {
public:
    virtual ~ConnectivitySource() = default;
    virtual NetworkState state() = 0;
};

// The operating system's view, through QNetworkInformation. Create and use
// it on the thread of the application object.
class SystemConnectivity final : public ConnectivitySource {
public:
    NetworkState state() override;

private:
    bool _backendTried = false;
};

class PhoneNetworkPolicy final : public NetworkPolicy {
public:
    PhoneNetworkPolicy(bool allowMobileData, std::shared_ptr<ConnectivitySource> connectivity);
    // Holds transfers back while no network is reachable, and, while mobile
    // data is off, on a metered connection or one known to be mobile data
    // with no Wi-Fi or Ethernet beside it. What the platform cannot tell (a
    // server without a network manager) never holds transfers back.
    QCoro::Task<std::optional<std::string>> blockReason() override;

private:
    bool _allowMobileData;
    std::shared_ptr<ConnectivitySource> _connectivity;
};

}  // namespace obrisk
