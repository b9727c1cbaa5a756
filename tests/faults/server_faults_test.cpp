// The server failing under the built obrisk-service: stopped and started
// again every few seconds, connections closed mid-request, answers held past
// every time-out, and the pairing withdrawn in the middle of a scan, a
// transfer or a change report. Each time the test checks that nothing was
// lost: every command ends with a result, the bytes on both sides are the
// same, the index matches the folder, and a withdrawn pairing leaves no
// half-written file and no token behind.

#include "core/agent/config.h"
#include "core/base/timing.h"
#include "platform/keychain_store.h"
#include "support/run_task.h"
#include "support/service_fixture.h"
#include "support/test_files.h"

#include <QDirIterator>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>

namespace obrisk::test {
namespace {

using namespace std::chrono_literals;
namespace ds = devserver;
namespace json = boost::json;

constexpr const char* kDisconnected = "This device was disconnected from Zenthra. Pair it again.";
constexpr const char* kPartPrefix = ".obrisk-part-";

// `folders` folders of `files` small files each, below `top`.
void writeTree(const QString& top, int folders, int files) {
    for (int f = 0; f < folders; ++f) {
        const QString folder = top + QString("/folder-%1").arg(f);
        QDir().mkpath(folder);
        for (int i = 0; i < files; ++i)
            writeFile(folder + QString("/item-%1.txt").arg(i), std::to_string(f * files + i));
    }
}

// Every item below `top`; partial files of downloads are left out (they
// are checked on their own).
std::map<std::string, std::string> snapshot(const QString& top) {
    return treeDigest(top.toStdString(),
                      {.skip = [](const std::string& name) { return name.starts_with(kPartPrefix); }});
}

// The partial files of downloads anywhere below `top`.
QStringList partials(const QString& top) {
    QStringList found;
    QDirIterator it(top, {QString(kPartPrefix) + "*"}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) found << it.next();
    return found;
}

// What the server's index must hold for a shared folder: the folder and
// everything in it except the agent's own items, sorted.
std::vector<std::string> treePaths(const QString& root) {
    std::vector<std::string> paths{root.toStdString()};
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!QFileInfo(path).fileName().startsWith(".obrisk")) paths.push_back(path.toStdString());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The paths in one list and not in the other, for failure messages.
std::string difference(const std::vector<std::string>& have, const std::vector<std::string>& want) {
    std::ostringstream out;
    for (const auto& path : have)
        if (!std::binary_search(want.begin(), want.end(), path)) out << "\n  extra: " << path;
    for (const auto& path : want)
        if (!std::binary_search(have.begin(), have.end(), path)) out << "\n  missing: " << path;
    return out.str();
}

// Whether two recorded requests are the same request made twice.
bool sameRequest(const ds::RecordedRequest& a, const ds::RecordedRequest& b, bool sameBody) {
    return a.method == b.method && a.path == b.path && a.query == b.query && (!sameBody || a.body == b.body);
}

// The next request after made[i] that repeats it, or made.end().
std::vector<ds::RecordedRequest>::const_iterator repeated(const std::vector<ds::RecordedRequest>& made, std::size_t i,
                                                          bool sameBody) {
    return std::find_if(made.begin() + std::ptrdiff_t(i) + 1, made.end(),
                        [&](const ds::RecordedRequest& later) { return sameRequest(made[i], later, sameBody); });
}

// Whether some request was made again, unchanged, at least `gap` after it.
bool askedAgainAfter(const std::vector<ds::RecordedRequest>& made, Millis gap, bool sameBody) {
    for (std::size_t i = 0; i < made.size(); ++i) {
        const auto again = repeated(made, i, sameBody);
        if (again != made.end() && again->time - made[i].time >= gap) return true;
    }
    return false;
}

// A wait of the agent as seen from outside: its timers may fire a little
// early (coarse timers, up to 5 %).
Millis nearly(Millis wait) { return wait * 9 / 10; }

std::string describe(const ds::Command& command) {
    std::ostringstream out;
    out << command.type << " " << json::serialize(command.payload) << ": state " << int(command.state) << ", "
        << command.deliveries << " deliveries";
    for (const auto& result : command.results) {
        out << "; " << (result.ok ? "ok" : result.defer ? "deferred" : "failed");
        if (result.error) out << " (" << *result.error << ")";
    }
    return out.str();
}

class ServerFaults : public ServiceFixture {
protected:
    QString sharedDir() const { return QString::fromStdString(shared()); }
    std::string deviceId() const { return server->devices().at(0).id; }

