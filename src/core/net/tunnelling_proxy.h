#pragma once

// The session's proxy (Qt's system configuration: on Linux http_proxy,
// https_proxy and no_proxy; hosts in no_proxy and loopback addresses are
// reached directly), used only as a CONNECT tunnel, plain HTTP too: the
// proxy forwards bytes and never sees a request, its headers or the token.

#include <QHash>
#include <QNetworkProxyFactory>

#include <chrono>
#include <functional>
#include <mutex>

namespace obrisk {

// The system's answer is kept for a few seconds, per kind of query and
// origin (scheme, host and port): asking it is a round trip to the proxy
// library's own thread, and every new connection asks again (requests
// retried while a server is down, each chunk of a transfer at its own
// address). The system is asked about the origin alone, so the answer kept
// is exactly the one for its key, and no path or query reaches a proxy
// script.
class TunnellingProxyFactory : public QNetworkProxyFactory {
public:
    static constexpr std::chrono::seconds kAnswerLife{5};

    // How the system is asked (Qt's system configuration unless given).
    using SystemLookup = std::function<QList<QNetworkProxy>(const QNetworkProxyQuery&)>;

    explicit TunnellingProxyFactory(SystemLookup lookup = &QNetworkProxyFactory::systemProxyForQuery);

    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query = QNetworkProxyQuery()) override;

private:
    struct Answer {
        QList<QNetworkProxy> proxies;
        std::chrono::steady_clock::time_point expires;
    };
    const SystemLookup _lookup;
    std::mutex _mutex;
    QHash<QString, Answer> _answers;
};

}  // namespace obrisk
