// The dashboard's web profile on disk: what the web app stored (a session
// cookie, local storage) is there again after the program starts anew, and
// gone after unpairing, with the web cache kept in a folder of its own. Each start is this test program run again as a
// new process on the same profile folder, so nothing survives in memory.

#include "dashboard_harness.h"

#include "support/dev_server_fixture.h"
#include "support/run_task.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>

namespace obrisk::test {
namespace {

using namespace std::chrono_literals;

const char* const kStep = "OBRISK_PROFILE_STEP";
const char* const kFolder = "OBRISK_PROFILE_FOLDER";
const char* const kCache = "OBRISK_PROFILE_CACHE";
const char* const kServer = "OBRISK_PROFILE_SERVER";

// One start of the program: opens the dashboard on the given server with
// the given profile folder and does one step.
TEST(DashboardProfileStart, Step) {
    const QString step = qEnvironmentVariable(kStep);
    if (step.isEmpty()) GTEST_SKIP() << "run by DashboardProfile.LastsAcrossStartsUntilUnpaired";
    const QString folder = qEnvironmentVariable(kFolder);
    const QString cache = qEnvironmentVariable(kCache);
    const QString server = qEnvironmentVariable(kServer);
    DashboardWindow& ui = DashboardWindow::shared();
    ui::clearDashboardProfileOnUnpair(ui.controller(), folder);
    ui::clearDashboardProfileOnUnpair(ui.controller(), cache);
    const ui::ScopedBridgeSetup setup([folder, cache](ui::DashboardBridge& bridge) {
        bridge.setProfileFolder(folder);
        bridge.setCacheFolder(cache);
    });
    runTask(ui.preferences().setString(keys::serverUrl, server.toStdString()));
    runTask(ui.preferences().setString(keys::deviceId, "dev-1"));
    runTask(ui.controller().init());
    ASSERT_TRUE(ui.controller().paired());

    ASSERT_TRUE(ui.open());
    ASSERT_TRUE(ui.waitForPage());
    ASSERT_EQ(ui.url(), QUrl(server + "/"));
    const QString stored = "document.cookie.includes('session=signed-in') && localStorage.getItem('seen') === 'yes'";
    const QString nothing = "document.cookie === '' && localStorage.getItem('seen') === null";
    if (step == "remember") {
        ASSERT_TRUE(ui.waitForJs(nothing));
        // A session cookie (no expiry), as sign-ins often are.
        ui.runJs("document.cookie = 'session=signed-in; path=/'; localStorage.setItem('seen', 'yes')");
        ASSERT_TRUE(ui.waitForJs(stored));
    } else if (step == "recall") {
        EXPECT_TRUE(ui.waitForJs(stored, 5s)) << ui.runJs("document.cookie").toString().toStdString();
    } else if (step == "unpair") {
        EXPECT_TRUE(ui.waitForJs(stored, 5s));
        // Unpaired with the dashboard closed, as from the home screen.
        const QPointer<ui::DashboardBridge> bridge = ui.bridge();
        ui.closeAll();
        // The page goes with deleteLater, which a nested loop only runs when asked.
        ASSERT_TRUE(waitUntil([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return bridge.isNull();
        }));
        runTask(ui.controller().unpair());
        // Gone; the engine, still up in this process, may make its cache
        // folder again at once, but with nothing in it.
        const QStringList left = QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
        EXPECT_TRUE(left.isEmpty()) << left.join(", ").toStdString();
        QStringList cached;
        for (QDirIterator it(cache, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();)
            cached << it.next();
        EXPECT_TRUE(cached.isEmpty()) << cached.join(", ").toStdString();
        return;
    } else if (step == "forgotten") {
        EXPECT_TRUE(ui.waitForJs(nothing, 5s)) << ui.runJs("document.cookie").toString().toStdString();
    }
    ui.closeAll();
}

TEST(DashboardProfile, LastsAcrossStartsUntilUnpaired) {
    devserver::DevServer server(devServerTestOptions());
    server.start();
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    const QString folder = data.path() + "/obrisk/dashboard";
    const QString cache = data.path() + "/cache/obrisk/dashboard";

    for (const char* step : {"remember", "recall", "recall", "unpair", "forgotten"}) {
        QProcess start;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(kStep, step);
        env.insert(kFolder, folder);
        env.insert(kCache, cache);
        env.insert(kServer, QString::fromStdString(server.url()));
        start.setProcessEnvironment(env);
        start.setProcessChannelMode(QProcess::MergedChannels);
        start.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=DashboardProfileStart.Step"});
        ASSERT_TRUE(start.waitForFinished(120000)) << step;
        const std::string output = start.readAll().toStdString();
        ASSERT_EQ(start.exitCode(), 0) << step << ":\n" << output;
        ASSERT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << step << ":\n" << output;
        if (step == std::string("remember")) {
            // On disk, in the program's folder; the web cache in its own.
            EXPECT_TRUE(QDir(folder).exists());
            EXPECT_FALSE(QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
            EXPECT_FALSE(QDir(folder).exists(QStringLiteral("cache")));
            EXPECT_FALSE(QDir(cache).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
        }
    }
}

TEST(DashboardProfile, ClearingWaitsWhileADashboardIsOpen) {
    QTemporaryDir data;
    const QString folder = data.path() + "/dashboard";
    ASSERT_TRUE(QDir().mkpath(folder + "/Local Storage"));
    {
        const ui::OpenDashboard open;
        ui::clearDashboardProfile(folder);
        EXPECT_TRUE(QDir(folder).exists());
    }
    // The next profile made on it starts empty.
    ui::prepareDashboardProfile(folder);
    EXPECT_FALSE(QDir(folder).exists());
    ASSERT_TRUE(QDir().mkpath(folder));
    ui::prepareDashboardProfile(folder);
    EXPECT_TRUE(QDir(folder).exists());
    // With none open, at once.
    ui::clearDashboardProfile(folder);
    EXPECT_FALSE(QDir(folder).exists());
}

}  // namespace
}  // namespace obrisk::test
