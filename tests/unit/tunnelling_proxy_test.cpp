// The proxy factory asks the system once per kind of query and origin while
// its answer lasts: every chunk of a transfer has its own address, and none
// of them may cost a round trip to the proxy library.

#include "core/net/tunnelling_proxy.h"

#include <gtest/gtest.h>

#include <vector>

namespace obrisk {
namespace {

// Stands in for the system: answers a caching HTTP proxy whose port tells
// which lookup gave it, and keeps what it was asked.
struct CountingSystem {
    std::vector<QNetworkProxyQuery> asked;

    TunnellingProxyFactory factory() {
        return TunnellingProxyFactory([this](const QNetworkProxyQuery& query) {
            asked.push_back(query);
            return QList<QNetworkProxy>{
                QNetworkProxy(QNetworkProxy::HttpCachingProxy, "proxy.test", quint16(3128 + asked.size()))};
        });
    }
};

TEST(TunnellingProxyTest, OneLookupPerOrigin) {
    struct Case {
        const char* url;
        // Which lookup's answer comes back (1 for the first), and what the
        // system was asked for it.
        int answer;
        const char* asked;
    };
    const Case cases[] = {
        {"http://zenthra.test:8470/api/agent/transfers/t1/data?offset=0", 1, "http://zenthra.test:8470"},
        {"http://zenthra.test:8470/api/agent/transfers/t1/data?offset=1048576", 1, nullptr},
        {"http://zenthra.test:8470/api/agent/heartbeat", 1, nullptr},
        {"http://user:secret@ZENTHRA.test:8470/#top", 1, nullptr},
        {"https://zenthra.test:8470/api/agent/heartbeat", 2, "https://zenthra.test:8470"},
        {"http://zenthra.test:8471/api/agent/heartbeat", 3, "http://zenthra.test:8471"},
        {"http://other.test:8470/api/agent/heartbeat?offset=0", 4, "http://other.test:8470"},
        {"https://zenthra.test/api/health", 5, "https://zenthra.test"},
        {"https://zenthra.test:443/api/agent/commands?wait=25", 5, nullptr},
        {"http://zenthra.test:443/api/health", 6, "http://zenthra.test:443"},
    };
    CountingSystem system;
    TunnellingProxyFactory factory = system.factory();
    for (const Case& c : cases) {
        const QList<QNetworkProxy> proxies = factory.queryProxy(QNetworkProxyQuery(QUrl(c.url)));
        ASSERT_EQ(proxies.size(), 1) << c.url;
        EXPECT_EQ(proxies.first().port(), 3128 + c.answer) << c.url;
        ASSERT_EQ(system.asked.size(), size_t(c.answer)) << c.url;
        if (c.asked) {
            // The origin alone: no path, query or credentials reach the system.
            EXPECT_EQ(system.asked.back().url(), QUrl(c.asked)) << c.url;
            EXPECT_EQ(system.asked.back().queryType(), QNetworkProxyQuery::UrlRequest) << c.url;
        }
    }
}

TEST(TunnellingProxyTest, OtherKindsOfQueryHaveTheirOwnAnswer) {
    CountingSystem system;
    TunnellingProxyFactory factory = system.factory();
    factory.queryProxy(QNetworkProxyQuery(QUrl("http://zenthra.test:8470/api/health")));
    const QNetworkProxyQuery socket("zenthra.test", 8470, "http", QNetworkProxyQuery::TcpSocket);
    EXPECT_EQ(factory.queryProxy(socket).first().port(), 3128 + 2);
    EXPECT_EQ(factory.queryProxy(socket).first().port(), 3128 + 2);
    EXPECT_EQ(factory.queryProxy(QNetworkProxyQuery("zenthra.test", 8471, "http", QNetworkProxyQuery::TcpSocket))
                  .first()
                  .port(),
              3128 + 3);
    EXPECT_EQ(factory.queryProxy(QNetworkProxyQuery("zenthra.test", 8470, "http", QNetworkProxyQuery::UdpSocket))
                  .first()
                  .port(),
              3128 + 4);
    ASSERT_EQ(system.asked.size(), 4u);
    EXPECT_EQ(system.asked[1].peerHostName(), "zenthra.test");
    EXPECT_EQ(system.asked[1].peerPort(), 8470);
}

// Both the fresh answer and the kept one: an HTTP proxy is a tunnel, plain
// HTTP too.
TEST(TunnellingProxyTest, AnHttpProxyIsOnlyATunnel) {
    CountingSystem system;
    TunnellingProxyFactory factory = system.factory();
    for (int i = 0; i < 2; ++i) {
        const QNetworkProxy proxy = factory.queryProxy(QNetworkProxyQuery(QUrl("http://zenthra.test/"))).first();
        EXPECT_EQ(proxy.type(), QNetworkProxy::HttpProxy);
        EXPECT_TRUE(proxy.capabilities() & QNetworkProxy::TunnelingCapability);
        EXPECT_FALSE(proxy.capabilities() & QNetworkProxy::CachingCapability);
    }
    EXPECT_EQ(system.asked.size(), 1u);
}

}  // namespace
}  // namespace obrisk
