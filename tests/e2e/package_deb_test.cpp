// The Debian package as a user gets it: built with cpack from this build
// folder, checked by Debian's own tools (lintian, hardening-check,
// appstreamcli, desktop-file-validate), installed with apt-get into the real
// system, its programs started from /usr/bin, and removed again. Installing
// needs root (CI runs as root).

#include "core/base/version.h"
#include "support/file_digests.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using obrisk::test::read;

// Result of one child process. `finished` is false when the time limit ran out. `exitCode` stays
// -1 unless the process exited normally. `out` and `err` hold everything it wrote to each stream.
struct Outcome {
    bool finished = false;
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Starts the program with the given environment and waits up to timeoutMs. The streams are read
// only after the process has ended, so each string holds the whole output. A crash, or the kill
// that follows a timeout, gives exitCode -1. That means it can never pass a comparison with 0.
Outcome run(const QString& program, const QStringList& args, int timeoutMs,
            const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, args);
    Outcome outcome;
    // waitForFinished returns false both on timeout and when the program could not be started at
    // all.
    outcome.finished = process.waitForFinished(timeoutMs);
    if (!outcome.finished) {
        // After the kill, the unlimited wait reaps the process, so exitStatus and the output read
        // below refer to a finished process.
        process.kill();
        process.waitForFinished();
    }
    // A process ended by a signal has no meaningful exit code, so -1 is reported instead of
    // whatever exitCode() holds.
    outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    outcome.out = process.readAllStandardOutput().toStdString();
    outcome.err = process.readAllStandardError().toStdString();
    return outcome;
}

// Reads only the package's Status field from dpkg-query. "not-installed" also contains
// "installed", so both searches are needed. For example, "unknown ok not-installed" passes the
// first search, fails the second and yields false, while "install ok installed" yields true. An
// unknown package makes dpkg-query exit nonzero, which is also false.
bool packageInstalled() {
    Outcome query = run("dpkg-query", {"-W", "-f=${Status}", "obrisk"}, 30000);
    return query.exitCode == 0 && query.out.find("installed") != std::string::npos &&
           query.out.find("not-installed") == std::string::npos;
}

// Two test runs on one machine must not install and remove the package
// under each other's feet.
class MachineLock {
public:
    // Creates the lock file if needed, then blocks in flock until no other holder remains.
    // O_CLOEXEC keeps the descriptor out of the programs this test starts, so none of them can
    // keep holding the lock after the test ends.
    MachineLock() : _fd(::open("/run/lock/obrisk-package-test.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0644)) {
        if (_fd >= 0) ::flock(_fd, LOCK_EX);
    }
    ~MachineLock() {
        // Closing the only descriptor releases the flock, letting a waiting run go on.
        if (_fd >= 0) ::close(_fd);
    }
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

private:
    // -1 when open failed; then neither flock nor close is called.
    int _fd;
};

// Removes the package however the test ends.
struct RemoveOnExit {
    // The destructor also runs when an ASSERT returns early from the test body, so a failed
    // install or check still removes the package. The test clears `armed` before removing the
    // package itself, so dpkg -r never runs twice.
    ~RemoveOnExit() {
        if (armed) run("dpkg", {"-r", "obrisk"}, 120000);
    }
    bool armed = false;
};

// The icon sizes drive two checks: the pixel size of each unpacked PNG, and the file list the
// installed package must match exactly.
const int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

// The package, built once from this build folder for all the tests here.
class DebPackage : public testing::Test {
protected:
    // Runs once before the first test of the suite. If dpkg or cpack is missing, `out` stays null,
    // and SetUp turns that into a skip. `deb` is set only when cpack exits 0 and exactly one
    // obrisk_*.deb appears. Otherwise it stays empty, and every test fails with the captured cpack
    // output.
    static void SetUpTestSuite() {
        if (QStandardPaths::findExecutable("dpkg").isEmpty() || QStandardPaths::findExecutable("cpack").isEmpty())
            return;
        out = std::make_unique<QTemporaryDir>();
        const QString build = QStringLiteral(OBRISK_TEST_BINARY_DIR);
        const Outcome cpack =
            run("cpack", {"-G", "DEB", "--config", build + "/CPackConfig.cmake", "-B", out->path()}, 600000);
        buildLog = cpack.out + cpack.err;
        // With zero or several matching files there is no single package to test, so `deb` stays
        // empty.
        const QStringList debs = QDir(out->path()).entryList({"obrisk_*.deb"}, QDir::Files);
        if (cpack.exitCode == 0 && debs.size() == 1) deb = out->path() + "/" + debs.front();
    }
    // Deleting the temporary folder deletes the built .deb with it.
    static void TearDownTestSuite() { out.reset(); }

