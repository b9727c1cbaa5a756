// The sign-in autostart: the launch agent text (every platform), the XDG
// autostart entry (checked by GLib's own launcher), and the files.

#include "platform/desktop_autostart.h"
#include "core/base/errors.h"

#include "support/file_digests.h"
#include "support/run_task.h"
#include "support/test_env.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace obrisk;
using obrisk::test::runTask;

namespace obrisk {
// The entry's inner parts, reached as the autostart's friend.
struct DesktopAutostartTest {
    // Each forwarder only calls the private member of the same name. _entry is the full path of
    // the autostart file that enable writes, and the tests below read it, overwrite it and hand it
    // to gio.
    static std::string _entry(const DesktopAutostart& autostart) { return autostart._entry(); }
    // _xml escapes text placed inside the launch agent's XML, and the first test fixes exactly
    // which characters it changes.
    static std::string _xml(const std::string& text) { return DesktopAutostart::_xml(text); }
    // _execArgument quotes one argument for the Exec line. The ExecQuoting cases show when quotes
    // are added and which characters get a backslash.
    static std::string _execArgument(const std::string& argument) { return DesktopAutostart::_execArgument(argument); }
};
}  // namespace obrisk

namespace {

// Truncate makes the new text replace any longer old content, so the file holds exactly text. An
// ASSERT in a void helper returns from the helper only, not from the calling test.
void writeFile(const std::string& path, const std::string& text) {
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.data(), static_cast<qint64>(text.size()));
}

}  // namespace

// Only &, < and > are replaced, and quotes and apostrophes pass through. An existing entity such
// as &amp; is escaped again, so the text is escaped once with no attempt to recognise entities.
TEST(DesktopAutostart, LaunchAgentPlistEscapesTheProgramPath) {
    EXPECT_EQ(DesktopAutostartTest::_xml("A&B <x> \"q\" 'a' &amp;"), "A&amp;B &lt;x&gt; \"q\" 'a' &amp;amp;");
    // The whole launch agent text is compared byte for byte, so a change to key order, indentation
    // or the final newline fails here. The program path is the only escaped part, and --background
    // is passed as the second argument.
    EXPECT_EQ(DesktopAutostart::launchAgentPlist("/Applications/A&B <1>.app/Contents/MacOS/Obrisk"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "  <key>Label</key>\n"
              "  <string>com.obrisk.agent</string>\n"
              "  <key>ProgramArguments</key>\n"
              "  <array>\n"
              "    <string>/Applications/A&amp;B &lt;1&gt;.app/Contents/MacOS/Obrisk</string>\n"
              "    <string>--background</string>\n"
              "  </array>\n"
              "  <key>RunAtLoad</key>\n"
              "  <true/>\n"
              "  <key>KeepAlive</key>\n"
              "  <dict>\n"
              "    <key>SuccessfulExit</key>\n"
              "    <false/>\n"
              "  </dict>\n"
              "  <key>LimitLoadToSessionType</key>\n"
              "  <string>Aqua</string>\n"
              "  <key>ProcessType</key>\n"
              "  <string>Interactive</string>\n"
              "</dict>\n"
              "</plist>\n");
}

// An argument stays bare only when nothing in it needs quoting, as with /usr/bin/obrisk and
// /opt/100%. A space, $, double quote, backslash or backtick wraps it in double quotes, and the
// last four also get a backslash. An apostrophe only forces the quotes, and the empty string
// becomes a pair of quotes.
TEST(DesktopAutostart, ExecQuoting) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/usr/bin/obrisk", "/usr/bin/obrisk"},
        {"/opt/My Apps/obrisk", "\"/opt/My Apps/obrisk\""},
        {"/opt/a$b/x", "\"/opt/a\\$b/x\""},
        {"/opt/\"q\"/x", "\"/opt/\\\"q\\\"/x\""},
        {"/opt/back\\slash", "\"/opt/back\\\\slash\""},
        {"/opt/`t`", "\"/opt/\\`t\\`\""},
        {"/opt/it's", "\"/opt/it's\""},
        {"/opt/100%", "/opt/100%"},
        {"", "\"\""},
    };
    for (const auto& [argument, quoted] : cases) EXPECT_EQ(DesktopAutostartTest::_execArgument(argument), quoted);

    // For a plain path, the Exec line is the quoted program followed by --background. Every other
    // line, including the translated Comment, is fixed text.
    EXPECT_EQ(DesktopAutostart::desktopEntry("/opt/My Apps/obrisk"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Zenthra\n"
              "Comment=Keeps this computer connected to Zenthra\n"
              "Comment[de]=Hält diesen Computer mit Zenthra verbunden\n"
              "Exec=\"/opt/My Apps/obrisk\" --background\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    // Quoting first, then "%" doubled, then the string escapes of the value.
    const std::string entry = DesktopAutostart::desktopEntry("/opt/50% off/b\\s $x");
    // Traced for b\s $x: quoting gives b\\s \$x, doubling turns 50% into 50%%, and the value
    // escaping doubles every backslash once more, giving b\\\\s \\$x inside the quotes. This path
    // also gets /usr/bin/env in front of the program, which the plain path above did not.
    EXPECT_NE(entry.find("Exec=/usr/bin/env \"/opt/50%% off/b\\\\\\\\s \\\\$x\" --background\n"), std::string::npos)
        << entry;
}

// gio launch parses the written entry's Exec line the way GLib does. Each folder name puts awkward
// characters into the program path. Because the script records $0 and its arguments, an exact
// match shows the path reached exec unchanged and only --background followed.
TEST(DesktopAutostart, DesktopEntryStartsTheProgramThroughGLib) {
    const QString gio = QStandardPaths::findExecutable("gio");
    if (gio.isEmpty()) GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
    QTemporaryDir dir;
    const std::string marker = (dir.path() + "/ran.txt").toStdString();
    for (const std::string folder :
         {"plain", "with space", "100% sure", "q\"uote", "back\\slash", "dollar $HOME", "all of them % $ \" \\ ` '"}) {
        const std::string base = dir.path().toStdString() + "/" + folder;
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(base)));
        const std::string program = base + "/run me";
        // printf '%s|%s' writes $0, a bar and $* into the marker, so the expected text is the
        // program path, then |, then --background.
        writeFile(program, "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$*\" > '" + marker + "'\n");
        // Read, write and execute for the owner only. Without the execute bit, gio could not start
        // the script.
        QFile::setPermissions(QString::fromStdString(program), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        // The third argument puts the config folder inside the temporary directory, so enable
        // writes the entry there and not into the real autostart folder.
        DesktopAutostart autostart(dir.path().toStdString(), program, dir.path().toStdString() + "/config");
        runTask(autostart.enable());
        // The marker is removed after enable and before the launch, so a file left by the previous
        // folder cannot satisfy the wait below.
        QFile::remove(QString::fromStdString(marker));
        QProcess launch;
        launch.start(gio, {"launch", QString::fromStdString(DesktopAutostartTest::_entry(autostart))});
        // The exit code only reports whether gio could spawn the program. Whether the program
        // actually ran is checked through the marker.
        ASSERT_TRUE(launch.waitForFinished(20000));
        EXPECT_EQ(launch.exitCode(), 0) << folder << ": " << launch.readAllStandardError().toStdString();
        // gio returns once the program is spawned; it writes the marker a little later.
        const std::string expected = program + "|--background";
        obrisk::test::waitUntil([&] { return obrisk::test::read(marker) == expected; }, std::chrono::seconds(30));
        // The read is repeated so that a mismatch left after the wait is reported with the
        // folder's name.
        EXPECT_EQ(obrisk::test::read(marker), expected) << folder;
    }
}

