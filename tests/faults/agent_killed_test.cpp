// The built obrisk-service killed with SIGKILL in the middle of its work (a
// download, an upload, a move across volumes, a delete, the full scan),
// started again, and the command handed out again: nothing is lost, nothing
// arrives twice, and the files end with the same bytes.

#include "support/service_fixture.h"
#include "support/test_files.h"

#include <QCryptographicHash>
#include <QDirIterator>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <random>

namespace obrisk::test {
namespace {

using namespace std::chrono_literals;
namespace ds = devserver;
namespace json = boost::json;

class AgentKilled : public ServiceFixture {
protected:
    // Paired, sharing "Shared", running, its full scan done.
    Running start() {
        EXPECT_EQ(cli({"pair", kCode, "--name", "Killed"}).exitCode, 0);
        EXPECT_EQ(cli({"share", "Shared"}).exitCode, 0);
        Running service = run();
        EXPECT_TRUE(waitUntil([&] { return scanFinished(service); }, 120s)) << service.out;
        return service;
    }

    void kill(Running& service) {
        ::kill(static_cast<pid_t>(service.process->processId()), SIGKILL);
        ASSERT_TRUE(exited(service.process));
        EXPECT_EQ(service.process->exitStatus(), QProcess::CrashExit);
        // A long poll the killed agent left open ends within the server's wait
        // (1 s); until then it could take the command into a closed connection.
        test::spin(1500ms);
    }

