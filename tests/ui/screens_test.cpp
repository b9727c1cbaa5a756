// The screens against the real QML under the offscreen platform, with the
// controller paired to the development server.

#include "ui/screen_harness.h"

#include "app/agent_controller.h"
#include "devserver/dev_server.h"

#include <QDir>
#include <QFile>
#include <QUrl>

#include "support/run_task.h"
#include "support/test_env.h"

namespace obrisk::test {
namespace {

using namespace std::chrono_literals;
using devserver::DevServer;
using devserver::Override;

// Each test gets a running development server and a fresh controller pointed at it. Each test
// builds its Screens window itself, after any pairing or roots it sets up beforehand.
class ScreensTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The server starts first, because the controller is built from its URL, which serves both
        // pairing and the runners.
        _server.start();
        _controller = makeTestController(_server.url());
    }

    // A folder under the test home, made fresh.
    QString folder(const QString& name) {
        // The path sits under testHome, so shared folders stay inside the test's own home. mkpath
        // also succeeds when the folder exists, so the same name can be asked for twice.
        const QString path = testHome() + "/" + name;
        QDir().mkpath(path);
        return path;
    }

    // Pairs through the controller, as the pair screen does.
    void pair(const QString& name = "Studio") {
        // A fresh code is issued on the server for each call, and runTask waits for the pairing to
        // finish before the test goes on.
        runTask(_controller->pair(_server.issuePairingCode(), name.toStdString(), _server.url()));
    }

    // Counts the pair requests the server has recorded, to show how many presses actually reached
    // it.
    std::size_t pairRequests() { return _server.requests("POST", "/api/agent/pair").size(); }

    DevServer _server;
    std::unique_ptr<AgentController> _controller;
};

// The connect card follows each controller state without the page changing. It moves through
// unpaired, paired but stopped, online, paused, offline while the server is down, and back to
// unpaired once the device is revoked.
TEST_F(ScreensTest, StartScreenFollowsTheControllerWithoutLeaving) {
    Screens screens(*_controller);
    ASSERT_TRUE(waitUntil([&] { return screens.shows("connectCard"); }));
    EXPECT_FALSE(screens.shows("loadingSpinner"));
    QQuickItem* card = screens.item("connectCard");
    // Reads the property afresh on each call, so the waits below poll the live binding.
    auto subtitle = [&] { return card->property("subtitle").toString(); };
    EXPECT_EQ(subtitle(), "Connect this computer to your Zenthra account");
    EXPECT_EQ(card->property("iconName").toString(), "add-link");
    EXPECT_EQ(screens.item("dashboardCard")->property("subtitle").toString(),
              "All your storage and files, like on the website");

    // Paired, sharing nothing yet: the runner is stopped.
    pair("Studio");
    // Read right after pairing with no wait: with no roots the runner is stopped, which the rules
    // map to Connecting.
    EXPECT_EQ(subtitle(), QString::fromUtf8("Connecting · Studio"));
    EXPECT_EQ(card->property("iconName").toString(), "link");

    // Sharing a folder starts the runner, so the line turns to Connected once it reaches the
    // server. The long timeout leaves room for the scaled timings.
    runTask(_controller->setRoots({folder("Pictures").toStdString()}));
    EXPECT_TRUE(waitUntil([&] { return subtitle() == QString::fromUtf8("Connected · Studio"); }, 20s))
        << subtitle().toStdString();

    runTask(_controller->stop());
    // Stopping reads as paused as soon as the task returns, with no wait needed.
    EXPECT_EQ(subtitle(), QString::fromUtf8("Paused · Studio"));
    runTask(_controller->start());
    EXPECT_TRUE(waitUntil([&] { return subtitle() == QString::fromUtf8("Connected · Studio"); }, 20s));

    _server.stop();
    // Stopping the server takes the runner offline. This wait and the one for reconnecting are
    // long because both follow the scaled timings of screenTiming.
    EXPECT_TRUE(waitUntil([&] { return subtitle() == QString::fromUtf8("Offline, retrying · Studio"); }, 60s))
        << subtitle().toStdString();
    _server.start();
    EXPECT_TRUE(waitUntil([&] { return subtitle() == QString::fromUtf8("Connected · Studio"); }, 90s));

    // The server revokes the device: back to pairing.
    _server.revokeDevice(_server.devices().back().id);
    // Revoking the newest device leaves the controller unpaired, and the card goes back to asking
    // to connect.
    EXPECT_TRUE(waitUntil([&] { return subtitle() == "Connect this computer to your Zenthra account"; }, 60s));
    // The start screen stays the one page on the stack throughout.
    EXPECT_EQ(screens.currentPage(), "startScreen");
    EXPECT_EQ(screens.depth(), 1);
}

