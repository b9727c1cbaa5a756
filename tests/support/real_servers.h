#pragma once

// Real server software started by tests: Debian's nginx as a TLS reverse
// proxy in front of the development server and squid as the session's
// proxy, each a private instance on loopback ports of its own, under a host
// name that is not loopback to Qt, with a test authority trusted the way a
// user's system trusts one. Needs root: the name goes into /etc/hosts and
// the authority into /etc/ssl/certs.

#include "support/test_authority.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <string>
#include <vector>

namespace obrisk::test {

// The name the tests' servers go by, and the loopback address it stands for.
inline constexpr const char* kServerName = "zenthra.test";
inline constexpr const char* kServerAddress = "127.0.0.2";

// Why real servers cannot run here; empty when they can.
std::string realServersUnavailable();

// Maps kServerName to kServerAddress in /etc/hosts unless a line does
// already. The line stays: other test processes may be using it.
void mapServerName();

// A TCP port nothing listens on at `address` now.
int freePort(const QString& address);

// Whether something accepts connections on address:port within `timeout`.
bool acceptsConnections(const QString& address, int port, std::chrono::milliseconds timeout);

// Puts a certificate authority into the system's store (/etc/ssl/certs: its
// PEM and the subject-hash link OpenSSL looks it up by) while it lives.
// Files a killed test process left behind are removed on the way.
class SystemTrust {
public:
    explicit SystemTrust(const QString& certificateFile);
    ~SystemTrust();
    SystemTrust(const SystemTrust&) = delete;
    SystemTrust& operator=(const SystemTrust&) = delete;

private:
    QString _file;
    QString _link;
};

// An authority this machine trusts until the process ends. Qt takes the
// system's store once per process, so a test takes it before its first TLS
// connection.
TestAuthority& systemTrustedAuthority();

// A server program run in the foreground, stopped (or killed) when it goes.
class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Throws when it does not start or does not listen on each of `ports`.
    void start(const QString& program, const QStringList& arguments, const QString& address, std::vector<int> ports,
               std::chrono::milliseconds timeout);
    void stop();
    // What it printed, and why it ended when it did.
    std::string output();

private:
    QProcess _process;
};

// One TLS site of nginx, on a port of its own at kServerAddress.
struct NginxSite {
    const CertificateFiles* certificate = nullptr;
    // Directives of the site's server block, and of its location for
    // transfer chunks (/api/agent/transfers/).
    QString serverDirectives;
    QString chunkDirectives;
};

// nginx handing every request of its sites to the development server.
class Nginx {
public:
    // `upstream` is the development server's "address:port".
    explicit Nginx(std::string upstream);

    // Before start(): gives the site's port.
    int addSite(NginxSite site);
    void start();
    void stop() { _process.stop(); }

    // "https://zenthra.test:PORT"
    static std::string url(int port);
    // The site's access log: one line per request, "CONNECTION REQUESTS_ON_IT METHOD TARGET STATUS".
    QStringList requests(int port) const;
    QString errorLog() const;

private:
    QString _config() const;

    QTemporaryDir _dir;
    std::string _upstream;
    std::vector<std::pair<int, NginxSite>> _sites;
    ServerProcess _process;
};

// squid as an HTTP proxy on 127.0.0.1 that lets this machine tunnel to the
// given ports with CONNECT, and refuses everything else.
class Squid {
public:
    explicit Squid(std::vector<int> tunnelPorts);
    void start();
    void stop() { _process.stop(); }

    QByteArray url() const;
    // Its access log, one line per transaction (written when it ends: a
    // tunnel's once it is closed).
    QStringList log() const;

private:
    QTemporaryDir _dir;
    std::vector<int> _tunnelPorts;
    int _port = 0;
    ServerProcess _process;
};

}  // namespace obrisk::test
