// The credential store against a real Secret Service. Run inside
// scripts/with-keyring (a private session bus with an unlocked keyring).
// Items go under a test service, never the agent's own.

#include "platform/keychain_store.h"
#include "core/agent/config.h"

#include "support/memory_stores.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <cstdlib>

using namespace obrisk;
using obrisk::test::MemoryCredentials;
using obrisk::test::MemoryPreferences;
using obrisk::test::runTask;

namespace {

const QString kTestService = "com.obrisk.agent.test";

bool haveSessionBus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

}  // namespace

TEST(KeychainStore, WritesReadsOverwritesAndDeletes) {
    if (!haveSessionBus())
        GTEST_SKIP() << "DBUS_SESSION_BUS_ADDRESS is unset; run the tests inside scripts/with-keyring";
    KeychainStore store(kTestService);
    const std::string key = keys::deviceToken;
    runTask(store.remove(key));
    EXPECT_EQ(runTask(store.read(key)), std::nullopt);

    runTask(store.write(key, "first-token"));
    EXPECT_EQ(runTask(store.read(key)), "first-token");
    // Another store object (another process would do the same) reads it too.
    EXPECT_EQ(runTask(KeychainStore(kTestService).read(key)), "first-token");

    runTask(store.write(key, "second token ünïcødé"));
    EXPECT_EQ(runTask(store.read(key)), "second token ünïcødé");

    runTask(store.remove(key));
    EXPECT_EQ(runTask(store.read(key)), std::nullopt);
    runTask(store.remove(key));  // deleting what is not there is fine
}

TEST(KeychainStore, UnreachableStoreIsAFailureNotAMissingToken) {
    if (std::getenv("OBRISK_UNREACHABLE_BUS_CHILD")) {
        // Here the bus address points nowhere.
        KeychainStore store(kTestService, Millis(20000));
        EXPECT_THROW(runTask(store.read(keys::deviceToken)), CredentialStoreError);
        EXPECT_THROW(runTask(store.write(keys::deviceToken, "x")), CredentialStoreError);
        ConfigStore config(std::make_shared<MemoryPreferences>(), std::make_shared<KeychainStore>(kTestService));
        EXPECT_EQ(runTask(config.readToken()), std::nullopt);
        EXPECT_THROW(runTask(config.readTokenStrict()), CredentialStoreError);
        return;
    }
    // libsecret keeps its first bus connection for the process: ask a child.
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("OBRISK_UNREACHABLE_BUS_CHILD", "1");
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/obrisk-test-bus");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=KeychainStore.UnreachableStoreIsAFailureNotAMissingToken"});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}
