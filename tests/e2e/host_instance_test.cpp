// The desktop program as a user meets it: started in the background, started
// again, its window closed. Runs the built `obrisk` with this test's
// temporary HOME and XDG folders.

#include "host_program.h"

#include <gtest/gtest.h>

#include <QFile>

namespace obrisk::test {
namespace {

using namespace std::chrono_literals;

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

// Whether the running program has mapped a library whose name contains `part`.
bool mapsLibrary(Program& program, const QString& part) {
    QFile maps(QStringLiteral("/proc/%1/maps").arg(program.process().processId()));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(part.toUtf8());
}

TEST(HostInstance, TheHiddenProgramBuildsNoScreensUntilTheWindowFirstShows) {
    Program program({"--background"});
    ASSERT_TRUE(program.waitUntilServing());
    obrisk::test::spin(500ms);
    // The window's QML scene brings its controls style with it.
    EXPECT_FALSE(mapsLibrary(program, "materialstyleplugin"));
    EXPECT_FALSE(mapsLibrary(program, "libQt6WebEngine"));
    EXPECT_EQ(ask("status"), "hidden");
    EXPECT_EQ(ask("close"), "hidden");

    EXPECT_EQ(ask("show"), "visible");
    EXPECT_TRUE(mapsLibrary(program, "materialstyleplugin"));
    EXPECT_EQ(ask("close"), "hidden");
    EXPECT_EQ(ask("show"), "visible");
}

TEST(HostInstance, WithoutTheArgumentTheWindowShows) {
    for (const QStringList& arguments :
         {QStringList{}, QStringList{"--Background"}, QStringList{"-background"}, QStringList{"--background=1"}}) {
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
