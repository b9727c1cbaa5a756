// The Debian package as a user gets it: built with cpack from this build
// folder, installed with apt-get into the real system, its programs started
// from /usr/bin, and removed again. Needs root (CI runs as root).

#include "core/base/version.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <set>
#include <string>

namespace {

struct Outcome {
    bool finished = false;
    int exitCode = -1;
    std::string out;
    std::string err;
};

Outcome run(const QString& program, const QStringList& args, int timeoutMs,
            const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, args);
    Outcome outcome;
    outcome.finished = process.waitForFinished(timeoutMs);
    if (!outcome.finished) {
        process.kill();
        process.waitForFinished();
    }
    outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    outcome.out = process.readAllStandardOutput().toStdString();
    outcome.err = process.readAllStandardError().toStdString();
    return outcome;
}

bool packageInstalled() {
    Outcome query = run("dpkg-query", {"-W", "-f=${Status}", "obrisk"}, 30000);
    return query.exitCode == 0 && query.out.find("installed") != std::string::npos &&
           query.out.find("not-installed") == std::string::npos;
}

// Two test runs on one machine must not install and remove the package
// under each other's feet.
class MachineLock {
public:
    MachineLock() : _fd(::open("/run/lock/obrisk-package-test.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0644)) {
        if (_fd >= 0) ::flock(_fd, LOCK_EX);
    }
    ~MachineLock() {
        if (_fd >= 0) ::close(_fd);
    }
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

private:
    int _fd;
};

// Removes the package however the test ends.
struct RemoveOnExit {
    ~RemoveOnExit() {
        if (armed) run("dpkg", {"-r", "obrisk"}, 120000);
    }
    bool armed = false;
};

std::string readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

}  // namespace

