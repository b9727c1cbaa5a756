/*
 * Starts the development server on the port of the default server address with a known pairing
 * code, and builds a temporary tree of home, XDG, runtime and Shared folders with a notify socket
 * and the status port under runtime. Tests then launch the built service with environment(),
 * either as one-shot commands through cli() or as a long-lived "run" whose output Running gathers.
 * Every launched process is kept in services, so TearDown can kill those still running, then
 * unpair while the server is up, and finally detach mounts.
 */
#pragma once

// obrisk-service as a built program, against the development server on the
// default server address, inside the private D-Bus session with a Secret
// Service that scripts/with-keyring provides. Each program gets its own
// HOME, XDG folders and runtime folder, a notify socket standing in for
// systemd, and the desktop program's status port is listened on here.

#include "app/server_address.h"
#include "platform/status_port.h"
#include "support/wait_until.h"

#include <devserver/dev_server.h>
#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QUrl>

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace obrisk::test {

using namespace std::chrono_literals;
namespace ds = devserver;
namespace json = boost::json;

// The pairing code SetUp issues on the server; pairAndShare pairs with it.
inline constexpr const char* kCode = "ABCD-EFGH";

// boost::json's at() and as_string() throw when "state" is missing or is not a string.
inline std::string stateOf(const json::object& status) { return std::string(status.at("state").as_string()); }

// What cli() reads back once a process has stopped: its exit code and all of its standard output
// and error.
struct Finished {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Receives what the service tells "systemd" through $NOTIFY_SOCKET, read as
// it arrives (a full queue would block the sender, as it would with systemd).
class NotifySocket {
public:
    // The socket is non-blocking so that _drain's recv loop ends when the queue is empty; snprintf
    // cuts a path longer than sun_path, and a failed bind is only a non-fatal test failure.
    explicit NotifySocket(const QString& path) : _path(path.toStdString()) {
        _fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", _path.c_str());
        EXPECT_EQ(::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        _notifier = std::make_unique<QSocketNotifier>(_fd, QSocketNotifier::Read);
        // Each time the socket is readable, every waiting datagram is read at once.
        QObject::connect(_notifier.get(), &QSocketNotifier::activated, [this] { _drain(); });
    }
    // The notifier goes first so that it never watches a closed descriptor.
    ~NotifySocket() {
        _notifier.reset();
        ::close(_fd);
    }
    const std::string& path() const { return _path; }
    // Drains before looking, so datagrams not yet seen by the event loop still count; the text may
    // be any substring of any one datagram.
    bool saw(const std::string& text) {
        _drain();
        return std::any_of(_messages.begin(), _messages.end(),
                           [&](const std::string& m) { return m.find(text) != std::string::npos; });
    }

    // Everything received, in order.
    const std::vector<std::string>& messages() {
        _drain();
        return _messages;
    }

private:
    // One datagram becomes one message; recv on a datagram socket drops bytes past 4096. The loop
    // stops at -1 once the queue is empty.
    void _drain() {
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(_fd, buffer, sizeof buffer, 0)) > 0) _messages.emplace_back(buffer, static_cast<size_t>(n));
    }
    std::string _path;
    int _fd = -1;
    std::unique_ptr<QSocketNotifier> _notifier;
    std::vector<std::string> _messages;
};

class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs a Secret Service: run inside scripts/with-keyring";
        const QUrl address(QString::fromStdString(defaultServerUrl()));
        if (address.scheme() != "http" || address.host() != "127.0.0.1" || address.port() <= 0)
            GTEST_SKIP() << "the default server address is not a local http address";
        host = address.host().toStdString() + ":" + std::to_string(address.port());
        ds::Options options;
        options.port = address.port();
        options.maxWaitSeconds = 1;
        options.deferDelay = 200ms;
        server = std::make_unique<ds::DevServer>(options);
        server->start();
        server->issuePairingCode(kCode);

        ASSERT_TRUE(dir.isValid());
        for (const char* sub : {"home", "config", "data", "cache", "runtime", "Shared"}) QDir().mkpath(path(sub));
        // The runtime folder is owner-only (0700), as XDG_RUNTIME_DIR must be.
        QFile::setPermissions(path("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The Shared folder starts with one file holding "hello".
        QFile note(path("Shared") + "/note.txt");
        ASSERT_TRUE(note.open(QIODevice::WriteOnly));
        note.write("hello");
        // This must exist before environment() is called, since that reads notify->path().
        notify = std::make_unique<NotifySocket>(path("runtime") + "/notify");
        port = std::make_unique<StatusPortListener>(path("runtime") + "/obrisk-agent-status");
        ASSERT_TRUE(port->listen());
        // Each line received becomes one JSON object; a line that does not parse as an object
        // throws inside this slot.
        QObject::connect(port.get(), &StatusPortListener::received, [this](QByteArray line) {
            portMessages.push_back(json::parse(line.toStdString()).as_object());
        });
    }

    // Services are killed first. The unpair command is then launched and added to services, which
    // are destroyed with the fixture.
    void TearDown() override {
        for (auto& service : services) {
            if (service->state() != QProcess::NotRunning) {
                service->kill();
                service->waitForFinished(5000);
            }
        }
        // The keyring outlives the test: leave no token behind.
        if (server) cli({"unpair"});
        // Mounts go in reverse order, so a mount made inside an earlier one is detached before it.
        for (auto at = mounts.rbegin(); at != mounts.rend(); ++at) ::umount2(at->c_str(), MNT_DETACH);
    }

    // Mounts a file system at `at` (made when missing); a mount that is
    // still there is detached after the test. Needs root.
    bool mount(const QString& at, const char* type, const char* source, unsigned long flags, const char* options) {
        QDir().mkpath(at);
        if (::mount(source, at.toUtf8().constData(), type, flags, options) != 0) return false;
        mounts.push_back(at.toStdString());
        return true;
    }
    bool mountTmpfs(const QString& at, const char* options) { return mount(at, "tmpfs", "tmpfs", 0, options); }
    bool bindMount(const QString& from, const QString& at) {
        return mount(at, nullptr, from.toUtf8().constData(), MS_BIND, nullptr);
    }
    // Detaches at once, as an unplugged drive goes, even while files on it are open.
    bool unmount(const QString& at) { return ::umount2(at.toUtf8().constData(), MNT_DETACH) == 0; }

    // A path inside the test's temporary folder.
    QString path(const char* sub) const { return dir.path() + "/" + sub; }
    std::string shared() const { return path("Shared").toStdString(); }

    // Starts from this process's own environment, so DBUS_SESSION_BUS_ADDRESS and
    // OBRISK_BINARY_DIR pass through to the program.
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", path("home"));
        env.insert("XDG_CONFIG_HOME", path("config"));
        env.insert("XDG_DATA_HOME", path("data"));
        env.insert("XDG_CACHE_HOME", path("cache"));
        env.insert("XDG_RUNTIME_DIR", path("runtime"));
        env.insert("NOTIFY_SOCKET", QString::fromStdString(notify->path()));
        // The programs speak English, the language the tests read.
        env.insert("LC_ALL", "C.UTF-8");
        // LANGUAGE would take precedence over LC_ALL in gettext's choice of message language.
        env.remove("LANGUAGE");
        return env;
    }

    static QString program() { return qEnvironmentVariable("OBRISK_BINARY_DIR") + "/src/service/obrisk-service"; }

    // services owns the process, so it outlives this call and TearDown can kill it. The working
    // directory is the temporary folder, so a relative "Shared" means the shared folder.
    QProcess* spawn(const QStringList& args, const QProcessEnvironment& env) {
        auto& process = services.emplace_back(std::make_unique<QProcess>());
        process->setProcessEnvironment(env);
        process->setWorkingDirectory(dir.path());
        process->start(program(), args);
        EXPECT_TRUE(process->waitForStarted(5000));
        return process.get();
    }

    // After 60 s the process may still run; its exit code and output are read anyway, and TearDown
    // kills it.
    Finished cli(const QStringList& args, std::optional<QProcessEnvironment> env = std::nullopt) {
        QProcess* process = spawn(args, env.value_or(environment()));
        EXPECT_TRUE(waitUntil([&] { return process->state() == QProcess::NotRunning; }, 60s))
            << args.join(' ').toStdString();
        return {process->exitCode(), process->readAllStandardOutput().toStdString(),
                process->readAllStandardError().toStdString()};
    }

    // The running service's standard output, collected as it comes.
    struct Running {
        QProcess* process;
        std::string out;
        // Only a whole printed line counts: printed("Ready") matches "Ready\n", but not "Ready
        // soon\n" or an unfinished "Ready".
        bool printed(const std::string& line) {
            out += process->readAllStandardOutput().toStdString();
            return out.find(line + "\n") != std::string::npos;
        }
        // `then` is looked for only from the first `first` line onward, so a `then` printed
        // earlier does not count.
        bool printedAfter(const std::string& first, const std::string& then) {
            printed(first);
            const auto at = out.find(first + "\n");
            return at != std::string::npos && out.find(then + "\n", at) != std::string::npos;
        }
    };
    Running run() { return Running{spawn({"run"}, environment()), {}}; }

    bool exited(QProcess* process, std::chrono::milliseconds timeout = 20s) {
        return waitUntil([&] { return process->state() == QProcess::NotRunning; }, timeout);
    }

    // A failed ASSERT here returns only from this helper; the calling test goes on unless it
    // checks HasFatalFailure().
    void pairAndShare() {
        const Finished paired = cli({"pair", kCode, "--name", "E2E box"});
        ASSERT_EQ(paired.exitCode, 0) << paired.err;
        const Finished sharing = cli({"share", "Shared"});
        ASSERT_EQ(sharing.exitCode, 0) << sharing.err;
    }

    // Polls the server for up to 30 s; nullopt when no result arrived.
    std::optional<ds::CommandResult> waitForResult(const std::string& id) {
        std::optional<ds::CommandResult> result;
        waitUntil([&] { return (result = server->commandResult(id)).has_value(); }, 30s);
        return result;
    }

    std::string connectedLine(const std::string& text) { return "Zenthra is connected: " + text; }

    QString sharedFolder() const { return QString::fromStdString(shared()); }
    // The one paired device.
    std::string deviceId() const { return server->devices().at(0).id; }
    // Whatever it found, the service has finished a full scan.
    static bool scanFinished(Running& service) {
        service.printed("");
        return service.out.find("Scan finished: ") != std::string::npos;
    }

    // Declared first, so it is destroyed last, after the processes and sockets that use it.
    QTemporaryDir dir;
    std::string host;
    std::unique_ptr<ds::DevServer> server;
    std::unique_ptr<NotifySocket> notify;
    std::unique_ptr<StatusPortListener> port;
    std::vector<json::object> portMessages;
    std::vector<std::unique_ptr<QProcess>> services;
    std::vector<std::string> mounts;
};

}  // namespace obrisk::test
