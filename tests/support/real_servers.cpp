/*
 * Prepares and runs real nginx and squid instances for tests, along with the system changes they
 * need: a hosts entry for the test server name and a test certificate authority in the system
 * certificate folder. Helpers run tools, probe ports and read log files. SystemTrust installs a
 * PEM file and its subject-hash link, and first clears the files and links of test processes that
 * have ended. ServerProcess starts a program and waits until it listens on each given port; Nginx
 * and Squid write a config into their temporary folder and start through it. Nginx sites must be
 * added before start, since the config is written then.
 */
#include "support/real_servers.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace obrisk::test {

namespace {

constexpr const char* kCertificateFolder = "/etc/ssl/certs";
// Our files in the certificate folder: obrisk-test-ca-PID-N.pem.
constexpr const char* kOwnPrefix = "obrisk-test-ca-";

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// strerror reads errno, so no other call may come between the failing one and this.
[[noreturn]] void failWithErrno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

// Runs a tool to its end and gives what it printed; throws when it fails.
QByteArray runTool(const QString& program, const QStringList& arguments) {
    QProcess tool;
    tool.start(program, arguments);
    // A timeout after 60 s, a crash and a nonzero exit all fail the same way, with the tool's
    // standard error in the message.
    if (!tool.waitForFinished(60000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        fail((program + " " + arguments.join(' ')).toStdString() +
             " failed: " + tool.readAllStandardError().toStdString());
    }
    return tool.readAllStandardOutput();
}

QString findProgram(const QString& name, const char* package) {
    // Only these system folders are searched, not PATH.
    const QString found = QStandardPaths::findExecutable(name, {"/usr/sbin", "/usr/bin", "/sbin", "/bin"});
    if (found.isEmpty()) fail(name.toStdString() + " is not installed (Debian's " + package + ")");
    return found;
}

void writeText(const QString& path, const QString& text) {
    QFile file(path);
    // A short write fails the same way as a failed open.
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) != text.toUtf8().size())
        fail("cannot write " + path.toStdString());
}

QStringList lines(const QString& path) {
    QFile file(path);
    // A missing or unreadable file reads as no lines, so a log that has not been written yet gives
    // an empty list.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

// Signal 0 only checks whether the process exists. EPERM means the process exists but belongs to
// another user, so it counts as alive.
bool processAlive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// The process that put one of our files there, from its name; 0 when it is not ours.
pid_t ownerOf(const std::string& fileName) {
    if (!fileName.starts_with(kOwnPrefix)) return 0;
    // atoi stops at the first non-digit, so "obrisk-test-ca-1234-2.pem" gives 1234. A name with no
    // digits after the prefix gives 0, which counts as not ours.
    return static_cast<pid_t>(std::atoi(fileName.c_str() + std::strlen(kOwnPrefix)));
}

// Removes the certificates and links of test processes that ended without
// taking theirs away (killed at a time limit, say).
void removeLeftovers() {
    DIR* folder = ::opendir(kCertificateFolder);
    if (!folder) return;
    const std::string top = std::string(kCertificateFolder) + "/";
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        const std::string path = top + name;
        struct stat status {};
        // lstat rather than stat, so a link is seen as a link even when its target is gone.
        if (::lstat(path.c_str(), &status) != 0) continue;
        std::string ours = name;
        if (S_ISLNK(status.st_mode)) {
            char target[PATH_MAX];
            const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
            if (length <= 0) continue;
            ours.assign(target, static_cast<std::size_t>(length));
            // A hash link such as HASH.0 is judged by the file it points to. rfind keeps only the
            // part after the last slash, or the whole target when there is none, since npos + 1
            // wraps to 0.
            ours = ours.substr(ours.rfind('/') + 1);
        }
        const pid_t owner = ownerOf(ours);
        // Removes only entries whose owning process has ended; the entries of live processes stay.
        if (owner != 0 && !processAlive(owner)) ::unlink(path.c_str());
    }
    ::closedir(folder);
}

}  // namespace

std::string realServersUnavailable() {
    // Only the effective user id is checked.
    if (::geteuid() != 0)
        return "needs root: it maps " + std::string(kServerName) +
               " in /etc/hosts and trusts a test authority in /etc/ssl/certs";
    return {};
}