    // Whether the service's output so far holds `text` anywhere.
    static bool said(Running& service, const std::string& text) {
        service.printed("");
        return service.out.find(text) != std::string::npos;
    }

    // Pairs, shares "Shared" and runs the service until its first full scan is done.
    Running startAgent() {
        pairAndShare();
        Running service = run();
        EXPECT_TRUE(waitUntil([&] { return said(service, "Scan finished: "); }, 90s)) << service.out;
        return service;
    }

    // Whether a status with this state (and message, when given) reached the
    // status port, looking from message number `from` on.
    bool published(const std::string& state, std::optional<std::string> message = std::nullopt,
                   std::size_t from = 0) const {
        for (std::size_t i = from; i < portMessages.size(); ++i) {
            const json::object& status = portMessages[i];
            if (stateOf(status) != state) continue;
            if (!message || (status.at("message").is_string() && status.at("message").as_string() == *message))
                return true;
        }
        return false;
    }

    std::string slowText() const {
        return "The Zenthra server at " + host + " is taking too long to respond. Retrying automatically.";
    }
    std::string downText() const {
        return "The Zenthra server at " + host + " isn't running or can't be reached. Retrying automatically.";
    }

    std::string commandsText(const std::vector<std::string>& ids) const {
        std::string text;
        for (const auto& id : ids) text += "\n  " + describe(*server->command(id));
        return text;
    }

    bool allFinal(const std::vector<std::string>& ids) const {
        return std::all_of(ids.begin(), ids.end(),
                           [&](const std::string& id) { return server->command(id)->state == ds::CommandState::Done; });
    }

    // One step of a server that offers a command again when it was handed
    // out and no result came back for a while (the delivery or the result
    // went missing on the way). Gives whether every command has a final result.
    bool offerLostCommandsAgain(const std::vector<std::string>& ids) {
        constexpr auto kLease = 10s;
        const auto now = ds::Clock::now();
        bool done = true;
        for (const auto& id : ids) {
            const auto command = server->command(id);
            if (command->state == ds::CommandState::Done) continue;
            done = false;
            Lease& lease = _leases[id];
            if (command->state != ds::CommandState::Delivered || command->deliveries != lease.deliveries) {
                lease = {command->deliveries, now};
            } else if (now - lease.since > kLease) {
                try {
                    server->reofferCommand(id);
                } catch (const std::logic_error&) {
                    // Its result arrived in the meantime.
                }
                lease.since = now;
            }
        }
        return done;
    }

    // Runs the event loop for `duration`, calling `step` all along.
    static void runFor(std::chrono::milliseconds duration, const std::function<void()>& step) {
        waitUntil(
            [&] {
                step();
                return false;
            },
            duration);
    }

    // ---- A small piece of everyday work: a tree to scan, three file
    // commands, one download and one upload. Its outcome is fixed whatever
    // the server did on the way.

    static constexpr std::size_t kDownloadChunk = 64 * 1024;
    static constexpr std::size_t kUploadChunk = 32 * 1024;

    void prepareWork() {
        const QString s = sharedDir();
        writeFile(s + "/docs/a.txt", "a");
        writeFile(s + "/docs/b.txt", "b");
        writeFile(s + "/docs/sub/c.txt", "c");
        _work.outgoing = randomBytes(6 * kUploadChunk + 7, 21);
        writeFile(s + "/outgoing.bin", _work.outgoing);
        _work.incoming = randomBytes(3 * kDownloadChunk + 100, 22);
        _work.download = server->addDownload(_work.incoming, kDownloadChunk);
        _work.upload = server->addUpload(_work.outgoing.size(), kUploadChunk);
    }

