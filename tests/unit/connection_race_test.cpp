// Connections to a name with more than one address, in a network of the
// test's own: the process moves into new network and mount namespaces
// (root only; skipped otherwise), brings up its loopback, gives itself an
// /etc/hosts of its own and has nftables drop TCP SYNs to chosen addresses,
// so that an attempt to them is black-holed as behind a broken route. Every
// address is a loopback one inside that namespace. ctest runs each test in
// a process of its own.

#include "core/net/connection_race.h"
#include "core/base/errors.h"
#include "core/net/http_client.h"

#include "support/run_task.h"
#include "unit/canned_server.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QHostInfo>
#include <QNetworkReply>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace obrisk {
namespace {

using namespace std::chrono_literals;
using test::CannedServer;
using test::runTask;

// Names the test's resolver knows: IPv6 loopback first, as the resolver
// sorts it, then an IPv4 one.
constexpr const char* kHosts =
    "::1 twofold.test\n127.0.0.1 twofold.test\n"
    "::1 dark.test\n127.0.0.3 dark.test\n";

// Why the test's network could not be had; empty once the process is in it.
std::string enterTestNetwork() {
    static std::string failure = []() -> std::string {
        if (::geteuid() != 0) return "a network namespace needs root";
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
        // From here on a failure is the test's own: the namespaces are there.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ADD_FAILURE() << "making mounts private: " << std::strerror(errno);
        }
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq loopback{};
        std::strcpy(loopback.ifr_name, "lo");
        if (::ioctl(fd, SIOCGIFFLAGS, &loopback) != 0) ADD_FAILURE() << "lo: " << std::strerror(errno);
        loopback.ifr_flags |= IFF_UP;
        if (::ioctl(fd, SIOCSIFFLAGS, &loopback) != 0) ADD_FAILURE() << "lo up: " << std::strerror(errno);
        ::close(fd);
        static QTemporaryDir folder;
        QFile hosts(folder.filePath("hosts"));
        hosts.open(QIODevice::WriteOnly);
        hosts.write(kHosts);
        hosts.close();
        const QByteArray path = hosts.fileName().toUtf8();
        if (::mount(path.constData(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            ADD_FAILURE() << "binding /etc/hosts: " << std::strerror(errno);
        }
        return {};
    }();
    return failure;
}

// Drops TCP SYNs to each of `addresses` at `port`, and nothing else.
void blackHole(const QStringList& addresses, int port) {
    QByteArray rules =
        "flush ruleset\ntable inet obrisk_test {\n chain input {\n"
        "  type filter hook input priority 0;\n";
    for (const QString& address : addresses) {
        rules += "  " + QByteArray(address.contains(':') ? "ip6" : "ip") + " daddr " + address.toUtf8() +
                 " tcp dport " + QByteArray::number(port) + " tcp flags syn drop\n";
    }
    rules += " }\n}\n";
    QProcess nft;
    nft.start("nft", {"-f", "-"});
    ASSERT_TRUE(nft.waitForStarted()) << "nft (Debian's nftables) is missing";
    nft.write(rules);
    nft.closeWriteChannel();
    ASSERT_TRUE(nft.waitForFinished(10000));
    ASSERT_EQ(nft.exitCode(), 0) << nft.readAllStandardError().toStdString();
}

HttpRequest get(const std::string& url, Millis headLimit) {
    HttpRequest request;
    request.method = "GET";
    request.url = QUrl(QString::fromStdString(url));
    request.headLimit = headLimit;
    return request;
}

std::exception_ptr failureOf(HttpClient& client, HttpRequest request) {
    try {
        runTask(client.send(std::move(request)));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

class ConnectionRace : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string failure = enterTestNetwork();
        if (!failure.empty()) GTEST_SKIP() << failure;
        // The resolver must put the IPv6 address first for these tests to mean anything.
        const QList<QHostAddress> addresses = QHostInfo::fromName("twofold.test").addresses();
        ASSERT_EQ(addresses, QList<QHostAddress>({QHostAddress("::1"), QHostAddress("127.0.0.1")}));
    }
};

TEST(ConnectionRaceOrder, FamiliesTakeTurnsTheFirstAddressesFamilyFirst) {
    const QHostAddress v6a("2001:db8::1"), v6b("2001:db8::2"), v6c("2001:db8::3");
    const QHostAddress v4a("192.0.2.1"), v4b("192.0.2.2");
    const std::vector<std::pair<QList<QHostAddress>, QList<QHostAddress>>> cases = {
        {{}, {}},
        {{v4a}, {v4a}},
        {{v6a, v6b, v6c, v4a, v4b}, {v6a, v4a, v6b, v4b, v6c}},
        {{v4a, v4b, v6a, v6b}, {v4a, v6a, v4b, v6b}},
        {{v4a, v6a, v6b, v6c}, {v4a, v6a, v6b, v6c}},
        {{v6a, v6b}, {v6a, v6b}},
    };
    for (const auto& [given, expected] : cases) EXPECT_EQ(interleavedByFamily(given), expected);
}

// The IPv6 address swallows the connection attempt; the IPv4 one, tried a
// moment later, answers well before the limit. Trying one address after
// the other would wait out the first attempt (Qt gives it 30 s) and fail.
TEST_F(ConnectionRace, ABlackHoledAddressIsOvertakenByTheNext) {
    CannedServer server;
    blackHole({"::1"}, server.port());
    server.answer({200, R"({"ok":true})"});
    HttpClient client;
    const HttpResponse response =
        runTask(client.send(get("http://twofold.test:" + std::to_string(server.port()) + "/x", 10s)));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"ok":true})");
    ASSERT_EQ(server.seen().size(), 1u);
    EXPECT_EQ(server.last().header("Host"), "twofold.test:" + std::to_string(server.port()));
}