// Pairing swaps the pair screen for the home screen inside the same connect page, and unpairing
// swaps it back, with no page pushed or popped.
TEST_F(ScreensTest, PairingTurnsTheConnectPageIntoTheHomeScreenInPlaceAndUnpairingBack) {
    Screens screens(*_controller);
    ASSERT_TRUE(waitUntil([&] { return screens.shows("connectCard"); }));
    screens.click("connectCard");
    ASSERT_EQ(screens.currentPage(), "connectPage");
    // Kept so that later checks can show the very same page object stays in place.
    QQuickItem* connectPage = screens.item("connectPage");
    ASSERT_TRUE(waitUntil([&] { return screens.shows("pairScreen"); }));
    EXPECT_FALSE(screens.shows("homeScreen"));
    // The default device name arrives by itself.
    EXPECT_TRUE(waitUntil([&] { return !screens.text("nameField").isEmpty(); }));

    // The server is told which code to accept before the field is filled.
    _server.issuePairingCode("QWER-TYUP");
    screens.setText("codeField", "qwer tyup");
    screens.setText("nameField", "  Studio  ");
    screens.click("pairButton");
    ASSERT_TRUE(waitUntil([&] { return screens.shows("homeScreen"); }));
    EXPECT_FALSE(screens.shows("pairScreen"));
    // The same pointer and depth 2 show that the home screen replaced the pair screen inside the
    // page rather than being pushed.
    EXPECT_EQ(screens.item("connectPage"), connectPage);
    EXPECT_EQ(screens.depth(), 2);
    const auto sent = _server.requests("POST", "/api/agent/pair");
    ASSERT_EQ(sent.size(), 1u);
    // The code goes out as typed, lower case and space kept, while the name arrives trimmed.
    EXPECT_EQ(sent[0].json().as_object().at("code").as_string(), "qwer tyup");
    EXPECT_EQ(sent[0].json().as_object().at("name").as_string(), "Studio");
    // With no roots yet the status asks for folders and no pause control is shown. The workspace
    // name on the detail line comes from the development server.
    EXPECT_EQ(screens.text("statusLabel"), "Choose folders to share");
    EXPECT_EQ(screens.text("statusDetail"), QString::fromUtf8("Studio · Dev workspace"));
    EXPECT_TRUE(screens.shows("emptyRootsText"));
    EXPECT_FALSE(screens.shows("pauseResumeButton"));

    // Unpair: cancelled, dismissed, then confirmed.
    auto* dialog = screens.object("unpairDialog");
    // The dialog is a popup, found by object() through the object children rather than as a
    // visible item, so its state is read through its properties.
    screens.click("unpairButton");
    // opened is polled, not visible, so the test waits until the dialog has fully opened before
    // the next input.
    ASSERT_TRUE(waitUntil([&] { return dialog->property("opened").toBool(); }));
    EXPECT_EQ(dialog->property("title").toString(), "Unpair this device?");
    // Cancel closes the dialog and the home screen stays.
    screens.click("unpairCancel");
    ASSERT_TRUE(waitUntil([&] { return !dialog->property("visible").toBool(); }));
    EXPECT_TRUE(screens.shows("homeScreen"));

    screens.click("unpairButton");
    ASSERT_TRUE(waitUntil([&] { return dialog->property("opened").toBool(); }));
    // Escape closes it as well.
    screens.key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !dialog->property("visible").toBool(); }));
    screens.click("unpairButton");
    ASSERT_TRUE(waitUntil([&] { return dialog->property("opened").toBool(); }));
    screens.clickAt(QPointF(4, screens.window()->height() - 4));  // outside the dialog
    ASSERT_TRUE(waitUntil([&] { return !dialog->property("visible").toBool(); }));
    EXPECT_TRUE(screens.shows("homeScreen"));

    screens.click("unpairButton");
    ASSERT_TRUE(waitUntil([&] { return dialog->property("opened").toBool(); }));
    // Only confirming unpairs: the pair screen returns inside the same page, still at depth 2.
    screens.click("unpairConfirm");
    ASSERT_TRUE(waitUntil([&] { return screens.shows("pairScreen"); }));
    EXPECT_EQ(screens.item("connectPage"), connectPage);
    EXPECT_EQ(screens.depth(), 2);
    // A fresh pair screen: the old code is gone.
    EXPECT_EQ(screens.text("codeField"), "");

    // Back pops to the start screen, whose card asks to connect again.
    screens.click("backButton");
    EXPECT_TRUE(waitUntil([&] { return screens.currentPage() == "startScreen"; }));
    EXPECT_EQ(screens.item("connectCard")->property("subtitle").toString(),
              "Connect this computer to your Zenthra account");
}

