// The credential store against a real Secret Service. Run inside
// scripts/with-keyring (a private session bus with an unlocked keyring).
// Items go under a test service, never the agent's own. KeychainHelperStore
// runs the built obrisk-keychain-helper.

#include "platform/keychain_store.h"
#include "core/agent/config.h"
#include "platform/keychain_helper.h"

#include "support/memory_stores.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <cstdlib>
#include <functional>
#include <memory>
#include <tuple>
#include <vector>

using namespace obrisk;
using obrisk::test::MemoryCredentials;
using obrisk::test::MemoryPreferences;
using obrisk::test::runTask;

namespace {

const QString kTestService = "com.obrisk.agent.test";

bool haveSessionBus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

}  // namespace

// In process (the desktop program) and through the helper program (the
// service), each reading what the other wrote.
TEST(KeychainStore, WritesReadsOverwritesAndDeletes) {
    if (!haveSessionBus())
        GTEST_SKIP() << "DBUS_SESSION_BUS_ADDRESS is unset; run the tests inside scripts/with-keyring";
    using Make = std::function<std::unique_ptr<CredentialStore>()>;
    const Make inProcess = [] { return std::make_unique<KeychainStore>(kTestService); };
    const Make helper = [] { return std::make_unique<KeychainHelperStore>(kTestService); };
    for (const auto& [name, make, other] :
         {std::tuple{"in process", inProcess, helper}, std::tuple{"through the helper", helper, inProcess}}) {
        SCOPED_TRACE(name);
        const auto store = make();
        const std::string key = keys::deviceToken;
        runTask(store->remove(key));
        EXPECT_EQ(runTask(store->read(key)), std::nullopt);

        runTask(store->write(key, "first-token"));
        EXPECT_EQ(runTask(store->read(key)), "first-token");
        // Another store object (another process would do the same) reads it too.
        EXPECT_EQ(runTask(make()->read(key)), "first-token");
        EXPECT_EQ(runTask(other()->read(key)), "first-token");

        runTask(store->write(key, "second token ünïcødé"));
        EXPECT_EQ(runTask(store->read(key)), "second token ünïcødé");
        // The helper's answer must keep line breaks and blanks in the value.
        const std::string framed = "found\nfailed\n  token \n";
        runTask(other()->write(key, framed));
        EXPECT_EQ(runTask(store->read(key)), framed);

        runTask(store->remove(key));
        EXPECT_EQ(runTask(other()->read(key)), std::nullopt);
        runTask(store->remove(key));  // deleting what is not there is fine
    }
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

// Whatever goes wrong on the way, the caller gets the store's error, never
// "no token", and in time.
TEST(KeychainHelperStore, FailuresOnTheWayAreStoreErrorsInTime) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto script = [&](const QString& name, const QByteArray& body) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + body + "\n");
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return file.fileName();
    };
    struct Case {
        const char* what;
        QString program;
        QByteArray busAddress;
        std::string says;
    };
    const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const std::vector<Case> cases = {
        {"no Secret Service on the bus", keychainHelperProgram(), "unix:path=/nonexistent/obrisk-test-bus",
         "The system's credential store failed: "},
        {"a helper that never answers", script("silent", "exec sleep 60"), bus,
         "The system's credential store did not answer."},
        {"no helper program", dir.filePath("missing"), bus, "The system's credential store failed: "},
        {"a helper that ends without an answer", script("quits", "exit 1"), bus,
         "The system's credential store failed: its helper ended without an answer"},
        {"a helper that answers nonsense", script("nonsense", "echo maybe"), bus,
         "The system's credential store failed: its helper answered maybe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The helper inherits this environment; each operation is a new process.
        qputenv("DBUS_SESSION_BUS_ADDRESS", c.busAddress);
        KeychainHelperStore store(kTestService, Millis(1000), c.program);
        QElapsedTimer clock;
        clock.start();
        for (int operation = 0; operation < 3; ++operation) {
            try {
                if (operation == 0) runTask(store.read(keys::deviceToken));
                if (operation == 1) runTask(store.write(keys::deviceToken, "x"));
                if (operation == 2) runTask(store.remove(keys::deviceToken));
                ADD_FAILURE() << "operation " << operation << " succeeded";
            } catch (const CredentialStoreError& e) {
                EXPECT_EQ(std::string(e.what()).rfind(c.says, 0), 0u) << e.what();
            }
        }
        EXPECT_LT(clock.elapsed(), 3 * 1000 + 3000);
        ConfigStore config(std::make_shared<MemoryPreferences>(),
                           std::make_shared<KeychainHelperStore>(kTestService, Millis(1000), c.program));
        EXPECT_EQ(runTask(config.readToken()), std::nullopt);
        EXPECT_THROW(runTask(config.readTokenStrict()), CredentialStoreError);
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
}
