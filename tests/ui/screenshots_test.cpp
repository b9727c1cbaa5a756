// Renders every screen, light and dark, to PNG files for review; run by
// scripts/screenshots under Xvfb (xcb) with OBRISK_SCREENSHOTS_DIR set. Not
// part of the test run (disabled).

#include "ui/screen_harness.h"

#include "app/agent_controller.h"
#include "devserver/dev_server.h"
#include "ui/screen_rules.h"

#include <QDir>
#include <QGuiApplication>
#include <QPalette>

#include "support/run_task.h"
#include "support/test_env.h"

namespace obrisk::test {
namespace {

using namespace std::chrono_literals;
using devserver::DevServer;
using devserver::Override;

// Saves the harness window as a PNG named after the screen and the theme prefix:
// shot("pair-empty") with prefix "dark" writes pair-empty-dark.png into the screenshots directory.
// It keeps a reference to the Screens, so the Screens must outlive it.
class Shooter {
public:
    Shooter(Screens& screens, QString prefix) : _screens(screens), _prefix(std::move(prefix)) {}

    // The pointer is moved to (-10, -10), which is outside the window, so no control keeps a hover
    // state. The 600 ms spin then lets transitions finish before the grab.
    void operator()(const QString& name) {
        // Nothing hovered, animations settled.
        QMouseEvent move(QEvent::MouseMove, QPointF(-10, -10), QPointF(-10, -10), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QCoreApplication::sendEvent(_screens.window(), &move);
        spin(600ms);
        // The directory comes from the environment on every shot. The test asserts at its start
        // that the variable is non-empty, so the path never falls back to the filesystem root.
        const QString path = qEnvironmentVariable("OBRISK_SCREENSHOTS_DIR") + "/" + name + "-" + _prefix + ".png";
        // A failed save is reported with its path, but the run goes on to the next screen.
        EXPECT_TRUE(_screens.window()->grabWindow().save(path)) << path.toStdString();
    }

private:
    // Borrowed from the test body, not owned.
    Screens& _screens;
    QString _prefix;
};

// Only the Window role is set. The theme tests show that the theme judges light or dark from that
// one colour, so this switches the whole app's appearance.
void useAppearance(bool dark) {
    QPalette palette;
    palette.setColor(QPalette::Window, dark ? QColor(0x24, 0x24, 0x28) : QColor(0xef, 0xef, 0xef));
    QGuiApplication::setPalette(palette);
}

// mkpath also creates any missing parents, such as the long two-level drive folder. The path is
// returned even if creation fails.
QString folder(const QString& name) {
    const QString path = testHome() + "/" + name;
    QDir().mkpath(path);
    return path;
}

// The DISABLED_ prefix makes googletest skip this test unless disabled tests are asked for
// explicitly.
TEST(Screenshots, DISABLED_RenderAll) {
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("OBRISK_SCREENSHOTS_DIR"));
    // Each pass builds its own server, controller and window, so the dark pass starts unpaired
    // again and repeats every step.
    for (bool dark : {false, true}) {
        useAppearance(dark);
        const QString theme = dark ? "dark" : "light";
        DevServer server;
        server.start();
        auto controller = makeTestController(server.url());
        Screens screens(*controller, {420, 720});
        Shooter shot(screens, theme);
        ASSERT_TRUE(waitUntil([&] { return screens.shows("connectCard"); }));
        // Re-reads the card's subtitle property on each call, so the waits below see its current
        // value.
        auto subtitle = [&] { return screens.item("connectCard")->property("subtitle").toString(); };
        // The labels in the language shown (OBRISK_TEST_LANGUAGE).
        const QString connected = ui::homeStatusLook(false, AgentState::online, true).label;
        // Built from the same rules the screens use, so the comparisons hold in whatever language
        // is installed.
        const QString paused = ui::homeStatusLook(true, AgentState::online, true).label;
        const QString offline = ui::homeStatusLook(false, AgentState::offline, true).label;
        // The expected start-screen line once paired, online and not paused, with an empty device
        // name.
        const QString connectedLine = ui::connectStatusLine(true, false, "", AgentState::online);

        shot("start-unpaired");
        screens.click("connectCard");
        ASSERT_TRUE(waitUntil([&] { return !screens.text("nameField").isEmpty(); }));
        shot("pair-empty");
        // A short code and a blank name, entered to capture how the form shows its checks.
        screens.setText("codeField", "ABC-DEF");
        screens.setText("nameField", "  ");
        screens.click("pairButton");
        shot("pair-validation");

        screens.setText("codeField", "abcd-efgh");
        screens.setText("nameField", "Studio");
        // Only the next pairing POST is caught (times = 1). It is held for 3 s and then refused
        // with 400. The delay keeps the request in flight, so the shot right after the click shows
        // the busy state.
        server.addOverride(Override{.method = "POST",
                                    .pathPrefix = "/api/agent/pair",
                                    .times = 1,
                                    .delay = 3000ms,
                                    .status = 400,
                                    .body = R"({"error":"That pairing code has expired. Make a new one."})"});
        screens.click("pairButton");
        shot("pair-busy");
        ASSERT_TRUE(waitUntil([&] { return screens.shows("pairError"); }));
        shot("pair-failure");

        // The override is used up by now, so this retry reaches the server's real pairing path
        // with an issued code.
        server.issuePairingCode("ABCD-EFGH");
        screens.click("pairButton");
        ASSERT_TRUE(waitUntil([&] { return screens.shows("homeScreen"); }));
        shot("home-no-roots");

        const QString pictures = folder("Pictures");
        const QString drive = folder("Backup drive with a long name/Photos from the summer holidays 2023");
        // The long second folder name shows how a long path fits in the home screen. Sharing roots
        // restarts the agent, so the status can take up to 20 s to read as connected.
        runTask(controller->setRoots({pictures.toStdString(), drive.toStdString()}));
        ASSERT_TRUE(waitUntil([&] { return screens.text("statusLabel") == connected; }, 20s));
        // Unplug the second one: the runner's root check notices it.
        QDir().rename(drive, drive + ".away");
        ASSERT_TRUE(waitUntil([&] { return screens.shows("rootMissing"); }, 30s));
        shot("home-roots-unplugged");
        QDir().rename(drive + ".away", drive);

        screens.click("unpairButton");
        shot("home-unpair-dialog");
        screens.click("unpairCancel");
        // The dialog is looked up after the cancel. The wait fails if it is null, and otherwise
        // lasts until it is hidden, so its closing does not show in later shots.
        QObject* dialog = screens.object("unpairDialog");
        ASSERT_TRUE(waitUntil([&] { return dialog && !dialog->property("visible").toBool(); }));

        screens.click("pauseResumeButton");
        ASSERT_TRUE(waitUntil([&] { return screens.text("statusLabel") == paused; }));
        shot("home-paused");
        screens.click("pauseResumeButton");
        ASSERT_TRUE(waitUntil([&] { return screens.text("statusLabel") == connected; }, 20s));

        // Stopping the server is the only way the agent goes offline here, and that can take up to
        // 60 s to show.
        server.stop();
        ASSERT_TRUE(waitUntil([&] { return screens.text("statusLabel") == offline; }, 60s));
        shot("home-offline");

        screens.click("backButton");
        ASSERT_TRUE(waitUntil([&] { return screens.currentPage() == "startScreen"; }));
        shot("start-offline");
        server.start();
        // startsWith is used because the subtitle can carry more text after the status line.
        ASSERT_TRUE(waitUntil([&] { return subtitle().startsWith(connectedLine); }, 90s));
        shot("start-connected");
        // There is no wait here: the shot's own 600 ms spin lets the start screen show the pause.
        runTask(controller->stop());
        shot("start-paused");

        // The smallest window.
        screens.window()->resize(360, 560);
        shot("start-small");
        screens.click("connectCard");
        ASSERT_TRUE(waitUntil([&] { return screens.shows("homeScreen"); }));
        shot("home-small");
    }
}

}  // namespace
}  // namespace obrisk::test
