// ConfigStore over the in-memory stores and over QSettings (in this test's
// own XDG_CONFIG_HOME).

#include "core/agent/config.h"
#include "platform/settings_store.h"

#include "support/memory_stores.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSettings>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace obrisk;
using obrisk::test::MemoryCredentials;
using obrisk::test::MemoryPreferences;
using obrisk::test::runTask;

namespace {

// What the settings reader cannot take.
const QByteArray kDamagedSettings = "[General\nob.deviceId=before\n";

// The nine keys clear removes, in the order its log must show.
const std::vector<std::string> kAgentKeys = {keys::serverUrl,     keys::deviceId,    keys::deviceName,
                                             keys::workspaceName, keys::roots,       keys::allowMobileData,
                                             keys::paused,        keys::rootVolumes, keys::knownVolumes};

// Values with commas, quotes, an equals sign and non-ASCII text that a settings file must keep
// intact; no volume fields are set, and save writes seven keys.
AgentConfig sample() {
    return AgentConfig{.serverUrl = "https://zenthra.example",
                       .deviceId = "dev-1",
                       .deviceName = "Büro, \"PC\"",
                       .workspaceName = "Home",
                       .roots = {"/home/me/Photos", "/media/me/USB, Stick", "/a \"quoted\" = path", "/日本"},
                       .allowMobileData = true,
                       .paused = true};
}

}  // namespace

// Load yields nothing until both the server URL and the device id are stored; roots alone are not
// enough, and every other field takes its default.
TEST(ConfigStore, LoadNeedsServerAndDeviceAndDefaultsTheRest) {
    auto preferences = std::make_shared<MemoryPreferences>();
    ConfigStore store(preferences, std::make_shared<MemoryCredentials>());
    EXPECT_FALSE(runTask(store.load()));
    runTask(preferences->setString(keys::serverUrl, "https://z.example"));
    runTask(preferences->setStringList(keys::roots, {"/a"}));
    EXPECT_FALSE(runTask(store.load()));
    runTask(preferences->setString(keys::deviceId, "d"));
    EXPECT_EQ(runTask(store.load()), (AgentConfig{.serverUrl = "https://z.example", .deviceId = "d", .roots = {"/a"}}));
    // Removing one required key again makes load yield nothing.
    runTask(preferences->remove(keys::serverUrl));
    EXPECT_FALSE(runTask(store.load()));
}

TEST(ConfigStore, SaveWritesAllSevenKeysInOrderAndLoadsThemBack) {
    auto preferences = std::make_shared<MemoryPreferences>();
    ConfigStore store(preferences, std::make_shared<MemoryCredentials>());
    runTask(store.save(sample()));
    EXPECT_EQ(preferences->log(), (std::vector<std::string>{"set ob.serverUrl", "set ob.deviceId", "set ob.deviceName",
                                                            "set ob.workspaceName", "set ob.roots",
                                                            "set ob.allowMobileData", "set ob.paused"}));
    EXPECT_EQ(runTask(store.load()), sample());
    // copyWith with roots replaces only them; with nullopt it keeps the roots, and setting its
    // flag to false then true gives back the sample.
    EXPECT_EQ(sample().copyWith(std::vector<std::string>{"/x"}).roots, std::vector<std::string>{"/x"});
    EXPECT_EQ(sample().copyWith(std::nullopt, false).copyWith(std::nullopt, true), sample());
}

TEST(ConfigStore, ClearRemovesTheTokenAndTheNineKeysOnly) {
    auto preferences = std::make_shared<MemoryPreferences>();
    auto credentials = std::make_shared<MemoryCredentials>();
    ConfigStore store(preferences, credentials);
    runTask(store.save(sample()));
    // knownVolumes is never stored, yet the log below shows a remove for it: clear removes all
    // nine keys whether present or not.
    runTask(preferences->setString(keys::rootVolumes, "x"));
    runTask(preferences->setString("unrelated", "kept"));
    runTask(store.writeToken("secret"));
    runTask(store.clear());
    EXPECT_EQ(preferences->values().size(), 1u);
    EXPECT_TRUE(preferences->values().count("unrelated"));
    // The token is removed from the credential store as well.
    EXPECT_TRUE(credentials->values().empty());
    std::vector<std::string> removed;
    for (const auto& entry : preferences->log()) {
        // Strips the seven characters of "remove " to leave the key.
        if (entry.starts_with("remove ")) removed.push_back(entry.substr(7));
    }
    EXPECT_EQ(removed, kAgentKeys);

    // Nothing stored, or a credential store that fails: no failure.
    runTask(store.clear());
    credentials->setReachable(false);
    runTask(store.clear());
    preferences->setFailing(true);
    EXPECT_THROW(runTask(store.clear()), PreferencesError);
}

