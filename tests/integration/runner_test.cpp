// The runner against the development server in-process, on this test's Qt
// loop, with a scaled Timing whose waits are recorded.

#include "core/agent/runner.h"

#include "core/net/api.h"
#include "platform/platform_change_source.h"
#include "support/scaled_timing.h"
#include "support/wait_until.h"

#include <devserver/dev_server.h>
#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>

namespace obrisk {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;
namespace ds = devserver;

// The status message the runner must publish once the server rejects its token; each
// UnauthorizedTest case compares against it.
constexpr const char* kDisconnected = "This device was disconnected from Zenthra. Pair it again.";

// One wait reported through Timing::onWait: its label and its duration as reported, which the
// tests compare with nominal values such as 2 s and 60 s.
struct Wait {
    std::string what;
    Millis duration;
};

// What the runner published and waited for, kept apart from the fixture so
// late callbacks after a test never touch a dead fixture.
struct Journal {
    // Every status passed to the runner's callback, in the order it was published.
    std::vector<AgentStatus> statuses;
    std::vector<Wait> waits;

    // Durations of the waits with this label, in the order they happened.
    std::vector<Millis> waitsNamed(std::string_view what) const {
        std::vector<Millis> out;
        for (const auto& wait : waits)
            if (wait.what == what) out.push_back(wait.duration);
        return out;
    }
    // Each published activity text once, in order of first appearance;
    // the running texts of work under way apart from the others.
    std::vector<std::string> activities(bool progress = false) const {
        // Statuses without an activity, and those whose progress flag differs from the one asked
        // for, are skipped. Only runs of the same text are merged: A, A, B, A gives A, B, A, which
        // is how the scan test sees "Scanning …" twice.
        std::vector<std::string> out;
        for (const auto& status : statuses)
            if (status.lastActivity && status.progress == progress &&
                (out.empty() || out.back() != *status.lastActivity))
                out.push_back(*status.lastActivity);
        return out;
    }
    // Looks only at texts published without the progress flag.
    bool sawActivity(const std::string& text) const {
        const auto all = activities();
        return std::find(all.begin(), all.end(), text) != all.end();
    }
    // Counts published statuses in that state; repeats count each time.
    size_t count(AgentState state) const {
        return std::count_if(statuses.begin(), statuses.end(), [&](const AgentStatus& s) { return s.state == state; });
    }
};

// A folder on its own tmpfs that can be unplugged and plugged in again; where
// mounting is not allowed, the folder is renamed away instead. A drive comes
// back filled, all at once (made ready aside, then moved into place).
class Drive {
public:
    // The staging folder sits next to the mount point, named after it with ".staging".
    explicit Drive(const QString& mountPoint)
        : _mountPoint(mountPoint.toStdString()), _staging(_mountPoint + ".staging") {
        QDir().mkpath(mountPoint);
        QDir().mkpath(QString::fromStdString(_staging));
        // If mounting fails, for example without the rights to mount, the files are written
        // straight into the mount point instead.
        _mounted = mountFilled();
        if (!_mounted) fill(_mountPoint);
    }
    // A lazy detach, so a still-open handle elsewhere cannot make the unmount fail.
    ~Drive() {
        if (_mounted) ::umount2(_mountPoint.c_str(), MNT_DETACH);
    }
    std::string root() const { return _mountPoint + "/Photos"; }
    // Detaching the mount makes the whole Photos folder vanish at once; without a mount the folder
    // is renamed to "Photos.away" instead.
    void unplug() {
        if (_mounted) {
            ASSERT_EQ(::umount2(_mountPoint.c_str(), MNT_DETACH), 0);
            _mounted = false;
        } else {
            ASSERT_TRUE(QDir().rename(QString::fromStdString(root()), QString::fromStdString(root() + ".away")));
        }
    }
    // A new tmpfs is mounted and filled on each plug-in, so the root comes back complete; only
    // when mounting fails is the renamed folder moved back.
    void plugIn() {
        if (mountFilled()) {
            _mounted = true;
        } else {
            ASSERT_TRUE(QDir().rename(QString::fromStdString(root() + ".away"), QString::fromStdString(root())));
        }
    }

private:
    bool mountFilled() {
        // Mounts an 8 MB tmpfs on the staging folder; on failure nothing has been filled yet and
        // false is returned.
        if (::mount("obrisk-test", _staging.c_str(), "tmpfs", 0, "size=8m") != 0) return false;
        fill(_staging);
        // MS_MOVE moves the filled mount from staging onto the mount point, so the files appear
        // there in one step.
        return ::mount(_staging.c_str(), _mountPoint.c_str(), nullptr, MS_MOVE, nullptr) == 0;
    }
    // Writes Photos, Photos/2024 and Photos/2024/beach.jpg: three index entries, which with the
    // four of the shared folder gives the "7 items" of the drive test.
    static void fill(const std::string& top) {
        QDir().mkpath(QString::fromStdString(top + "/Photos/2024"));
        QFile file(QString::fromStdString(top + "/Photos/2024/beach.jpg"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not really a picture");
    }
    std::string _mountPoint;
    std::string _staging;
    bool _mounted = false;
};

// Each test gets its own server, device, temporary folder and journal; start() builds the API
// client and runner over them.
class RunnerTest : public ::testing::Test {
public:
    void SetUp() override {
        // A poll is held at most 1 s by the server, so tests that wait for polls stay short.
        ds::Options options;
        options.maxWaitSeconds = 1;
        options.deferDelay = 50ms;
        server = std::make_unique<ds::DevServer>(options);
        server->start();
        // A device created on the server directly, so tests start already paired.
        device = server->createDevice();
        ASSERT_TRUE(folder.isValid());
        shared = folder.path().toStdString() + "/Shared";
        // Shared, docs, docs/a.txt and b.txt: four index entries, hence "Scan finished: 4 items"
        // in the tests.
        QDir().mkpath(QString::fromStdString(shared + "/docs"));
        writeFile(shared + "/docs/a.txt", "alpha");
        writeFile(shared + "/b.txt", "beta");
    }

    void TearDown() override {
        // Tests that never started a runner have nothing to release.
        if (!runner) return;
        if (runner->running()) runner->stop();
        // Only a weak reference is kept, so the fixture's own pointers no longer count when it
        // checks for release.
        const std::weak_ptr<AgentRunner> weak = runner;
        runner.reset();
        api.reset();
        // Every coroutine of the runner holds it; all must end.
        EXPECT_TRUE(waitUntil([&] { return weak.expired(); }, 20s)) << "the runner was never released";
    }

    static void writeFile(const std::string& path, const QByteArray& bytes) {
        QFile file(QString::fromStdString(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    Timing timing() const {
        // Each call builds a fresh Timing; the API client and the runner each get one, and both
        // write to the same journal.
        Timing timing = test::scaledTiming(0.002, 5000s);
        // The lambda captures the shared journal by value, so a wait reported after the fixture is
        // gone still has a live journal to write to.
        timing.onWait = [journal = journal](std::string_view what, Millis duration) {
            journal->waits.push_back({std::string(what), duration});
        };
        return timing;
    }

    void start(std::vector<std::string> roots, std::shared_ptr<ChangeSource> changes = nullptr,
               FileThumbnailer imageLibrary = {}) {
        // Each start() replaces the fixture's api and runner; a test that starts a second runner
        // must first take the old one out of `runner`.
        api = std::make_shared<AgentApi>(server->url(), device.token, timing());
        runner = std::make_shared<AgentRunner>(
            api, [journal = journal](const AgentStatus& status) { journal->statuses.push_back(status); },
            std::move(roots),
            RunnerOptions{
                .changeSource = std::move(changes), .imageLibrary = std::move(imageLibrary), .timing = timing()});
        runner->run();
    }

    bool waitForState(AgentState state, std::chrono::milliseconds timeout = 10s) {
        return waitUntil([&] { return runner->status().state == state; }, timeout);
    }

    // The last envelope of the command once one arrived.
    std::optional<ds::CommandResult> waitForResult(const std::string& id, std::chrono::milliseconds timeout = 10s) {
        std::optional<ds::CommandResult> result;
        // The assignment inside the predicate keeps the last value seen, so on timeout an empty
        // optional is returned.
        waitUntil([&] { return (result = server->commandResult(id)).has_value(); }, timeout);
        return result;
    }

    // Used as an override prefix, so an override hits only the result report of that one command.
    std::string resultPath(const std::string& id) { return "/api/agent/commands/" + id + "/result"; }

    std::unique_ptr<ds::DevServer> server;
    ds::PairedDevice device;
    QTemporaryDir folder;
    std::string shared;
    // Shared with the callbacks captured in timing() and start(), which can outlive the fixture.
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<AgentApi> api;
    std::shared_ptr<AgentRunner> runner;
};

TEST_F(RunnerTest, ServerDownAtStartBacksOffTo60SecondsThenGoesOnline) {
    // Taken before the server stops; the offline message names this host and port.
    const std::string host = "127.0.0.1:" + std::to_string(server->port());
    // The runner's first heartbeat finds nothing listening.
    server->stop();
    start({shared});
    // Seven backoff waits are enough to see the doubling reach its cap.
    ASSERT_TRUE(waitUntil([&] { return journal->waitsNamed("heartbeat backoff").size() >= 7; }));
    server->start();
    ASSERT_TRUE(waitForState(AgentState::online));

    const auto waits = journal->waitsNamed("heartbeat backoff");
    // The waits double from 2 s until doubling would pass 60 s: 32 s doubled is 64 s, so 60 s is
    // used, and every wait after that stays 60 s.
    const std::vector<Millis> expected{2s, 4s, 8s, 16s, 32s, 60s, 60s};
    EXPECT_EQ(std::vector<Millis>(waits.begin(), waits.begin() + 7), expected);
    // Waits recorded after the seventh, while the server came back, must also be capped.
    for (size_t i = 7; i < waits.size(); ++i) EXPECT_EQ(waits[i], 60s);

    EXPECT_EQ(journal->statuses.front().state, AgentState::starting);
    const auto offline = std::find_if(journal->statuses.begin(), journal->statuses.end(),
                                      [](const AgentStatus& s) { return s.state == AgentState::offline; });
    ASSERT_NE(offline, journal->statuses.end());
    // The first offline status carries a message naming the address it tried.
    EXPECT_EQ(offline->message,
              "The Zenthra server at " + host + " isn't running or can't be reached. Retrying automatically.");
    // Once online again the message is cleared.
    EXPECT_EQ(runner->status().message, std::nullopt);
    EXPECT_TRUE(server->lastHeartbeat(device.deviceId));
}

TEST_F(RunnerTest, PollBackOffDoublesAndReturnsTo2SecondsAfterASuccess) {
    const std::string first = server->queueCommand(device.deviceId, "mkdir", {{"path", shared + "/one"}});
    // The first two polls get 503, giving two poll backoffs before the queued mkdir is fetched.
    server->addOverride({.method = "GET", .pathPrefix = "/api/agent/commands", .times = 2, .status = 503});
    start({shared});
    ASSERT_TRUE(waitForResult(first));
    // Two failures: waits of 2 s and 4 s.
    EXPECT_EQ(journal->waitsNamed("poll backoff"), (std::vector<Millis>{2s, 4s}));
    EXPECT_TRUE(waitForState(AgentState::online));

    // The connection drops mid-poll: offline again, first wait 2 s again.
    // (The HTTP client resends a GET once by itself when its connection was
    // closed under it, so the server drops it twice.)
    server->addOverride({.method = "GET", .pathPrefix = "/api/agent/commands", .times = 2, .drop = true});
    // One drop reaches the agent as one failure, because the client resends the dropped GET once,
    // so a single backoff is added.
    ASSERT_TRUE(waitUntil([&] { return journal->waitsNamed("poll backoff").size() >= 3; }));
    const auto waits = journal->waitsNamed("poll backoff");
    // The success in between reset the backoff, so the third wait is 2 s again, not 8 s.
    EXPECT_EQ(std::vector<Millis>(waits.begin(), waits.begin() + 3), (std::vector<Millis>{2s, 4s, 2s}));

    const auto offline = std::find_if(journal->statuses.begin(), journal->statuses.end(),
                                      [](const AgentStatus& s) { return s.state == AgentState::offline; });
    ASSERT_NE(offline, journal->statuses.end());
    // The first offline status found is the one from the 503s, not from the dropped connection.
    EXPECT_EQ(offline->message, "The Zenthra server had a problem (error 503). Retrying automatically.");

    // And the loop goes on.
    const std::string second = server->queueCommand(device.deviceId, "mkdir", {{"path", shared + "/two"}});
    const auto result = waitForResult(second);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok);
    EXPECT_EQ(runner->status().state, AgentState::online);
}

TEST_F(RunnerTest, MalformedPollIsAConnectionProblemAndTheLoopGoesOn) {
    start({shared});
    ASSERT_TRUE(waitForState(AgentState::online));
    // A poll whose second element has a numeric id and no type; the whole poll is rejected, not
    // just that element.
    server->addOverride({.method = "GET",
                         .pathPrefix = "/api/agent/commands",
                         .status = 200,
                         .body = R"({"commands":[{"id":"c1","type":"list","payload":{}},{"id":7}]})"});
    // A malformed body counts as a connection problem: the runner goes offline with a message.
    ASSERT_TRUE(waitForState(AgentState::offline));
    EXPECT_TRUE(runner->status().message.has_value());
    ASSERT_TRUE(waitForState(AgentState::online));
    // The well-formed element of the malformed poll was not run.
    EXPECT_EQ(runner->status().commandsRun, 0);
    // A later well-formed command is run, so the loop did not end.
    const std::string id = server->queueCommand(device.deviceId, "mkdir", {{"path", shared + "/after"}});
    ASSERT_TRUE(waitForResult(id));
    EXPECT_TRUE(waitUntil([&] { return runner->status().commandsRun == 1; }));
}

TEST_F(RunnerTest, ResultEnvelopesAndActivities) {
    struct Case {
        std::string type;
        json::object payload;
        bool ok;
        std::optional<json::value> result;
        std::optional<std::string> error;
        std::string activity;
    };
    const std::string gone = shared + "/gone.txt";
    // One case per kind of envelope: success with a result, failure with a code, failure without a
    // code, and a path outside the shared roots.
    const std::vector<Case> cases{
        {"mkdir",
         {{"path", shared + "/made"}},
         true,
         json::object{{"path", shared + "/made"}},
         std::nullopt,
         "mkdir ✓"},
        // A CommandFailure with a code: its text as error, the code under result.
        {"restore",
         {{"path", gone}},
         false,
         json::object{{"code", "not_in_trash"}},
         "It's no longer in the trash (it may have been emptied): " + gone,
         "restore failed: It's no longer in the trash (it may have been emptied): " + gone},
        // Without a code: no result at all.
        {"frobnicate",
         {},
         false,
         std::nullopt,
         "Unsupported command: frobnicate",
         "frobnicate failed: Unsupported command: frobnicate"},
        {"mkdir",
         {{"path", "/etc/obrisk"}},
         false,
         std::nullopt,
         "Path is outside the folders shared with Zenthra: /etc/obrisk",
         "mkdir failed: Path is outside the folders shared with Zenthra: /etc/obrisk"},
    };
    start({shared});
    ASSERT_TRUE(waitForState(AgentState::online));
    // The first scan's own activity must not come after a command's.
    ASSERT_TRUE(waitUntil([&] { return journal->sawActivity("Scan finished: 4 items"); }));
    // Every case counts as a command run, failures included, so the expected count grows by one
    // per case.
    int64_t run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const std::string id = server->queueCommand(device.deviceId, c.type, c.payload);
        const auto result = waitForResult(id);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->ok, c.ok);
        // None of these failures is deferred; deferral is only for missing roots and finishing
        // work.
        EXPECT_FALSE(result->defer);
        EXPECT_EQ(result->result, c.result);
        EXPECT_EQ(result->error, c.error);
        ++run;
        // The activity is checked only once the count has moved, so it belongs to this command and
        // not to the previous one.
        ASSERT_TRUE(waitUntil([&] { return runner->status().commandsRun == run; }));
        EXPECT_EQ(runner->status().lastActivity, c.activity);
        EXPECT_EQ(runner->status().state, AgentState::online);
    }
}

TEST_F(RunnerTest, AResultThatDidNotArriveIsSentAgainAndTheCommandRunsOnce) {
    // The connection drops under the first result, then the server is busy:
    // the third try arrives, and the server never has to offer the command again.
    start({shared});
    ASSERT_TRUE(waitForState(AgentState::online));
    // The first report of a result is dropped and the second gets 503; both overrides match any
    // command's result.
    server->addOverride({.method = "POST", .pathPrefix = "/api/agent/commands/", .times = 1, .drop = true});
    server->addOverride({.method = "POST", .pathPrefix = "/api/agent/commands/", .times = 1, .status = 503});
    const std::string id = server->queueCommand(device.deviceId, "mkdir", {{"path", shared + "/made once"}});
    const auto result = waitForResult(id);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok);
    // Three reports of the same result, and the count of one command run below shows the mkdir
    // itself ran once.
    EXPECT_EQ(server->requests("POST", "/api/agent/commands/" + id).size(), 3u);
    EXPECT_TRUE(waitUntil([&] { return runner->status().commandsRun == 1; }));
}

TEST_F(RunnerTest, FullScanPublishesProgressAndRetriesAfterAFailure) {
    // Every try of the first upload fails: the scan pauses, then starts over.
    server->addOverride({.method = "POST", .pathPrefix = "/api/agent/index", .times = 5, .status = 503});
    start({shared});
    ASSERT_TRUE(waitUntil([&] { return journal->sawActivity("Scan finished: 4 items"); }));
    EXPECT_EQ(runner->status().indexed, 4);
    // Exactly one retry wait, of 30 s nominal.
    EXPECT_EQ(journal->waitsNamed("scan retry"), std::vector<Millis>{30s});
    const auto activities = journal->activities();
    // The pause text carries the error message, and "Scanning …" appears again after it because
    // only runs of the same text are merged.
    const std::vector<std::string> expected{
        "Scanning " + shared + "…",
        "File scan paused: The Zenthra server had a problem (error 503). Retrying automatically.",
        "Scanning " + shared + "…",
        "Scan finished: 4 items",
    };
    EXPECT_EQ(activities, expected);
    // The root itself is an entry, so four paths for three files and folders below it.
    EXPECT_EQ(server->indexPaths(device.deviceId),
              (std::vector<std::string>{shared, shared + "/b.txt", shared + "/docs", shared + "/docs/a.txt"}));
    // Between them, the running count.
    EXPECT_EQ(journal->activities(true), std::vector<std::string>{"Scanning " + shared + "… 4 items"});
}

TEST_F(RunnerTest, TransfersShowTheirNamePercentageAndRate) {
    // 64 KiB in 16 KiB chunks: four chunks, so progress can only read 25, 50, 75 or 100 %.
    const std::string bytes(64 * 1024, 'x');
    // The download lands in the shared folder as holiday.mov, which the upload below then sends
    // back.
    const std::string download = server->addDownload(bytes, 16 * 1024);
    const std::string received = server->queueCommand(
        device.deviceId, "transfer_receive",
        {{"transferId", download}, {"totalBytes", bytes.size()}, {"folder", shared}, {"name", "holiday.mov"}});
    start({shared});
    ASSERT_TRUE(waitForResult(received));
    ASSERT_TRUE(waitUntil([&] { return journal->sawActivity("transfer_receive ✓"); }));
    const std::string upload = server->addUpload(bytes.size(), 16 * 1024);
    const std::string sent = server->queueCommand(device.deviceId, "transfer_send",
                                                  {{"transferId", upload},
                                                   {"totalBytes", bytes.size()},
                                                   {"chunkSize", 16 * 1024},
                                                   {"path", shared + "/holiday.mov"}});
    ASSERT_TRUE(waitForResult(sent));
    ASSERT_TRUE(waitUntil([&] { return journal->sawActivity("transfer_send ✓"); }));

    // Each chunk's progress (the throttle's interval is 2 ms here), then the
    // final text exactly as before.
    const std::regex running(R"((Downloading|Uploading) holiday\.mov · (25|50|75|100) % · [0-9.]+ (B|kB|MB|GB)/s)");
    // Scan progress is the only other running text, so it is filtered out before the regex check.
    std::vector<std::string> progress;
    for (const auto& text : journal->activities(true))
        if (!text.starts_with("Scanning ")) progress.push_back(text);
    // Each remaining text must match, the first must belong to the download and the last must be
    // the upload at 100 %.
    ASSERT_FALSE(progress.empty());
    for (const auto& text : progress) EXPECT_TRUE(std::regex_match(text, running)) << text;
    EXPECT_TRUE(progress.front().starts_with("Downloading holiday.mov · "));
    EXPECT_TRUE(progress.back().starts_with("Uploading holiday.mov · 100 % · ")) << progress.back();
    const auto finals = journal->activities();
    EXPECT_EQ(std::count(finals.begin(), finals.end(), "transfer_receive ✓"), 1);
    EXPECT_EQ(std::count(finals.begin(), finals.end(), "transfer_send ✓"), 1);
    // After the last transfer ends, the published status is no longer a progress status.
    EXPECT_FALSE(runner->status().progress);
}

TEST_F(RunnerTest, ConcurrentCommandRunsBesideTheSequentialOnes) {
    // Both arrive in the first poll. The thumbnails result is held by the
    // server; the mkdir and the next poll must not wait for it.
    const std::string thumbs = server->queueCommand(device.deviceId, "thumbnails", {{"paths", json::array{}}});
    // Both commands are queued before the runner starts, so they come in the same first poll.
    const std::string mkdir = server->queueCommand(device.deviceId, "mkdir", {{"path", shared + "/beside"}});
    // The server delays its answer to the thumbnails report by 1.5 s.
    server->addOverride({.method = "POST", .pathPrefix = resultPath(thumbs), .delay = 1500ms});
    start({shared});
    const auto mkdirResult = waitForResult(mkdir);
    ASSERT_TRUE(mkdirResult);
    const auto thumbsResult = waitForResult(thumbs);
    ASSERT_TRUE(thumbsResult);
    EXPECT_TRUE(thumbsResult->ok);
    // The mkdir's result arrives before the delayed thumbnails result.
    EXPECT_LT(mkdirResult->time, thumbsResult->time);
    // A poll went out after the mkdir finished and before the thumbnails did.
    const auto polls = server->requests("GET", "/api/agent/commands");
    // A poll between the two results shows the poll loop did not wait for the thumbnails command
    // either.
    EXPECT_TRUE(std::any_of(polls.begin(), polls.end(), [&](const ds::RecordedRequest& poll) {
        return poll.time > mkdirResult->time && poll.time < thumbsResult->time;
    }));
}

TEST_F(RunnerTest, SequentialCommandHoldsBackALaterConcurrentOne) {
    const std::string mkdir = server->queueCommand(device.deviceId, "mkdir", {{"path", shared + "/first"}});
    const std::string thumbs = server->queueCommand(device.deviceId, "thumbnails", {{"paths", json::array{}}});
    // The mkdir comes first; its report is delayed 500 ms.
    server->addOverride({.method = "POST", .pathPrefix = resultPath(mkdir), .delay = 500ms});
    start({shared});
    const auto mkdirResult = waitForResult(mkdir);
    const auto thumbsResult = waitForResult(thumbs);
    ASSERT_TRUE(mkdirResult && thumbsResult);
    const auto thumbsReports = server->requests("POST", resultPath(thumbs));
    ASSERT_EQ(thumbsReports.size(), 1u);
    // The thumbnails command, though it can run concurrently, reports only after the earlier
    // mkdir's result has arrived.
    EXPECT_GT(thumbsReports.front().time, mkdirResult->time);
}

TEST_F(RunnerTest, ATransferAlreadyInFlightIsNotStartedTwice) {
    const std::string bytes(64 * 1024, 'x');
    // Only the first 16 KiB are available at first, so the transfer waits for more until
    // makeAvailable.
    const std::string transfer = server->addDownload(bytes, 16 * 1024, 16 * 1024);
    const std::string id = server->queueCommand(
        device.deviceId, "transfer_receive",
        {{"transferId", transfer}, {"totalBytes", bytes.size()}, {"folder", shared}, {"name", "big.bin"}});
    start({shared});
    // Two chunk requests show the first run is under way and waiting for more data.
    ASSERT_TRUE(waitUntil([&] { return server->transfer(transfer)->chunkRequests >= 2; }));
    // Offered again while the first run waits for more bytes.
    server->reofferCommand(id);
    ASSERT_TRUE(waitUntil([&] { return server->command(id)->deliveries >= 2; }));
    // One poll after the re-offered delivery means the runner has seen the second copy before the
    // data is released.
    const size_t pollsAfterReoffer = server->requests("GET", "/api/agent/commands").size();
    ASSERT_TRUE(waitUntil([&] { return server->requests("GET", "/api/agent/commands").size() > pollsAfterReoffer; }));
    // Only now can the waiting transfer finish.
    server->makeAvailable(transfer);

    const auto result = waitForResult(id);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok);
    // One result for two deliveries: the second delivery did not start a second transfer.
    EXPECT_EQ(server->command(id)->results.size(), 1u);
    QFile received(QString::fromStdString(shared + "/big.bin"));
    EXPECT_EQ(received.size(), static_cast<qint64>(bytes.size()));
}

TEST_F(RunnerTest, UnpluggedRootIsMissingDefersItsCommandsAndIsRescannedWhenBack) {
    // Inside the temporary folder, so the tmpfs is detached and the folder removed when the test
    // ends.
    Drive drive(folder.path() + "/drive");
    const std::string photos = drive.root();
    // The platform change source is what notices the root disappearing and coming back.
    start({shared, photos}, platformChangeSource());
    ASSERT_TRUE(waitUntil([&] { return journal->sawActivity("Scan finished: 7 items"); }));

    // No command runs here; the change source alone must report the root as missing.
    drive.unplug();
    ASSERT_TRUE(waitUntil([&] { return !runner->status().missingRoots.empty(); }));
    EXPECT_EQ(runner->status().missingRoots, std::vector<std::string>{photos});
    // The heartbeat sent at once reports it.
    ASSERT_TRUE(waitUntil([&] {
        // The heartbeat lists roots in the order given to the runner; the second is the drive.
        const auto beat = server->lastHeartbeat(device.deviceId);
        return beat && beat->roots.size() == 2 && !beat->roots[1].available;
    }));
    const auto beat = server->lastHeartbeat(device.deviceId);
    EXPECT_EQ(beat->roots[0].path, shared);
    EXPECT_TRUE(beat->roots[0].available);
    EXPECT_EQ(beat->roots[1].path, photos);

    // A deferred command does not count as run.
    const int64_t runBefore = runner->status().commandsRun;
    const std::string id = server->queueCommand(device.deviceId, "list", {{"path", photos + "/2024"}});
    const auto deferred = waitForResult(id);
    ASSERT_TRUE(deferred);
    EXPECT_FALSE(deferred->ok);
    // A command under a missing root is deferred, not failed: ok is false and defer true, with the
    // reason as its error.
    EXPECT_TRUE(deferred->defer);
    const std::string reason = "Waiting for " + photos + " to be plugged in again";
    EXPECT_EQ(deferred->error, reason);
    ASSERT_TRUE(waitUntil([&] { return runner->status().lastActivity == reason; }));
    EXPECT_EQ(runner->status().commandsRun, runBefore);
    // Other roots keep working.
    const std::string other = server->queueCommand(device.deviceId, "mkdir", {{"path", shared + "/still"}});
    // A mkdir under the shared folder is not held up by the missing drive.
    const auto otherResult = waitForResult(other);
    ASSERT_TRUE(otherResult);
    EXPECT_TRUE(otherResult->ok);

    // With a mount the drive comes back all at once, so the rescan sees its three entries in one
    // pass.
    drive.plugIn();
    ASSERT_TRUE(waitUntil([&] { return journal->sawActivity(photos + " scanned: 3 items"); }));
    const auto activities = journal->activities();
    const auto back = std::find(activities.begin(), activities.end(), photos + " is back. Scanning it…");
    const auto scanned = std::find(activities.begin(), activities.end(), photos + " scanned: 3 items");
    // "is back" is published before the rescan's result.
    EXPECT_LT(back, scanned);
    EXPECT_TRUE(runner->status().missingRoots.empty());
    // The deferred command runs once the server offers it again.
    ASSERT_TRUE(waitUntil([&] {
        // The deferred list is offered again by the server and now succeeds.
        const auto last = server->commandResult(id);
        return last && last->ok;
    }));
    // And the returned root is watched again.
    writeFile(photos + "/2024/sunset.jpg", "not really a picture either");
    // The new file reaches the index through the watcher, so the root came back under watch.
    EXPECT_TRUE(
        waitUntil([&] { return server->indexEntry(device.deviceId, photos + "/2024/sunset.jpg").has_value(); }));
}

TEST_F(RunnerTest, NoRootPresentSendsZeroSpace) {
    // The only root does not exist.
    const std::string missing = folder.path().toStdString() + "/not-there";
    start({missing});
    ASSERT_TRUE(waitForState(AgentState::online));
    const auto beat = server->lastHeartbeat(device.deviceId);
    ASSERT_TRUE(beat);
    // Without a present root there is no disk to measure, so free and total space are 0.
    EXPECT_EQ(beat->freeBytes, 0);
    EXPECT_EQ(beat->totalBytes, 0);
    ASSERT_EQ(beat->roots.size(), 1u);
    EXPECT_FALSE(beat->roots[0].available);
    EXPECT_EQ(runner->status().missingRoots, std::vector<std::string>{missing});
}

// Where the 401 comes from: `before` runs before start(), `online` once the runner is online;
// either may be empty.
struct UnauthorizedCase {
    const char* where;
    std::function<void(RunnerTest&)> before;  // before run
    std::function<void(RunnerTest&)> online;  // once online
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const UnauthorizedCase& c, std::ostream* os) { *os << c.where; }

class UnauthorizedTest : public RunnerTest, public ::testing::WithParamInterface<UnauthorizedCase> {};

// Whichever request gets the 401, the runner ends up unpaired, stops, and publishes nothing more.
TEST_P(UnauthorizedTest, EndsThePairing) {
    const auto& c = GetParam();
    if (c.before) c.before(*this);
    start({shared});
    if (c.online) {
        ASSERT_TRUE(waitForState(AgentState::online));
        c.online(*this);
    }
    ASSERT_TRUE(waitForState(AgentState::unpaired));
    EXPECT_EQ(runner->status().message, kDisconnected);
    EXPECT_FALSE(runner->running());
    // Nothing is published after it, not even "stopped".
    test::spin(300ms);
    // Unpaired is the last status, published exactly once, and stopped is never published.
    EXPECT_EQ(journal->statuses.back().state, AgentState::unpaired);
    EXPECT_EQ(journal->count(AgentState::unpaired), 1u);
    EXPECT_EQ(journal->count(AgentState::stopped), 0u);
}

// The third argument names each instance after its `where`.
INSTANTIATE_TEST_SUITE_P(
    Anywhere, UnauthorizedTest,
    ::testing::Values(
        UnauthorizedCase{"StartupHeartbeat", [](RunnerTest& t) { t.server->revokeDevice(t.device.deviceId); }, {}},
        UnauthorizedCase{"Poll",
                         {},
                         [](RunnerTest& t) {
                             t.server->addOverride(
                                 {.method = "GET", .pathPrefix = "/api/agent/commands", .status = 401});
                         }},
        UnauthorizedCase{"PeriodicHeartbeat",
                         {},
                         [](RunnerTest& t) {
                             t.server->addOverride(
                                 {.method = "POST", .pathPrefix = "/api/agent/heartbeat", .status = 401});
                         }},
        UnauthorizedCase{
            "SequentialCommandReport",
            {},
            [](RunnerTest& t) {
                const std::string id = t.server->queueCommand(t.device.deviceId, "mkdir", {{"path", t.shared + "/x"}});
                t.server->addOverride({.method = "POST", .pathPrefix = t.resultPath(id), .status = 401});
            }},
        UnauthorizedCase{
            "ConcurrentTransfer",
            {},
            [](RunnerTest& t) {
                // Three bytes, matching the totalBytes of 3 given to the command.
                const std::string transfer = t.server->addDownload("abc");
                t.server->addOverride({.method = "GET", .pathPrefix = "/api/agent/transfers/", .status = 401});
                t.server->queueCommand(
                    t.device.deviceId, "transfer_receive",
                    {{"transferId", transfer}, {"totalBytes", 3}, {"folder", t.shared}, {"name", "t.bin"}});
            }}),
    [](const ::testing::TestParamInfo<UnauthorizedCase>& info) { return info.param.where; });

TEST_F(RunnerTest, WatcherReportsChangesUntilStopped) {
    start({shared}, platformChangeSource());
    ASSERT_TRUE(waitUntil([&] { return journal->sawActivity("Scan finished: 4 items"); }));
    // A file written after the first scan; the watcher must report its folder.
    writeFile(shared + "/docs/new.txt", "new");
    ASSERT_TRUE(waitUntil([&] { return journal->sawActivity("Updated 1 changed folder"); }));
    EXPECT_TRUE(server->indexEntry(device.deviceId, shared + "/docs/new.txt").has_value());

    // From here the watcher must publish and upload nothing more.
    runner->stop();
    const auto published = journal->statuses.size();
    writeFile(shared + "/docs/newer.txt", "newer");
    test::spin(300ms);
    // Nothing published and nothing indexed after stop, though a file changed.
    EXPECT_EQ(journal->statuses.size(), published);
    EXPECT_FALSE(server->indexEntry(device.deviceId, shared + "/docs/newer.txt").has_value());
}

TEST_F(RunnerTest, StopEndsTheFullScanAtTheNextBatchAndTheNextRunnerScansOnlyAfterIt) {
    // Two roots of 1,501 entries each: two uploads or more per root.
    const std::string photos = folder.path().toStdString() + "/Photos";
    const std::string music = folder.path().toStdString() + "/Music";
    for (const std::string& root : {photos, music}) {
        QDir().mkpath(QString::fromStdString(root));
        for (int i = 0; i < 1500; ++i) writeFile(root + "/f" + std::to_string(i), "x");
    }
    const auto uploads = [this] { return server->requests("POST", "/api/agent/index"); };
    // The first two index uploads are held 1.5 s each, so the first runner is stopped while its
    // first upload is out.
    server->addOverride({.method = "POST", .pathPrefix = "/api/agent/index", .times = 2, .delay = 1500ms});
    start({photos, music});
    // One upload recorded means the first runner's upload is out and held.
    ASSERT_TRUE(waitUntil([&] { return uploads().size() == 1; }));
    runner->stop();
    // The stopped runner is kept alive in `first`, so its held upload can finish while the second
    // runner starts.
    const std::shared_ptr<AgentRunner> first = std::exchange(runner, nullptr);

    // The next runner (a folder change) waits for the first one's upload.
    start({photos, music});
    // A second of waiting with still one upload: the new runner does not start its scan while the
    // first one's upload is open.
    test::spin(1000ms);
    EXPECT_EQ(uploads().size(), 1u) << "two runners scanned at once";
    ASSERT_TRUE(waitUntil([&] { return journal->sawActivity("Scan finished: 3002 items"); }, 30s));
    // Time for any late upload of the stopped runner to show up before the uploads are counted.
    test::spin(300ms);

    // The stopped runner sent nothing after its upload under way: neither its
    // next batch nor the next root.
    const auto all = uploads();
    std::map<std::string, int> perScan;
    // Uploads are grouped by the scanId in their JSON body.
    for (const auto& upload : all) ++perScan[std::string(upload.json().at("scanId").as_string())];
    // Three scan ids: the stopped runner's one, with its single upload, and two more from the new
    // runner's scan.
    EXPECT_EQ(perScan.size(), 3u);
    EXPECT_EQ(perScan[std::string(all[0].json().at("scanId").as_string())], 1);
    // The next upload came only after the held one was answered, given 100 ms of slack.
    EXPECT_GE(all[1].time - all[0].time, 1400ms);
    const std::weak_ptr<AgentRunner> weak = first;
    // A use count of one means only `first` still holds the stopped runner; all its coroutines
    // have ended.
    EXPECT_TRUE(waitUntil([&] { return weak.use_count() == 1; }, 10s));
}

// The one test with a long real wait: file calls held in the kernel for a
// minute (a hung mount would hold them for ever) while the agent goes on.
TEST_F(RunnerTest, FileCallsHeldForAMinuteStopNeitherHeartbeatsNorOtherCommands) {
    // The second thumbnail path opens a named pipe: each call waits in the
    // kernel until the test opens the other end.
    const std::string pipe = folder.path().toStdString() + "/held";
    // A named pipe with no writer: each open for reading blocks in the kernel until a writer
    // appears.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The thumbnailer blocks in open, then returns no thumbnail, so each picture ends with a null
    // entry.
    const FileThumbnailer holding = [pipe](std::string, int) -> std::optional<QByteArray> {
        const int fd = ::open(pipe.c_str(), O_RDONLY);
        if (fd >= 0) ::close(fd);
        return std::nullopt;
    };
    json::array pictures;
    // Four pictures per command; the two commands below hold eight calls at once.
    for (int i = 0; i < 4; ++i) {
        const std::string path = shared + "/p" + std::to_string(i) + ".jpg";
        writeFile(path, "not a picture");
        pictures.emplace_back(path);
    }
    // Two commands: eight calls held at once, more than this machine has cores.
    const std::string first = server->queueCommand(device.deviceId, "thumbnails", {{"paths", pictures}});
    const std::string second = server->queueCommand(device.deviceId, "thumbnails", {{"paths", pictures}});
    start({shared}, nullptr, holding);
    ASSERT_TRUE(waitForState(AgentState::online));
    // The minute of held calls is measured from the moment the runner is online.
    const auto heldSince = std::chrono::steady_clock::now();
    const size_t beatsBefore = server->device(device.deviceId)->heartbeats.size();

    int lists = 0;
    // Every 5 s a list command is queued; each must be answered within 10 s while the thumbnail
    // calls are held.
    while (std::chrono::steady_clock::now() - heldSince < 60s) {
        const std::string list = server->queueCommand(device.deviceId, "list", {{"path", shared}});
        const auto listed = waitForResult(list, 10s);
        ASSERT_TRUE(listed) << "a list waited behind the held calls";
        EXPECT_TRUE(listed->ok) << listed->error.value_or("");
        ++lists;
        test::spin(5s);
    }
    // A minute of 5 s steps gives at least five lists answered.
    EXPECT_GE(lists, 5);
    // 30 s scaled to 60 ms: hundreds of heartbeats in the minute.
    EXPECT_GT(server->device(device.deviceId)->heartbeats.size(), beatsBefore + 100);
    // Neither thumbnails command may report while its calls are held. Opening the pipe read-write
    // below gives it a writer without blocking, which releases every pending open.
    EXPECT_FALSE(server->commandResult(first));
    EXPECT_FALSE(server->commandResult(second));

    // The other end opens: the calls return, and each picture gets its null.
    const int writer = ::open(pipe.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    for (const std::string& id : {first, second}) {
        const auto result = waitForResult(id, 10s);
        ASSERT_TRUE(result);
        ASSERT_TRUE(result->ok && result->result) << result->error.value_or("");
        // Four null entries under "thumbs": the held calls each returned no image.
        EXPECT_EQ(result->result->as_object().at("thumbs").as_object().size(), 4u);
    }
    ::close(writer);
}

TEST_F(RunnerTest, StopPublishesStoppedAndEndsTheLoops) {
    start({shared});
    ASSERT_TRUE(waitUntil([&] { return journal->sawActivity("Scan finished: 4 items"); }));
    runner->stop();
    // stop() takes effect at once: not running, and its status already stopped.
    EXPECT_FALSE(runner->running());
    EXPECT_EQ(runner->status().state, AgentState::stopped);
    EXPECT_EQ(runner->status().message, std::nullopt);
    // The count of indexed entries stays as it was when stopped.
    EXPECT_EQ(runner->status().indexed, 4);
    // Heartbeats counted now must not grow during half a second of event loop.
    const size_t beats = server->device(device.deviceId)->heartbeats.size();
    test::spin(500ms);
    // No timer fires any more.
    EXPECT_EQ(server->device(device.deviceId)->heartbeats.size(), beats);
}

// Winds the runner down; `done` once it has.
QCoro::Task<void> finishWork(std::shared_ptr<AgentRunner> runner, std::shared_ptr<bool> done) {
    // Not awaited by its caller: the coroutine runs on the test's event loop and sets the shared
    // flag when the runner has wound down.
    co_await runner->finishWork();
    *done = true;
}

TEST_F(RunnerTest, FinishingWorkWaitsForTheCommandUnderWayAndTakesNoOther) {
    start({shared});
    ASSERT_TRUE(waitUntil([&] { return journal->sawActivity("Scan finished: 4 items"); }));
    // The result of the first is held by the server: the runner is in the middle of it.
    const std::string first = server->queueCommand(device.deviceId, "mkdir", {{"path", shared + "/first"}});
    // The first command's report is held 1 s, so the runner is in the middle of it when finishing
    // starts.
    server->addOverride({.method = "POST", .pathPrefix = resultPath(first), .delay = 1000ms});
    // Finishing starts only once the report has reached the server.
    ASSERT_TRUE(waitUntil([&] { return !server->requests("POST", resultPath(first)).empty(); }));
    const auto done = std::make_shared<bool>(false);
    // Started without waiting; the test queues the second command while the runner winds down.
    finishWork(runner, done);
    // Queued after finishing began, so no poll may fetch it.
    const std::string second = server->queueCommand(device.deviceId, "mkdir", {{"path", shared + "/second"}});

    ASSERT_TRUE(waitUntil([&] { return *done; }));
    EXPECT_FALSE(runner->running());
    const auto result = server->commandResult(first);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok);
    // The second command was never delivered, nor its folder made.
    EXPECT_EQ(server->command(second)->deliveries, 0);
    EXPECT_FALSE(QDir(QString::fromStdString(shared + "/second")).exists());
}

TEST_F(RunnerTest, FinishingWorkLetsTheOpenPollEndAndDefersWhatItBrings) {
    start({shared});
    ASSERT_TRUE(waitUntil([&] { return journal->sawActivity("Scan finished: 4 items"); }));
    // The next poll is held a while before the server looks for commands.
    server->addOverride({.method = "GET", .pathPrefix = "/api/agent/commands", .delay = 800ms});
    // Polls counted before, so the next one that arrives is the one held 800 ms.
    const size_t polls = server->requests("GET", "/api/agent/commands").size();
    ASSERT_TRUE(waitUntil([&] { return server->requests("GET", "/api/agent/commands").size() > polls; }));
    const auto done = std::make_shared<bool>(false);
    // Finishing starts while that poll is still open.
    finishWork(runner, done);
    // Handed out on the poll that is still out.
    const std::string late = server->queueCommand(device.deviceId, "mkdir", {{"path", shared + "/late"}});

    ASSERT_TRUE(waitUntil([&] { return *done; }));
    // The command handed out on the open poll was delivered once and reported once, as deferred,
    // without running.
    const auto command = server->command(late);
    ASSERT_EQ(command->deliveries, 1);
    ASSERT_EQ(command->results.size(), 1u);
    EXPECT_TRUE(command->results.front().defer);
    EXPECT_FALSE(QDir(QString::fromStdString(shared + "/late")).exists());
}

TEST_F(RunnerTest, FinishingWorkEndsATransferAtAChunkAndTheNextRunnerResumesIt) {
    constexpr std::size_t chunk = 16 * 1024;
    std::string bytes(4 * chunk + 3, '\0');
    // Bytes varying with position, so data written at a wrong offset would make the content check
    // fail.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 13);
    // 4 chunks and 3 bytes in all, of which only the first two chunks are available at first.
    const std::string transfer = server->addDownload(bytes, chunk, 2 * chunk);
    const std::string id = server->queueCommand(
        device.deviceId, "transfer_receive",
        {{"transferId", transfer}, {"totalBytes", bytes.size()}, {"folder", shared}, {"name", "big.bin"}});
    start({shared});
    const std::string data = "/api/agent/transfers/" + transfer + "/data";
    // The two chunks there are written; the agent waits for the third.
    ASSERT_TRUE(waitUntil([&] {
        // A request at offset 2 × 16 KiB = 32768 means both available chunks were written and the
        // agent is asking for the third.
        const auto asked = server->requests("GET", data);
        return std::any_of(asked.begin(), asked.end(), [&](const ds::RecordedRequest& r) {
            return r.param("offset") == std::to_string(2 * chunk);
        });
    }));
    const auto done = std::make_shared<bool>(false);
    // Finishing stops the transfer at a chunk boundary and reports the command as deferred.
    finishWork(runner, done);
    ASSERT_TRUE(waitUntil([&] { return *done; }));
    const auto deferred = server->commandResult(id);
    ASSERT_TRUE(deferred);
    EXPECT_TRUE(deferred->defer);
    // Nothing exists under the final name until the transfer is complete.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(shared + "/big.bin")));

    server->makeAvailable(transfer);
    // Requests are cleared, so the first data request below belongs to the new runner.
    server->clearRequests();
    start({shared});
    std::optional<ds::CommandResult> result;
    // A zero timeout turns the server's wait into a single check, repeated by waitUntil.
    ASSERT_TRUE(waitUntil([&] { return (result = server->waitForResult(id, 0ms)).has_value(); }));
    EXPECT_TRUE(result->ok) << result->error.value_or("");
    const auto asked = server->requests("GET", data);
    ASSERT_FALSE(asked.empty());
    // The new runner resumes at offset 32768 instead of starting again at 0.
    EXPECT_EQ(asked.front().param("offset"), std::to_string(2 * chunk));
    QFile received(QString::fromStdString(shared + "/big.bin"));
    ASSERT_TRUE(received.open(QIODevice::ReadOnly));
    // The whole file, including the 3 bytes past the last full chunk, matches byte for byte.
    EXPECT_TRUE(received.readAll() == QByteArray::fromStdString(bytes));
}

TEST_F(RunnerTest, DroppingTheRunnerWhileACommandRunsIsSafeAndTheResultStillArrives) {
    const std::string id = server->queueCommand(device.deviceId, "mkdir", {{"path", shared + "/late"}});
    // The index upload of the mkdir is held while the runner is dropped.
    server->addOverride({.method = "POST", .pathPrefix = "/api/agent/index", .times = 10, .delay = 400ms});
    // Each index upload is held 400 ms, so the mkdir is still waiting for its upload when the
    // runner is dropped.
    start({shared});
    // The folder exists: the command runs and waits for its index upload.
    ASSERT_TRUE(waitUntil([&] { return QDir(QString::fromStdString(shared + "/late")).exists(); }));
    // The runner is stopped and the test drops its own references while the command is still under
    // way.
    runner->stop();
    const std::weak_ptr<AgentRunner> weak = runner;
    runner.reset();
    api.reset();
    // The running command still holds the runner, so it stays alive.
    EXPECT_FALSE(weak.expired());
    const auto result = waitForResult(id);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok);
    // Once the command has reported, the runner is released.
    EXPECT_TRUE(waitUntil([&] { return weak.expired(); }, 20s));
    // The command's final activity still reached the journal, which is shared and outlives the
    // runner.
    EXPECT_TRUE(journal->sawActivity("mkdir ✓"));
}

}  // namespace
}  // namespace obrisk