// Messages under the fields appear only after a press, and each press replaces them. None of the
// invalid inputs sends a request.
TEST_F(ScreensTest, PairScreenValidatesOnlyWhenPressed) {
    Screens screens(*_controller);
    ASSERT_TRUE(waitUntil([&] { return screens.shows("connectCard"); }));
    screens.click("connectCard");
    ASSERT_TRUE(waitUntil([&] { return !screens.text("nameField").isEmpty(); }));

    struct Case {
        const char* code;
        const char* name;
        const char* codeMessage;
        const char* nameMessage;
    };
    const Case invalid[] = {
        {"ABCD-EFG", "Studio", "Enter the 8-character code", ""},
        {"ABCDEFGHI", "Studio", "Enter the 8-character code", ""},
        {"AB CD-EF G", "Studio", "Enter the 8-character code", ""},
        {"ABCD-EFGH", "   ", "", "Required"},
        {"", "", "Enter the 8-character code", "Required"},
    };
    // Nothing while typing before the first press.
    screens.setText("codeField", "AB");
    screens.setText("nameField", "");
    // Nothing is shown yet, although both fields hold invalid values.
    EXPECT_FALSE(screens.shows("codeMessage"));
    EXPECT_FALSE(screens.shows("nameMessage"));
    // Each row fills both fields and presses. Each message must then be shown with its expected
    // text, or hidden when the expected text is empty.
    for (const auto& c : invalid) {
        screens.setText("codeField", c.code);
        screens.setText("nameField", c.name);
        screens.click("pairButton");
        // A hidden message reads as empty, so it compares equal to an empty expectation.
        EXPECT_EQ(screens.shows("codeMessage") ? screens.text("codeMessage") : "", c.codeMessage) << c.code;
        EXPECT_EQ(screens.shows("nameMessage") ? screens.text("nameMessage") : "", c.nameMessage) << c.name;
        // Typing again keeps the message until the next press.
        screens.setText("codeField", "x");
        // *c.codeMessage != 0 is true exactly when the row expects a code message, so visibility
        // must still match what the press produced.
        EXPECT_EQ(screens.shows("codeMessage"), *c.codeMessage != 0);
    }
    // Zero requests: no invalid press got past validation.
    EXPECT_EQ(pairRequests(), 0u);
}

