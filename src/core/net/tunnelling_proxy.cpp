#include "core/net/tunnelling_proxy.h"

#include <QNetworkAccessManager>

namespace obrisk {

QList<QNetworkProxy> TunnellingProxyFactory::queryProxy(const QNetworkProxyQuery& query) {
    QList<QNetworkProxy> proxies = systemProxyForQuery(query);
    for (QNetworkProxy& proxy : proxies) {
        if (proxy.type() != QNetworkProxy::HttpProxy && proxy.type() != QNetworkProxy::HttpCachingProxy) continue;
        // Without the caching capability Qt tunnels plain HTTP as well.
        proxy.setType(QNetworkProxy::HttpProxy);
        proxy.setCapabilities((proxy.capabilities() | QNetworkProxy::TunnelingCapability) &
                              ~QNetworkProxy::CachingCapability);
    }
    return proxies;
}

// The manager owns the factory.
void useTunnellingProxy(QNetworkAccessManager& manager) { manager.setProxyFactory(new TunnellingProxyFactory); }

}  // namespace obrisk