    // Started again and handed `command` again: its final result.
    std::optional<ds::CommandResult> restartAndReoffer(const std::string& command) {
        server->clearRequests();
        Running again = run();
        EXPECT_TRUE(waitUntil([&] { return scanFinished(again); }, 120s)) << again.out;
        server->reofferCommand(command);
        std::optional<ds::CommandResult> done;
        waitUntil([&] { return (done = server->waitForResult(command, 0ms)).has_value(); }, 180s);
        EXPECT_TRUE(done) << (again.printed(""), again.out);
        return done;
    }
};

qsizetype foldersIn(const QString& folder) { return QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(); }

std::size_t filesIn(const QString& top) {
    std::size_t count = 0;
    QDirIterator it(top, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}

// The partial files of downloads in a folder.
QStringList partials(const QString& folder, const QString& pattern = QStringLiteral(".obrisk-part-*")) {
    QStringList found;
    QDirIterator it(folder, {pattern}, QDir::Files | QDir::Hidden);
    while (it.hasNext()) found << it.next();
    return found;
}

// How much of the one download's partial file in `folder` passed its checks; -1 without one.
qint64 checkedLength(const QString& folder) {
    const QStringList found = partials(folder, QStringLiteral(".obrisk-checked-*"));
    QFile file(found.value(0));
    if (found.size() != 1 || !file.open(QIODevice::ReadOnly)) return -1;
    return file.readAll().toLongLong();
}

TEST_F(AgentKilled, DuringADownloadThenResumesFromThePartialFile) {
    constexpr std::size_t chunk = 1 << 20;
    constexpr std::size_t total = 24 * chunk + 123;
    std::string bytes(total, '\0');
    std::mt19937 random(3);
    for (char& c : bytes) c = static_cast<char>(random());
    // Only the first ten chunks are there: the agent writes them and waits.
    const std::string id = server->addDownload(bytes, chunk, 10 * chunk);

    ASSERT_EQ(cli({"pair", kCode, "--name", "Killed"}).exitCode, 0);
    ASSERT_EQ(cli({"share", "Shared"}).exitCode, 0);
    Running first = run();
    ASSERT_TRUE(waitUntil([&] { return first.printed(connectedLine("Scan finished: 2 items")); }, 30s)) << first.out;
    const std::string deviceId = server->devices().at(0).id;
    const QString folder = QString::fromStdString(shared()) + "/Downloads";
    const std::string command = server->queueCommand(
        deviceId, "transfer_receive",
        {{"transferId", id}, {"totalBytes", total}, {"folder", folder.toStdString()}, {"name", "big.bin"}});
    ASSERT_TRUE(waitUntil([&] { return checkedLength(folder) == qint64(10 * chunk); }, 60s));

    ::kill(static_cast<pid_t>(first.process->processId()), SIGKILL);
    ASSERT_TRUE(exited(first.process));
    EXPECT_EQ(first.process->exitStatus(), QProcess::CrashExit);
    EXPECT_FALSE(QFileInfo::exists(folder + "/big.bin"));
    const qint64 kept = checkedLength(folder);
    EXPECT_EQ(QFileInfo(partials(folder).value(0)).size(), kept);
    // A long poll the killed agent left open ends within the server's wait
    // (1 s); until then it could take the command into a closed connection.
    test::spin(1500ms);
    EXPECT_EQ(kept, qint64(10 * chunk));

    // The rest arrives, the agent comes back, the server hands the command out again.
    server->makeAvailable(id);
    server->clearRequests();
    Running second = run();
    ASSERT_TRUE(waitUntil([&] { return second.printed(connectedLine("Scan finished: 3 items")); }, 30s)) << second.out;
    server->reofferCommand(command);
    std::optional<ds::CommandResult> done;
    ASSERT_TRUE(waitUntil([&] { return (done = server->waitForResult(command, 0ms)).has_value(); }, 120s))
        << (second.printed(""), second.out);
    ASSERT_TRUE(done->ok) << done->error.value_or("");
    EXPECT_EQ(done->result->at("path").as_string(), (folder + "/big.bin").toStdString());

    // Resumed where the disk left off, not from the start.
    const auto asked = server->requests("GET", "/api/agent/transfers/" + id + "/data");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front().param("offset"), std::to_string(kept));
    QFile file(folder + "/big.bin");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(sha256(file.readAll()), sha256(bytes));
    EXPECT_TRUE(partials(folder).isEmpty());
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST_F(AgentKilled, DuringAnUploadThenTheServerGetsEveryByteOnce) {
    constexpr std::size_t chunk = 256 * 1024;
    constexpr std::size_t total = 16 * chunk + 77;
    const std::string bytes = randomBytes(total, 5);
    const QString file = sharedFolder() + "/up.bin";
    writeFile(file, bytes);
    const std::string id = server->addUpload(total, chunk);
    const std::string data = "/api/agent/transfers/" + id + "/data";
    // Three chunks go through; the fourth is held and then dropped unanswered.
    server->addOverride({.method = "PUT", .pathPrefix = data, .times = 3});
    server->addOverride({.method = "PUT", .pathPrefix = data, .times = 1, .delay = 3s, .drop = true});

    Running first = start();
    const std::string command = server->queueCommand(
        deviceId(), "transfer_send",
        {{"transferId", id}, {"totalBytes", total}, {"chunkSize", chunk}, {"path", file.toStdString()}});
    ASSERT_TRUE(waitUntil([&] { return server->requests("PUT", data).size() == 4; }, 60s)) << first.out;
    kill(first);
    test::spin(2500ms);  // the held chunk is dropped, not stored
    ASSERT_EQ(server->transfer(id)->receivedBytes, 3 * chunk);

    const auto done = restartAndReoffer(command);
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->ok) << done->error.value_or("");
    const auto received = server->transfer(id);
    ASSERT_TRUE(received->complete);
    EXPECT_EQ(received->bytes.size(), total);
    EXPECT_EQ(sha256(received->bytes), sha256(bytes));
    EXPECT_EQ(received->digestMismatches, 0);
    // It starts over at 0, the server names where it stands, and each chunk
    // from there on goes once.
    std::vector<std::string> offsets;
    for (const auto& put : server->requests("PUT", data)) offsets.push_back(put.param("offset"));
    std::vector<std::string> expected{"0"};
    for (std::size_t at = 3 * chunk; at < total; at += chunk) expected.push_back(std::to_string(at));
    EXPECT_EQ(offsets, expected);
    EXPECT_EQ(fileSha256(file), sha256(bytes));
}

// Copies between volumes are what a kill can interrupt: a tmpfs inside the
// shared folder is another volume.
TEST_F(AgentKilled, DuringAMoveAcrossVolumesThenTheTreeIsWholeInOnePlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    const QString s = sharedFolder();
    if (!mountTmpfs(s + "/vol", "size=256m,mode=0755")) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    makeTree(s + "/tree", 20, 500, 4096);
    const auto before = treeDigest(s + "/tree");
    ASSERT_EQ(before.size(), 20u + 20 * 500);

    Running first = start();
    const std::string command = server->queueCommand(
        deviceId(), "move", {{"from", (s + "/tree").toStdString()}, {"to", (s + "/vol/tree").toStdString()}});
    // Killed once the copy is under way: its first folder is done.
    ASSERT_TRUE(waitUntil([&] { return foldersIn(s + "/vol/tree") >= 2; }, 60s)) << first.out;
    kill(first);
    EXPECT_LT(filesIn(s + "/vol/tree"), 20u * 500) << "the copy had ended before the kill";
    EXPECT_EQ(treeDigest(s + "/tree"), before) << "the source changed before its copy was complete";

    const auto done = restartAndReoffer(command);
    ASSERT_TRUE(done);
    const auto atSource = treeDigest(s + "/tree");
    const auto atDestination = treeDigest(s + "/vol/tree");
    if (done->ok) {
        EXPECT_EQ(atDestination, before);
        EXPECT_TRUE(atSource.empty());
    } else {
        // Refused: the source is left as it was.
        EXPECT_EQ(atSource, before) << done->error.value_or("");
    }
}

// A volume whose own trash folder cannot be used sends its deletions to the
// home trash on another volume, by copying.
TEST_F(AgentKilled, DuringADeleteThenTheTreeEndsWholeInTheTrash) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    const QString s = sharedFolder();
    if (!mountTmpfs(s + "/vol", "size=256m,mode=0755")) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    writeFile(s + "/vol/.Trash-" + QString::number(::getuid()), "not a folder");
    makeTree(s + "/vol/tree", 20, 500, 4096);
    const auto before = treeDigest(s + "/vol/tree");
    const QString trashFiles = path("data") + "/Trash/files";