    void queueTransfers() {
        const std::string s = shared();
        _work.commands["transfer_receive"] = server->queueCommand(deviceId(), "transfer_receive",
                                                                  {{"transferId", _work.download},
                                                                   {"totalBytes", _work.incoming.size()},
                                                                   {"folder", s + "/Downloads"},
                                                                   {"name", "big.bin"}});
        _work.commands["transfer_send"] = server->queueCommand(deviceId(), "transfer_send",
                                                               {{"transferId", _work.upload},
                                                                {"totalBytes", _work.outgoing.size()},
                                                                {"chunkSize", kUploadChunk},
                                                                {"path", s + "/outgoing.bin"}});
    }

    void queueFileCommands() {
        const std::string s = shared();
        _work.commands["mkdir"] = server->queueCommand(deviceId(), "mkdir", {{"path", s + "/made"}});
        _work.commands["rename"] =
            server->queueCommand(deviceId(), "rename", {{"path", s + "/docs/b.txt"}, {"newName", "b-renamed.txt"}});
        _work.commands["list"] = server->queueCommand(deviceId(), "list", {{"path", s + "/docs"}});
    }

    std::vector<std::string> workIds() const {
        std::vector<std::string> ids;
        for (const auto& [type, id] : _work.commands) ids.push_back(id);
        return ids;
    }

    // Every command ran once and succeeded with its result, the files are
    // where they belong with the server's bytes, and the index matches.
    void expectWorkDone(Running& service, std::chrono::milliseconds timeout) {
        const std::vector<std::string> ids = workIds();
        ASSERT_EQ(ids.size(), 5u);
        ASSERT_TRUE(waitUntil([&] { return allFinal(ids); }, timeout)) << commandsText(ids) << "\n" << service.out;
        const std::string s = shared();
        const std::map<std::string, json::value> expected = {
            {"mkdir", json::object{{"path", s + "/made"}}},
            {"rename", json::object{{"path", s + "/docs/b-renamed.txt"}}},
            {"list", json::object{}},
            {"transfer_receive",
             json::object{{"path", s + "/Downloads/big.bin"}, {"sizeBytes", _work.incoming.size()}}},
            {"transfer_send", json::object{}},
        };
        for (const auto& [type, id] : _work.commands) {
            const ds::Command command = *server->command(id);
            EXPECT_EQ(command.deliveries, 1) << describe(command);
            ASSERT_EQ(command.results.size(), 1u) << describe(command);
            EXPECT_TRUE(command.results.front().ok) << describe(command);
            EXPECT_EQ(command.results.front().result.value_or(json::value()), expected.at(type)) << describe(command);
        }

        const QString root = sharedDir();
        EXPECT_TRUE(QFileInfo(root + "/made").isDir());
        EXPECT_EQ(read(root + "/docs/b-renamed.txt"), "b");
        EXPECT_FALSE(QFileInfo::exists(root + "/docs/b.txt"));
        EXPECT_EQ(sha256(read(root + "/Downloads/big.bin")), sha256(_work.incoming));
        EXPECT_EQ(QDir(root + "/Downloads").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{"big.bin"});
        EXPECT_TRUE(partials(root).isEmpty()) << partials(root).join(' ').toStdString();
        EXPECT_EQ(read(root + "/outgoing.bin"), _work.outgoing);

        const ds::Transfer sent = *server->transfer(_work.upload);
        EXPECT_TRUE(sent.complete);
        EXPECT_EQ(sent.receivedBytes, _work.outgoing.size());
        EXPECT_EQ(sent.sha256, sha256(_work.outgoing));
        EXPECT_EQ(sent.digestMismatches, 0);

        expectIndexMatches();
    }

    void expectIndexMatches() {
        const std::vector<std::string> want = treePaths(sharedDir());
        EXPECT_TRUE(waitUntil([&] { return server->indexPaths(deviceId()) == want; }, 60s))
            << difference(server->indexPaths(deviceId()), want);
    }

    static std::optional<std::string> storedToken() { return test::runTask(KeychainStore().read(keys::deviceToken)); }

    struct Work {
        std::string incoming;  // the download's bytes
        std::string outgoing;  // the upload's bytes
        std::string download;  // transfer ids
        std::string upload;
        std::map<std::string, std::string> commands;  // type → command id
    };
    Work _work;

