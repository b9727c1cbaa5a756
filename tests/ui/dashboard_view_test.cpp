// The dashboard in a real web engine against the development server: the
// web app and pairing from it, the page bridge's rules, the navigation
// policy as the web view applies it, the error panel with its health
// polling, and back navigation.

#include "dashboard_harness.h"

#include "app/server_address.h"
#include "core/base/errors.h"
#include "support/dev_server_fixture.h"
#include "support/run_task.h"

#include <QCoroTimer>
#include <QRegularExpression>

namespace obrisk::test {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

using DashboardViewTest = DashboardTest;

TEST_F(DashboardViewTest, LoadsTheWebEngineOnlyWhenOpened) {
    EXPECT_FALSE(ui.engineLoadedAtStart());
    openDashboard();
    EXPECT_TRUE(webEngineLoaded());
}

TEST_F(DashboardViewTest, OpensTheFallbackAddressWhenNotPaired) {
    runTask(ui.controller().unpair());
    ASSERT_TRUE(ui.open());
    ASSERT_TRUE(ui.bridge());
    EXPECT_EQ(ui.bridge()->base(), QUrl(ui.controller().fallbackServerUrl()));
    EXPECT_EQ(ui.bridge()->base(), QUrl(QString::fromStdString(defaultServerUrl())));
}

TEST_F(DashboardViewTest, PairsFromTheWebAppAndOffersToChooseFolders) {
    unpairWithTheTestServerAsFallback();
    openDashboard();
    EXPECT_FALSE(ui.shows("loadingBar"));
    EXPECT_FALSE(ui.shows("errorPanel"));
    EXPECT_FALSE(ui.shows("pairedBar"));
    ASSERT_EQ(ui.runJs("typeof window.ObriskApp").toString(), "object");

    // The web app gets a fresh code from the server and posts it.
    ui.runJs("document.getElementById('connect-button').click()");
    ASSERT_TRUE(ui.waitForJs("window.events.length > 0")) << events().toStdString();
    EXPECT_EQ(events(), R"([{"type":"paired"}])");
    EXPECT_EQ(ui.runJs("document.getElementById('connect-status').textContent").toString(),
              "This computer is connected.");
    // A second device, paired with the code the web app fetched, is now this computer.
    EXPECT_EQ(server.requests("POST", "/dev/pairing-codes").size(), 1u);
    const std::vector<devserver::Device> devices = server.devices();
    ASSERT_EQ(devices.size(), 2u);
    ASSERT_TRUE(ui.controller().config());
    EXPECT_EQ(ui.controller().config()->deviceId, devices[1].id);
    EXPECT_EQ(ui.controller().config()->serverUrl, server.url());

    ASSERT_TRUE(waitUntil([&] { return ui.shows("pairedBar"); }));
    EXPECT_EQ(ui.text("pairedMessage"), "Connected. Now choose which folders Zenthra may see.");
    ui.click("chooseButton");
    ASSERT_TRUE(waitUntil([&] { return !ui.isOpen(); }));
    EXPECT_EQ(ui.results().last(), "connect");
}

TEST_F(DashboardViewTest, TellsThePageWhenPairingFails) {
    unpairWithTheTestServerAsFallback();
    openDashboard();
    post(R"({"type":"pair","code":"ZZZZ-ZZZZ"})");
    ASSERT_TRUE(ui.waitForJs("window.events.length > 0"));
    EXPECT_EQ(events(),
              R"([{"type":"pairFailed","message":"That pairing code is not valid. Check it and try again."}])");
    // The web app shows the server's text.
    EXPECT_EQ(ui.runJs("document.getElementById('connect-status').textContent").toString(),
              "That pairing code is not valid. Check it and try again.");
    EXPECT_EQ(server.devices().size(), 1u);
    test::spin(300ms);
    EXPECT_FALSE(ui.shows("pairedBar"));
}

TEST_F(DashboardViewTest, IgnoresMessagesItDoesNotUnderstand) {
    openDashboard();
    const QString ignored[] = {
        "pair ABCD-EFGH",
        "{\"type\":\"pair\",\"code\":",
        R"(["pair","ABCD-EFGH"])",
        R"({"type":"unpair"})",
        R"({"type":"pair","code":12345678})",
        R"({"type":"pair"})",
        R"j({"type":"openExternal","url":"javascript:alert(1)"})j",
        R"({"type":"openExternal","url":"file:///etc/passwd"})",
        R"({"type":"openExternal"})",
    };
    for (const QString& message : ignored) post(message);
    // Messages arrive in order: once the last one is acted on, all were seen.
    post(R"({"type":"openExternal","url":"https://help.example/guide?x=1"})");
    ASSERT_TRUE(waitUntil([&] { return !browser.opened().empty(); }));
    EXPECT_EQ(browser.opened(), std::vector<QUrl>{QUrl("https://help.example/guide?x=1")});
    EXPECT_TRUE(server.requests("POST", "/api/agent/pair").empty());
    EXPECT_EQ(events(), "[]");
}

TEST_F(DashboardViewTest, IgnoresMessagesFromOtherPagesAndFrames) {
    // Frames the server's page embeds: they have no channel and cannot
    // reach their parent's; a frame of another site is not loaded at all.
    const std::string probe =
        "<script>var own = typeof window.ObriskApp, up;"
        "try { window.parent.ObriskApp.postMessage(JSON.stringify({type: 'pair', code: 'FRAM-E111'})); up = 'reached'; "
        "}"
        "catch (e) { up = 'blocked'; }"
        "window.parent.postMessage(own + ' ' + up, '*');</script>";
    server.addOverride(htmlPage("/frames",
                                "<!doctype html><body><script>window.reports = [];"
                                "window.addEventListener('message', e => window.reports.push(e.data));</script>"
                                "<iframe src=\"data:text/html," +
                                    probe +
                                    "\"></iframe>"
                                    "<iframe sandbox=\"allow-scripts\" srcdoc=\"" +
                                    probe +
                                    "\"></iframe>"
                                    "<iframe src=\"http://localhost:" +
                                    std::to_string(server.port()) +
                                    "/frame-child\"></iframe>"
                                    "</body>"));
    openDashboard();
    loadAndWait(at("/frames"));
    ASSERT_TRUE(ui.waitForJs("window.reports.length === 2"));
    EXPECT_EQ(ui.runJs("JSON.stringify(window.reports)").toString(), R"(["undefined blocked","undefined blocked"])");
    EXPECT_EQ(requestsFor("/frame-child"), 0u);

    // A page of another site in the main frame gets the channel, but what
    // it posts is ignored.
    load(
        "data:text/html,<title>data page</title><script>"
        "document.title = typeof window.ObriskApp;"
        "ObriskApp.postMessage('{\"type\":\"pair\",\"code\":\"DATA-PAGE\"}');"
        "ObriskApp.postMessage('{\"type\":\"openExternal\",\"url\":\"https://data.example/\"}');</script>");
    ASSERT_TRUE(waitUntil([&] { return ui.webView()->property("title").toString() == "object"; }));
    test::spin(1s);  // the channel hands the queued messages over

    loadAndWait(at("/"));
    post(R"({"type":"openExternal","url":"https://ok.example/"})");
    ASSERT_TRUE(waitUntil([&] { return !browser.opened().empty(); }));
    EXPECT_EQ(browser.opened(), std::vector<QUrl>{QUrl("https://ok.example/")});
    EXPECT_TRUE(server.requests("POST", "/api/agent/pair").empty());
}

TEST_F(DashboardViewTest, KeepsNavigationInsideTheServer) {
    const std::string other = "http://localhost:" + std::to_string(server.port());
    server.addOverride(htmlPage("/links",
                                "<!doctype html><body>"
                                "<a id='same' href='/links?page=2'>same</a>"
                                "<a id='other' href='" +
                                    other +
                                    "/elsewhere'>other</a>"
                                    "<a id='blank' href='" +
                                    other +
                                    "/new-window' target='_blank'>new</a>"
                                    "<a id='mail' href='mailto:help@zenthra.example'>mail</a>"
                                    "<a id='signin' href='https://accounts.google.com/o/oauth2/auth'>in</a>"
                                    "</body>"));
    openDashboard();
    loadAndWait(at("/links"));
    const auto clickLink = [&](const char* id) {
        ui.runJs(QStringLiteral("document.getElementById('%1').click()").arg(id));
    };

    clickLink("other");
    ASSERT_TRUE(waitUntil([&] { return browser.opened().size() == 1; }));
    EXPECT_EQ(browser.opened().back(), QUrl(QString::fromStdString(other + "/elsewhere")));
    clickLink("blank");
    ASSERT_TRUE(waitUntil([&] { return browser.opened().size() == 2; }));
    EXPECT_EQ(browser.opened().back(), QUrl(QString::fromStdString(other + "/new-window")));
    clickLink("mail");
    test::spin(500ms);
    EXPECT_EQ(browser.opened().size(), 2u);
    EXPECT_EQ(ui.url(), QUrl(at("/links")));
    EXPECT_EQ(requestsFor("/elsewhere") + requestsFor("/new-window"), 0u);

    ui.markPage();
    clickLink("same");
    ASSERT_TRUE(ui.waitForNewPage());
    EXPECT_EQ(ui.url(), QUrl(at("/links?page=2")));

    // A sign-in page: the dialog offers the browser for the page the user is on.
    clickLink("signin");
    ASSERT_TRUE(waitUntil([&] { return ui.shows("browserDialogOpen"); }));
    EXPECT_EQ(ui.object("browserDialog")->property("title").toString(), "Continue in your browser");
    EXPECT_EQ(ui.text("browserDialogText"),
              "Google, Microsoft and Dropbox don't allow signing in inside apps. Finish this step in your browser, "
              "then come back here: the dashboard updates by itself.");
    ui.click("browserDialogCancel");
    ASSERT_TRUE(waitUntil([&] { return !ui.shows("browserDialogOpen"); }));
    EXPECT_EQ(browser.opened().size(), 2u);

    clickLink("signin");
    ASSERT_TRUE(waitUntil([&] { return ui.shows("browserDialogOpen"); }));
    ui.click("browserDialogOpen");
    ASSERT_TRUE(waitUntil([&] { return browser.opened().size() == 3; }));
    EXPECT_EQ(browser.opened().back(), QUrl(at("/links?page=2")));
    EXPECT_EQ(ui.url(), QUrl(at("/links?page=2")));

    // Coming back to the program reloads the page once.
    const std::size_t loads = requestsFor("/links");
    ui.markPage();
    ui.leaveAndReturn();
    ASSERT_TRUE(ui.waitForNewPage());
    EXPECT_EQ(requestsFor("/links"), loads + 1);
    ui.leaveAndReturn();
    test::spin(500ms);
    EXPECT_EQ(requestsFor("/links"), loads + 1);

    // Local schemes open inside.
    loadAndWait("about:blank");
    loadAndWait("data:text/html,<p>inside</p>");
    EXPECT_EQ(browser.opened().size(), 3u);
}

TEST_F(DashboardViewTest, ErrorPanelPollsHealthOneRequestAtATimeAndReopens) {
    openDashboard();
    server.stop();
    ui.click("reloadButton");
    ASSERT_TRUE(waitUntil([&] { return ui.shows("errorPanel"); }));
    EXPECT_FALSE(ui.shows("dashboardWebView"));
    EXPECT_FALSE(ui.shows("loadingBar"));
    EXPECT_EQ(ui.text("errorTitle"), "Can't open Zenthra");
    EXPECT_EQ(ui.text("errorHint"),
              "Check your internet connection. This page reopens by itself when Zenthra can "
              "be reached. Server: " +
                  serverUrl());
    EXPECT_FALSE(ui.text("errorText").isEmpty());

    // The server is back but its health check hangs past the time limit:
    // a new check starts only after the previous one gave up.
    devserver::Override slowHealth;
    slowHealth.method = "GET";
    slowHealth.pathPrefix = "/api/health";
    slowHealth.times = 1000;
    slowHealth.delay = 1200ms;
    slowHealth.status = 503;
    server.addOverride(slowHealth);
    server.clearRequests();
    server.start();
    test::spin(2500ms);
    const auto checks = server.requests("GET", "/api/health");
    ASSERT_GE(checks.size(), 2u);
    for (std::size_t i = 1; i < checks.size(); ++i)
        EXPECT_GE(checks[i].time - checks[i - 1].time, 450ms) << "check " << i;
    EXPECT_TRUE(ui.shows("errorPanel"));

    // Healthy again: the panel goes and the page that failed loads again.
    server.clearOverrides();
    ASSERT_TRUE(waitUntil([&] { return !ui.shows("errorPanel"); }, 10s));
    ASSERT_TRUE(waitForWebApp());
    EXPECT_EQ(ui.url(), QUrl(at("/")));
    EXPECT_TRUE(ui.shows("dashboardWebView"));

    // No more checks once the panel is gone.
    const std::size_t total = server.requests("GET", "/api/health").size();
    test::spin(1s);
    EXPECT_EQ(server.requests("GET", "/api/health").size(), total);
}

TEST_F(DashboardViewTest, ClosingStopsTheHealthChecks) {
    openDashboard();
    ASSERT_NO_FATAL_FAILURE(serverBackButUnhealthy());
    // Waited for with the event loop running: the checks are sent from it.
    ASSERT_TRUE(waitUntil([&] { return !server.requests("GET", "/api/health").empty(); }, 5s));

    ui.click("backButton");
    ASSERT_TRUE(waitUntil([&] { return !ui.isOpen(); }));
    test::spin(500ms);  // a check in flight ends
    const std::size_t checks = server.requests("GET", "/api/health").size();
    test::spin(1s);
    EXPECT_EQ(server.requests("GET", "/api/health").size(), checks);
}

TEST_F(DashboardViewTest, ShowsWhyTheBrowserCouldNotStart) {
    // A stored server address the web view cannot load.
    runTask(ui.controller().unpair());
    runTask(ui.preferences().setString(keys::serverUrl, "no address"));
    runTask(ui.preferences().setString(keys::deviceId, "dev-1"));
    runTask(ui.controller().init());
    ASSERT_TRUE(ui.controller().paired());

    ASSERT_TRUE(ui.open());
    ASSERT_TRUE(waitUntil([&] { return ui.shows("errorPanel"); }));
    EXPECT_EQ(ui.text("errorText"), "The built-in browser could not start: The address no address is not valid.");
    EXPECT_FALSE(ui.shows("loadingBar"));
    // No health polling: the panel stays until "Try again", which fails the same way.
    test::spin(1s);
    EXPECT_FALSE(ui.bridge()->checking());
    ui.click("tryAgainButton");
    ASSERT_TRUE(waitUntil([&] { return ui.shows("errorPanel"); }));
    EXPECT_EQ(ui.text("errorText"), "The built-in browser could not start: The address no address is not valid.");
}

TEST_F(DashboardViewTest, TryAgainLoadsTheStartAddress) {
    openDashboard();
    // The server's own error pages are pages, not failures to reach it.
    loadAndWait(at("/no-such-page"));
    EXPECT_FALSE(ui.shows("errorPanel"));

    ASSERT_NO_FATAL_FAILURE(serverBackButUnhealthy());
    test::spin(500ms);
    ASSERT_TRUE(ui.shows("errorPanel"));

    ui.click("tryAgainButton");
    ASSERT_TRUE(waitUntil([&] { return !ui.shows("errorPanel"); }));
    ASSERT_TRUE(waitForWebApp());
    EXPECT_EQ(ui.url(), QUrl(at("/")));
    EXPECT_FALSE(ui.bridge()->checking());
}

TEST_F(DashboardViewTest, BackStepsThroughTheWebHistoryFirst) {
    server.addOverride(htmlPage("/second",
                                "<!doctype html><body><p>second</p><script>"
                                "document.addEventListener('keydown', e => {"
                                "  if (e.key === 'Escape') { window.escapes = (window.escapes || 0) + 1;"
                                "    if (window.keepEscape) e.preventDefault(); } });"
                                "document.addEventListener('mousedown', e => { window.buttons = (window.buttons || "
                                "'') + e.button; });"
                                "</script></body>"));
    openDashboard();
    loadAndWait(at("/second"));

    // Escape is the page's, whether it uses it (closing its own dialog or
    // menu) or not: it never steps back or closes the dashboard.
    ASSERT_TRUE(waitUntil([&] { return ui.webViewHasFocus(); }));
    for (const bool kept : {true, false}) {
        // Scripts run apart from key events: the flag must be set before the key.
        ui.runJs(kept ? "window.keepEscape = true" : "window.keepEscape = false");
        ASSERT_TRUE(ui.waitForJs(kept ? "window.keepEscape === true" : "window.keepEscape === false"));
        ui.key(Qt::Key_Escape);
        ASSERT_TRUE(ui.waitForJs(kept ? "window.escapes === 1" : "window.escapes === 2"));
        test::spin(300ms);
        EXPECT_EQ(ui.url(), QUrl(at("/second")));
        EXPECT_TRUE(ui.isOpen());
    }

    // Back: Alt+Left, the Back key and the mouse's back button each step back
    // in the web history; with none left, they close the dashboard.
    ui.key(Qt::Key_Left, Qt::AltModifier);
    ASSERT_TRUE(waitForWebApp());
    loadAndWait(at("/second"));
    ui.key(Qt::Key_Back);
    ASSERT_TRUE(waitForWebApp());
    loadAndWait(at("/second"));
    // A left click still reaches the page; the back button does not. The
    // page takes mouse input only once it has been drawn, which a loaded
    // machine can delay past the load's end: the click is repeated until seen.
    ASSERT_TRUE(waitUntil(
        [&] {
            ui.clickOnWebView(Qt::LeftButton);
            return ui.waitForJs("/^0+$/.test(window.buttons || '')", 1s);
        },
        20s));
    ui.clickOnWebView(Qt::BackButton);
    ASSERT_TRUE(waitForWebApp());
    EXPECT_TRUE(ui.isOpen());
    while (ui.isOpen() && ui.canGoBack()) {
        ui.clickOnWebView(Qt::BackButton);
        test::spin(300ms);
    }
    ui.clickOnWebView(Qt::BackButton);
    ASSERT_TRUE(waitUntil([&] { return !ui.isOpen(); }));
    EXPECT_EQ(ui.results().last(), "none");

    // The title bar's Back closes at once, history or not.
    openDashboard();
    loadAndWait(at("/second"));
    ui.click("backButton");
    ASSERT_TRUE(waitUntil([&] { return !ui.isOpen(); }));
    EXPECT_EQ(ui.results().last(), "none");
}

}  // namespace
}  // namespace obrisk::test
