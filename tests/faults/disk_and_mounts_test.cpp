// The built obrisk-service on full disks and on drives that go away: a small
// tmpfs that fills up during a download or a copy, and a shared drive (a
// tmpfs seen through a bind mount, so that its files survive being
// unplugged) that is unmounted during a scan, during a copy and while it is
// watched. Commands fail with a clear error and leave no damaged file under
// a real name, the sources stay whole, the agent stays online, and a drive
// that comes back is scanned again.

#include "support/service_fixture.h"
#include "support/test_files.h"

#include <QCryptographicHash>
#include <QDirIterator>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <random>

namespace obrisk::test {
namespace {

using namespace std::chrono_literals;
namespace ds = devserver;
namespace json = boost::json;

// What a partial copy may hold: entries of the source, each file with the
// source's bytes. A file cut short under its real name would be taken for the file.
void expectOnlyWholeCopies(const std::map<std::string, std::string>& copy,
                           const std::map<std::string, std::string>& source) {
    for (const auto& [name, digest] : copy) {
        const auto it = source.find(name);
        ASSERT_NE(it, source.end()) << "not in the source: " << name;
        EXPECT_EQ(digest, it->second) << "damaged copy of " << name;
    }
}

class DiskAndMounts : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
        if (!mountTmpfs(path("probe"), "size=1m")) GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        unmount(path("probe"));
    }

    // The drive's files live on `store`; the drive is plugged in while
    // `store` is bound at Drive. The shared root is a folder on it.
    QString store() const { return path("store"); }
    QString drive() const { return path("Drive"); }
    QString driveRoot() const { return drive() + "/share"; }
    void makeDrive() {
        ASSERT_TRUE(mountTmpfs(store(), "size=128m,mode=0755"));
        ASSERT_TRUE(QDir().mkpath(store() + "/share"));
        plugIn();
    }
    void plugIn() { ASSERT_TRUE(bindMount(store(), drive())); }
    void unplug() { ASSERT_TRUE(unmount(drive())); }

    // Paired, sharing `folders`, running, its full scan done.
    Running start(const QStringList& folders) {
        EXPECT_EQ(cli({"pair", kCode, "--name", "Disks"}).exitCode, 0);
        EXPECT_EQ(cli(QStringList{"share"} + folders).exitCode, 0);
        Running service = run();
        EXPECT_TRUE(waitUntil([&] { return scanFinished(service); }, 120s)) << service.out;
        return service;
    }

    std::optional<ds::CommandResult> finalResult(const std::string& command, std::chrono::milliseconds timeout = 120s) {
        std::optional<ds::CommandResult> done;
        waitUntil([&] { return (done = server->waitForResult(command, 0ms)).has_value(); }, timeout);
        return done;
    }

    // Still running and answering: a cheap command gets its result.
    void expectAnswering(Running& service) {
        EXPECT_EQ(service.process->state(), QProcess::Running);
        const auto done = finalResult(server->queueCommand(deviceId(), "list", {{"path", shared()}}), 60s);
        ASSERT_TRUE(done) << (service.printed(""), service.out);
        EXPECT_TRUE(done->ok) << done->error.value_or("");
    }

    bool reportedMissing(const std::string& root, bool missing) {
        if (portMessages.empty()) return false;
        const json::array& roots = portMessages.back().at("missingRoots").as_array();
        const bool listed = std::find(roots.begin(), roots.end(), json::value(root)) != roots.end();
        const auto beat = server->lastHeartbeat(deviceId());
        if (!beat) return false;
        bool available = false;
        for (const auto& r : beat->roots)
            if (r.path == root) available = r.available;
        return listed == missing && available == !missing && test::stateOf(portMessages.back()) == "online";
    }

    // What the server's index holds at or below `top`.
    std::vector<std::string> indexedBelow(const std::string& top) {
        std::vector<std::string> found;
        for (const std::string& p : server->indexPaths(deviceId()))
            if (p == top || p.starts_with(top + "/")) found.push_back(p);
        return found;
    }
    static std::vector<std::string> onDisk(const QString& top) {
        std::vector<std::string> found{top.toStdString()};
        QDirIterator it(top, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) found.push_back(it.next().toStdString());
        std::sort(found.begin(), found.end());
        return found;
    }
};