    struct Lease {
        int deliveries = -1;
        ds::Clock::time_point since;
    };
    std::map<std::string, Lease> _leases;
};

// ---- 1. The server restarted every few seconds -----------------------------

TEST_F(ServerFaults, RestartedEveryFewSecondsWhileCommandsAndTransfersRun) {
    constexpr int kRounds = 11;
    const QString s = sharedDir();
    for (int i = 0; i < kRounds; ++i) writeFile(s + QString("/storm/f-%1.txt").arg(i), "file " + std::to_string(i));
    const std::string outgoing = randomBytes(2 * 1024 * 1024 + 123, 11);
    writeFile(s + "/outgoing.bin", outgoing);
    const std::string incoming = randomBytes(3 * 1024 * 1024 + 45, 12);

    Running service = startAgent();
    ASSERT_FALSE(HasFailure());
    const std::string device = deviceId();
    // The download's bytes reach the server a bit at a time, and every upload
    // chunk is held a moment: both transfers span the restarts.
    const std::string download = server->addDownload(incoming, 64 * 1024, 0);
    const std::string upload = server->addUpload(outgoing.size(), 16 * 1024);
    server->addOverride(
        {.method = "PUT", .pathPrefix = "/api/agent/transfers/" + upload, .times = 1 << 20, .delay = 300ms});

    const std::string storm = shared() + "/storm/";
    const std::string receive = server->queueCommand(device, "transfer_receive",
                                                     {{"transferId", download},
                                                      {"totalBytes", incoming.size()},
                                                      {"folder", shared() + "/Downloads"},
                                                      {"name", "big.bin"}});
    const std::string send = server->queueCommand(device, "transfer_send",
                                                  {{"transferId", upload},
                                                   {"totalBytes", outgoing.size()},
                                                   {"chunkSize", 16 * 1024},
                                                   {"path", shared() + "/outgoing.bin"}});
    std::vector<std::string> commands{receive, send};
    std::vector<std::string> fileCommands;
    std::mt19937 random(5);
    const auto between = [&](int low, int high) {
        return std::chrono::milliseconds(low + int(random() % unsigned(high - low)));
    };
    const auto offer = [&] { offerLostCommandsAgain(commands); };
    for (int round = 0; round < kRounds; ++round) {
        const std::string n = std::to_string(round);
        for (auto [type, payload] : std::vector<std::pair<std::string, json::object>>{
                 {"mkdir", {{"path", storm + "dir-" + n}}},
                 {"rename", {{"path", storm + "f-" + n + ".txt"}, {"newName", "g-" + n + ".txt"}}},
                 {"list", {{"path", shared() + "/storm"}}}}) {
            fileCommands.push_back(server->queueCommand(device, type, payload));
            commands.push_back(fileCommands.back());
        }
        server->makeAvailable(download, incoming.size() * std::uint64_t(round + 1) / kRounds);
        runFor(between(2500, 4000), offer);
        server->stop();
        runFor(between(500, 2000), offer);
        server->start();
    }
    const auto restarted = ds::Clock::now();
    server->clearOverrides();

    ASSERT_TRUE(waitUntil([&] { return offerLostCommandsAgain(commands); }, 120s)) << commandsText(commands) << "\n"
                                                                                   << service.out;
    // The restarts were felt.
    EXPECT_TRUE(published("offline", downText()));

    // A folder made or listed once succeeded: their index uploads are
    // retried across a restart. A rename is judged by the folder: its
    // removal report is sent once, so a restart at that moment fails the
    // command after the rename was done, and a rename offered again fails
    // because it was done.
    for (const auto& id : fileCommands) {
        const ds::Command command = *server->command(id);
        if (command.type != "rename" && command.deliveries == 1) {
            EXPECT_TRUE(command.results.front().ok) << describe(command);
        }
    }
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_TRUE(QFileInfo(s + QString("/storm/dir-%1").arg(i)).isDir()) << i;
        EXPECT_EQ(read(s + QString("/storm/g-%1.txt").arg(i)), "file " + std::to_string(i));
        EXPECT_FALSE(QFileInfo::exists(s + QString("/storm/f-%1.txt").arg(i))) << i;
    }

