// User texts for failed requests: made-up failures, and real ones produced
// on this machine (refused port, unknown host, unreachable network,
// self-signed, expired and misnamed certificates).

#include "core/base/errors.h"
#include "core/net/api.h"
#include "core/net/connection_errors.h"

#include "support/run_task.h"
#include "unit/canned_server.h"

#include <gtest/gtest.h>

#include <QNetworkReply>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>

using namespace obrisk;
using obrisk::test::CannedServer;
using obrisk::test::runTask;

namespace obrisk {
// The request layer, reached as the client's friend.
struct AgentApiTest {
    template <typename... Args>
    static auto _send(const std::shared_ptr<AgentApi>& api, Args&&... args) {
        return api->_send(std::forward<Args>(args)...);
    }
};
}  // namespace obrisk

namespace {

const std::string kServer = "https://user:secret@zenthra.example:8443/base/";

std::string describe(std::exception_ptr error, const std::string& serverUrl = kServer) {
    return describeConnectionError(error, serverUrl);
}

// The failure of a heartbeat to `url`, which must fail.
std::exception_ptr failureOf(const std::string& url) {
    auto api = std::make_shared<AgentApi>(url, "tok");
    try {
        runTask(api->heartbeat(1, {}, 2));
    } catch (...) {
        return std::current_exception();
    }
    ADD_FAILURE() << "the request to " << url << " succeeded";
    return nullptr;
}

int transportCode(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const TransportError& e) {
        return e.code();
    } catch (...) {
        return -1;
    }
}

}  // namespace

TEST(ConnectionError, TextsByKindOfFailure) {
    const std::string host = "zenthra.example:8443";
    const std::string retry = " Retrying automatically.";
    const std::vector<std::pair<std::exception_ptr, std::string>> cases = {
        {std::make_exception_ptr(ApiException(503, "x")), "The Zenthra server had a problem (error 503)." + retry},
        {std::make_exception_ptr(ApiException(500, "x")), "The Zenthra server had a problem (error 500)." + retry},
        {std::make_exception_ptr(ApiException(429, "x")), "The Zenthra server is busy. Retrying shortly."},
        {std::make_exception_ptr(ApiException(400, "That code has expired.")), "That code has expired."},
        {std::make_exception_ptr(TimeoutError()),
         "The Zenthra server at " + host + " is taking too long to respond." + retry},
        {std::make_exception_ptr(TransportError(QNetworkReply::TimeoutError, "Socket operation timed out")),
         "The Zenthra server at " + host + " is taking too long to respond." + retry},
        {std::make_exception_ptr(std::runtime_error("Connection refused")),
         "The Zenthra server at " + host + " isn't running or can't be reached." + retry},
        // Qt's sockets give an unreachable network or host no code of their own.
        {std::make_exception_ptr(TransportError(QNetworkReply::UnknownNetworkError, "Network unreachable")),
         "No network connection." + retry},
        {std::make_exception_ptr(TransportError(QNetworkReply::UnknownNetworkError, "Host unreachable")),
         "No network connection." + retry},
        {std::make_exception_ptr(TransportError(QNetworkReply::UnknownNetworkError, "Connection timed out")),
         "Can't reach the Zenthra server at " + host + "." + retry},
        {std::make_exception_ptr(std::runtime_error("Connection closed before full header was received")),
         "Can't reach the Zenthra server at " + host + "." + retry},
        {std::make_exception_ptr(UnauthorizedException()), "Can't reach the Zenthra server at " + host + "." + retry},
        {std::make_exception_ptr(42), "Can't reach the Zenthra server at " + host + "." + retry},
    };
    for (const auto& [error, expected] : cases) EXPECT_EQ(describe(error), expected);
}