    // The null check must come first: `deb` is also empty when the tools are missing, and that
    // case should skip rather than fail.
    void SetUp() override {
        if (!out) GTEST_SKIP() << "needs dpkg and cpack";
        ASSERT_FALSE(deb.isEmpty()) << buildLog;
    }

    // Owns the folder cpack wrote into; shared by all tests of the suite until TearDownTestSuite.
    static std::unique_ptr<QTemporaryDir> out;
    // Absolute path of the built .deb; empty when the build failed or was not attempted.
    static QString deb;
    // cpack's combined output, shown when the build produced no usable package.
    static std::string buildLog;
};

// Out-of-class definitions that the static members need in order to be linked.
std::unique_ptr<QTemporaryDir> DebPackage::out;
QString DebPackage::deb;
std::string DebPackage::buildLog;

}  // namespace

// What Debian's tools say of the package, without installing it.
TEST_F(DebPackage, PassesDebiansChecks) {
    // A missing tool fails the test instead of skipping it, so the Debian checks cannot silently
    // drop out.
    for (const char* tool : {"lintian", "hardening-check", "appstreamcli", "desktop-file-validate"})
        ASSERT_FALSE(QStandardPaths::findExecutable(tool).isEmpty()) << tool << " missing: scripts/setup installs it";

    // No error, and no warning that the package's overrides do not explain.
    const Outcome lintian = run("lintian", {"--fail-on", "error,warning", "--tag-display-limit", "0", deb}, 600000);
    // With --fail-on error,warning, lintian exits nonzero for either kind of tag. The "E: " and
    // "W: " searches then show which tags were printed.
    EXPECT_EQ(lintian.exitCode, 0) << lintian.out << lintian.err;
    EXPECT_EQ(lintian.out.find("E: "), std::string::npos) << lintian.out;
    EXPECT_EQ(lintian.out.find("W: "), std::string::npos) << lintian.out;

    // The package is only unpacked into this folder with dpkg-deb -x, not installed, so the test
    // needs no root.
    QTemporaryDir tree;
    ASSERT_TRUE(tree.isValid());
    const Outcome unpacked = run("dpkg-deb", {"-x", deb, tree.path()}, 60000);
    ASSERT_EQ(unpacked.exitCode, 0) << unpacked.err;
    const QString root = tree.path();

    // Every program and module: stack protector, relro, BIND_NOW,
    // position-independent, and fortified calls (the keychain helper copies
    // only sizes known at run time, which fortifying cannot check). Debian
    // 12's flags have neither control-flow nor stack-clash protection.
    struct Binary {
        const char* path;
        bool fortifies;
    };
    // The binaries are looked up under the unpacked tree. `fortifies` is false only for the
    // keychain helper, which gets --nofortify so that check is left out.
    for (const Binary binary : {Binary{"/usr/bin/obrisk", true}, Binary{"/usr/bin/obrisk-service", true},
                                Binary{"/usr/lib/obrisk/obrisk-keychain-helper", false},
                                Binary{"/usr/lib/obrisk/modules/libobrisk-imagelib.so", true},
                                Binary{"/usr/lib/obrisk/modules/libobrisk-imageengine.so", true}}) {
        // --nocfprotection is passed for every binary; --nofortify goes in front of the path only
        // when needed.
        QStringList args = {"--nocfprotection", root + binary.path};
        if (!binary.fortifies) args.prepend("--nofortify");
        // Both the exit code and the individual report lines are checked. The lines show which
        // protection is missing when the exit code alone fails.
        const Outcome check = run("hardening-check", args, 60000);
        EXPECT_EQ(check.exitCode, 0) << binary.path << ":\n" << check.out << check.err;
        std::vector<std::string> lines = {"Stack protected: yes", "Read-only relocations: yes",
                                          "Immediate binding: yes"};
        if (binary.fortifies) lines.emplace_back("Fortify Source functions: yes");
        // Only the two programs under /usr/bin must report a position-independent executable; the
        // modules and the helper are not asked for that line.
        if (QString(binary.path).startsWith("/usr/bin/")) lines.emplace_back("Position Independent Executable: yes");
        for (const std::string& line : lines)
            EXPECT_NE(check.out.find(line), std::string::npos) << binary.path << " lacks \"" << line << "\":\n"
                                                               << check.out;
    }

    // Software centres' data, valid for Debian's AppStream tools, names the
    // menu entry and this version.
    const QString metainfo = root + "/usr/share/metainfo/com.obrisk.agent.metainfo.xml";
    // --no-net keeps validation offline; --pedantic also reports the minor issues.
    const Outcome appstream = run("appstreamcli", {"validate", "--no-net", "--pedantic", metainfo}, 60000);
    EXPECT_EQ(appstream.exitCode, 0) << appstream.out << appstream.err;
    const std::string metadata = read(metainfo);
    // The launchable id ties the metadata to the menu entry file checked below.
    EXPECT_NE(metadata.find("<launchable type=\"desktop-id\">com.obrisk.agent.desktop</launchable>"),
              std::string::npos);
    // The closing quote right after the version makes this an exact match. With a version "1.2", a
    // release tagged "1.2.1" would not match.
    EXPECT_NE(metadata.find(std::string("<release version=\"") + obrisk::kAgentVersion + "\""), std::string::npos);

    // The menu entry, valid and in German too.
    const QString entry = root + "/usr/share/applications/com.obrisk.agent.desktop";
    const Outcome desktop = run("desktop-file-validate", {entry}, 60000);
    EXPECT_EQ(desktop.exitCode, 0) << desktop.out << desktop.err;
    const std::string entryText = read(entry);
    // The leading newline anchors each key at the start of a line, and "[de]=" asks for its German
    // translation. So "Name[de]=" counts, but a "GenericName[de]=" would not satisfy the "Name"
    // check.
    for (const char* key : {"Name", "GenericName", "Comment", "Keywords"})
        EXPECT_NE(entryText.find("\n" + std::string(key) + "[de]="), std::string::npos) << key;

    // The icon at each size the theme's folder says.
    for (const int size : kIconSizes) {
        // The first arg fills %1 and the second fills both %2, giving paths such as
        // …/hicolor/48x48/apps/obrisk.png.
        const QString icon = QString("%1/usr/share/icons/hicolor/%2x%2/apps/obrisk.png").arg(root).arg(size);
        // A missing or unreadable file gives a null image, whose size never equals (size, size),
        // so that case fails too.
        const QImage image(icon);
        EXPECT_EQ(image.size(), QSize(size, size)) << icon.toStdString();
    }

    // The changelog's newest entry is this version.
    const Outcome unzipped = run("gzip", {"-dc", root + "/usr/share/doc/obrisk/changelog.gz"}, 60000);
    ASSERT_EQ(unzipped.exitCode, 0) << unzipped.err;
    QFile plain(tree.filePath("changelog"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.write(QByteArray::fromStdString(unzipped.out));
    plain.close();
    // -S Version prints only the Version field of the newest entry, followed by a newline.
    const Outcome changelog = run("dpkg-parsechangelog", {"-l", plain.fileName(), "-S", "Version"}, 60000);
    EXPECT_EQ(changelog.out, std::string(obrisk::kAgentVersion) + "\n") << changelog.err;

    // Qt's own texts in the user's language, and no package scripts: nothing
    // here needs ldconfig.
    const Outcome recommends = run("dpkg-deb", {"-f", deb, "Recommends"}, 30000);
    EXPECT_NE(recommends.out.find("qt6-translations-l10n"), std::string::npos) << recommends.out;
    QTemporaryDir control;
    // -e extracts the control archive, where maintainer scripts and triggers would appear.
    ASSERT_EQ(run("dpkg-deb", {"-e", deb, control.path()}, 30000).exitCode, 0);
    for (const char* script : {"postinst", "postrm", "preinst", "prerm", "triggers"})
        EXPECT_FALSE(QFile::exists(control.path() + "/" + script)) << script << ":\n"
                                                                   << read(control.path() + "/" + script);
}

TEST_F(DebPackage, BuildsInstallsRunsAndRemoves) {
    // The test installs into the running system, so without root it is skipped, not failed.
    if (::geteuid() != 0) GTEST_SKIP() << "installing the .deb into the system needs root";
    // The lock is taken before the installed check, so no other run can install or remove the
    // package between the check and this test's own install.
    MachineLock lock;
    // A package installed by someone else is left alone; removing it at the end would undo their
    // install.
    if (packageInstalled())
        GTEST_SKIP() << "the obrisk package is already installed on this machine; not touching it (dpkg -r obrisk)";

    // Exactly the product's files, nothing of the tools, tests or benchmarks.
    Outcome listing = run("dpkg-deb", {"--fsys-tarfile", deb}, 60000);
    ASSERT_EQ(listing.exitCode, 0) << listing.err;
    QProcess tar;
    tar.start("tar", {"-t"});
    tar.write(QByteArray::fromStdString(listing.out));
    // Closing tar's input gives it end of file; without that, tar would wait for more data until
    // the timeout.
    tar.closeWriteChannel();
    ASSERT_TRUE(tar.waitForFinished(60000));
    std::set<std::string> files;
    // Splitting on '\n' leaves an empty last piece, and entries ending in '/' are folders; only
    // files are kept.
    for (const QByteArray& line : tar.readAllStandardOutput().split('\n'))
        if (!line.isEmpty() && !line.endsWith('/')) files.insert(line.toStdString());
    // Paths start with "./" exactly as tar lists them.
    std::set<std::string> expected = {
        "./usr/bin/obrisk",
        "./usr/bin/obrisk-service",
        "./usr/lib/obrisk/modules/libobrisk-imageengine.so",
        "./usr/lib/obrisk/modules/libobrisk-imagelib.so",
        "./usr/lib/obrisk/obrisk-keychain-helper",
        "./usr/lib/systemd/user/obrisk-service.service",
        "./usr/share/applications/com.obrisk.agent.desktop",
        "./usr/share/doc/obrisk/changelog.gz",
        "./usr/share/doc/obrisk/copyright",
        "./usr/share/icons/hicolor/512x512/apps/obrisk.png",
        "./usr/share/icons/hicolor/scalable/apps/obrisk.svg",
        "./usr/share/man/man1/obrisk-service.1.gz",
        "./usr/share/man/man1/obrisk.1.gz",
        "./usr/share/metainfo/com.obrisk.agent.metainfo.xml",
    };
    for (const int size : kIconSizes)
        expected.insert("./usr/share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
                        "/apps/obrisk.png");
    // Comparing the whole sets fails on both an extra file and a missing one.
    EXPECT_EQ(files, expected);

    // Libraries found by dpkg-shlibdeps, and the run-time QML modules.
    Outcome depends = run("dpkg-deb", {"-f", deb, "Depends"}, 30000);
    for (const char* name : {"libqt6core6", "libqt6quick6", "libqt6keychain", "libvips42",
                             "qml6-module-qtquick-controls", "qml6-module-qtwebengine"})
        EXPECT_NE(depends.out.find(name), std::string::npos) << name << " missing from: " << depends.out;

    // Install into the system; dependencies come from the installed packages.
    RemoveOnExit removal;
    // Armed before installing, so even a half-finished install is removed when an assertion ends
    // the test.
    removal.armed = true;
    QProcessEnvironment aptEnv = QProcessEnvironment::systemEnvironment();
    // The noninteractive frontend lets installation go on without waiting for answers to
    // configuration questions.
    aptEnv.insert("DEBIAN_FRONTEND", "noninteractive");
    Outcome install =
        run("apt-get", {"install", "-y", "-q", "--no-install-recommends", "-o", "DPkg::Lock::Timeout=120", deb}, 300000,
            aptEnv);
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
    // A zero exit code alone is not trusted; dpkg's own status must say installed.
    ASSERT_TRUE(packageInstalled());

    // Read from the installed location, not from the package tree.
    const std::string unit = read("/usr/lib/systemd/user/obrisk-service.service");
    // The surrounding newlines make each search match a whole line, not a prefix of a longer
    // value.
    EXPECT_NE(unit.find("\nExecStart=/usr/bin/obrisk-service run\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nDocumentation=man:obrisk-service(1)\n"), std::string::npos) << unit;
    const std::string entry = read("/usr/share/applications/com.obrisk.agent.desktop");
    for (const char* line :
         {"\nExec=obrisk\n", "\nIcon=obrisk\n", "\nName=Zenthra\n", "\nCategories=Network;FileTransfer;\n"})
        EXPECT_NE(entry.find(line), std::string::npos) << line;

    Outcome help = run("/usr/bin/obrisk-service", {"--help"}, 30000);
    EXPECT_EQ(help.exitCode, 0) << help.err;
    EXPECT_NE(help.out.find("Usage: obrisk-service"), std::string::npos) << help.out;
    Outcome version = run("/usr/bin/obrisk-service", {"--version"}, 30000);
    // rfind(prefix, 0) == 0 means the output starts with the prefix.
    EXPECT_EQ(version.out.rfind(std::string("obrisk-service ") + obrisk::kAgentVersion + " (Qt ", 0), 0u)
        << version.out;
    // man finds the installed page by name.
    QProcessEnvironment manEnv = QProcessEnvironment::systemEnvironment();
    // A fixed width makes the rendering the same in every terminal. MANPAGER=cat makes man write
    // straight to standard output instead of waiting in a pager.
    manEnv.insert("MANWIDTH", "80");
    manEnv.insert("MANPAGER", "cat");
    Outcome manual = run("man", {"obrisk-service"}, 30000, manEnv);
    EXPECT_EQ(manual.exitCode, 0) << manual.err;
    EXPECT_NE(manual.out.find("EXIT STATUS"), std::string::npos) << manual.out;
    // The explicit section 1 selects the desktop program's page.
    Outcome desktopManual = run("man", {"1", "obrisk"}, 30000, manEnv);
    EXPECT_EQ(desktopManual.exitCode, 0) << desktopManual.err;
    EXPECT_NE(desktopManual.out.find("--background"), std::string::npos) << desktopManual.out;

    // The desktop program, hidden, in this test's private HOME and XDG
    // folders: its screens are compiled in, so it runs from /usr/bin alone.
    QProcessEnvironment desktopEnv = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the program start without a display. The second variable asks Qt
    // WebEngine to run without its sandbox.
    desktopEnv.insert("QT_QPA_PLATFORM", "offscreen");
    desktopEnv.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QProcess desktop;
    desktop.setProcessEnvironment(desktopEnv);
    desktop.start("/usr/bin/obrisk", {"--background"});
    ASSERT_TRUE(desktop.waitForStarted(10000));
    // waitForFinished returning false after 3 s means the program is still running, which is what
    // --background must do. If it ended early, its exit code and errors are shown.
    EXPECT_FALSE(desktop.waitForFinished(3000)) << "obrisk --background ended with code " << desktop.exitCode() << ": "
                                                << desktop.readAllStandardError().toStdString();
    // terminate sends SIGTERM; only if the program is still running after 10 s is it killed.
    desktop.terminate();
    if (!desktop.waitForFinished(10000)) {
        desktop.kill();
        desktop.waitForFinished();
    }
    // Read after the process has ended, so all of its error output is there.
    const std::string desktopErr = desktop.readAllStandardError().toStdString();
    EXPECT_EQ(desktopErr.find("is not installed"), std::string::npos) << desktopErr;

    // Removal leaves nothing behind.
    removal.armed = false;
    Outcome remove = run("dpkg", {"-r", "obrisk"}, 120000);
    EXPECT_EQ(remove.exitCode, 0) << remove.out << remove.err;
    EXPECT_FALSE(packageInstalled());
    // substr(1) drops the leading "." of the tar listing, so "./usr/bin/obrisk" is checked as
    // "/usr/bin/obrisk" in the real system.
    for (const std::string& file : expected)
        EXPECT_FALSE(QFile::exists(QString::fromStdString(file.substr(1)))) << file;
}