// Each scripted server failure shows its own text. While a request is out the button is busy and
// ignores more presses. The fields keep what was typed.
TEST_F(ScreensTest, PairScreenShowsEachFailureAndSendsOneRequestPerPress) {
    Screens screens(*_controller);
    ASSERT_TRUE(waitUntil([&] { return screens.shows("connectCard"); }));
    screens.click("connectCard");
    ASSERT_TRUE(waitUntil([&] { return !screens.text("nameField").isEmpty(); }));
    screens.setText("nameField", "Studio");

    struct Case {
        int status;
        std::string body;
        QString shown;
    };
    // Each row gives the status and body the server returns, and the text expected under the
    // button. A JSON error string is shown as sent. A non-string error falls back to a sentence
    // with the status. 404, 503 and an HTML 200 each get their own sentence.
    const Case failures[] = {
        {400, R"({"error":"That pairing code has expired. Make a new one."})",
         "That pairing code has expired. Make a new one."},
        {400, R"({"error":42})", "The server refused this (error 400)."},
        {404, "<html>Not found</html>", "That address doesn't have a Zenthra server. Check the server address."},
        {503, "", "Zenthra had a problem on its side (error 503). Try again in a minute."},
        {200, "<html>hello</html>", "That address didn't answer like a Zenthra server. Check the server address."},
    };
    for (const auto& f : failures) {
        // The override answers the next pair request once, after 300 ms, long enough to check the
        // busy state. The 200 and 404 answers come as HTML and the rest as JSON.
        _server.addOverride(Override{
            .method = "POST",
            .pathPrefix = "/api/agent/pair",
            .times = 1,
            .delay = 300ms,
            .status = f.status,
            .body = f.body,
            .headers = {{"content-type", f.status == 200 || f.status == 404 ? "text/html" : "application/json"}}});
        // Counted before the press, so the later check covers this round alone.
        const auto before = pairRequests();
        screens.setText("codeField", "ABCD-EFGH");
        screens.click("pairButton");
        // Busy: the button is disabled and shows the progress indicator,
        // the old failure is gone; a second press sends nothing.
        EXPECT_FALSE(screens.item("pairButton")->isEnabled());
        EXPECT_TRUE(screens.shows("pairButtonBusy"));
        EXPECT_FALSE(screens.shows("pairError"));
        // A click and a Return key while busy. The count check below shows that neither sent a
        // second request.
        screens.click("pairButton");
        screens.key(Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return screens.shows("pairError"); }));
        EXPECT_EQ(screens.text("pairError"), f.shown);
        EXPECT_EQ(pairRequests(), before + 1);
        EXPECT_TRUE(screens.item("pairButton")->isEnabled());
        EXPECT_FALSE(screens.shows("pairButtonBusy"));
        // The fields stay as typed.
        EXPECT_EQ(screens.text("codeField"), "ABCD-EFGH");
        EXPECT_EQ(screens.text("nameField"), "Studio");
    }
    EXPECT_TRUE(screens.shows("pairScreen"));

    // An unreachable server: the transport failure's text.
    _server.stop();
    // With the server stopped the request fails without an HTTP answer. The 40 s wait covers the
    // connection attempt, and only the presence of some text is checked.
    screens.click("pairButton");
    ASSERT_TRUE(waitUntil([&] { return !screens.shows("pairButtonBusy"); }, 40s));
    EXPECT_TRUE(screens.shows("pairError"));
    EXPECT_FALSE(screens.text("pairError").isEmpty());
    EXPECT_TRUE(screens.shows("pairScreen"));
}