TEST(ConfigStore, TokenFailuresAreAbsorbedOnReadAndPassedOnWrite) {
    auto credentials = std::make_shared<MemoryCredentials>();
    ConfigStore store(std::make_shared<MemoryPreferences>(), credentials);
    // With no token stored, both reads give nothing rather than throw.
    EXPECT_FALSE(runTask(store.readToken()));
    EXPECT_FALSE(runTask(store.readTokenStrict()));
    runTask(store.writeToken("one"));
    // The second write replaces the first.
    runTask(store.writeToken("two"));
    EXPECT_EQ(runTask(store.readToken()), "two");
    // Reading does not use the token up.
    EXPECT_EQ(runTask(store.readTokenStrict()), "two");
    EXPECT_EQ(runTask(store.readToken()), "two");
    // With the credential store unreachable, readToken reports no token while readTokenStrict and
    // writeToken throw.
    credentials->setReachable(false);
    EXPECT_FALSE(runTask(store.readToken()));
    EXPECT_THROW(runTask(store.readTokenStrict()), CredentialStoreError);
    EXPECT_THROW(runTask(store.writeToken("three")), CredentialStoreError);
}

TEST(SettingsStore, KeepsTheKeysAsWrittenInTheUsersConfigFolder) {
    auto settings = std::make_shared<SettingsStore>();
    const std::string configHome = std::getenv("XDG_CONFIG_HOME");
    EXPECT_TRUE(settings->location().starts_with(configHome + "/")) << settings->location();

    auto credentials = std::make_shared<MemoryCredentials>();
    ConfigStore store(settings, credentials);
    runTask(store.save(sample()));
    runTask(store.writeToken("very-secret-token"));
    // A second SettingsStore reads what the first saved, so the values went through the file, not
    // one object's memory.
    EXPECT_EQ(runTask(ConfigStore(std::make_shared<SettingsStore>(), credentials).load()), sample());

    // Another reader sees exactly these keys, roots as one list value.
    QSettings reader(QString::fromStdString(settings->location()), QSettings::IniFormat);
    EXPECT_EQ(reader.value("ob.serverUrl").toString(), "https://zenthra.example");
    EXPECT_EQ(reader.value("ob.roots").toStringList(),
              (QStringList{"/home/me/Photos", "/media/me/USB, Stick", "/a \"quoted\" = path", "/日本"}));
    EXPECT_EQ(reader.value("ob.paused").toBool(), true);

    // The token never reaches the settings file.
    QFile file(QString::fromStdString(settings->location()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The token went to the memory credential store only; the raw file bytes are checked for it.
    EXPECT_FALSE(file.readAll().contains("very-secret-token"));

    // After clear the required keys are gone, so load yields nothing.
    runTask(store.clear());
    EXPECT_FALSE(runTask(store.load()));
}

TEST(SettingsStore, RootListsOfEveryLengthRoundTrip) {
    auto settings = std::make_shared<SettingsStore>();
    // Covers no roots, one root, a comma inside a value, two roots and one empty string, each read
    // back by a fresh store.
    const std::vector<std::vector<std::string>> lists = {{}, {"/one"}, {"/a, b"}, {"/x", "/y"}, {""}};
    for (const auto& list : lists) {
        runTask(settings->setStringList("ob.roots", list));
        const auto back = runTask(SettingsStore().getStringList("ob.roots"));
        // An empty list may come back as missing; load turns both into no roots.
        EXPECT_EQ(back.value_or(std::vector<std::string>{}), list);
    }
    runTask(settings->setBool("ob.paused", false));
    // A stored false reads back as false, not as missing; after remove, and for a key never
    // written, the getters give nullopt.
    EXPECT_EQ(runTask(settings->getBool("ob.paused")), false);
    runTask(settings->remove("ob.paused"));
    EXPECT_FALSE(runTask(settings->getBool("ob.paused")));
    EXPECT_FALSE(runTask(settings->getString("ob.missing")));
}

// A config folder that is read-only for a moment (a read-only bind mount
// over it: root writes through plain permissions) fails the writes made
// meanwhile, each with its own error, and none after it.
TEST(SettingsStore, AFailedWriteFailsThatOperationOnly) {
    // Mounting needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "a read-only mount needs root";
    auto settings = std::make_shared<SettingsStore>();
    runTask(settings->setString("ob.deviceId", "before"));
    const std::string folder = QFileInfo(QString::fromStdString(settings->location())).path().toStdString();
    // Binds the folder onto itself, then remounts that bind read-only, since a bind mount takes
    // the read-only flag only through a remount.
    ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    // Detaches even when an assertion ends the test early; after the explicit unmount below, its
    // second call fails and the result is ignored.
    const auto unmount = qScopeGuard([&] { ::umount2(folder.c_str(), MNT_DETACH); });
    ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

    const std::string saying = "The settings could not be saved to " + settings->location() + ".";
    // Two rounds show that each write fails on its own with the same message, not only the first.
    for (int i = 0; i < 2; ++i) {
        try {
            runTask(settings->setBool("ob.paused", true));
            ADD_FAILURE() << "a write to a read-only folder succeeded";
        } catch (const PreferencesError& error) {
            EXPECT_EQ(error.what(), saying);
        }
        EXPECT_THROW(runTask(settings->remove("ob.deviceId")), PreferencesError);
        EXPECT_EQ(runTask(settings->getString("ob.deviceId")), "before");  // reads go on
    }
    // Lifts the read-only mount; from here writes must work again.
    ASSERT_EQ(::umount2(folder.c_str(), MNT_DETACH), 0);

    runTask(settings->setBool("ob.paused", true));
    EXPECT_EQ(runTask(settings->getBool("ob.paused")), true);
    // A fresh store still finds the device id, so the failed remove did not drop it from the file.
    EXPECT_EQ(runTask(SettingsStore().getString("ob.deviceId")), "before");
    runTask(settings->remove("ob.paused"));
    // Remove now works, so the key reads as missing.
    EXPECT_EQ(runTask(settings->getBool("ob.paused")), std::nullopt);
}

// A damaged settings file is said once; the next change writes it anew.
TEST(SettingsStore, ADamagedFileIsReportedOnceAndWrittenAnew) {
    auto settings = std::make_shared<SettingsStore>();
    runTask(settings->setString("ob.deviceId", "before"));
    {
        QFile file(QString::fromStdString(settings->location()));
        // Replaces the file with text the reader cannot parse.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(kDamagedSettings);
    }
    try {
        // The first read after the damage throws with the damage message.
        runTask(settings->getString("ob.deviceId"));
        ADD_FAILURE() << "a damaged file was read without a word";
    } catch (const PreferencesError& error) {
        EXPECT_EQ(error.what(), "The settings at " + settings->location() + " are damaged. They will be written anew.");
    }
    // What could be read is used, and kept by the next change.
    EXPECT_EQ(runTask(settings->getString("ob.deviceId")), "before");
    // This change writes the whole file anew, keeping the recovered device id beside the new flag.
    runTask(settings->setBool("ob.paused", true));
    SettingsStore fresh;
    EXPECT_EQ(runTask(fresh.getString("ob.deviceId")), "before");
    EXPECT_EQ(runTask(fresh.getBool("ob.paused")), true);
    QSettings reader(QString::fromStdString(settings->location()), QSettings::IniFormat);
    // An independent reader finds that the file parses cleanly now.
    reader.sync();
    EXPECT_EQ(reader.status(), QSettings::NoError);  // written anew
}