TEST(ConnectionError, ARefusedCertificateSaysWhy) {
    using Reason = CertificateRefusal::Reason;
    const std::string insecure = "Couldn't make a secure connection to zenthra.example:8443. Check the server address.";
    const auto refused = [](std::optional<CertificateRefusal> refusal) {
        return std::make_exception_ptr(
            TransportError(QNetworkReply::SslHandshakeFailedError, "SSL handshake failed", std::move(refusal)));
    };
    const std::vector<std::pair<std::exception_ptr, std::string>> cases = {
        {refused(CertificateRefusal{Reason::untrusted, {}}),
         insecure + " The server's certificate isn't trusted by this computer."},
        {refused(CertificateRefusal{Reason::otherName, {"files.example"}}),
         insecure + " The server's certificate is for another name: files.example."},
        {refused(CertificateRefusal{Reason::otherName, {"files.example", "*.files.example", "192.0.2.7"}}),
         insecure + " The server's certificate is for another name: files.example, *.files.example, 192.0.2.7."},
        {refused(CertificateRefusal{Reason::expired, {}}), insecure + " The server's certificate has expired."},
        {refused(CertificateRefusal{Reason::notYetValid, {}}),
         insecure + " The server's certificate isn't valid yet. Check this computer's date and time."},
        // A handshake that failed for another reason has none to tell.
        {refused(std::nullopt), insecure},
    };
    for (const auto& [error, expected] : cases) EXPECT_EQ(describe(error), expected);
}

TEST(ConnectionError, HostTextIsTheAuthorityOrTheWholeAddress) {
    const auto refused = std::make_exception_ptr(std::runtime_error("refused"));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://127.0.0.1:8470", "127.0.0.1:8470"},
        {"https://zenthra.example/", "zenthra.example"},
        {"http://[::1]:8470/x", "[::1]:8470"},
        {"not an address", "not an address"},
    };
    for (const auto& [url, host] : cases) {
        EXPECT_EQ(describe(refused, url),
                  "The Zenthra server at " + host + " isn't running or can't be reached. Retrying automatically.");
    }
}

TEST(ConnectionError, RealRefusedConnection) {
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    const std::string port = std::to_string(listener.serverPort());
    const std::string url = "http://127.0.0.1:" + port;
    listener.close();
    const auto error = failureOf(url);
    EXPECT_EQ(transportCode(error), QNetworkReply::ConnectionRefusedError);
    EXPECT_EQ(describe(error, url), "The Zenthra server at 127.0.0.1:" + port +
                                        " isn't running or can't be reached. Retrying automatically.");
}

TEST(ConnectionError, RealUnknownHost) {
    const std::string url = "http://zenthra-agent-test.invalid:8470";
    const auto error = failureOf(url);
    EXPECT_EQ(transportCode(error), QNetworkReply::HostNotFoundError);
    EXPECT_EQ(describe(error, url),
              "Can't find zenthra-agent-test.invalid:8470. Check your internet connection. "
              "Retrying automatically.");
}

TEST(ConnectionError, RealUnreachableNetwork) {
    // The kernel refuses a TCP connection to the broadcast address with ENETUNREACH.
    const std::string url = "http://255.255.255.255:8470";
    const auto error = failureOf(url);
    EXPECT_NE(transportCode(error), -1);
    EXPECT_EQ(describe(error, url), "No network connection. Retrying automatically.");
}

TEST(ConnectionError, RealSelfSignedCertificate) {
    const obrisk::test::SelfSignedCertificate certificate;
    CannedServer server(certificate);
    const auto error = failureOf(server.url());
    EXPECT_EQ(transportCode(error), QNetworkReply::SslHandshakeFailedError);
    const std::string insecure =
        "Couldn't make a secure connection to 127.0.0.1:" + server.url().substr(server.url().rfind(':') + 1) +
        ". Check the server address.";
    EXPECT_EQ(describe(error, server.url()), insecure + " The server's certificate isn't trusted by this computer.");
    // The text alone is classified the same way, without the reason.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        EXPECT_EQ(describeConnectionError(std::runtime_error(e.what()), server.url()), insecure);
    }
}

