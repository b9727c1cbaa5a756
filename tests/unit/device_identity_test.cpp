// The default device name and the suggested folders.

#include "platform/device_identity.h"
#include "platform/device_identity_detail.h"

#include "support/run_task.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSysInfo>
#include <QTemporaryDir>

#include <unistd.h>
#include <cstdlib>

using namespace obrisk;
using obrisk::test::runTask;

namespace {

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // The old value is saved before the change so the destructor can put it back. A null value
    // unsets the variable instead of setting it.
    ScopedEnv(const char* name, const char* value) : _name(name) {
        if (const char* old = std::getenv(name)) _old = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Puts back the saved value, or unsets the variable if it had none at construction.
    ~ScopedEnv() {
        if (_old) {
            ::setenv(_name, _old->c_str(), 1);
        } else {
            ::unsetenv(_name);
        }
    }

private:
    const char* _name;
    // Empty when the variable was unset, which is how the destructor tells unset apart from set to
    // an empty string.
    std::optional<std::string> _old;
};

}  // namespace

// _prettyHostname picks the PRETTY_HOSTNAME line and skips comments and other keys. It strips
// double or single quotes, resolves backslash escapes inside double quotes and outside quotes, and
// trims spaces and a CR. A missing or empty value gives an empty string.
TEST(DeviceIdentity, PrettyHostnameFromMachineInfo) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"PRETTY_HOSTNAME=Studio\n", "Studio"},
        {"# comment\nCHASSIS=laptop\nPRETTY_HOSTNAME=\"Lena's Laptop\"\nLOCATION=Home\n", "Lena's Laptop"},
        {"PRETTY_HOSTNAME='Büro PC'", "Büro PC"},
        {"PRETTY_HOSTNAME=\"say \\\"hi\\\" \\\\o/\"", "say \"hi\" \\o/"},
        {"PRETTY_HOSTNAME=Two\\ Words", "Two Words"},
        {"  PRETTY_HOSTNAME = spaced  \r\n", "spaced"},
        {"CHASSIS=desktop\n", ""},
        {"PRETTY_HOSTNAME=\n", ""},
        {"", ""},
    };
    for (const auto& [text, name] : cases) EXPECT_EQ(_prettyHostname(text), name) << text;
}

// Without /etc/machine-info there is no pretty name, and the result must be the plain host name.
TEST(DeviceIdentity, DefaultNameIsNeverEmpty) {
    const std::string name = runTask(defaultDeviceName());
    EXPECT_FALSE(name.empty());
    QFile info("/etc/machine-info");
    if (!info.exists()) {
        EXPECT_EQ(name, QSysInfo::machineHostName().toStdString());
    }
}

// Only real folders are listed: the file, the link to a folder and the missing base are all
// skipped. Full paths are sorted by byte value, so uppercase names come before lowercase and the
// UTF-8 ä comes last.
TEST(DeviceIdentity, SubfoldersAreFoldersOnlySortedByByteValue) {
    QTemporaryDir dir;
    const QString media = dir.path() + "/media";
    for (const char* name : {"backup", "Archive", "Zeta", "ärger", "alpha"}) QDir().mkpath(media + "/" + name);
    QFile(media + "/file.txt").open(QIODevice::WriteOnly);
    QFile::link(media + "/alpha", media + "/link-to-folder");
    const std::string base = media.toStdString();
    EXPECT_EQ(_subfolders({base, dir.path().toStdString() + "/missing"}),
              (std::vector<std::string>{base + "/Archive", base + "/Zeta", base + "/alpha", base + "/backup",
                                        base + "/ärger"}));
}

TEST(DeviceIdentity, SuggestedRootsAreHomeThenVolumes) {
    // A user without removable volumes.
    ScopedEnv user("USER", "obrisk-test-user-without-volumes");
    // A USER with no removable volumes empties _subfolders(), which leaves the home as the only
    // suggestion. Once HOME is unset, nothing is suggested at all.
    ASSERT_TRUE(_subfolders().empty());
    EXPECT_EQ(suggestedRoots(), std::vector<std::string>{obrisk::test::testHome().toStdString()});
    ScopedEnv home("HOME", nullptr);
    EXPECT_TRUE(suggestedRoots().empty());
}
