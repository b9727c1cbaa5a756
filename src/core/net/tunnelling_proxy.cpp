#include "core/net/tunnelling_proxy.h"

#include <QNetworkAccessManager>

namespace obrisk {

QList<QNetworkProxy> TunnellingProxyFactory::queryProxy(const QNetworkProxyQuery& query) {
    const QString key = QString::number(query.queryType()) + QLatin1Char(' ') + query.url().toString() +
                        QLatin1Char(' ') + query.peerHostName() + QLatin1Char(':') + QString::number(query.peerPort());
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(_mutex);
        const auto found = _answers.constFind(key);
        if (found != _answers.constEnd() && found->expires > now) return found->proxies;
    }
    QList<QNetworkProxy> proxies = systemProxyForQuery(query);
    for (QNetworkProxy& proxy : proxies) {
        if (proxy.type() != QNetworkProxy::HttpProxy && proxy.type() != QNetworkProxy::HttpCachingProxy) continue;
        // Without the caching capability Qt tunnels plain HTTP as well.
        proxy.setType(QNetworkProxy::HttpProxy);
        proxy.setCapabilities((proxy.capabilities() | QNetworkProxy::TunnelingCapability) &
                              ~QNetworkProxy::CachingCapability);
    }
    std::lock_guard lock(_mutex);
    // Stale answers go when one is added, so the table never outgrows the
    // URLs of a few seconds.
    _answers.removeIf([now](const auto& item) { return item.value().expires <= now; });
    _answers.insert(key, Answer{proxies, now + kAnswerLife});
    return proxies;
}

// The manager owns the factory.
void useTunnellingProxy(QNetworkAccessManager& manager) { manager.setProxyFactory(new TunnellingProxyFactory); }

}  // namespace obrisk