// With the test's own authority trusted, its certificate for 127.0.0.1 is
// accepted; one that has expired, is not valid yet or names another host is
// refused before any request is sent.
TEST(ConnectionError, RealCertificatesOfATrustedAuthority) {
    obrisk::test::TestAuthority authority;
    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = original;
    trusting.addCaCertificates(QSslCertificate::fromPath(authority.certificateFile()));
    QSslConfiguration::setDefaultConfiguration(trusting);

    struct Case {
        const char* name;
        QString subjectAltName;
        QString start;
        QString end;
        bool accepted;
        // What the user reads after "Couldn't make a secure connection to HOST. Check the server address."
        std::string reason;
        // The error's own text, for the log.
        std::string what;
    };
    const std::vector<Case> cases = {
        {"valid", "IP:127.0.0.1", "200101000000Z", "491231000000Z", true, "", ""},
        {"expired", "IP:127.0.0.1", "200101000000Z", "200102000000Z", false, "The server's certificate has expired.",
         "SSL handshake failed: The certificate has expired"},
        {"not valid yet", "IP:127.0.0.1", "480101000000Z", "491231000000Z", false,
         "The server's certificate isn't valid yet. Check this computer's date and time.",
         "SSL handshake failed: The certificate is not yet valid"},
        {"another host", "DNS:zenthra.example,DNS:www.zenthra.example,IP:192.0.2.7", "200101000000Z", "491231000000Z",
         false, "The server's certificate is for another name: zenthra.example, www.zenthra.example, 192.0.2.7.",
         "SSL handshake failed: The host name did not match any of the valid hosts for this certificate"},
    };
    for (const Case& c : cases) {
        const auto certificate = authority.issue(c.subjectAltName, c.start, c.end);
        CannedServer server(*certificate);
        auto api = std::make_shared<AgentApi>(server.url(), "tok");
        std::exception_ptr error;
        try {
            runTask(AgentApiTest::_send(api, "GET", "/api/agent/anything"));
        } catch (...) {
            error = std::current_exception();
        }
        if (c.accepted) {
            EXPECT_FALSE(error) << c.name;
            EXPECT_EQ(server.seen().size(), 1u) << c.name;
        } else {
            ASSERT_TRUE(error) << c.name;
            EXPECT_EQ(transportCode(error), QNetworkReply::SslHandshakeFailedError) << c.name;
            EXPECT_TRUE(server.seen().empty()) << c.name;
            EXPECT_EQ(describe(error, server.url()),
                      "Couldn't make a secure connection to 127.0.0.1:" + std::to_string(server.port()) +
                          ". Check the server address. " + c.reason)
                << c.name;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                EXPECT_EQ(std::string(e.what()), c.what) << c.name;
            }
        }
    }
    QSslConfiguration::setDefaultConfiguration(original);
}

// A refused certificate is told to the server: the handshake ends with the
// TLS alert for the problem, as the server itself (openssl s_server) reads it.
TEST(ConnectionError, ARefusedCertificateEndsTheHandshakeWithAnAlert) {
    obrisk::test::TestAuthority authority;
    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = original;
    trusting.addCaCertificates(QSslCertificate::fromPath(authority.certificateFile()));
    QSslConfiguration::setDefaultConfiguration(trusting);

    const obrisk::test::SelfSignedCertificate selfSigned;
    struct Case {
        const char* name;
        const obrisk::test::CertificateFiles* certificate;
        const char* alert;
    };
    const auto expired = authority.issue("IP:127.0.0.1", "200101000000Z", "200102000000Z");
    const auto notYetValid = authority.issue("IP:127.0.0.1", "480101000000Z", "491231000000Z");
    const std::vector<Case> cases = {
        {"untrusted", &selfSigned, "unknown ca"},
        {"expired", expired.get(), "certificate expired"},
        {"not valid yet", notYetValid.get(), "bad certificate"},
    };
    for (const Case& c : cases) {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        const QString port = QString::number(probe.serverPort());
        probe.close();
        QProcess server;
        server.setProcessChannelMode(QProcess::MergedChannels);
        server.start("openssl", {"s_server", "-accept", "127.0.0.1:" + port, "-naccept", "1", "-cert",
                                 QString::fromStdString(c.certificate->certFile), "-key",
                                 QString::fromStdString(c.certificate->keyFile), "-msg"});
        QByteArray output;
        while (!output.contains("ACCEPT") && server.waitForReadyRead(10000)) output += server.readAll();
        ASSERT_TRUE(output.contains("ACCEPT")) << output.toStdString();

        const auto error = failureOf("https://127.0.0.1:" + port.toStdString());
        EXPECT_EQ(transportCode(error), QNetworkReply::SslHandshakeFailedError) << c.name;
        server.waitForFinished(10000);
        if (server.state() != QProcess::NotRunning) server.kill();
        output += server.readAll();
        EXPECT_TRUE(output.contains(QByteArray("alert ") + c.alert)) << c.name << ":\n" << output.toStdString();
    }
    QSslConfiguration::setDefaultConfiguration(original);
}