    // The download: the server's bytes under the asked name. A download whose
    // result went missing and was offered again is stored once more, under
    // the next free name, with the same bytes.
    EXPECT_EQ(sha256(read(s + "/Downloads/big.bin")), sha256(incoming));
    const QStringList stored = QDir(s + "/Downloads").entryList(QDir::Files | QDir::Hidden);
    for (const QString& name : stored)
        EXPECT_EQ(sha256(read(s + "/Downloads/" + name)), sha256(incoming)) << name.toStdString();
    EXPECT_LE(stored.size(), server->command(receive)->deliveries) << stored.join(", ").toStdString();
    EXPECT_TRUE(partials(s).isEmpty()) << partials(s).join(' ').toStdString();

    // The upload: every byte once, in order.
    const ds::Transfer sent = *server->transfer(upload);
    EXPECT_TRUE(sent.complete);
    EXPECT_EQ(sent.receivedBytes, outgoing.size());
    EXPECT_EQ(sent.sha256, sha256(outgoing));
    EXPECT_EQ(sent.digestMismatches, 0);
    EXPECT_EQ(read(s + "/outgoing.bin"), outgoing);

    expectIndexMatches();

    // Still online: the heartbeats go on after the last restart.
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto beat = server->lastHeartbeat(device);
            return beat && beat->time > restarted;
        },
        45s));
    EXPECT_EQ(service.process->state(), QProcess::Running) << service.out;
    EXPECT_TRUE(waitUntil([&] { return stateOf(portMessages.back()) == "online"; }, 30s)) << service.out;
}

// ---- 2. Connections closed mid-request ------------------------------------

enum class Stage {
    AtStart,     // dropped from the start
    BeforeWork,  // the work is queued once the first drop has happened
    WithWork,    // dropped once the work is queued
};

struct DroppedCase {
    const char* name;
    const char* method;
    const char* pathPrefix;  // empty: nothing is dropped
    Stage stage;
    Millis Timing::*backoff;  // the agent's own wait before it asks again
    bool sameBody;            // whether asking again sends the same body
    bool showsOffline;        // whether the runner tells the user
};

void PrintTo(const DroppedCase& c, std::ostream* out) { *out << c.name; }

class ConnectionDropped : public ServerFaults, public ::testing::WithParamInterface<DroppedCase> {};

// The HTTP client itself sends a request again at once when a kept-alive
// connection closes before any answer; four drops in a row get past that
// to the agent's own retries.
TEST_P(ConnectionDropped, TheAgentAsksAgainAndTheWorkEndsTheSame) {
    const DroppedCase& c = GetParam();
    constexpr int kDrops = 4;
    const Timing timing;
    const bool dropping = *c.pathPrefix != '\0';
    const ds::Override drop{.method = c.method, .pathPrefix = c.pathPrefix, .times = kDrops, .drop = true};
    prepareWork();
    if (dropping && c.stage == Stage::AtStart) server->addOverride(drop);
    Running service = startAgent();
    ASSERT_FALSE(HasFailure());
    if (dropping && c.stage != Stage::AtStart) {
        const std::size_t made = server->requests(c.method, c.pathPrefix).size();
        server->addOverride(drop);
        if (c.stage == Stage::BeforeWork) {
            ASSERT_TRUE(waitUntil([&] { return server->requests(c.method, c.pathPrefix).size() > made; }, 30s));
        }
    }
    queueTransfers();
    queueFileCommands();

    expectWorkDone(service, 120s);
    EXPECT_EQ(service.process->state(), QProcess::Running) << service.out;
    EXPECT_EQ(published("offline"), c.showsOffline);
    if (!dropping) return;
    const auto made = server->requests(c.method, c.pathPrefix);
    EXPECT_GE(made.size(), std::size_t(kDrops + 1));
    // Not only the HTTP client's immediate second try: the agent waited and asked again.
    EXPECT_TRUE(askedAgainAfter(made, nearly(timing.*(c.backoff)), c.sameBody));
}