void mapServerName() {
    // O_RDWR lets the same descriptor read the whole file and then append to it.
    const int fd = ::open("/etc/hosts", O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) failWithErrno("cannot open /etc/hosts");
    // Test processes that start together add one line between them.
    ::flock(fd, LOCK_EX);
    // The lock is held until close, so reading and appending happen as one step across test
    // processes.
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    std::string mappedTo;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Text after # is dropped. The first field is the address and the rest are names, so the
        // first line that names the server decides the mapping.
        std::istringstream fields(line.substr(0, line.find('#')));
        std::string address;
        fields >> address;
        for (std::string name; fields >> name;) {
            if (name == kServerName && mappedTo.empty()) mappedTo = address;
        }
    }
    if (mappedTo.empty()) {
        // A newline goes first when the file does not end with one, so the new entry does not join
        // the last line.
        const std::string line =
            std::string(text.empty() || text.back() == '\n' ? "" : "\n") + kServerAddress + " " + kServerName + "\n";
        if (::write(fd, line.data(), line.size()) != ssize_t(line.size())) {
            ::close(fd);
            failWithErrno("cannot add " + std::string(kServerName) + " to /etc/hosts");
        }
    }
    ::close(fd);
    // Checked after close, so the lock is released before throwing. A mapping to another address
    // is an error and is not overwritten.
    if (!mappedTo.empty() && mappedTo != kServerAddress)
        fail("/etc/hosts maps " + std::string(kServerName) + " to " + mappedTo + ", not " + kServerAddress);
}

int freePort(const QString& address) {
    QTcpServer probe;
    // Port 0 lets the system pick. The probe closes when it goes out of scope, so another program
    // could take the port before the server binds it.
    if (!probe.listen(QHostAddress(address), 0)) fail("no free port on " + address.toStdString());
    return probe.serverPort();
}

bool acceptsConnections(const QString& address, int port, std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout);
    // The do-while makes at least one attempt even with a zero timeout. Each attempt may wait 200
    // ms, so a call can overrun timeout by about that.
    do {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress(address), quint16(port));
        if (socket.waitForConnected(200)) return true;
        QThread::msleep(20);
    } while (!deadline.hasExpired());
    return false;
}

SystemTrust::SystemTrust(const QString& certificateFile) {
    // Counts installs in this process so names stay distinct: the second install in process PID
    // gives obrisk-test-ca-PID-2.pem.
    static std::atomic<int> installed{0};
    removeLeftovers();
    const QString name = QString("%1%2-%3.pem").arg(kOwnPrefix).arg(::getpid()).arg(++installed);
    _file = QString(kCertificateFolder) + "/" + name;
    // A file with the same name is removed first, because QFile::copy does not overwrite.
    QFile::remove(_file);
    if (!QFile::copy(certificateFile, _file)) fail("cannot copy the test authority to " + _file.toStdString());
    ::chmod(_file.toLocal8Bit().constData(), 0644);
    // openssl prints the subject hash that OpenSSL uses to look authorities up in the folder.
    const QString hash = QString::fromLatin1(runTool("openssl", {"x509", "-hash", "-noout", "-in", _file}).trimmed());
    // HASH.0, or the next free number when another authority has that hash.
    for (int i = 0; i < 10; ++i) {
        const QString link = QString("%1/%2.%3").arg(kCertificateFolder, hash).arg(i);
        // The link holds the bare file name, relative to the folder; removeLeftovers reads that
        // name to find the owner.
        if (::symlink(name.toLocal8Bit().constData(), link.toLocal8Bit().constData()) == 0) {
            _link = link;
            return;
        }
        // Only EEXIST moves on to the next number. Any other error, or ten numbers already taken,
        // ends the loop.
        if (errno != EEXIST) break;
    }
    // errno is saved across QFile::remove so the message reports why the symlink failed.
    const int error = errno;
    QFile::remove(_file);
    errno = error;
    failWithErrno("cannot link the test authority by its hash " + hash.toStdString());
}