    Running first = start();
    const std::string gone = (s + "/vol/tree").toStdString();
    const std::string command = server->queueCommand(deviceId(), "delete", {{"path", gone}});
    ASSERT_TRUE(waitUntil([&] { return foldersIn(trashFiles + "/tree") >= 2; }, 60s)) << first.out;
    kill(first);
    EXPECT_LT(filesIn(trashFiles + "/tree"), 20u * 500) << "the copy had ended before the kill";
    EXPECT_EQ(treeDigest(s + "/vol/tree"), before);

    const auto done = restartAndReoffer(command);
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->ok) << done->error.value_or("");
    const QString trashedAs = QString::fromStdString(std::string(done->result->at("trashedAs").as_string()));
    EXPECT_TRUE(trashedAs.startsWith(trashFiles + "/")) << trashedAs.toStdString();
    EXPECT_EQ(treeDigest(trashedAs), before);
    EXPECT_FALSE(QFileInfo::exists(s + "/vol/tree"));
    // The server no longer lists it.
    for (const std::string& indexed : server->indexPaths(deviceId())) {
        EXPECT_FALSE(indexed.starts_with(gone)) << indexed;
    }
}

// The item is in the trash, the server has not heard of it yet.
TEST_F(AgentKilled, AfterADeleteBeforeItsReportThenTheItemIsInTheTrashOnce) {
    const QString s = sharedFolder();
    const std::string bytes = randomBytes(100000, 9);
    writeFile(s + "/gone.bin", bytes);
    Running first = start();
    const std::string gone = (s + "/gone.bin").toStdString();
    ASSERT_TRUE(server->indexEntry(deviceId(), gone));
    const auto reports = server->requests("POST", "/api/agent/index").size();
    server->addOverride({.method = "POST", .pathPrefix = "/api/agent/index", .times = 1, .delay = 20s, .drop = true});
    const std::string command = server->queueCommand(deviceId(), "delete", {{"path", gone}});
    ASSERT_TRUE(waitUntil([&] { return server->requests("POST", "/api/agent/index").size() > reports; }, 60s))
        << first.out;
    const auto held = server->requests("POST", "/api/agent/index").back().json().as_object();
    EXPECT_EQ(held.at("removedPaths"), json::array{json::value(gone)});
    kill(first);

    const auto done = restartAndReoffer(command);
    ASSERT_TRUE(done);
    const QString trash = path("data") + "/Trash/files";
    EXPECT_EQ(QDir(trash).entryList(QDir::Files | QDir::Hidden), QStringList{"gone.bin"});
    EXPECT_EQ(fileSha256(trash + "/gone.bin"), sha256(bytes));
    EXPECT_FALSE(QFileInfo::exists(s + "/gone.bin"));
    if (done->ok) {
        EXPECT_EQ(done->result->at("trashedAs").as_string(), (trash + "/gone.bin").toStdString());
    }
    // The new run's scan left it out of the server's index.
    EXPECT_FALSE(server->indexEntry(deviceId(), gone));
}

TEST_F(AgentKilled, DuringTheFullScanThenTheNextRunIndexesEverything) {
    const QString s = sharedFolder();
    makeTree(s + "/many", 10, 300, 16);
    // The first batch is taken; the second is held and then dropped unanswered.
    server->addOverride({.method = "POST", .pathPrefix = "/api/agent/index", .times = 1});
    server->addOverride({.method = "POST", .pathPrefix = "/api/agent/index", .times = 1, .delay = 20s, .drop = true});
    ASSERT_EQ(cli({"pair", kCode, "--name", "Killed"}).exitCode, 0);
    ASSERT_EQ(cli({"share", "Shared"}).exitCode, 0);
    Running first = run();
    ASSERT_TRUE(waitUntil([&] { return server->requests("POST", "/api/agent/index").size() == 2; }, 60s)) << first.out;
    EXPECT_FALSE(scanFinished(first));
    kill(first);
    const std::string id = deviceId();
    EXPECT_EQ(server->indexPaths(id).size(), 1000u);

    // Shared, note.txt, many, 10 folders and their 3,000 files.
    server->clearOverrides();
    Running second = run();
    ASSERT_TRUE(waitUntil([&] { return second.printed(connectedLine("Scan finished: 3013 items")); }, 120s))
        << second.out;
    std::vector<std::string> onDisk{s.toStdString()};
    QDirIterator it(s, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) onDisk.push_back(it.next().toStdString());
    std::sort(onDisk.begin(), onDisk.end());
    EXPECT_EQ(server->indexPaths(id), onDisk);
}

}  // namespace
}  // namespace obrisk::test