// Paired before the window loads, so the connect card opens straight onto the home screen.
TEST_F(ScreensTest, HomeScreenSharesAndStopsSharingFolders) {
    pair("Studio");
    Screens screens(*_controller);
    ASSERT_TRUE(waitUntil([&] { return screens.shows("connectCard"); }));
    screens.click("connectCard");
    ASSERT_TRUE(waitUntil([&] { return screens.shows("homeScreen"); }));

    // The path of each visible chip, in tree order.
    auto chips = [&] {
        QStringList paths;
        for (QQuickItem* chip : screens.visible("suggestionChip")) paths << chip->property("path").toString();
        return paths;
    };
    auto roots = [&] {
        QStringList paths;
        for (QQuickItem* card : screens.visible("rootCard")) paths << card->property("path").toString();
        return paths;
    };
    // The home folder is suggested while it is not shared.
    ASSERT_TRUE(chips().contains(testHome())) << chips().join(",").toStdString();
    // Folders read as people know them; the full path is the tooltip.
    ASSERT_EQ(chips().front(), testHome());
    // The home folder chip reads Share Home rather than showing its path.
    EXPECT_EQ(screens.visible("suggestionChip").front()->property("text").toString(), "Share Home");
    EXPECT_TRUE(screens.shows("emptyRootsText"));

    // Adding a suggestion shares it and drops its chip.
    for (QQuickItem* chip : screens.visible("suggestionChip")) {
        if (chip->property("path").toString() != testHome()) continue;
        screens.click(chip);
        break;
    }
    // On failure, this prints the controller's roots beside the cards, to tell a controller
    // problem from a screen problem.
    ASSERT_TRUE(waitUntil([&] { return roots() == QStringList{testHome()}; }))
        << _controller->roots().join(",").toStdString() << " / " << roots().join(",").toStdString();
    EXPECT_FALSE(chips().contains(testHome()));
    EXPECT_FALSE(screens.shows("emptyRootsText"));
    // Sharing a root starts the runner, so the status turns Connected and the pause control
    // appears.
    EXPECT_TRUE(waitUntil([&] { return screens.text("statusLabel") == "Connected"; }, 20s));
    EXPECT_TRUE(screens.shows("pauseResumeButton"));

    // The picker: cancelled changes nothing; a folder picked is appended; the
    // same folder again leaves the list as it is.
    auto* picker = screens.object("folderDialog");
    // Looked up among all objects, not only visible items, because the dialog is hidden until
    // opened.
    ASSERT_TRUE(picker);
    screens.click("addFolderButton");
    ASSERT_TRUE(waitUntil([&] { return picker->property("visible").toBool(); }));
    // The dialog is driven through its reject and accept methods instead of clicks.
    QMetaObject::invokeMethod(picker, "reject");
    // A fixed pause, since a cancel gives nothing to wait for. The roots must still hold only the
    // home folder.
    spin(200ms);
    EXPECT_EQ(roots(), QStringList{testHome()});

    const QString pictures = folder("Pictures");
    // The same expectation holds in both rounds, so the second accept must not add another copy of
    // Pictures.
    for (int round = 0; round < 2; ++round) {
        screens.click("addFolderButton");
        ASSERT_TRUE(waitUntil([&] { return picker->property("visible").toBool(); }));
        // The folder is set on the dialog before accept, as if picked there.
        picker->setProperty("selectedFolder", QUrl::fromLocalFile(pictures));
        QMetaObject::invokeMethod(picker, "accept");
        ASSERT_TRUE(waitUntil([&] { return roots() == (QStringList{testHome(), pictures}); })) << round;
    }

    // Stop sharing, down to the last root.
    for (const QString& path : {testHome(), pictures}) {
        // The cards are made anew when the list changes: click one, then look again.
        for (QQuickItem* card : screens.visible("rootCard")) {
            // The card is matched by path, and its own stop button is found inside it with within.
            if (card->property("path").toString() != path) continue;
            screens.click(Screens::within(card, "stopSharingButton"));
            break;
        }
        // Each removal is waited for before the cards are looked up again.
        ASSERT_TRUE(waitUntil([&] { return !roots().contains(path); })) << path.toStdString();
    }
    // With no roots left the home screen is back to its empty state, and the home folder is
    // suggested again.
    EXPECT_TRUE(roots().isEmpty());
    EXPECT_TRUE(screens.shows("emptyRootsText"));
    EXPECT_FALSE(screens.shows("pauseResumeButton"));
    EXPECT_EQ(screens.text("statusLabel"), "Choose folders to share");
    EXPECT_TRUE(chips().contains(testHome()));
}

// Pausing turns the status to Paused and the button's tip to Resume. Resuming brings both back.
TEST_F(ScreensTest, HomeScreenPausesAndResumes) {
    pair("Studio");
    // A root is set before the window loads, so the runner is already starting when the home
    // screen opens.
    runTask(_controller->setRoots({folder("Music").toStdString()}));
    Screens screens(*_controller);
    ASSERT_TRUE(waitUntil([&] { return screens.shows("connectCard"); }));
    screens.click("connectCard");
    // On failure, this prints the controller's state and message to show why it never got online.
    ASSERT_TRUE(waitUntil([&] { return screens.text("statusLabel") == "Connected"; }, 20s))
        << _controller->state().toStdString() << ": " << _controller->message().toStdString();
    QQuickItem* button = screens.item("pauseResumeButton");
    EXPECT_EQ(button->property("tip").toString(), "Pause");

    // The same button object is used throughout, and its tip follows the state.
    screens.click(button);
    ASSERT_TRUE(waitUntil([&] { return screens.text("statusLabel") == "Paused"; }));
    EXPECT_EQ(button->property("tip").toString(), "Resume");
    // Only the device line while paused.
    EXPECT_EQ(screens.text("statusDetail"), QString::fromUtf8("Studio · Dev workspace"));

    screens.click(button);
    ASSERT_TRUE(waitUntil([&] { return screens.text("statusLabel") == "Connected"; }, 20s));
    EXPECT_EQ(button->property("tip").toString(), "Pause");
    // After resuming, the counters line is present with its item count.
    EXPECT_TRUE(screens.text("countersText").startsWith("Indexed "));
}