INSTANTIATE_TEST_SUITE_P(ServerFaults, ConnectionDropped,
                         ::testing::Values(DroppedCase{"NothingDropped", "", "", Stage::AtStart, nullptr, true, false},
                                           DroppedCase{"StartupHeartbeat", "POST", "/api/agent/heartbeat",
                                                       Stage::AtStart, &Timing::backoffStart, false, true},
                                           DroppedCase{"IndexBatch", "POST", "/api/agent/index", Stage::AtStart,
                                                       &Timing::indexRetryBase, true, false},
                                           DroppedCase{"CommandPoll", "GET", "/api/agent/commands", Stage::BeforeWork,
                                                       &Timing::backoffStart, true, true},
                                           DroppedCase{"ChunkDownload", "GET", "/api/agent/transfers/", Stage::WithWork,
                                                       &Timing::transferRetryStart, true, false},
                                           DroppedCase{"ChunkUpload", "PUT", "/api/agent/transfers/", Stage::WithWork,
                                                       &Timing::transferRetryStart, true, false}),
                         [](const ::testing::TestParamInfo<DroppedCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- 3. Answers held past every time-out ----------------------------------

// One answer held 5 s longer than the agent waits for it.
struct LateAnswer {
    const char* what;
    const char* method;
    const char* pathPrefix;
    Millis Timing::*limit;
    // Whether asking again sends the same body (a heartbeat's free space may have changed).
    bool sameBody;

    Millis delay(const Timing& timing) const { return timing.*limit + 5s; }
};

constexpr LateAnswer kStartupHeartbeat{"start-up heartbeat", "POST", "/api/agent/heartbeat", &Timing::requestTimeout,
                                       false};
constexpr LateAnswer kIndexBatch{"index batch", "POST", "/api/agent/index", &Timing::requestTimeout, true};
constexpr LateAnswer kChunkDownload{"chunk download", "GET", "/api/agent/transfers/", &Timing::chunkStallLimit, true};
constexpr LateAnswer kChunkUpload{"chunk upload", "PUT", "/api/agent/transfers/", &Timing::chunkStallLimit, true};
constexpr LateAnswer kCommandPoll{"command poll", "GET", "/api/agent/commands", &Timing::pollTimeout, true};

// The time-outs are the product's own (obrisk-service takes no scaled
// timing), so the held answers overlap in one run of about three minutes.
TEST_F(ServerFaults, AnswersLaterThanEveryTimeOutAreGivenUpAndAskedAgain) {
    const Timing timing;
    prepareWork();
    const auto hold = [&](const LateAnswer& late) {
        server->addOverride(
            {.method = late.method, .pathPrefix = late.pathPrefix, .times = 1, .delay = late.delay(timing)});
        return ds::Clock::now();
    };
    std::map<const LateAnswer*, ds::Clock::time_point> heldFrom;
    heldFrom[&kStartupHeartbeat] = hold(kStartupHeartbeat);
    heldFrom[&kIndexBatch] = hold(kIndexBatch);

    // The start-up heartbeat is given up, the agent says why and comes
    // online; the transfers go ahead while the scan's first batch is held.
    pairAndShare();
    ASSERT_FALSE(HasFailure());
    Running service = run();
    ASSERT_TRUE(waitUntil([&] { return published("online"); }, timing.requestTimeout + 90s)) << service.out;
    EXPECT_TRUE(published("offline", slowText())) << service.out;

    heldFrom[&kChunkDownload] = hold(kChunkDownload);
    heldFrom[&kChunkUpload] = hold(kChunkUpload);
    queueTransfers();
    ASSERT_TRUE(waitUntil(
        [&] {
            return !server->requests("GET", kChunkDownload.pathPrefix).empty() &&
                   !server->requests("PUT", kChunkUpload.pathPrefix).empty();
        },
        60s))
        << service.out;

    // The next poll is held and answered late with nothing; meanwhile the
    // transfers wait for their own answers.
    const std::size_t before = portMessages.size();
    server->addOverride({.method = kCommandPoll.method,
                         .pathPrefix = kCommandPoll.pathPrefix,
                         .times = 1,
                         .delay = kCommandPoll.delay(timing),
                         .status = 200,
                         .body = R"({"commands":[]})"});
    heldFrom[&kCommandPoll] = ds::Clock::now();
    ASSERT_TRUE(waitUntil([&] { return published("offline", slowText(), before); }, timing.pollTimeout + 60s))
        << service.out;
    ASSERT_TRUE(waitUntil([&] { return stateOf(portMessages.back()) == "online"; }, 60s)) << service.out;
    queueFileCommands();

    expectWorkDone(service, timing.chunkStallLimit + 120s);

    // Each held request was given up only once its time-out had passed, and
    // then the same request was made again.
    for (const LateAnswer* late : {&kStartupHeartbeat, &kIndexBatch, &kChunkDownload, &kChunkUpload, &kCommandPoll}) {
        std::vector<ds::RecordedRequest> made;
        for (ds::RecordedRequest& request : server->requests(late->method, late->pathPrefix))
            if (request.time >= heldFrom.at(late)) made.push_back(std::move(request));
        ASSERT_FALSE(made.empty()) << late->what;
        const auto again = repeated(made, 0, late->sameBody);
        ASSERT_NE(again, made.end()) << late->what;
        EXPECT_GE(again->time - made.front().time, nearly(timing.*(late->limit))) << late->what;
    }
    EXPECT_EQ(service.process->state(), QProcess::Running) << service.out;
}

// ---- 4. The pairing withdrawn mid-work ------------------------------------

enum class Phase { Scan, Download, Upload, ChangeReport };

struct UnauthorizedCase {
    const char* name;
    Phase phase;
    // true: the server forgets the device; false: only the next chunk
    // request of the transfer is answered 401.
    bool revoke;
};

void PrintTo(const UnauthorizedCase& c, std::ostream* out) { *out << c.name; }

class Unauthorized : public ServerFaults, public ::testing::WithParamInterface<UnauthorizedCase> {};

TEST_P(Unauthorized, TheAgentEndsThePairingAndLeavesNothingHalfWritten) {
    const UnauthorizedCase& c = GetParam();
    const QString s = sharedDir();
    constexpr std::size_t kChunk = 64 * 1024;
    const std::string incoming = randomBytes(16 * kChunk, 31);
    const std::string outgoing = randomBytes(16 * kChunk + 5, 32);
    writeFile(s + "/outgoing.bin", outgoing);
    // Index batches and upload chunks are answered after a moment, so that
    // some are always on their way when the pairing goes.
    const ds::Override slowIndex{.method = "POST", .pathPrefix = "/api/agent/index", .times = 1 << 20, .delay = 700ms};
    std::string download, upload;
    std::optional<Running> started;

    switch (c.phase) {
    case Phase::Scan: {
        writeTree(s + "/many", 45, 100);  // about 4,500 entries: five batches
        server->addOverride(slowIndex);
        pairAndShare();
        started = run();
        ASSERT_TRUE(waitUntil([&] { return server->requests("POST", "/api/agent/index").size() >= 3; }, 90s))
            << started->out;
        break;
    }
    case Phase::Download: {
        started = startAgent();
        ASSERT_FALSE(HasFailure());
        // Six chunks are there; the agent stores them and waits for more.
        download = server->addDownload(incoming, kChunk, 6 * kChunk);
        server->queueCommand(deviceId(), "transfer_receive",
                             {{"transferId", download},
                              {"totalBytes", incoming.size()},
                              {"folder", shared() + "/Downloads"},
                              {"name", "big.bin"}});
        ASSERT_TRUE(waitUntil(
            [&] {
                const QStringList found = partials(s);
                return found.size() == 1 && QFileInfo(found.front()).size() == qint64(6 * kChunk);
            },
            60s))
            << started->out;
        break;
    }
    case Phase::Upload: {
        started = startAgent();
        ASSERT_FALSE(HasFailure());
        upload = server->addUpload(outgoing.size(), kChunk);
        server->addOverride({.method = "PUT", .pathPrefix = "/api/agent/transfers/", .times = 1 << 20, .delay = 300ms});
        server->queueCommand(deviceId(), "transfer_send",
                             {{"transferId", upload},
                              {"totalBytes", outgoing.size()},
                              {"chunkSize", kChunk},
                              {"path", shared() + "/outgoing.bin"}});
        ASSERT_TRUE(waitUntil([&] { return server->transfer(upload)->receivedBytes >= 4 * kChunk; }, 60s))
            << started->out;
        break;
    }
    case Phase::ChangeReport: {
        started = startAgent();
        ASSERT_FALSE(HasFailure());
        server->addOverride(slowIndex);
        const std::size_t seen = server->requests("POST", "/api/agent/index").size();
        writeTree(s + "/arrived", 25, 100);  // one new tree of about 2,500 entries: three batches
        ASSERT_TRUE(waitUntil([&] { return server->requests("POST", "/api/agent/index").size() >= seen + 2; }, 90s))
            << started->out;
        break;
    }
    }
    Running& service = *started;
    ASSERT_EQ(storedToken(), server->devices().at(0).token);
    const auto before = snapshot(s);
    const std::size_t statusesBefore = portMessages.size();

    if (c.revoke) {
        server->revokeDevice(deviceId());
    } else {
        server->clearOverrides();
        server->addOverride({.method = c.phase == Phase::Download ? "GET" : "PUT",
                             .pathPrefix = "/api/agent/transfers/",
                             .times = 1,
                             .status = 401});
    }

    // The runner publishes "unpaired" once, the service forgets the pairing and ends.
    ASSERT_TRUE(exited(service.process, 60s)) << service.out;
    EXPECT_EQ(service.process->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(service.process->exitCode(), 0) << service.process->readAllStandardError().toStdString();
    EXPECT_TRUE(said(service, "Zenthra: unpaired: ")) << service.out;
    ASSERT_TRUE(waitUntil([&] { return published("unpaired", std::string(kDisconnected), statusesBefore); }, 10s));
    const auto firstUnpaired = std::find_if(portMessages.begin() + std::ptrdiff_t(statusesBefore), portMessages.end(),
                                            [](const json::object& status) { return stateOf(status) == "unpaired"; });
    EXPECT_TRUE(std::all_of(firstUnpaired, portMessages.end(),
                            [](const json::object& status) { return stateOf(status) == "unpaired"; }));
    EXPECT_EQ(cli({"status"}).out, "Not paired\n");
    EXPECT_EQ(storedToken(), std::nullopt);

    // Nothing in the shared folder changed; at most a download's partial
    // file stays, holding a prefix of the file from which it can resume.
    EXPECT_EQ(snapshot(s), before);
    const QStringList left = partials(s);
    if (c.phase == Phase::Download) {
        ASSERT_EQ(left, QStringList{s + "/Downloads/" + kPartPrefix + QString::fromStdString(download)});
        EXPECT_EQ(read(left.front()), incoming.substr(0, 6 * kChunk));
        EXPECT_FALSE(QFileInfo::exists(s + "/Downloads/big.bin"));
    } else {
        EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString();
    }

    // The work was cut off where the pairing went.
    const std::string device = server->devices().at(0).id;
    switch (c.phase) {
    case Phase::Scan:
        EXPECT_FALSE(said(service, "Scan finished")) << service.out;
        EXPECT_LT(server->indexStats(device).entriesReceived, 4500u);
        break;
    case Phase::ChangeReport: {
        const auto indexed = server->indexPaths(device);
        EXPECT_LT(std::count_if(indexed.begin(), indexed.end(),
                                [&](const std::string& path) { return path.starts_with(shared() + "/arrived/"); }),
                  2500);
        break;
    }
    case Phase::Upload: EXPECT_FALSE(server->transfer(upload)->complete); break;
    case Phase::Download: break;
    }
}

INSTANTIATE_TEST_SUITE_P(ServerFaults, Unauthorized,
                         ::testing::Values(UnauthorizedCase{"ScanRevoked", Phase::Scan, true},
                                           UnauthorizedCase{"DownloadRevoked", Phase::Download, true},
                                           UnauthorizedCase{"DownloadRefused", Phase::Download, false},
                                           UnauthorizedCase{"UploadRevoked", Phase::Upload, true},
                                           UnauthorizedCase{"UploadRefused", Phase::Upload, false},
                                           UnauthorizedCase{"ChangeReportRevoked", Phase::ChangeReport, true}),
                         [](const ::testing::TestParamInfo<UnauthorizedCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace obrisk::test
