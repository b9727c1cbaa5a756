// The desktop program's tray icon on a real X display (Xvfb) with a real
// XEmbed tray (trayer), or a real StatusNotifierWatcher on a bus of the
// test's own, that comes up only after the program: the icon appears then,
// as at a sign-in where the panel starts late, told by the display or the
// bus (the program looks nowhere by itself). Its menu and what it shows are
// read over the program's instance channel.

#include "host_program.h"

#include <gtest/gtest.h>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <unistd.h>

#include <memory>

#include "support/notification_server.h"

namespace obrisk::test {
namespace {

using namespace std::chrono_literals;

TEST(HostTray, TheIconAppearsWhenATrayComesUpAfterTheProgram) {
    for (const char* tool : {"Xvfb", "trayer"})
        if (QStandardPaths::findExecutable(tool).isEmpty()) GTEST_SKIP() << tool << " is not installed";
    Child xvfb;
    const QString display = startXvfb(xvfb);
    ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";

    QProcessEnvironment x11 = QProcessEnvironment::systemEnvironment();
    x11.insert("DISPLAY", display);
    x11.insert("QT_QPA_PLATFORM", "xcb");
    x11.remove("WAYLAND_DISPLAY");
    // No session bus: no StatusNotifierItem host either.
    x11.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QDir::tempPath() + "/obrisk-no-bus");
    Child program;
    program.process.setProcessEnvironment(x11);
    program.process.setProcessChannelMode(QProcess::ForwardedChannels);
    program.process.start(programPath(), {"--background"});
    ASSERT_TRUE(waitUntil([] { return ask("status") != "no answer"; }, 30s));
    EXPECT_EQ(ask("tray"), "none");
    EXPECT_EQ(ask("status"), "hidden");

    Child tray;
    tray.process.setProcessEnvironment(x11);
    tray.process.start(QStringLiteral("trayer"), {"--edge", "top", "--align", "right", "--height", "24"});
    ASSERT_TRUE(tray.process.waitForStarted(5000));
    EXPECT_TRUE(waitUntil([] { return ask("tray") == "shown"; }, 20s));
    // The window stays as it was.
    EXPECT_EQ(ask("status"), "hidden");
    EXPECT_EQ(program.process.state(), QProcess::Running);

    // Not paired: nothing to pause, offline.
    EXPECT_EQ(ask("tray-menu"), "Pause sharing (off) | Open dashboard | Show Zenthra | Quit");
    EXPECT_EQ(ask("tray-icon"), "network-offline-symbolic");
    EXPECT_EQ(ask("tray-tooltip"), "Zenthra: not paired");
    EXPECT_EQ(ask("tray-menu Pause sharing"), "none");
    EXPECT_EQ(ask("tray-menu Show Zenthra"), "done");
    EXPECT_TRUE(waitUntil([] { return ask("status") == "visible"; }, 20s));
    EXPECT_EQ(ask("tray-menu Quit"), "done");
    EXPECT_TRUE(program.process.waitForFinished(20000));
}

// A panel with a StatusNotifierWatcher. `watcherFirst`: its watcher runs
// before the program starts (the program sees a watcher without a host, so
// only the watcher's signal can tell it of the host); otherwise the whole
// panel comes up after the program.
class HostTrayWatcher : public ::testing::TestWithParam<bool> {};

TEST_P(HostTrayWatcher, TheIconAppearsWhenAStatusNotifierHostRegistersAfterTheProgram) {
    const bool watcherFirst = GetParam();
    for (const char* tool : {"Xvfb", "dbus-daemon", "status-notifier-watcher"})
        if (QStandardPaths::findExecutable(tool).isEmpty()) GTEST_SKIP() << tool << " is not installed";
    Child xvfb;
    const QString display = startXvfb(xvfb);
    ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";

    QProcessEnvironment session = QProcessEnvironment::systemEnvironment();
    session.insert("DISPLAY", display);
    session.insert("QT_QPA_PLATFORM", "xcb");
    session.remove("WAYLAND_DISPLAY");
    session.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
    QDBusConnection panel = QDBusConnection::connectToBus(bus.address(), QStringLiteral("panel"));
    const QString watcherName = QStringLiteral("org.kde.StatusNotifierWatcher");
    Child watcher;
    const auto startWatcher = [&] {
        watcher.process.setProcessEnvironment(session);
        watcher.process.start(QStringLiteral("status-notifier-watcher"), {});
        return watcher.process.waitForStarted(5000) &&
               waitUntil([&] { return panel.interface()->isServiceRegistered(watcherName).value(); }, 20s);
    };
    if (watcherFirst) ASSERT_TRUE(startWatcher());

    Child program;
    program.process.setProcessEnvironment(session);
    program.process.setProcessChannelMode(QProcess::ForwardedChannels);
    program.process.start(programPath(), {"--background"});
    ASSERT_TRUE(waitUntil([] { return ask("status") != "no answer"; }, 30s));
    EXPECT_EQ(ask("tray"), "none");

    if (!watcherFirst) ASSERT_TRUE(startWatcher());
    const QString host = QStringLiteral("org.kde.StatusNotifierHost-%1").arg(::getpid());
    ASSERT_TRUE(panel.registerService(host));
    // Made afresh: an interface made before the watcher answered stays without its properties.
    const auto watcherObject = [&] {
        return std::make_unique<QDBusInterface>(watcherName, QStringLiteral("/StatusNotifierWatcher"), watcherName,
                                                panel);
    };
    // The watcher takes its name a moment before it answers on it.
    QString refusal;
    const bool registered = waitUntil(
        [&] {
            const QDBusMessage answer = watcherObject()->call(QStringLiteral("RegisterStatusNotifierHost"), host);
            refusal = answer.errorName() + ": " + answer.errorMessage();
            return answer.type() != QDBusMessage::ErrorMessage;
        },
        20s);
    ASSERT_TRUE(registered) << refusal.toStdString();

    EXPECT_TRUE(waitUntil([] { return ask("tray") == "shown"; }, 20s));
    // The program's item is the watcher's to show.
    EXPECT_TRUE(waitUntil(
        [&] { return !watcherObject()->property("RegisteredStatusNotifierItems").toStringList().isEmpty(); }, 20s));
    EXPECT_EQ(ask("status"), "hidden");
    QDBusConnection::disconnectFromBus(QStringLiteral("panel"));
}

INSTANTIATE_TEST_SUITE_P(Panels, HostTrayWatcher, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WatcherFirst" : "WholePanelLater"; });

}  // namespace
}  // namespace obrisk::test