SystemTrust::~SystemTrust() {
    ::unlink(_link.toLocal8Bit().constData());
    ::unlink(_file.toLocal8Bit().constData());
}

TestAuthority& systemTrustedAuthority() {
    // A function-local static builds both members on the first call and keeps them until the
    // process ends. Members are built in declaration order, so the certificate file exists before
    // SystemTrust copies it.
    struct Trusted {
        // A name of its own: processes that run at once each link theirs.
        TestAuthority authority{QString("Obrisk Test CA %1").arg(::getpid())};
        SystemTrust trust{authority.certificateFile()};
    };
    static Trusted trusted;
    return trusted.authority;
}

void ServerProcess::start(const QString& program, const QStringList& arguments, const QString& address,
                          std::vector<int> ports, std::chrono::milliseconds timeout) {
    // Merged channels, so output() shows standard error together with standard output.
    _process.setProcessChannelMode(QProcess::MergedChannels);
    _process.start(program, arguments);
    if (!_process.waitForStarted(10000))
        fail(program.toStdString() + " did not start: " + _process.errorString().toStdString());
    QDeadlineTimer deadline(timeout);
    // Ports are checked one after another against a single shared deadline.
    for (const int port : ports) {
        while (!acceptsConnections(address, port, std::chrono::milliseconds(100))) {
            // A program that has already ended fails at once with its output, rather than waiting
            // out the deadline.
            if (_process.waitForFinished(50)) fail(program.toStdString() + " ended: " + output());
            if (deadline.hasExpired())
                fail(program.toStdString() + " is not listening on port " + std::to_string(port) + ": " + output());
        }
    }
}

void ServerProcess::stop() {
    if (_process.state() == QProcess::NotRunning) return;
    _process.terminate();
    // terminate asks the program to stop; kill follows only if it has not ended after 10 s.
    if (!_process.waitForFinished(10000)) {
        _process.kill();
        _process.waitForFinished(5000);
    }
}

std::string ServerProcess::output() {
    // Gives the process up to 100 ms to print more before its output is read.
    _process.waitForReadyRead(100);
    return _process.readAll().toStdString();
}

Nginx::Nginx(std::string upstream) : _upstream(std::move(upstream)) {
    // A temporary folder that could not be made fails the constructor.
    if (!_dir.isValid()) fail("no temporary folder for nginx");
}

int Nginx::addSite(NginxSite site) {
    // The port is only chosen here; nothing holds it until start launches nginx, so it stays free
    // in the meantime.
    const int port = freePort(kServerAddress);
    _sites.emplace_back(port, std::move(site));
    return port;
}

std::string Nginx::url(int port) { return "https://" + std::string(kServerName) + ":" + std::to_string(port); }

QString Nginx::_config() const {
    const QString dir = _dir.path();
    // One process (no master and workers): stopping or killing it leaves
    // nothing running. Every path its own; the log at info level tells
    // about connections that ended in the TLS handshake.
    QString config = QString(
                         "daemon off;\nmaster_process off;\npid %1/nginx.pid;\nerror_log %1/error.log info;\n"
                         "events { worker_connections 512; }\n"
                         "http {\n"
                         "  client_body_temp_path %1/body;\n  proxy_temp_path %1/proxy;\n"
                         "  fastcgi_temp_path %1/fastcgi;\n  uwsgi_temp_path %1/uwsgi;\n  scgi_temp_path %1/scgi;\n"
                         "  log_format requests '$connection $connection_requests $request_method $request_uri "
                         "$status';\n"
                         "  upstream devserver { server %2; keepalive 8; }\n"
                         "  proxy_http_version 1.1;\n  proxy_set_header Connection \"\";\n"
                         "  proxy_set_header Host $http_host;\n"
                         "  proxy_read_timeout 300s;\n  proxy_send_timeout 300s;\n"
                         "  client_max_body_size 64m;\n")
                         .arg(dir, QString::fromStdString(_upstream));
    // Each site gets its own server block on its own port, plus an access log named by that port,
    // which requests() reads. All paths proxy to the upstream, and the chunk directives apply only
    // under the transfers location.
    for (const auto& [port, site] : _sites) {
        config += QString(
                      "  server {\n"
                      "    listen %1:%2 ssl;\n    server_name %3;\n"
                      "    ssl_certificate %4;\n    ssl_certificate_key %5;\n"
                      "    access_log %6/access-%2.log requests;\n"
                      "    %7\n"
                      "    location / { proxy_pass http://devserver; }\n"
                      "    location /api/agent/transfers/ { proxy_pass http://devserver; %8 }\n"
                      "  }\n")
                      .arg(kServerAddress)
                      .arg(port)
                      .arg(kServerName, QString::fromStdString(site.certificate->certFile),
                           QString::fromStdString(site.certificate->keyFile), dir, site.serverDirectives,
                           site.chunkDirectives);
    }
    // The closing brace ends the http block that the first part opened.
    return config + "}\n";
}

