// The desktop program's tray icon on a real X display (Xvfb) with a real
// XEmbed tray (trayer) that comes up only after the program: the icon
// appears then, as at a sign-in where the panel starts late.

#include "host_program.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <unistd.h>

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
}

}  // namespace
}  // namespace obrisk::test
