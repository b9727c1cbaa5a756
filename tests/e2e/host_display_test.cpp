// The desktop program on the display servers people run: natively under
// Wayland (a headless Weston) and under X11 (Xvfb), each started by the test.
// Started hidden, shown by a second start, closed and shown again.

#include "host_program.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <unistd.h>

namespace obrisk::test {
namespace {

using namespace std::chrono_literals;

// A display server of the test's own; the environment that reaches it, or
// nothing when it did not start.
std::optional<QProcessEnvironment> startDisplay(const QString& kind, Child& server, const QString& runtime) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (kind == "wayland") {
        const QString socket = QStringLiteral("obrisk-test-%1").arg(::getpid());
        server.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QProcessEnvironment westonEnv = env;
        westonEnv.insert("XDG_RUNTIME_DIR", runtime);
        server.process.setProcessEnvironment(westonEnv);
        server.process.start("weston", {"--backend=headless-backend.so", "--socket=" + socket, "--idle-time=0"});
        if (!server.process.waitForStarted(5000)) return std::nullopt;
        if (!waitUntil([&] { return QFile::exists(runtime + "/" + socket); }, 20s)) return std::nullopt;
        env.insert("XDG_RUNTIME_DIR", runtime);
        env.insert("WAYLAND_DISPLAY", socket);
        env.insert("QT_QPA_PLATFORM", "wayland");
        // Qt 6.4's Wayland text input crashes in the first text field on a
        // seat without a keyboard, as headless Weston's is.
        env.insert("QT_IM_MODULE", "compose");
        env.remove("DISPLAY");
        return env;
    }
    const QString display = startXvfb(server);
    if (display.isEmpty()) return std::nullopt;
    env.insert("DISPLAY", display);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.remove("WAYLAND_DISPLAY");
    return env;
}

class HostDisplay : public ::testing::TestWithParam<const char*> {};

TEST_P(HostDisplay, RunsNativelyHiddenShownAndClosed) {
    const QString kind = GetParam();
    const char* server = kind == "wayland" ? "weston" : "Xvfb";
    if (QStandardPaths::findExecutable(server).isEmpty()) GTEST_SKIP() << server << " is not installed";
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    Child display;
    const auto env = startDisplay(kind, display, runtime.path());
    ASSERT_TRUE(env) << server << " did not start";

    // The program's own runtime folder stays the test's, where `ask` finds it.
    QProcessEnvironment programEnv = *env;
    programEnv.insert("XDG_RUNTIME_DIR", qEnvironmentVariable("XDG_RUNTIME_DIR"));
    if (kind == "wayland") {
        // The compositor's socket by full path: the runtime folders differ.
        programEnv.insert("WAYLAND_DISPLAY", runtime.path() + "/" + env->value("WAYLAND_DISPLAY"));
    }
    Child first;
    first.process.setProcessEnvironment(programEnv);
    first.process.setProcessChannelMode(QProcess::MergedChannels);
    first.process.start(programPath(), {"--background"});
    ASSERT_TRUE(waitUntil([] { return ask("status") != "no answer"; }, 30s)) << first.process.readAll().toStdString();
    EXPECT_EQ(ask("status"), "hidden");

    Child second;
    second.process.setProcessEnvironment(programEnv);
    second.process.start(programPath(), {});
    ASSERT_TRUE(second.process.waitForFinished(20000));
    EXPECT_EQ(second.process.exitCode(), 0);
    EXPECT_EQ(ask("status"), "visible");
    EXPECT_EQ(ask("close"), "hidden");
    EXPECT_EQ(ask("show"), "visible");
    spin(1s);
    EXPECT_EQ(first.process.state(), QProcess::Running) << first.process.readAll().toStdString();
    const QString output = QString::fromUtf8(first.process.readAll());
    // Natively: no fallback to another platform plug-in.
    EXPECT_FALSE(output.contains("Could not load the Qt platform plugin")) << output.toStdString();
    EXPECT_FALSE(output.contains("Failed to create")) << output.toStdString();
}

INSTANTIATE_TEST_SUITE_P(DisplayServers, HostDisplay, ::testing::Values("wayland", "x11"));

}  // namespace
}  // namespace obrisk::test
