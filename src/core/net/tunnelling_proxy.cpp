#include "core/net/tunnelling_proxy.h"

#include <utility>

namespace obrisk {

namespace {

// A URL query reduced to its origin; any other query as it is.
QNetworkProxyQuery originQuery(const QNetworkProxyQuery& query) {
    if (query.queryType() != QNetworkProxyQuery::UrlRequest) return query;
    QUrl origin =
        query.url().adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
    // "http://host:80" and "http://host" are one origin.
    const int defaultPort = origin.scheme() == QLatin1String("https")  ? 443
                            : origin.scheme() == QLatin1String("http") ? 80
                                                                       : -1;
    if (origin.port() == defaultPort) origin.setPort(-1);
    return QNetworkProxyQuery(origin, QNetworkProxyQuery::UrlRequest);
}

QString keyOf(const QNetworkProxyQuery& query) {
    QString key = QString::number(query.queryType()) + QLatin1Char(' ');
    if (query.queryType() == QNetworkProxyQuery::UrlRequest) return key + query.url().toString(QUrl::FullyEncoded);
    return key + query.protocolTag() + QLatin1Char(' ') + query.peerHostName() + QLatin1Char(':') +
           QString::number(query.peerPort()) + QLatin1Char(' ') + QString::number(query.localPort());
}

}  // namespace

TunnellingProxyFactory::TunnellingProxyFactory(SystemLookup lookup) : _lookup(std::move(lookup)) {}

QList<QNetworkProxy> TunnellingProxyFactory::queryProxy(const QNetworkProxyQuery& query) {
    const QNetworkProxyQuery asked = originQuery(query);
    const QString key = keyOf(asked);
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(_mutex);
        const auto found = _answers.constFind(key);
        if (found != _answers.constEnd() && found->expires > now) return found->proxies;
    }
    QList<QNetworkProxy> proxies = _lookup(asked);
    for (QNetworkProxy& proxy : proxies) {
        if (proxy.type() != QNetworkProxy::HttpProxy && proxy.type() != QNetworkProxy::HttpCachingProxy) continue;
        // Without the caching capability Qt tunnels plain HTTP as well.
        proxy.setType(QNetworkProxy::HttpProxy);
        proxy.setCapabilities((proxy.capabilities() | QNetworkProxy::TunnelingCapability) &
                              ~QNetworkProxy::CachingCapability);
    }
    std::lock_guard lock(_mutex);
    // Stale answers go when one is added, so the table never outgrows the
    // origins of a few seconds.
    _answers.removeIf([now](const auto& item) { return item.value().expires <= now; });
    _answers.insert(key, Answer{proxies, now + kAnswerLife});
    return proxies;
}

}  // namespace obrisk
