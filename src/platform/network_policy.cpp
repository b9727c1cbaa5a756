#include "platform/network_policy.h"

#include <QNetworkInformation>
#include <QNetworkInterface>

#include <algorithm>

namespace obrisk {
namespace {

bool anyLinkUp() {
    for (const QNetworkInterface& link : QNetworkInterface::allInterfaces()) {
        const auto flags = link.flags();
        if (flags.testFlag(QNetworkInterface::IsLoopBack) || !flags.testFlag(QNetworkInterface::IsRunning)) continue;
        if (!link.addressEntries().isEmpty()) return true;
    }
    return false;
}

}  // namespace

NetworkState SystemConnectivity::state() {
    // Loaded with the first question (a transfer), not at start: the backend
    // brings Qt's D-Bus module or GLib's GIO, which stay in memory from then on.
    // Without NetworkManager (Qt's only default on Linux), GLib's monitor
    // still tells whether any route leads out.
    if (!_backendTried && !QNetworkInformation::instance() && !QNetworkInformation::loadDefaultBackend()) {
        QNetworkInformation::loadBackendByName(u"glib");
    }
    _backendTried = true;
    using Feature = QNetworkInformation::Feature;
    NetworkState state;
    const QNetworkInformation* info = QNetworkInformation::instance();
    if (!info) return state;
    if (info->supports(Feature::Reachability)) {
        switch (info->reachability()) {
        case QNetworkInformation::Reachability::Disconnected:
            // Some backends say so for "no route beyond the local network":
            // with a link up, a server nearby may still be reached.
            if (!anyLinkUp()) state.online = false;
            break;
        case QNetworkInformation::Reachability::Unknown: break;
        default: state.online = true; break;
        }
    }
    if (info->supports(Feature::Metered)) state.metered = info->isMetered();
    if (info->supports(Feature::TransportMedium)) {
        switch (info->transportMedium()) {
        case QNetworkInformation::TransportMedium::WiFi: state.kinds = std::vector{NetworkKind::wifi}; break;
        case QNetworkInformation::TransportMedium::Ethernet: state.kinds = std::vector{NetworkKind::ethernet}; break;
        case QNetworkInformation::TransportMedium::Cellular: state.kinds = std::vector{NetworkKind::cellular}; break;
        case QNetworkInformation::TransportMedium::Bluetooth: state.kinds = std::vector{NetworkKind::bluetooth}; break;
        case QNetworkInformation::TransportMedium::Unknown: break;
        }
    }
    return state;
}

PhoneNetworkPolicy::PhoneNetworkPolicy(bool allowMobileData, std::shared_ptr<ConnectivitySource> connectivity)
    : _allowMobileData(allowMobileData), _connectivity(std::move(connectivity)) {}

QCoro::Task<std::optional<std::string>> PhoneNetworkPolicy::blockReason() {
    const NetworkState now = _connectivity->state();
    if (now.online == false) co_return "Waiting for a network connection";
    if (_allowMobileData) co_return std::nullopt;
    const char* const mobileData = "Waiting for Wi-Fi (mobile data is off for transfers)";
    if (now.metered) co_return mobileData;
    if (!now.kinds) co_return std::nullopt;
    const auto connected = [&](NetworkKind kind) {
        return std::find(now.kinds->begin(), now.kinds->end(), kind) != now.kinds->end();
    };
    if (connected(NetworkKind::wifi) || connected(NetworkKind::ethernet) || !connected(NetworkKind::cellular)) {
        co_return std::nullopt;
    }
    co_return mobileData;
}

}  // namespace obrisk
