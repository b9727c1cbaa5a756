#include "platform/network_policy.h"

#include <QNetworkInformation>

#include <algorithm>

namespace obrisk {

SystemConnectivity::SystemConnectivity() {
    if (!QNetworkInformation::instance()) {
        QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::TransportMedium);
    }
}

std::optional<std::vector<NetworkKind>> SystemConnectivity::connectedKinds() {
    const QNetworkInformation* info = QNetworkInformation::instance();
    if (!info || !info->supports(QNetworkInformation::Feature::TransportMedium)) return std::nullopt;
    switch (info->transportMedium()) {
    case QNetworkInformation::TransportMedium::WiFi: return std::vector{NetworkKind::wifi};
    case QNetworkInformation::TransportMedium::Ethernet: return std::vector{NetworkKind::ethernet};
    case QNetworkInformation::TransportMedium::Cellular: return std::vector{NetworkKind::cellular};
    case QNetworkInformation::TransportMedium::Bluetooth: return std::vector{NetworkKind::bluetooth};
    case QNetworkInformation::TransportMedium::Unknown: break;
    }
    return std::nullopt;
}

PhoneNetworkPolicy::PhoneNetworkPolicy(bool allowMobileData, std::shared_ptr<ConnectivitySource> connectivity)
    : _allowMobileData(allowMobileData), _connectivity(std::move(connectivity)) {}

QCoro::Task<std::optional<std::string>> PhoneNetworkPolicy::blockReason() {
    if (_allowMobileData) co_return std::nullopt;
    const std::optional<std::vector<NetworkKind>> kinds = _connectivity->connectedKinds();
    if (!kinds) co_return std::nullopt;
    const auto connected = [&](NetworkKind kind) {
        return std::find(kinds->begin(), kinds->end(), kind) != kinds->end();
    };
    if (connected(NetworkKind::wifi) || connected(NetworkKind::ethernet) || !connected(NetworkKind::cellular)) {
        co_return std::nullopt;
    }
    co_return "Waiting for Wi-Fi (mobile data is off for transfers)";
}

}  // namespace obrisk
