// Renders the dashboard for review, in the light and the dark theme: the
// development server's web app, the message after pairing, the sign-in
// dialog and the error panel; run by scripts/dashboard-screenshots under
// Xvfb (xcb) with OBRISK_SCREENSHOTS_DIR set. Not part of the test run
// (disabled).

#include "dashboard_harness.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QPalette>

#include <optional>

namespace obrisk::test {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Only the window, base, text and button roles are set. Every other role keeps the default
// palette's value.
QPalette darkPalette() {
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(0x1c, 0x1b, 0x1f));
    palette.setColor(QPalette::WindowText, QColor(0xe6, 0xe1, 0xe5));
    palette.setColor(QPalette::Base, QColor(0x14, 0x13, 0x18));
    palette.setColor(QPalette::Text, QColor(0xe6, 0xe1, 0xe5));
    palette.setColor(QPalette::Button, QColor(0x2b, 0x29, 0x30));
    palette.setColor(QPalette::ButtonText, QColor(0xe6, 0xe1, 0xe5));
    return palette;
}

// The parameter is the theme name, "light" or "dark". It picks the palette and ends each picture's
// file name.
class DashboardScreenshots : public DashboardTest, public ::testing::WithParamInterface<const char*> {
protected:
    // The folder is checked before the base SetUp, so a missing variable fails before the harness
    // starts. The agent is built only after the base SetUp, because it needs the harness's server.
    // It reports one available and one unavailable shared folder, and an index of two folders and
    // two files.
    void SetUp() override {
        _folder = qEnvironmentVariable("OBRISK_SCREENSHOTS_DIR");
        ASSERT_FALSE(_folder.isEmpty()) << "set OBRISK_SCREENSHOTS_DIR to the folder for the pictures";
        ASSERT_TRUE(QDir().mkpath(_folder));
        DashboardTest::SetUp();
        _theme = GetParam();
        QGuiApplication::setPalette(_theme == "dark" ? darkPalette() : QPalette());
        _agent.emplace(server, "Studio");
        _agent->heartbeat(412'000'000'000, 1'000'000'000'000,
                          json::array{json::object{{"path", "/srv/photos"}, {"available", true}},
                                      json::object{{"path", "/media/usb"}, {"available", false}}});
        _agent->index(json::array{entry("/srv/photos", true), entry("/srv/photos/docs", true),
                                  entry("/srv/photos/harbour.jpg", false, 2'400'000, "image/jpeg"),
                                  entry("/srv/photos/notes.txt", false, 11, "text/plain")});
    }
    // The palette is reset after the base teardown, so the dark theme does not leak into later
    // tests in the same process.
    void TearDown() override {
        DashboardTest::TearDown();
        QGuiApplication::setPalette(QPalette());
    }

    void resize(int width, int height) {
        ui.window()->resize(width, height);
        // The result of waitUntil is ignored, so a window manager that refuses the size does not
        // fail the run; the picture is taken at whatever size results.
        waitUntil([&] { return ui.window()->width() == width && ui.window()->height() == height; });
    }
    void save(const QString& name) {
        test::spin(800ms);  // animations settle, the web view paints
        // For example, name "webapp" with theme "dark" gives <folder>/dashboard-webapp-dark.png.
        const QString path = QStringLiteral("%1/dashboard-%2-%3.png").arg(_folder, name, _theme);
        EXPECT_TRUE(ui.window()->grabWindow().save(path)) << path.toStdString();
    }
    // The web app with the Studio's shared folder open and its picture shown.
    void browsePhotos() {
        const QString device = QStringLiteral("document.querySelector('#devices-table tr[data-id=\"%1\"]')")
                                   .arg(QString::fromStdString(_agent->id()));
        // Waiting for the agent's row first means the web app has loaded the device list before
        // the file table is used.
        ASSERT_TRUE(ui.waitForJs(device + " !== null"));
        const QString root = "document.querySelector('#files-table tr[data-path=\"/srv/photos\"]')";
        ASSERT_TRUE(ui.waitForJs(root + " !== null"));
        ui.runJs(root + ".querySelector('.name button').click()");
        // Opening the folder makes the web app send the agent a command. The first command must be
        // a thumbnails request, and it is answered with one base64 JPEG for harbour.jpg.
        const json::object command = _agent->nextCommand();
        ASSERT_EQ(typeOf(command), "thumbnails");
        _agent->succeed(command, json::object{{"thumbs", json::object{{"/srv/photos/harbour.jpg", picture()}}}});
        ASSERT_TRUE(ui.waitForJs("document.querySelector('#files-table img') !== null"));
    }
    // Draws a 128×96 two-band gradient, the top 60 rows in one blend and the rest in another. It
    // returns the JPEG, at quality 90, as base64 text.
    static std::string picture() {
        QImage image(128, 96, QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                image.setPixelColor(x, y, y < 60 ? QColor(90 + x / 2, 150 + y, 220) : QColor(40, 90 + x / 3, 140));
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPG", 90);
        return bytes.toBase64().toStdString();
    }

    // Optional because the agent can only be built once the server exists in SetUp.
    std::optional<ScriptedAgent> _agent;
    QString _folder;
    QString _theme;
};

// The steps run in a fixed order. The narrow and wide web app views come first, then the paired
// bar after unpairing and reconnecting, then the sign-in dialog. The error panel is last, because
// it needs the server stopped.
TEST_P(DashboardScreenshots, DISABLED_Render) {
    resize(440, 720);
    openDashboard();
    browsePhotos();
    ui.runJs("window.scrollTo(0, 0)");
    save("webapp");
    ui.runJs("document.getElementById('files').scrollIntoView()");
    save("webapp-files");

    resize(1100, 820);
    ui.runJs("document.getElementById('files').scrollIntoView()");
    save("webapp-wide");
    ui.runJs("window.scrollTo(0, 0)");

    resize(440, 720);
    unpairWithTheTestServerAsFallback();
    ui.runJs("document.getElementById('connect-button').click()");
    ASSERT_TRUE(waitUntil([&] { return ui.shows("pairedBar"); }, 15s));
    save("paired");
    ui.click("dismissPairedBar");

    // The override serves a page whose link points at a default sign-in host. Clicking it gives
    // OfferBrowser, which opens the browser dialog.
    server.addOverride(htmlPage("/account",
                                "<!doctype html><body style='font: 16px sans-serif; padding: 16px'>"
                                "<h2>Connect storage</h2><p><a id='google' "
                                "href='https://accounts.google.com/o/oauth2/auth'>Sign in with Google"
                                "</a></p></body>"));
    loadAndWait(at("/account"));
    ui.runJs("document.getElementById('google').click()");
    ASSERT_TRUE(waitUntil([&] { return ui.shows("browserDialogOpen"); }));
    save("signin");
    ui.click("browserDialogCancel");
    ASSERT_TRUE(waitUntil([&] { return !ui.shows("browserDialogOpen"); }));

    // Reloading after the server stops makes the load fail, and the error panel shows.
    server.stop();
    ui.click("reloadButton");
    ASSERT_TRUE(waitUntil([&] { return ui.shows("errorPanel"); }));
    save("error");
}

// Each theme runs as its own instance, so every picture exists once for light and once for dark.
INSTANTIATE_TEST_SUITE_P(Themes, DashboardScreenshots, ::testing::Values("light", "dark"));

}  // namespace
}  // namespace obrisk::test