TEST(DesktopAutostart, EnableWritesTheEntryAndDisableRemovesIt) {
    DesktopAutostart autostart;  // HOME and XDG_CONFIG_HOME are this test's own
    // With no arguments, the home comes from the environment the test set up, and the entry path
    // comes from XDG_CONFIG_HOME.
    EXPECT_EQ(autostart.home(), obrisk::test::testHome().toStdString());
    EXPECT_EQ(DesktopAutostartTest::_entry(autostart),
              std::string(std::getenv("XDG_CONFIG_HOME")) + "/autostart/com.obrisk.agent.desktop");
    // The default program is the canonical path of the running executable, here the test binary.
    EXPECT_EQ(autostart.program(),
              QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath().toStdString());

    runTask(autostart.disable());  // nothing there: no failure
    runTask(autostart.enable());
    const std::string written = obrisk::test::read(DesktopAutostartTest::_entry(autostart));
    // enable writes exactly desktopEntry of the program, nothing more.
    EXPECT_EQ(written, DesktopAutostart::desktopEntry(autostart.program()));
    // A second enable leaves the same bytes. After a hand edit, enable puts the generated text
    // back rather than keeping the existing file.
    runTask(autostart.enable());
    EXPECT_EQ(obrisk::test::read(DesktopAutostartTest::_entry(autostart)), written);
    writeFile(DesktopAutostartTest::_entry(autostart), "edited by hand");
    runTask(autostart.enable());
    EXPECT_EQ(obrisk::test::read(DesktopAutostartTest::_entry(autostart)), written);
    // QDir on a file path lists no entries, so this confirms the entry is a plain file and not a
    // folder.
    EXPECT_EQ(QDir(QString::fromStdString(DesktopAutostartTest::_entry(autostart))).entryList().size(),
              0);  // no leftovers
    // The autostart folder holds only the entry, so nothing written on the way to it remains
    // beside it.
    EXPECT_EQ(
        QDir(QFileInfo(QString::fromStdString(DesktopAutostartTest::_entry(autostart))).path()).entryList(QDir::Files),
        QStringList{"com.obrisk.agent.desktop"});

    // disable deletes the file, and calling it again on the missing file still succeeds.
    runTask(autostart.disable());
    EXPECT_FALSE(QFile::exists(QString::fromStdString(DesktopAutostartTest::_entry(autostart))));
    runTask(autostart.disable());

    // A folder that cannot be created: the failure reaches the caller.
    DesktopAutostart blocked("/dev/null", "/usr/bin/obrisk", "/dev/null/config");
    // /dev/null is a device, so no folder can be created beneath it, and the error comes out of
    // the task as FileSystemError.
    EXPECT_THROW(runTask(blocked.enable()), FileSystemError);
}