// The next address is tried as soon as one refuses, not after the delay:
// with a delay longer than the limit, only that can succeed.
TEST_F(ConnectionRace, ARefusedAddressHandsOverAtOnce) {
    CannedServer server;  // on 127.0.0.1 only: ::1 refuses
    blackHole({}, server.port());
    HttpClient client(60s);
    const HttpResponse response =
        runTask(client.send(get("http://twofold.test:" + std::to_string(server.port()) + "/x", 5s)));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(ConnectionRace, OnlyBlackHoledAddressesTimeOutAtTheLimit) {
    CannedServer server;
    blackHole({"::1", "127.0.0.3"}, server.port());
    HttpClient client;
    const auto failure = failureOf(client, get("http://dark.test:" + std::to_string(server.port()) + "/x", 1s));
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), TimeoutError);
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(ConnectionRace, EveryAddressRefusingIsARefusal) {
    CannedServer server;
    blackHole({}, server.port());
    HttpClient client;
    const std::string url = "http://dark.test:" + std::to_string(server.port()) + "/x";
    try {
        runTask(client.send(get(url, 5s)));
        ADD_FAILURE() << "the request succeeded";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.code(), QNetworkReply::ConnectionRefusedError) << error.what();
    }
}

TEST_F(ConnectionRace, ANameWithoutAddressIsNotFound) {
    HttpClient client;
    try {
        runTask(client.send(get("http://nowhere.test:8470/x", 5s)));
        ADD_FAILURE() << "the request succeeded";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.code(), QNetworkReply::HostNotFoundError) << error.what();
    }
}

// Over TLS the winner is connected to an address, and its certificate is
// still checked against the name: one for the name passes, one for another
// name is refused.
TEST_F(ConnectionRace, TheCertificateIsCheckedAgainstTheName) {
    test::TestAuthority authority;
    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = original;
    trusting.addCaCertificates(QSslCertificate::fromPath(authority.certificateFile()));
    QSslConfiguration::setDefaultConfiguration(trusting);

    const auto forName = authority.issue("DNS:twofold.test", "200101000000Z", "491231000000Z");
    const auto forAddress = authority.issue("IP:127.0.0.1", "200101000000Z", "491231000000Z");
    {
        CannedServer server(*forName);
        blackHole({"::1"}, server.port());
        HttpClient client;
        const HttpResponse response =
            runTask(client.send(get("https://twofold.test:" + std::to_string(server.port()) + "/x", 10s)));
        EXPECT_EQ(response.status, 200);
    }
    {
        CannedServer server(*forAddress);
        blackHole({"::1"}, server.port());
        HttpClient client;
        try {
            runTask(client.send(get("https://twofold.test:" + std::to_string(server.port()) + "/x", 10s)));
            ADD_FAILURE() << "the certificate for 127.0.0.1 was taken for twofold.test";
        } catch (const TransportError& error) {
            EXPECT_EQ(error.code(), QNetworkReply::SslHandshakeFailedError) << error.what();
            ASSERT_TRUE(error.certificateRefusal());
            EXPECT_EQ(error.certificateRefusal()->reason, CertificateRefusal::Reason::otherName);
            EXPECT_EQ(error.certificateRefusal()->names, std::vector<std::string>{"127.0.0.1"});
        }
        EXPECT_TRUE(server.seen().empty());
    }
    QSslConfiguration::setDefaultConfiguration(original);
}

}  // namespace
}  // namespace obrisk
