#pragma once

// The network policy of the background service: transfers wait for Wi-Fi
// or Ethernet unless the user allows mobile data.

#include "core/transfer/network_policy.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace obrisk {

enum class NetworkKind { wifi, ethernet, cellular, bluetooth };

// Tells which kinds of network are connected.
class ConnectivitySource {
public:
    virtual ~ConnectivitySource() = default;
    // The kinds connected now; nothing when the platform cannot tell them.
    virtual std::optional<std::vector<NetworkKind>> connectedKinds() = 0;
};

// The operating system's view, through QNetworkInformation. Create and use
// it on the thread of the application object.
class SystemConnectivity final : public ConnectivitySource {
public:
    SystemConnectivity();
    std::optional<std::vector<NetworkKind>> connectedKinds() override;
};

class PhoneNetworkPolicy final : public NetworkPolicy {
public:
    PhoneNetworkPolicy(bool allowMobileData, std::shared_ptr<ConnectivitySource> connectivity);
    // Holds transfers back only while mobile data is off and the connection
    // is known to be mobile data, with no Wi-Fi or Ethernet beside it. The
    // platform often cannot tell the kind (a server without a network
    // manager); such a machine must not wait for Wi-Fi for ever.
    QCoro::Task<std::optional<std::string>> blockReason() override;

private:
    bool _allowMobileData;
    std::shared_ptr<ConnectivitySource> _connectivity;
};

}  // namespace obrisk
