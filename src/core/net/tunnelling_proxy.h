#pragma once

// The session's proxy (Qt's system configuration: on Linux http_proxy,
// https_proxy and no_proxy; hosts in no_proxy and loopback addresses are
// reached directly), used only as a CONNECT tunnel, plain HTTP too: the
// proxy forwards bytes and never sees a request, its headers or the token.

#include <QNetworkProxyFactory>

class QNetworkAccessManager;

namespace obrisk {

class TunnellingProxyFactory : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query = QNetworkProxyQuery()) override;
};

// Gives `manager` a TunnellingProxyFactory of its own.
void useTunnellingProxy(QNetworkAccessManager& manager);

}  // namespace obrisk