TEST_F(DiskAndMounts, DiskFillsUpDuringADownload) {
    const QString small = sharedFolder() + "/small";
    ASSERT_TRUE(mountTmpfs(small, "size=1m,mode=0755"));
    constexpr std::size_t chunk = 256 * 1024;
    const std::string bytes = randomBytes(3 * 1024 * 1024 + 5, 7);
    const std::string id = server->addDownload(bytes, chunk);
    Running service = start({"Shared"});

    const json::object receive{
        {"transferId", id}, {"totalBytes", bytes.size()}, {"folder", small.toStdString()}, {"name", "big.bin"}};
    const auto failed = finalResult(server->queueCommand(deviceId(), "transfer_receive", receive));
    ASSERT_TRUE(failed) << (service.printed(""), service.out);
    EXPECT_FALSE(failed->ok);
    EXPECT_NE(failed->error.value_or("").find("No space left on device"), std::string::npos)
        << failed->error.value_or("");

    // Only the download's own partial file and the length of it that passed
    // its checks are left, a prefix of the bytes to resume from; nothing
    // under the file's name, nothing indexed.
    const QString ownId = QString::fromStdString(id);
    const QStringList left = QDir(small).entryList(QDir::Files | QDir::Hidden | QDir::System);
    ASSERT_EQ(left, (QStringList{".obrisk-checked-" + ownId, ".obrisk-part-" + ownId}));
    const std::string partial = read(small + "/.obrisk-part-" + ownId);
    const qint64 checked = QByteArray::fromStdString(read(small + "/.obrisk-checked-" + ownId)).toLongLong();
    EXPECT_GT(checked, 0);
    EXPECT_LE(checked, qint64(partial.size()));
    EXPECT_LT(partial.size(), bytes.size());
    EXPECT_EQ(partial, bytes.substr(0, partial.size()));
    EXPECT_TRUE(indexedBelow(small.toStdString() + "/.obrisk").empty());
    expectAnswering(service);

    // Room again: the transfer asked for again finishes from the partial file.
    ASSERT_EQ(::mount("tmpfs", small.toUtf8().constData(), "tmpfs", MS_REMOUNT, "size=16m"), 0);
    server->clearRequests();
    const auto resumed = finalResult(server->queueCommand(deviceId(), "transfer_receive", receive));
    ASSERT_TRUE(resumed);
    ASSERT_TRUE(resumed->ok) << resumed->error.value_or("");
    EXPECT_EQ(server->requests("GET", "/api/agent/transfers/" + id).front().param("offset"), std::to_string(checked));
    EXPECT_EQ(fileSha256(small + "/big.bin"), sha256(bytes));
    EXPECT_EQ(QDir(small).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{"big.bin"});
}

