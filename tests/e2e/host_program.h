#pragma once

// Runs the built desktop program `obrisk` as a child process with this
// test's environment, and talks to it over its instance channel.

#include <QDeadlineTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>

#include <unistd.h>

#include <chrono>

#include "support/wait_until.h"

namespace obrisk::test {

using namespace std::chrono_literals;

inline QString programPath() { return QStringLiteral(OBRISK_TEST_BINARY_DIR "/src/host/obrisk"); }
inline QString channelPath() { return qEnvironmentVariable("XDG_RUNTIME_DIR") + "/obrisk-desktop"; }

// One request on the running program's instance channel; its answer.
inline QString ask(const QString& request) {
    QLocalSocket socket;
    socket.connectToServer(channelPath());
    if (!socket.waitForConnected(2000)) return "no answer";
    socket.write(request.toUtf8() + '\n');
    QDeadlineTimer deadline(5000);
    while (!socket.canReadLine() && !deadline.hasExpired()) socket.waitForReadyRead(100);
    return QString::fromUtf8(socket.readLine()).trimmed();
}

// A helper process (a display server, a tray) ended however the test ends.
struct Child {
    QProcess process;
    ~Child() {
        if (process.state() == QProcess::NotRunning) return;
        process.terminate();
        if (!process.waitForFinished(5000)) process.kill();
        process.waitForFinished(5000);
    }
};

// An X server of the test's own (Xvfb) on a free display number: the
// display's name, or empty when none started.
inline QString startXvfb(Child& xvfb) {
    for (int number = 90 + ::getpid() % 100; number < 300; ++number) {
        const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(number);
        if (QFile::exists(socket) || QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(number))) continue;
        const QString display = QStringLiteral(":%1").arg(number);
        xvfb.process.start(QStringLiteral("Xvfb"), {display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
        if (!xvfb.process.waitForStarted(5000)) return {};
        if (waitUntil([&] { return QFile::exists(socket); }, 10s)) return display;
        xvfb.process.kill();
        xvfb.process.waitForFinished(5000);
    }
    return {};
}

class Program {
public:
    explicit Program(QStringList arguments) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (!environment.contains("QT_QPA_PLATFORM")) environment.insert("QT_QPA_PLATFORM", "offscreen");
        _process.setProcessEnvironment(environment);
        _process.setProgram(programPath());
        _process.setArguments(std::move(arguments));
        _process.setProcessChannelMode(QProcess::ForwardedChannels);
        _process.start();
    }
    ~Program() {
        if (_process.state() == QProcess::NotRunning) return;
        _process.terminate();
        if (!_process.waitForFinished(5000)) _process.kill();
        _process.waitForFinished(5000);
    }
    QProcess& process() { return _process; }
    bool running() { return _process.state() == QProcess::Running; }
    // Until the program answers on its channel.
    bool waitUntilServing() {
        return waitUntil([] { return ask("status") != "no answer"; }, 20s);
    }

private:
    QProcess _process;
};

}  // namespace obrisk::test
