#pragma once

// The session's proxy (Qt's system configuration: on Linux http_proxy,
// https_proxy and no_proxy; hosts in no_proxy and loopback addresses are
// reached directly), used only as a CONNECT tunnel, plain HTTP too: the
// proxy forwards bytes and never sees a request, its headers or the token.

#include <QHash>
#include <QNetworkProxyFactory>

#include <chrono>
#include <mutex>

class QNetworkAccessManager;

namespace obrisk {

// The system's answer for a URL is kept for a few seconds: asking it is a
// round trip to the proxy library's own thread, and the same URL is asked
// about again for each new connection (requests retried while a server is
// down, the window's repeated server checks).
class TunnellingProxyFactory : public QNetworkProxyFactory {
public:
    static constexpr std::chrono::seconds kAnswerLife{5};

    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query = QNetworkProxyQuery()) override;

private:
    struct Answer {
        QList<QNetworkProxy> proxies;
        std::chrono::steady_clock::time_point expires;
    };
    std::mutex _mutex;
    QHash<QString, Answer> _answers;
};

// Gives `manager` a TunnellingProxyFactory of its own.
void useTunnellingProxy(QNetworkAccessManager& manager);

}  // namespace obrisk