TEST(DebPackage, BuildsInstallsRunsAndRemoves) {
    if (::geteuid() != 0) GTEST_SKIP() << "installing the .deb into the system needs root";
    if (QStandardPaths::findExecutable("dpkg").isEmpty() || QStandardPaths::findExecutable("cpack").isEmpty())
        GTEST_SKIP() << "needs dpkg and cpack";
    MachineLock lock;
    if (packageInstalled())
        GTEST_SKIP() << "the obrisk package is already installed on this machine; not touching it (dpkg -r obrisk)";

    // Build the package from this build folder.
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    const QString build = QStringLiteral(OBRISK_TEST_BINARY_DIR);
    Outcome cpack = run("cpack", {"-G", "DEB", "--config", build + "/CPackConfig.cmake", "-B", out.path()}, 600000);
    ASSERT_EQ(cpack.exitCode, 0) << cpack.out << cpack.err;
    const QStringList debs = QDir(out.path()).entryList({"obrisk_*.deb"}, QDir::Files);
    ASSERT_EQ(debs.size(), 1) << cpack.out;
    const QString deb = out.path() + "/" + debs.front();

    // Exactly the product's files, nothing of the tools, tests or benchmarks.
    Outcome listing = run("dpkg-deb", {"--fsys-tarfile", deb}, 60000);
    ASSERT_EQ(listing.exitCode, 0) << listing.err;
    QProcess tar;
    tar.start("tar", {"-t"});
    tar.write(QByteArray::fromStdString(listing.out));
    tar.closeWriteChannel();
    ASSERT_TRUE(tar.waitForFinished(60000));
    std::set<std::string> files;
    for (const QByteArray& line : tar.readAllStandardOutput().split('\n'))
        if (!line.isEmpty() && !line.endsWith('/')) files.insert(line.toStdString());
    std::set<std::string> expected = {
        "./usr/bin/obrisk",
        "./usr/bin/obrisk-service",
        "./usr/lib/obrisk/libobrisk-imageengine.so",
        "./usr/lib/obrisk/libobrisk-imagelib.so",
        "./usr/lib/obrisk/obrisk-keychain-helper",
        "./usr/lib/systemd/user/obrisk-service.service",
        "./usr/share/applications/com.obrisk.agent.desktop",
        "./usr/share/icons/hicolor/512x512/apps/obrisk.png",
        "./usr/share/man/man1/obrisk-service.1.gz",
    };
    if (QFile::exists(QStringLiteral(OBRISK_TEST_SOURCE_DIR "/src/ui/assets/icon.svg")))
        expected.insert("./usr/share/icons/hicolor/scalable/apps/obrisk.svg");
    EXPECT_EQ(files, expected);

    // Libraries found by dpkg-shlibdeps, and the run-time QML modules.
    Outcome depends = run("dpkg-deb", {"-f", deb, "Depends"}, 30000);
    for (const char* name : {"libqt6core6", "libqt6quick6", "libqt6keychain", "libvips42",
                             "qml6-module-qtquick-controls", "qml6-module-qtwebengine"})
        EXPECT_NE(depends.out.find(name), std::string::npos) << name << " missing from: " << depends.out;

    // Install into the system; dependencies come from the installed packages.
    RemoveOnExit removal;
    removal.armed = true;
    QProcessEnvironment aptEnv = QProcessEnvironment::systemEnvironment();
    aptEnv.insert("DEBIAN_FRONTEND", "noninteractive");
    Outcome install =
        run("apt-get", {"install", "-y", "-q", "--no-install-recommends", "-o", "DPkg::Lock::Timeout=120", deb}, 300000,
            aptEnv);
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
    ASSERT_TRUE(packageInstalled());

    const std::string unit = readFile("/usr/lib/systemd/user/obrisk-service.service");
    EXPECT_NE(unit.find("\nExecStart=/usr/bin/obrisk-service run\n"), std::string::npos) << unit;
    const std::string entry = readFile("/usr/share/applications/com.obrisk.agent.desktop");
    for (const char* line :
         {"\nExec=obrisk\n", "\nIcon=obrisk\n", "\nName=Zenthra\n", "\nCategories=Network;FileTransfer;\n"})
        EXPECT_NE(entry.find(line), std::string::npos) << line;

    Outcome help = run("/usr/bin/obrisk-service", {"--help"}, 30000);
    EXPECT_EQ(help.exitCode, 0) << help.err;
    EXPECT_NE(help.out.find("Usage: obrisk-service"), std::string::npos) << help.out;
    Outcome version = run("/usr/bin/obrisk-service", {"--version"}, 30000);
    EXPECT_EQ(version.out.rfind(std::string("obrisk-service ") + obrisk::kAgentVersion + " (Qt ", 0), 0u)
        << version.out;
    // man finds the installed page by name.
    QProcessEnvironment manEnv = QProcessEnvironment::systemEnvironment();
    manEnv.insert("MANWIDTH", "80");
    manEnv.insert("MANPAGER", "cat");
    Outcome manual = run("man", {"obrisk-service"}, 30000, manEnv);
    EXPECT_EQ(manual.exitCode, 0) << manual.err;
    EXPECT_NE(manual.out.find("EXIT STATUS"), std::string::npos) << manual.out;

    // The desktop program, hidden, in this test's private HOME and XDG
    // folders: its screens are compiled in, so it runs from /usr/bin alone.
    QProcessEnvironment desktopEnv = QProcessEnvironment::systemEnvironment();
    desktopEnv.insert("QT_QPA_PLATFORM", "offscreen");
    desktopEnv.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QProcess desktop;
    desktop.setProcessEnvironment(desktopEnv);
    desktop.start("/usr/bin/obrisk", {"--background"});
    ASSERT_TRUE(desktop.waitForStarted(10000));
    EXPECT_FALSE(desktop.waitForFinished(3000)) << "obrisk --background ended with code " << desktop.exitCode() << ": "
                                                << desktop.readAllStandardError().toStdString();
    desktop.terminate();
    if (!desktop.waitForFinished(10000)) {
        desktop.kill();
        desktop.waitForFinished();
    }
    const std::string desktopErr = desktop.readAllStandardError().toStdString();
    EXPECT_EQ(desktopErr.find("is not installed"), std::string::npos) << desktopErr;

    // Removal leaves nothing behind.
    removal.armed = false;
    Outcome remove = run("dpkg", {"-r", "obrisk"}, 120000);
    EXPECT_EQ(remove.exitCode, 0) << remove.out << remove.err;
    EXPECT_FALSE(packageInstalled());
    for (const std::string& file : expected)
        EXPECT_FALSE(QFile::exists(QString::fromStdString(file.substr(1)))) << file;
}
