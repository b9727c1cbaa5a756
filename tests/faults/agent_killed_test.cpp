// The built obrisk-service killed with SIGKILL in the middle of a download,
// started again, and the command handed out again: the download resumes from
// what reached the disk and ends with the server's bytes, once.

#include "support/service_fixture.h"

#include <QCryptographicHash>
#include <QDirIterator>

#include <csignal>
#include <random>

namespace obrisk {
namespace {

using namespace std::chrono_literals;
namespace ds = devserver;
using test::kCode;
using test::waitUntil;
using AgentKilled = test::ServiceFixture;

QString sha256(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The partial files of downloads in a folder.
QStringList partials(const QString& folder) {
    QStringList found;
    QDirIterator it(folder, {".obrisk-part-*"}, QDir::Files | QDir::Hidden);
    while (it.hasNext()) found << it.next();
    return found;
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
    ASSERT_TRUE(waitUntil([&] {
        const QStringList parts = partials(folder);
        return parts.size() == 1 && QFileInfo(parts.front()).size() == qint64(10 * chunk);
    }, 60s));

    ::kill(static_cast<pid_t>(first.process->processId()), SIGKILL);
    ASSERT_TRUE(exited(first.process));
    EXPECT_EQ(first.process->exitStatus(), QProcess::CrashExit);
    EXPECT_FALSE(QFileInfo::exists(folder + "/big.bin"));
    const qint64 kept = QFileInfo(partials(folder).value(0)).size();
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
    EXPECT_EQ(sha256(file.readAll()), sha256(QByteArray::fromStdString(bytes)));
    EXPECT_TRUE(partials(folder).isEmpty());
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

}  // namespace
}  // namespace obrisk