#ifndef Q_OS_MACOS
// An entry is off when its [Desktop Entry] group has Hidden=true or
// X-GNOME-Autostart-enabled=false. Spaces around = and a CR before the newline are accepted, and a
// false after our own true still turns it off. Keys in other groups are ignored, and an empty text
// counts as on.
TEST(DesktopAutostart, AnEntryIsOffAsTheDesktopsSettingsWriteIt) {
    const std::string ours = DesktopAutostart::desktopEntry("/usr/bin/obrisk");
    const struct {
        std::string entry;
        bool on;
    } cases[] = {
        {ours, true},
        {ours + "Hidden=true\n", false},      // KDE, and the desktop entry format
        {ours + "Hidden = true\r\n", false},  // spaces, CRLF
        {ours + "Hidden=false\n", true},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},  // GNOME Tweaks
        {ours + "X-GNOME-Autostart-enabled=false\n", false},            // after our own "true"
        {ours + "[Desktop Action quit]\nHidden=true\n", true},          // another group's key
        {"", true},
    };
    for (const auto& c : cases) EXPECT_EQ(DesktopAutostart::entryIsOn(c.entry), c.on) << c.entry;
}

// refresh rewrites an entry only when it exists and is on: an entry for an older program path is
// replaced with the current one. A missing entry stays missing, and one the desktop turned off is
// left byte for byte as it was.
TEST(DesktopAutostart, RefreshKeepsTheUsersChoice) {
    DesktopAutostart autostart;  // HOME and XDG_CONFIG_HOME are this test's own
    const std::string entry = DesktopAutostartTest::_entry(autostart);
    const std::string ours = DesktopAutostart::desktopEntry(autostart.program());
    // The autostart folder is created once here, because writeFile does not create folders.
    QDir().mkpath(QFileInfo(QString::fromStdString(entry)).path());
    const struct {
        const char* what;
        std::string before;  // "<missing>": no entry
        bool enabled;
        std::string after;
    } cases[] = {
        {"deleted by the user", "<missing>", false, "<missing>"},
        {"turned off by the desktop", ours + "Hidden=true\n", false, ours + "Hidden=true\n"},
        {"an older program's, on", DesktopAutostart::desktopEntry("/opt/old/obrisk"), true, ours},
        {"ours", ours, true, ours},
    };
    for (const auto& c : cases) {
        // Each case starts with no file, so an entry from the previous case cannot carry over.
        QFile::remove(QString::fromStdString(entry));
        if (c.before != "<missing>") writeFile(entry, c.before);
        // enabled() is read before refresh, so it reports the state as found. It is false both for
        // no file and for an entry marked Hidden.
        EXPECT_EQ(runTask(autostart.enabled()), c.enabled) << c.what;
        runTask(autostart.refresh());
        const bool there = QFileInfo::exists(QString::fromStdString(entry));
        // The "<missing>" sentinel lets a missing file and a present one be compared in one
        // expectation.
        EXPECT_EQ(there ? obrisk::test::read(entry) : "<missing>", c.after) << c.what;
    }
}
#endif

// Without a config folder argument, the entry goes under the home: Library/LaunchAgents as a plist
// on macOS, and .config/autostart as a desktop file elsewhere.
TEST(DesktopAutostart, DefaultConfigFolderIsUnderHome) {
    DesktopAutostart autostart("/home/me", "/usr/bin/obrisk");
#ifdef Q_OS_MACOS
    EXPECT_EQ(DesktopAutostartTest::_entry(autostart), "/home/me/Library/LaunchAgents/com.obrisk.agent.plist");
#else
    EXPECT_EQ(DesktopAutostartTest::_entry(autostart), "/home/me/.config/autostart/com.obrisk.agent.desktop");
#endif
}
