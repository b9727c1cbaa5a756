#pragma once

// Runs the built desktop program `obrisk` as a child process with this
// test's environment, and talks to it over its instance channel.

#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>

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