TEST_F(DiskAndMounts, DiskFillsUpDuringACopy) {
    const QString s = sharedFolder();
    ASSERT_TRUE(mountTmpfs(s + "/small", "size=1m,mode=0755"));
    writeFile(s + "/one.bin", randomBytes(2 * 1024 * 1024, 1));
    ASSERT_TRUE(QDir().mkpath(s + "/two"));
    writeFile(s + "/two/a.bin", randomBytes(600 * 1024, 2));
    writeFile(s + "/two/b.bin", randomBytes(600 * 1024, 3));
    Running service = start({"Shared"});

    struct Case {
        const char* what;
        QString from;
        QString to;
    };
    const std::vector<Case> cases = {
        {"a file larger than the disk", s + "/one.bin", s + "/small/one.bin"},
        {"a folder whose second file does not fit", s + "/two", s + "/small/two"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QFileInfo info(c.from);
        const std::string fileDigest = "file " + fileSha256(c.from);
        const auto source = info.isDir() ? treeDigest(c.from) : std::map<std::string, std::string>{{".", fileDigest}};
        const auto done = finalResult(
            server->queueCommand(deviceId(), "copy", {{"from", c.from.toStdString()}, {"to", c.to.toStdString()}}));
        ASSERT_TRUE(done);
        EXPECT_FALSE(done->ok);
        EXPECT_NE(done->error.value_or("").find("No space left on device"), std::string::npos)
            << done->error.value_or("");
        if (info.isDir()) {
            EXPECT_EQ(treeDigest(c.from), source);
            expectOnlyWholeCopies(treeDigest(c.to), source);
        } else {
            EXPECT_EQ("file " + fileSha256(c.from), fileDigest);
            EXPECT_FALSE(QFileInfo::exists(c.to)) << "a file cut short under the copy's name";
        }
        expectAnswering(service);
    }
}

TEST_F(DiskAndMounts, DriveUnpluggedDuringTheScanIsScannedWhenItComesBack) {
    makeDrive();
    makeTree(driveRoot(), 10, 300, 16);
    const std::string root = driveRoot().toStdString();
    // Shared's batch and the drive's first go through; the next is held
    // while the drive goes away.
    server->addOverride({.method = "POST", .pathPrefix = "/api/agent/index", .times = 2});
    server->addOverride({.method = "POST", .pathPrefix = "/api/agent/index", .times = 1, .delay = 3s});
    ASSERT_EQ(cli({"pair", kCode, "--name", "Disks"}).exitCode, 0);
    ASSERT_EQ(cli({"share", "Shared", "Drive/share"}).exitCode, 0);
    Running service = run();
    ASSERT_TRUE(waitUntil([&] { return server->requests("POST", "/api/agent/index").size() == 3; }, 60s))
        << service.out;
    unplug();
    ASSERT_TRUE(waitUntil([&] { return scanFinished(service); }, 60s)) << service.out;
    ASSERT_TRUE(waitUntil([&] { return reportedMissing(root, true); }, 30s)) << service.out;
    const test::Finished status = cli({"status"});
    EXPECT_NE(status.out.find("  " + root + " (not plugged in)\n"), std::string::npos) << status.out;
    expectAnswering(service);

    plugIn();
    ASSERT_TRUE(waitUntil([&] { return service.printed(connectedLine(root + " scanned: 3011 items")); }, 60s))
        << service.out;
    EXPECT_TRUE(service.printed(connectedLine(root + " is back. Scanning it…")));
    EXPECT_TRUE(reportedMissing(root, false));
    EXPECT_EQ(indexedBelow(root), onDisk(driveRoot()));
}

TEST_F(DiskAndMounts, DriveUnpluggedDuringACopyFailsTheCopyAndKeepsTheSource) {
    makeDrive();
    makeTree(driveRoot() + "/tree", 20, 500, 4096);
    const auto before = treeDigest(driveRoot() + "/tree");
    const std::string root = driveRoot().toStdString();
    Running service = start({"Shared", "Drive/share"});

    const std::string command =
        server->queueCommand(deviceId(), "copy", {{"from", root + "/tree"}, {"to", root + "/copy"}});
    // Unplugged once the copy is under way: its first folder is done.
    const auto copying = [&] {
        return QDir(driveRoot() + "/copy").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size() >= 2;
    };
    ASSERT_TRUE(waitUntil(copying, 60s)) << service.out;
    unplug();
    const auto done = finalResult(command);
    ASSERT_TRUE(done) << (service.printed(""), service.out);
    EXPECT_FALSE(done->ok) << "a copy cut short by the drive reported success";
    // Nothing was written where the drive was.
    EXPECT_FALSE(QFileInfo::exists(driveRoot()));
    ASSERT_TRUE(waitUntil([&] { return reportedMissing(root, true); }, 30s)) << service.out;
    expectAnswering(service);

    plugIn();
    ASSERT_TRUE(waitUntil([&] { return reportedMissing(root, false); }, 30s)) << service.out;
    EXPECT_EQ(treeDigest(driveRoot() + "/tree"), before);
    expectOnlyWholeCopies(treeDigest(driveRoot() + "/copy"), before);
}

TEST_F(DiskAndMounts, WatchedDriveUnpluggedThenPluggedInAgain) {
    makeDrive();
    writeFile(driveRoot() + "/kept.txt", "kept");
    const std::string root = driveRoot().toStdString();
    Running service = start({"Shared", "Drive/share"});
    ASSERT_TRUE(server->indexEntry(deviceId(), root + "/kept.txt"));

    unplug();
    ASSERT_TRUE(waitUntil([&] { return reportedMissing(root, true); }, 30s)) << service.out;
    // Commands on the missing drive wait for it; the rest run.
    const std::string mkdir = server->queueCommand(deviceId(), "mkdir", {{"path", root + "/new"}});
    ASSERT_TRUE(waitUntil([&] { return server->commandResult(mkdir).has_value(); }, 60s)) << service.out;
    const auto deferred = server->commandResult(mkdir);
    EXPECT_TRUE(deferred->defer);
    EXPECT_EQ(deferred->error.value_or(""), "Waiting for " + root + " to be plugged in again");
    expectAnswering(service);
    EXPECT_FALSE(QFileInfo::exists(driveRoot()));

    plugIn();
    ASSERT_TRUE(waitUntil([&] { return reportedMissing(root, false); }, 30s)) << service.out;
    ASSERT_TRUE(waitUntil([&] { return service.printed(connectedLine(root + " is back. Scanning it…")); }, 30s))
        << service.out;
    const auto made = finalResult(mkdir);
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->ok) << made->error.value_or("");
    EXPECT_TRUE(QFileInfo(driveRoot() + "/new").isDir());
    EXPECT_TRUE(QFileInfo::exists(store() + "/share/kept.txt"));
    // Watched again: a file made now reaches the server through a change report.
    writeFile(driveRoot() + "/after.txt", "after");
    ASSERT_TRUE(waitUntil([&] { return server->indexEntry(deviceId(), root + "/after.txt").has_value(); }, 60s))
        << service.out;
}

}  // namespace
}  // namespace obrisk::test