// The switch mirrors the autostart file under XDG_CONFIG_HOME: created by pairing, removed when
// switched off, back when switched on.
TEST_F(ScreensTest, HomeScreenSwitchesStartAtSignIn) {
    const QString entry = qEnvironmentVariable("XDG_CONFIG_HOME") + "/autostart/com.obrisk.agent.desktop";
    // Removed first, so that its existence afterwards shows pairing made it.
    QFile::remove(entry);
    pair("Studio");
    EXPECT_TRUE(QFile::exists(entry));  // on from pairing
    Screens screens(*_controller);
    ASSERT_TRUE(waitUntil([&] { return screens.shows("connectCard"); }));
    screens.click("connectCard");
    ASSERT_TRUE(waitUntil([&] { return screens.shows("startAtSignInSwitch"); }));
    QQuickItem* toggle = screens.item("startAtSignInSwitch");
    EXPECT_TRUE(toggle->property("checked").toBool());

    screens.click(toggle);
    // Waits on the controller, then checks that the file and the switch agree with it.
    ASSERT_TRUE(waitUntil([&] { return !_controller->startsAtSignIn(); }));
    EXPECT_FALSE(QFile::exists(entry));
    EXPECT_FALSE(toggle->property("checked").toBool());
    // A start of the agent leaves it off.
    runTask(_controller->setRoots({folder("Music").toStdString()}));
    EXPECT_FALSE(QFile::exists(entry));

    screens.click(toggle);
    // Switching back on restores both the controller flag and the file.
    ASSERT_TRUE(waitUntil([&] { return _controller->startsAtSignIn(); }));
    EXPECT_TRUE(QFile::exists(entry));
    EXPECT_TRUE(toggle->property("checked").toBool());
}

// The dashboard closes back to the start screen for the back button and for any result but
// connect. connect opens the connect page on top of the start screen.
TEST_F(ScreensTest, DashboardClosesBackOrOnToConnect) {
    Screens screens(*_controller);
    ASSERT_TRUE(waitUntil([&] { return screens.shows("dashboardCard"); }));

    screens.click("dashboardCard");
    ASSERT_EQ(screens.currentPage(), "dashboardScreen");
    screens.click("backButton");
    ASSERT_TRUE(waitUntil([&] { return screens.currentPage() == "startScreen"; }));
    EXPECT_EQ(screens.depth(), 1);

    for (const QVariant& result : {QVariant(QString("other")), QVariant()}) {
        screens.click("dashboardCard");
        // closed is invoked with the result as the dashboard would send it. Another string and a
        // null variant both lead back.
        QMetaObject::invokeMethod(screens.item("dashboardScreen"), "closed", Q_ARG(QVariant, result));
        ASSERT_TRUE(waitUntil([&] { return screens.currentPage() == "startScreen"; }));
    }

    screens.click("dashboardCard");
    // Only connect leads on, and the page shows the pair screen since nothing is paired.
    QMetaObject::invokeMethod(screens.item("dashboardScreen"), "closed", Q_ARG(QVariant, QString("connect")));
    ASSERT_TRUE(waitUntil([&] { return screens.currentPage() == "connectPage"; }));
    EXPECT_EQ(screens.depth(), 2);
    EXPECT_TRUE(screens.shows("pairScreen"));
}

TEST_F(ScreensTest, KeyboardQuitsAndGoesBack) {
    Screens screens(*_controller);
    ASSERT_TRUE(waitUntil([&] { return screens.shows("connectCard"); }));
    int quits = 0;
    // Counts the engine's quit signal so the shortcut can be checked.
    QObject::connect(&screens.engine(), &QQmlEngine::quit, [&quits] { ++quits; });

    // Tab to the "Connect" card and open it with the keyboard.
    screens.window()->requestActivate();
    // After the window is activated, a single Tab must land on the connect card.
    screens.key(Qt::Key_Tab);
    ASSERT_TRUE(waitUntil([&] { return screens.item("connectCard")->hasActiveFocus(); }));
    screens.key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return screens.currentPage() == "connectPage"; }));
    // The code field has the focus.
    EXPECT_TRUE(waitUntil([&] { return screens.item("codeField")->hasActiveFocus(); }));
    // Alt+Left goes back from the connect page.
    screens.key(Qt::Key_Left, Qt::AltModifier);
    ASSERT_TRUE(waitUntil([&] { return screens.currentPage() == "startScreen"; }));

    screens.key(Qt::Key_Q, Qt::ControlModifier);
    // Checked at once, with no wait, so quit has to be emitted during the key press itself.
    EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace obrisk::test
