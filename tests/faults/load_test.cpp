// The built obrisk-service under load: 100 transfers and 10,000 cheap
// commands queued at once. Every command gets a final result, heartbeats
// keep coming on time, and the agent's memory stays bounded.

#include "support/service_fixture.h"
#include "support/test_files.h"

#include <QCryptographicHash>

#include <iostream>
#include <random>

namespace obrisk::test {
namespace {

using namespace std::chrono_literals;
namespace ds = devserver;
namespace json = boost::json;
using Load = ServiceFixture;

// A "VmRSS:"-style line of /proc/PID/status, in KiB; -1 when absent.
long statusKiB(qint64 pid, const QByteArray& key) {
    QFile file(QString("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith(key + ":")) return line.mid(key.size() + 1).trimmed().split(' ').front().toLong();
    }
    return -1;
}

TEST_F(Load, TransfersAndCommandsAtOnce) {
    constexpr int kDownloads = 50, kUploads = 50, kCheap = 10000;
    constexpr std::size_t kSize = 64 * 1024, kChunk = 16 * 1024;
    const QString s = QString::fromStdString(shared());
    QDir().mkpath(s + "/out");
    std::vector<std::string> sent;
    for (int i = 0; i < kUploads; ++i) {
        sent.push_back(randomBytes(kSize, unsigned(1000 + i)));
        QFile file(s + "/out/u" + QString::number(i));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(sent.back().data(), qint64(kSize));
    }
    ASSERT_EQ(cli({"pair", kCode, "--name", "Loaded"}).exitCode, 0);
    ASSERT_EQ(cli({"share", "Shared"}).exitCode, 0);
    Running service = run();
    ASSERT_TRUE(waitUntil([&] { return service.printed(connectedLine("Scan finished: 53 items")); }, 60s))
        << service.out;
    const qint64 pid = service.process->processId();
    const std::string deviceId = server->devices().at(0).id;
    const long idleKiB = statusKiB(pid, "VmRSS");
    ASSERT_GT(idleKiB, 0);

    struct Queued {
        std::string command;
        std::string transfer;  // empty for the cheap commands
        int index = 0;
        bool upload = false;
    };
    std::vector<Queued> queued;
    std::vector<std::string> received;
    const auto loadStart = ds::Clock::now();
    for (int i = 0; i < kDownloads; ++i) {
        received.push_back(randomBytes(kSize, unsigned(i)));
        const std::string id = server->addDownload(received.back(), kChunk);
        const json::object payload{{"transferId", id},
                                   {"totalBytes", kSize},
                                   {"folder", (s + "/in").toStdString()},
                                   {"name", "d" + std::to_string(i)}};
        queued.push_back({server->queueCommand(deviceId, "transfer_receive", payload), id, i, false});
    }
    for (int i = 0; i < kUploads; ++i) {
        const std::string id = server->addUpload(kSize, kChunk);
        queued.push_back({server->queueCommand(deviceId, "transfer_send",
                                               {{"transferId", id},
                                                {"totalBytes", kSize},
                                                {"chunkSize", kChunk},
                                                {"path", (s + "/out/u" + QString::number(i)).toStdString()}}),
                          id, i, true});
    }
    for (int i = 0; i < kCheap; ++i) {
        const std::string command =
            i % 2 == 0 ? server->queueCommand(deviceId, "mkdir", {{"path", shared() + "/m/" + std::to_string(i)}})
                       : server->queueCommand(deviceId, "list", {{"path", shared() + "/note.txt"}});
        queued.push_back({command, {}, i, false});
    }

    // Every command ends; the agent's memory is sampled meanwhile.
    std::size_t next = 0;
    long peakKiB = 0;
    const bool allDone = waitUntil(
        [&] {
            peakKiB = std::max(peakKiB, statusKiB(pid, "VmRSS"));
            while (next < queued.size()) {
                const auto command = server->command(queued[next].command);
                if (!command || command->state != ds::CommandState::Done) return false;
                ++next;
            }
            return true;
        },
        150s);
    const auto loadEnd = ds::Clock::now();
    ASSERT_TRUE(allDone) << next << " of " << queued.size() << " done\n" << (service.printed(""), service.out);
    int failed = 0;
    for (const Queued& q : queued) {
        const auto result = server->commandResult(q.command);
        if (!result->ok && ++failed <= 5) ADD_FAILURE() << q.command << ": " << result->error.value_or("");
    }
    EXPECT_EQ(failed, 0);
    for (const Queued& q : queued) {
        if (q.transfer.empty()) continue;
        if (q.upload) {
            const auto t = server->transfer(q.transfer);
            EXPECT_TRUE(t->complete && t->bytes == sent[std::size_t(q.index)]) << "upload " << q.index;
        } else {
            QFile file(s + "/in/d" + QString::number(q.index));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "download " << q.index;
            EXPECT_EQ(sha256(file.readAll()), sha256(received[std::size_t(q.index)]));
        }
    }
    EXPECT_EQ(QDir(s + "/m").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), kCheap / 2);

    // Heartbeats every 30 s throughout, also when the load ended sooner: the
    // watch spans two intervals. A gap of up to 45 s allows a late timer on a
    // loaded machine; a loop blocked by the load would miss a whole beat.
    const auto heartbeatsSince = [&](ds::Clock::time_point from) {
        std::vector<ds::Clock::time_point> times;
        const ds::Device device = *server->device(deviceId);
        for (const auto& beat : device.heartbeats) {
            if (beat.time >= from) times.push_back(beat.time);
        }
        return times;
    };
    const auto watchEnd = std::max(loadEnd, loadStart + 61s);
    ASSERT_TRUE(waitUntil([&] { return ds::Clock::now() >= watchEnd; }, 150s));
    std::vector<ds::Clock::time_point> beats = heartbeatsSince(loadStart - 45s);
    beats.push_back(ds::Clock::now());
    ASSERT_GE(beats.size(), 3u);
    for (std::size_t i = 1; i < beats.size(); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(beats[i] - beats[i - 1]);
        EXPECT_LE(gap, 45s) << "heartbeat gap " << gap.count() << " ms";
    }
    EXPECT_EQ(service.process->state(), QProcess::Running);

    // Memory: one chunk per transfer (100 x 16 KiB), the poll answer with
    // 10,100 commands (a few MiB, parsed) and the network buffers take under
    // 10 MiB above what the agent needs at rest. 32 MiB leaves room for the
    // allocator's slack, and still catches a leak of 3 KiB per command.
    const long highWaterKiB = statusKiB(pid, "VmHWM");
    std::cout << "agent memory: at rest " << idleKiB << " KiB, peak seen " << peakKiB << " KiB, high water "
              << highWaterKiB << " KiB, after " << statusKiB(pid, "VmRSS") << " KiB, load took "
              << std::chrono::duration_cast<std::chrono::seconds>(loadEnd - loadStart).count() << " s\n";
    EXPECT_LE(highWaterKiB, idleKiB + 32 * 1024);
}

}  // namespace
}  // namespace obrisk::test