void Nginx::start() {
    const QString program = findProgram("nginx", "nginx-light");
    writeText(_dir.path() + "/nginx.conf", _config());
    std::vector<int> ports;
    // start waits until every site's port accepts connections.
    for (const auto& site : _sites) ports.push_back(site.first);
    _process.start(program,
                   {"-p", _dir.path() + "/", "-c", _dir.path() + "/nginx.conf", "-e", _dir.path() + "/error.log"},
                   kServerAddress, ports, std::chrono::seconds(30));
}

// Example: port 8443 reads FOLDER/access-8443.log, the file the site's access_log directive names.
QStringList Nginx::requests(int port) const { return lines(QString("%1/access-%2.log").arg(_dir.path()).arg(port)); }

QString Nginx::errorLog() const { return lines(_dir.path() + "/error.log").join('\n'); }

Squid::Squid(std::vector<int> tunnelPorts) : _tunnelPorts(std::move(tunnelPorts)) {
    if (!_dir.isValid()) fail("no temporary folder for squid");
}

void Squid::start() {
    const QString program = findProgram("squid", "squid");
    // Run as root, squid works as its own user, which writes the logs and the pid file.
    const passwd* user = ::getpwnam("proxy");
    // The config names this user as cache_effective_user, so it must exist.
    if (!user) fail("squid's user \"proxy\" does not exist");
    if (::chown(_dir.path().toLocal8Bit().constData(), user->pw_uid, user->pw_gid) != 0)
        failWithErrno("cannot hand squid's folder to its user");
    _port = freePort("127.0.0.1");
    QStringList ports;
    // The ports become one space-separated list for the tunnel_ports acl.
    for (const int port : _tunnelPorts) ports << QString::number(port);
    // No cache, no helpers; names from /etc/hosts, and a name server on
    // loopback so that no query leaves the machine.
    const QString config = QString(
                               "http_port 127.0.0.1:%1\ncache_effective_user proxy\npid_filename %2/squid.pid\n"
                               "cache deny all\ncache_mem 0 MB\ncache_store_log none\n"
                               "access_log stdio:%2/access.log\ncache_log %2/cache.log\ncoredump_dir %2\n"
                               "logfile_rotate 0\nnetdb_filename none\npinger_enable off\n"
                               "dns_nameservers 127.0.0.1\nhosts_file /etc/hosts\nvisible_hostname obrisk-test-proxy\n"
                               "shutdown_lifetime 0 seconds\n"
                               "acl here src 127.0.0.1\nacl tunnel_ports port %3\nacl CONNECT method CONNECT\n"
                               "http_access allow CONNECT here tunnel_ports\nhttp_access deny all\n")
                               .arg(_port)
                               .arg(_dir.path(), ports.join(' '));
    writeText(_dir.path() + "/squid.conf", config);
    // -N keeps squid in the foreground, so this process keeps hold of it; start waits up to 60 s
    // for the proxy port.
    _process.start(program, {"-N", "-f", _dir.path() + "/squid.conf"}, "127.0.0.1", {_port}, std::chrono::seconds(60));
}

QByteArray Squid::url() const { return "http://127.0.0.1:" + QByteArray::number(_port); }

// The log is read from the file squid writes, so a tunnel appears only after it is closed.
QStringList Squid::log() const { return lines(_dir.path() + "/access.log"); }

}  // namespace obrisk::test
