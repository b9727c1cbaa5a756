/*
 * Table-driven checks of the pure screen rules that the QML calls. They cover the status lines and
 * looks picked from pairing, pause and agent state, the status detail text, pairing code and
 * device name validation, folder suggestions and root list edits, the counters and keep-running
 * texts, and whether the dashboard leads on to connect. Most cases call the free functions
 * directly. A few go through a ScreenRules object, the way QML reaches them, to check conversions
 * such as empty strings and doubles. The tray case changes tray state through the free
 * setTrayShown and watches a ScreenRules object follow it through its signal.
 */
#include "ui/screen_rules.h"

#include <gtest/gtest.h>

namespace obrisk::ui {
namespace {

using enum AgentState;

// Unpaired comes first: paused or not, and whatever the state, the line asks to connect. Once
// paired, pause comes next. After that the state picks the word, and every state other than online
// or offline, unpaired included, reads as connecting.
TEST(ScreenRules, ConnectStatusLineTable) {
    struct Case {
        bool paired, paused;
        AgentState state;
        const char* line;
    };
    const Case cases[] = {
        {false, false, stopped, "Connect this computer to your Zenthra account"},
        {false, true, online, "Connect this computer to your Zenthra account"},
        {true, true, online, "Paused · Studio"},
        {true, true, offline, "Paused · Studio"},
        {true, false, online, "Connected · Studio"},
        {true, false, offline, "Offline, retrying · Studio"},
        {true, false, starting, "Connecting · Studio"},
        {true, false, stopped, "Connecting · Studio"},
        {true, false, unpaired, "Connecting · Studio"},
    };
    // The streamed inputs name the failing row, since the table itself gives no row numbers.
    for (const auto& c : cases)
        EXPECT_EQ(connectStatusLine(c.paired, c.paused, "Studio", c.state), QString::fromUtf8(c.line))
            << c.paired << c.paused << stateName(c.state);
    // The icon depends on pairing alone: add-link before pairing, link after.
    EXPECT_EQ(connectIcon(false), "add-link");
    EXPECT_EQ(connectIcon(true), "link");
}

// Pause beats every state and the roots flag. Unpaired shows Disconnected with or without roots. A
// stopped agent asks for folders when there are no roots and reads Stopped when there are some.
TEST(ScreenRules, HomeStatusLookTable) {
    struct Case {
        bool paused;
        AgentState state;
        bool hasRoots;
        StatusLook look;
    };
    const Case cases[] = {
        {true, online, true, {"Paused", "grey", "pause-circle"}},
        {true, stopped, false, {"Paused", "grey", "pause-circle"}},
        {false, online, true, {"Connected", "green", "cloud-done"}},
        {false, starting, true, {QString::fromUtf8("Connecting…"), "blue", "cloud-sync"}},
        {false, offline, true, {QString::fromUtf8("Offline — retrying"), "orange", "cloud-off"}},
        {false, unpaired, true, {"Disconnected", "error", "link-off"}},
        {false, unpaired, false, {"Disconnected", "error", "link-off"}},
        {false, stopped, false, {"Choose folders to share", "grey", "pause-circle"}},
        {false, stopped, true, {"Stopped", "grey", "pause-circle"}},
    };
    // Label, colour and icon are compared separately, so a failure shows which of the three
    // differs.
    for (const auto& c : cases) {
        const auto look = homeStatusLook(c.paused, c.state, c.hasRoots);
        EXPECT_EQ(look.label, c.look.label) << stateName(c.state);
        EXPECT_EQ(look.colour, c.look.colour) << stateName(c.state);
        EXPECT_EQ(look.icon, c.look.icon) << stateName(c.state);
    }
}

// The detail starts with the device and workspace. The activity and the message follow on their
// own lines, each left out when absent. While paused, both are dropped even when given.
TEST(ScreenRules, StatusDetailHidesActivityAndMessageWhilePaused) {
    EXPECT_EQ(homeStatusDetail("Studio", "Acme", false, "Scan finished: 12 items", "Slow network"),
              QString::fromUtf8("Studio · Acme\nScan finished: 12 items\nSlow network"));
    EXPECT_EQ(homeStatusDetail("Studio", "Acme", true, "Scan finished: 12 items", "Paused"),
              QString::fromUtf8("Studio · Acme"));
    EXPECT_EQ(homeStatusDetail("Studio", "Acme", false, std::nullopt, "No network connection."),
              QString::fromUtf8("Studio · Acme\nNo network connection."));
    EXPECT_EQ(homeStatusDetail("Studio", "Acme", false, "list ✓", std::nullopt),
              QString::fromUtf8("Studio · Acme\nlist ✓"));
    // A sentence is never said twice: the same text, or the message at the
    // end of the activity, shows once.
    const std::string refused =
        "The Zenthra server at z.example isn't running or can't be reached. Retrying automatically.";
    // When the activity and the message are identical, one line is kept.
    EXPECT_EQ(
        homeStatusDetail("Studio", "Acme", false, QString::fromStdString(refused), QString::fromStdString(refused)),
        "Studio · Acme\n" + QString::fromStdString(refused));
    // When the message ends the activity text, the message is dropped and the longer activity line
    // stays.
    EXPECT_EQ(homeStatusDetail("Studio", "Acme", false, QString::fromStdString("File scan paused: " + refused),
                               QString::fromStdString(refused)),
              "Studio · Acme\nFile scan paused: " + QString::fromStdString(refused));
    // Duplicates are found by the text itself, so Paused given as both activity and message, while
    // not paused, shows once.
    EXPECT_EQ(homeStatusDetail("Studio", "Acme", false, "Paused", QString::fromStdString("Paused")),
              QString::fromUtf8("Studio · Acme\nPaused"));
    // From QML an empty text means absent.
    ScreenRules rules;
    // The result is the device line alone, with no empty lines after it.
    EXPECT_EQ(rules.homeStatusDetail("Studio", "Acme", false, "", ""), QString::fromUtf8("Studio · Acme"));
}

// With roots, every paired state offers the control. Without roots, none does. Unpaired hides it
// even with roots.
TEST(ScreenRules, PauseResumeOnlyWithRootsAndAPairing) {
    for (auto state : {stopped, starting, online, offline}) {
        EXPECT_TRUE(offersPauseResume(true, state)) << stateName(state);
        EXPECT_FALSE(offersPauseResume(false, state)) << stateName(state);
    }
    EXPECT_FALSE(offersPauseResume(true, unpaired));
}

// The rule the table pins down: after white space and hyphens are dropped, exactly eight
// characters must remain, of any kind. Seven, nine, none, or only hyphens fail. A no-break space
// counts as white space, and accented letters and an emoji count as one character each.
TEST(ScreenRules, PairingCodeValidationTable) {
    const std::pair<const char*, bool> cases[] = {
        {"ABCD-EFGH", true},      {"ABCD EFGH", true},   {"abcdefgh", true},
        {" ABCD-EFGH ", true},    {"AB-CD-EF-GH", true}, {"ABCD\tEFGH", true},
        {"ABCD\u00a0EFGH", true},                      // a no-break space is white space too
        {"12345678", true},       {"ABCD_EFG", true},  // any kind of character
        {"ABCD-EFG", false},      {"ABCDEFG", false},    {"ABCD-EFGHI", false},
        {"ABCDEFGHI", false},     {"", false},           {"--------", false},
        {"ÄBCD-ÉFGH", true},      {"ABCD-EFG😀", true},  // characters, not bytes or UTF-16 units
    };
    for (const auto& [code, valid] : cases) {
        // An empty error means valid, so the row's flag is compared with isEmpty.
        const QString error = pairingCodeError(QString::fromUtf8(code));
        EXPECT_EQ(error.isEmpty(), valid) << code;
        // Every invalid code gets the same message.
        if (!valid) {
            EXPECT_EQ(error, "Enter the 8-character code") << code;
        }
    }
}

// A name made only of spaces, tabs or newlines is blank, as is the empty name. A name with padding
// around letters passes with an empty error.
TEST(ScreenRules, DeviceNameValidation) {
    EXPECT_EQ(deviceNameError("   "), "Required");
    EXPECT_EQ(deviceNameError(""), "Required");
    EXPECT_EQ(deviceNameError("\t \n"), "Required");
    EXPECT_EQ(deviceNameError(" Studio "), "");
}

TEST(ScreenRules, SuggestionsDropSharedFoldersAndKeepOrder) {
    const QStringList suggested{"/home/me", "/media/me/Backup", "/media/me/photos"};
    // With nothing shared, the suggestions come back unchanged and in order.
    EXPECT_EQ(suggestionsToOffer(suggested, {}), suggested);
    EXPECT_EQ(suggestionsToOffer(suggested, {"/media/me/Backup"}), (QStringList{"/home/me", "/media/me/photos"}));
    // Exact text match only: a folder inside a suggestion does not hide it.
    EXPECT_EQ(suggestionsToOffer(suggested, {"/home/me/Documents", "/home/me/"}), suggested);
    // When every suggestion is shared, none is left to offer.
    EXPECT_TRUE(suggestionsToOffer(suggested, suggested).isEmpty());
    // With no suggestions there is nothing to offer, whatever is shared.
    EXPECT_TRUE(suggestionsToOffer({}, {"/a"}).isEmpty());
}

TEST(ScreenRules, RootListChanges) {
    EXPECT_EQ(rootsWith({"/a", "/b"}, "/a"), (QStringList{"/a", "/b", "/a"}));  // the controller dedupes
    // An empty list gains the folder as its one entry.
    EXPECT_EQ(rootsWith({}, "/a"), (QStringList{"/a"}));
    // A picked folder that is not a local file (a network location) gives no path.
    const ScreenRules rules;
    EXPECT_EQ(rules.localPath(QUrl("smb://server/share")), "");
    // An empty path is not appended, so a network location picked in the dialog leaves the list as
    // it was.
    EXPECT_EQ(rootsWith({"/a"}, rules.localPath(QUrl("smb://server/share"))), QStringList{"/a"});
    EXPECT_EQ(rootsWith({"/a"}, rules.localPath(QUrl::fromLocalFile("/b"))), (QStringList{"/a", "/b"}));
    // rootsWithout removes every copy of the path, including duplicates that rootsWith allows.
    EXPECT_EQ(rootsWithout({"/a", "/b", "/a"}, "/a"), (QStringList{"/b"}));
    EXPECT_EQ(rootsWithout({"/a"}, "/a"), QStringList{});
    // Removal matches exact, case-sensitive text: /A removes neither /a nor /ab.
    EXPECT_EQ(rootsWithout({"/a", "/ab"}, "/A"), (QStringList{"/a", "/ab"}));
    EXPECT_TRUE(rootIsMissing("/media/me/Backup", {"/media/me/Backup"}));
    // The path counts only when given exactly. A differently cased path or a path beneath it does
    // not match.
    EXPECT_FALSE(rootIsMissing("/media/me/Backup", {"/media/me/backup", "/media/me/Backup/x"}));
}

// The first line counts items and operations run. The second is a fixed note about what is sent.
TEST(ScreenRules, CountersText) {
    EXPECT_EQ(countersText(0, 0),
              QString::fromUtf8("Indexed 0 items · 0 operations run\nOnly file names, sizes and dates are "
                                "sent to Zenthra — never file contents. Deleted items go to a "
                                "recoverable trash."));
    // Large counts appear as plain digits with no grouping separators.
    EXPECT_TRUE(countersText(1234567, 89).startsWith(QString::fromUtf8("Indexed 1234567 items · 89 operations run\n")));
    ScreenRules rules;  // QML hands numbers over as doubles
    // 5000000000 is beyond 32-bit range and arrives as a double, yet it prints as a whole number
    // with no decimal part or exponent.
    EXPECT_TRUE(rules.countersText(5000000000.0, 3).startsWith(QString::fromUtf8("Indexed 5000000000 items · 3 ")));
}

TEST(ScreenRules, KeepsRunningNoteNamesThisPlatform) {
#ifdef Q_OS_MACOS
    // On macOS only the Command-Q shortcut is checked.
    EXPECT_TRUE(keepsRunningNote(true, true).contains(QString::fromUtf8("(⌘Q)")));
#else
    // Off macOS the note comes from two switches. A tray points to the tray icon, no tray to the
    // applications menu. Start at sign-in adds that promise and makes quitting last until the next
    // sign-in. Without it, quitting lasts until the next manual start.
    const struct {
        bool tray;
        bool startsAtSignIn;
        const char* note;
    } cases[] = {
        {true, true,
         "Zenthra keeps running when you close this window, and starts when you sign in. Open it "
         "from the tray icon to see it again. Quit it (Ctrl+Q) to stop sharing until you sign "
         "in again."},
        // No tray (GNOME without its extension): the way back is the applications menu.
        {false, true,
         "Zenthra keeps running when you close this window, and starts when you sign in. To see it "
         "again, start Zenthra from the applications menu. Quit it (Ctrl+Q) to stop sharing until "
         "you sign in again."},
        // Start at sign-in turned off: no promise of it.
        {true, false,
         "Zenthra keeps running when you close this window. Open it from the tray icon to see it again. "
         "Quit it (Ctrl+Q) to stop sharing until you start it again."},
    };
    // Each note is compared whole, so any change of wording shows up here.
    for (const auto& c : cases) EXPECT_EQ(keepsRunningNote(c.tray, c.startsAtSignIn), c.note);

    // The screens follow the tray as it comes and goes.
    ScreenRules rules;
    // changes counts emissions of trayShownChanged, to show that the signal tracks real changes of
    // value.
    int changes = 0;
    QObject::connect(&rules, &ScreenRules::trayShownChanged, [&] { ++changes; });
    setTrayShown(false);
    EXPECT_FALSE(rules.trayShown());
    setTrayShown(true);
    // The count of 1 here also shows that the earlier set to false did not emit.
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(rules.trayShown());
    setTrayShown(true);
    // Setting the same value again emits nothing, and only the switch back to false brings the
    // count to 2.
    EXPECT_EQ(changes, 1);
    setTrayShown(false);
    EXPECT_EQ(changes, 2);
#endif
}

// Only the exact string connect, with the second argument true, opens connect. A different case, a
// trailing space, an empty string, a null variant and a boolean true all decline.
TEST(ScreenRules, DashboardResultOpensConnectOnlyForExactlyConnect) {
    EXPECT_TRUE(opensConnectAfterDashboard(QString("connect"), true));
    EXPECT_FALSE(opensConnectAfterDashboard(QString("connect"), false));
    EXPECT_FALSE(opensConnectAfterDashboard(QVariant(), true));
    EXPECT_FALSE(opensConnectAfterDashboard(QString("Connect"), true));
    EXPECT_FALSE(opensConnectAfterDashboard(QString("connect "), true));
    EXPECT_FALSE(opensConnectAfterDashboard(QString(""), true));
    EXPECT_FALSE(opensConnectAfterDashboard(QVariant(true), true));
}

// stateFromName inverts stateName for all five states, and an unknown name falls back to stopped.
TEST(ScreenRules, StateNamesRoundTrip) {
    for (auto state : {stopped, starting, online, offline, unpaired})
        EXPECT_EQ(stateFromName(QString::fromLatin1(stateName(state))), state);
    EXPECT_EQ(stateFromName("bogus"), stopped);
}

}  // namespace
}  // namespace obrisk::ui
