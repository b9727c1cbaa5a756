// The desktop program as a user meets it: started in the background, started
// again, its window closed. Runs the built `obrisk` with this test's
// temporary HOME and XDG folders.

#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "support/wait_until.h"

namespace obrisk::test {
namespace {

using namespace std::chrono_literals;

QString programPath() { return QStringLiteral(OBRISK_TEST_BINARY_DIR "/src/host/obrisk"); }
QString channelPath() { return qEnvironmentVariable("XDG_RUNTIME_DIR") + "/obrisk-desktop"; }

// One request on the running program's instance channel; its answer.
QString ask(const QString& request) {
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

TEST(HostInstance, BackgroundStartsHiddenAndASecondStartShowsIt) {
    Program first({"--background"});
    ASSERT_TRUE(first.process().waitForStarted());
    ASSERT_TRUE(first.waitUntilServing());
    EXPECT_EQ(ask("status"), "hidden");

    // A second start hands over to the first and ends by itself.
    Program second({});
    ASSERT_TRUE(second.process().waitForFinished(20000));
    EXPECT_EQ(second.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.process().exitCode(), 0);
    EXPECT_EQ(ask("status"), "visible");
    EXPECT_TRUE(first.running());

    // Closing the window leaves the program running; another start shows it again.
    EXPECT_EQ(ask("close"), "hidden");
    obrisk::test::spin(500ms);
    EXPECT_TRUE(first.running());
    Program third({"--background"});  // also with the argument: the window comes back
    ASSERT_TRUE(third.process().waitForFinished(20000));
    EXPECT_EQ(third.process().exitCode(), 0);
    EXPECT_EQ(ask("status"), "visible");
}

TEST(HostInstance, WithoutTheArgumentTheWindowShows) {
    for (const QStringList& arguments : {QStringList{}, QStringList{"--Background"}, QStringList{"-background"},
                                         QStringList{"--background=1"}}) {
        Program program(arguments);
        ASSERT_TRUE(program.waitUntilServing()) << arguments.join(' ').toStdString();
        EXPECT_EQ(ask("status"), "visible") << arguments.join(' ').toStdString();
    }
    // The exact argument counts in any position.
    Program program({"--unknown", "--background"});
    ASSERT_TRUE(program.waitUntilServing());
    EXPECT_EQ(ask("status"), "hidden");
}

TEST(HostInstance, AProgramThatDiedLeavesNoLockBehind) {
    {
        Program crashed({"--background"});
        ASSERT_TRUE(crashed.waitUntilServing());
        crashed.process().kill();
        crashed.process().waitForFinished(5000);
    }
    Program next({});
    ASSERT_TRUE(next.waitUntilServing());
    EXPECT_EQ(ask("status"), "visible");
    EXPECT_TRUE(next.running());
}

}  // namespace
}  // namespace obrisk::test
