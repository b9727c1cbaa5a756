/*
 * Gives the whole test process one temporary root, points HOME, the XDG folders and the runtime
 * folder at it through setenv, and records the home path for testHome().
 */
#include "support/test_env.h"

#include <QDir>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <cstdlib>

namespace obrisk::test {
namespace {
// Empty until isolateUserFolders runs.
QString& homeFolder() {
    static QString home;
    return home;
}
}  // namespace

void isolateUserFolders() {
    // Static, so repeated calls reuse one root, which is removed when the program exits.
    static QTemporaryDir root(QDir::tempPath() + "/obrisk-test-XXXXXX");
    const QString base = root.path();
    homeFolder() = base + "/home";
    const std::pair<const char*, QString> folders[] = {
        {"HOME", base + "/home"},
        {"XDG_CONFIG_HOME", base + "/home/.config"},
        {"XDG_DATA_HOME", base + "/home/.local/share"},
        {"XDG_CACHE_HOME", base + "/home/.cache"},
        {"XDG_RUNTIME_DIR", base + "/runtime"},
    };
    // These are overwritten; the three variables set after the loop keep any value already set.
    for (const auto& [name, path] : folders) {
        QDir().mkpath(path);
        ::setenv(name, path.toLocal8Bit().constData(), 1);
    }
    ::chmod((base + "/runtime").toLocal8Bit().constData(), 0700);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("OBRISK_SOURCE_DIR", OBRISK_TEST_SOURCE_DIR, 0);
    ::setenv("OBRISK_BINARY_DIR", OBRISK_TEST_BINARY_DIR, 0);
}

QString testHome() { return homeFolder(); }

}  // namespace obrisk::test
