// The transfer worker against the development server: chunked downloads and
// uploads, resumption, digests, retries, free names and the network policy.

#include "core/transfer/transfers.h"
#include "core/base/errors.h"
#include "core/base/timing.h"
#include "core/files/sandbox.h"
#include "core/net/api.h"
#include "core/transfer/network_policy.h"
#include "platform/network_policy.h"
#include "support/run_task.h"
#include "support/test_files.h"
#include "support/wait_until.h"

#include <devserver/dev_server.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

namespace obrisk {
namespace {

using namespace std::chrono_literals;
using test::randomBytes;
using test::read;
using test::runTask;
using test::sha256;
using test::waitUntil;
using test::write;

// The text that both PhoneNetworkPolicy and CountingPolicy defer with. The tests compare the two
// against this single string.
const std::string kWaitForWifi = "Waiting for Wi-Fi (mobile data is off for transfers)";
const std::string kFileChanged = "Bad state: File changed since it was indexed — refresh and try again";
constexpr size_t kChunk = 64 * 1024;

// lstat does not follow links, so a dangling symlink counts as existing here. stat would report it
// missing.
bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// It records each path the worker asks to index, in order, and reports one entry without touching
// the disk.
class RecordingIndexer final : public PathIndexer {
public:
    QCoro::Task<int64_t> indexPath(std::string path, bool, std::function<void(int64_t)>) override {
        paths.push_back(path);
        co_return 1;
    }
    std::vector<std::string> paths;
};

// Counts the questions; holds transfers back from the `blockFrom`-th on.
class CountingPolicy final : public NetworkPolicy {
public:
    // With INT_MAX the count never reaches the limit, so the default policy never blocks.
    explicit CountingPolicy(int blockFrom = INT_MAX) : _blockFrom(blockFrom) {}
    QCoro::Task<std::optional<std::string>> blockReason() override {
        // The counter goes up before the comparison. With blockFrom 2, the first question gets
        // asked = 1 and is allowed. The second gets asked = 2 and is held back, and so is every
        // later one.
        if (++asked >= _blockFrom) co_return kWaitForWifi;
        co_return std::nullopt;
    }
    int asked = 0;

private:
    int _blockFrom;
};

class CellularOnly final : public ConnectivitySource {
public:
    // It reports being online with cellular as the only kind of network.
    NetworkState state() override { return {.online = true, .kinds = std::vector{NetworkKind::cellular}}; }
};

// One call to Timing::onWait: the wait's name and the duration it was asked for.
struct Wait {
    std::string what;
    Millis duration;
    bool operator==(const Wait&) const = default;
};

// The text of the failure of `task`, which must fail with an E.
template <typename E>
std::string failureOf(QCoro::Task<json::object>&& task) {
    // If E is itself a std::exception, the first handler wins, so only errors of other types reach
    // the second one.
    try {
        runTask(std::move(task));
    } catch (const E& error) {
        return error.what();
    } catch (const std::exception& error) {
        // Naming the unexpected type puts it into the EXPECT_EQ mismatch, so a wrong exception
        // class shows up in the failure output.
        return std::string("unexpected ") + typeid(error).name() + ": " + error.what();
    }
    // This is returned when the task succeeds, so a missing failure also appears as a plain string
    // mismatch.
    return "no failure";
}

class TransfersTest : public ::testing::Test {
protected:
    void SetUp() override { startServer({}); }
    // TearDown runs before the members are destroyed, so the client's connections are closed while
    // the server still exists.
    void TearDown() override { closeClient(); }

    // Closes the client's idle connections, which a stopping server would wait for.
    void closeClient() {
        // `api` is null until the first startServer, for example in EmptyAnswersTest, whose SetUp
        // starts nothing.
        if (!api) return;
        api->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Replacing `server` destroys the one before it, so the old client is closed first. Every
    // server gets a new device token and a new api. `root` stays the same, since the temporary
    // folder does not change.
    void startServer(devserver::Options options) {
        closeClient();
        server = std::make_unique<devserver::DevServer>(options);
        server->start();
        token = server->createDevice().token;
        ASSERT_TRUE(temp.isValid());
        // canonical resolves any symlink in the temporary path. Paths the worker reports through
        // the sandbox then compare equal to paths built from `root`.
        root = std::filesystem::canonical(temp.path().toStdString()).string() + "/root";
        std::filesystem::create_directories(root);
        api = std::make_shared<AgentApi>(server->url(), token);
    }

    // The tests expect the recorded waits at their full length (2000 ms, 4000 ms, and so on) while
    // scale 0.001 makes a real 2000 ms wait last about 2 ms. The durations passed to onWait are
    // therefore the ones before scaling.
    Timing timing() {
        Timing t;
        t.scale = 0.001;
        // A request a failed transfer left behind may still wait after the test.
        t.onWait = [recorded = recordedWaits](std::string_view what, Millis duration) {
            recorded->push_back({std::string(what), duration});
        };
        return t;
    }

    std::shared_ptr<TransferWorker> makeWorker(
        std::shared_ptr<NetworkPolicy> policy = std::make_shared<AlwaysAllowed>(),
        std::optional<Timing> withTiming = std::nullopt) {
        // Each worker gets its own Sandbox with `root` as the only shared folder. The tests reuse
        // the fixture's indexer, so its recorded paths add up across workers.
        return std::make_shared<TransferWorker>(api, std::make_shared<Sandbox>(std::vector{root}), indexer, policy,
                                                withTiming ? *withTiming : timing());
    }

    static json::object receivePayload(const std::string& id, json::value totalBytes, const std::string& folder,
                                       const std::string& name) {
        return {{"transferId", id}, {"totalBytes", totalBytes}, {"folder", folder}, {"name", name}};
    }

    static json::object sendPayload(const std::string& id, json::value totalBytes, json::value chunkSize,
                                    const std::string& path) {
        return {{"transferId", id}, {"totalBytes", totalBytes}, {"chunkSize", chunkSize}, {"path", path}};
    }

    static std::string dataPath(const std::string& id) { return "/api/agent/transfers/" + id + "/data"; }

    // The offsets of the chunk requests of a transfer, in order.
    std::vector<int64_t> offsets(const std::string& method, const std::string& id) const {
        std::vector<int64_t> out;
        // Every data request is expected to carry an offset parameter. std::stoll throws if one is
        // missing or is not a number.
        for (const auto& request : server->requests(method, dataPath(id)))
            out.push_back(std::stoll(request.param("offset")));
        return out;
    }

    std::vector<Millis> waitsFor(std::string_view what) const {
        std::vector<Millis> out;
        for (const Wait& w : waits) {
            if (w.what == what) out.push_back(w.duration);
        }
        return out;
    }

    // It adds a canned answer for the next `times` requests of `method` to this transfer's data
    // path. The tests rely on overrides being used in the order they were added.
    void addOverride(const std::string& method, const std::string& id, int status, std::string body = {},
                     devserver::Headers headers = {}, int times = 1) {
        devserver::Override o;
        o.method = method;
        o.pathPrefix = dataPath(id);
        o.times = times;
        o.status = status;
        o.body = std::move(body);
        o.headers = std::move(headers);
        server->addOverride(std::move(o));
    }

    // The names of the partial download and of its record of checked bytes. Both sit in the
    // destination folder and are named by transfer id.
    std::string partialPath(const std::string& folder, const std::string& id) const {
        return folder + "/.obrisk-part-" + id;
    }
    std::string checkedPath(const std::string& folder, const std::string& id) const {
        return folder + "/.obrisk-checked-" + id;
    }

    std::unique_ptr<devserver::DevServer> server;
    std::string token;
    QTemporaryDir temp;
    std::string root;
    std::shared_ptr<AgentApi> api;
    std::shared_ptr<RecordingIndexer> indexer = std::make_shared<RecordingIndexer>();
    std::shared_ptr<std::vector<Wait>> recordedWaits = std::make_shared<std::vector<Wait>>();
    // `waits` refers to the same vector the onWait callbacks fill. It is declared after
    // recordedWaits, so it binds only once that vector exists.
    std::vector<Wait>& waits = *recordedWaits;
};

// ---- downloads -------------------------------------------------------------

TEST_F(TransfersTest, DownloadResumesFromThePartialFile) {
    // The file is 5 * 65536 + 123 = 327803 bytes, so `third` is 109267. thirdChecked is that
    // number padded with zeros to 20 digits: "00000000000000109267".
    const std::string bytes = randomBytes(5 * kChunk + 123);
    const size_t third = bytes.size() / 3;
    const std::string thirdChecked = std::string(20 - std::to_string(third).size(), '0') + std::to_string(third);
    struct Case {
        const char* what;
        std::string partial;
        // How much of it passed its checks, as the agent keeps it; none for
        // a partial file of a version that wrote only checked bytes.
        std::optional<std::string> checked;
        std::vector<int64_t> firstOffsets;  // empty: no request at all
    };
    // The cases show the rule. A valid checked length decides where the download resumes, even if
    // more bytes were written. Without that record, the partial file's length is used when it is
    // no longer than the file. A partial file longer than the file, or a checked length that is
    // not a number, starts over at 0. A complete partial file needs no request.
    const std::vector<Case> cases = {
        {"a third already there", bytes.substr(0, third), std::nullopt, {int64_t(third)}},
        {"nothing there", "", std::nullopt, {0}},
        {"longer than the file", bytes + "stale tail", std::nullopt, {0}},
        {"exactly the file", bytes, std::nullopt, {}},
        {"a third checked, more written",
         bytes.substr(0, third) + "bytes that failed their check",
         thirdChecked,
         {int64_t(third)}},
        {"a third checked and written", bytes.substr(0, third), thirdChecked, {int64_t(third)}},
        {"a checked length that is no number", bytes.substr(0, third), "garbage", {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = server->addDownload(bytes, kChunk);
        const std::string folder = root + "/" + id;
        std::filesystem::create_directories(folder);
        // An empty partial is not written at all, so "nothing there" really has no partial file.
        if (!c.partial.empty()) write(partialPath(folder, id), c.partial);
        if (c.checked) write(checkedPath(folder, id), *c.checked);
        // The paths are cleared before each case, so each one must index exactly its own finished
        // file.
        indexer->paths.clear();

        const json::object result =
            runTask(makeWorker()->receive(receivePayload(id, int64_t(bytes.size()), folder, "data.bin")));

        EXPECT_EQ(json::serialize(result),
                  json::serialize(json::object{{"path", folder + "/data.bin"}, {"sizeBytes", int64_t(bytes.size())}}));
        EXPECT_EQ(sha256(read(folder + "/data.bin")), sha256(bytes));
        EXPECT_FALSE(exists(partialPath(folder, id)));
        EXPECT_FALSE(exists(checkedPath(folder, id)));
        EXPECT_EQ(indexer->paths, std::vector{folder + "/data.bin"});
        const std::vector<int64_t> asked = offsets("GET", id);
        if (c.firstOffsets.empty()) {
            EXPECT_TRUE(asked.empty());
        } else {
            ASSERT_FALSE(asked.empty());
            EXPECT_EQ(asked.front(), c.firstOffsets.front());
            // Every chunk request in every case asks the server to hold it for 20 seconds.
            for (const auto& request : server->requests("GET", dataPath(id))) EXPECT_EQ(request.param("wait"), "20");
        }
    }
}

TEST_F(TransfersTest, EmptyDownloadMakesNoRequest) {
    const std::string id = server->addDownload("");
    const std::string folder = root + "/new/empty";
    // totalBytes 0 must create the missing folders and an empty file without asking the server
    // anything.
    const json::object result = runTask(makeWorker()->receive(receivePayload(id, 0, folder, "empty.txt")));
    EXPECT_EQ(result.at("path").as_string(), folder + "/empty.txt");
    EXPECT_EQ(result.at("sizeBytes").as_int64(), 0);
    EXPECT_TRUE(exists(folder + "/empty.txt"));
    EXPECT_TRUE(read(folder + "/empty.txt").empty());
    EXPECT_TRUE(server->requests("GET", dataPath(id)).empty());
}

// A chunk larger than the pieces the client hands over (half a mebibyte):
// each piece lands at its own place in the chunk, the chunk's digest holds
// over all of them, and the pieces read into again never mix.
TEST_F(TransfersTest, ChunksOfManyPiecesArriveWhole) {
    // 3 MiB chunks are six half-MiB pieces each. The file is two full chunks plus 777 bytes, so
    // the chunk requests are at 0, 3145728 and 6291456.
    constexpr size_t kLargeChunk = 3 * 1024 * 1024;
    const std::string bytes = randomBytes(2 * kLargeChunk + 777, 5);
    const std::string id = server->addDownload(bytes, kLargeChunk);

    const json::object result =
        runTask(makeWorker()->receive(receivePayload(id, int64_t(bytes.size()), root, "large.bin")));

    EXPECT_EQ(result.at("sizeBytes").as_int64(), int64_t(bytes.size()));
    EXPECT_TRUE(read(root + "/large.bin") == bytes);
    EXPECT_EQ(offsets("GET", id), (std::vector<int64_t>{0, int64_t(kLargeChunk), int64_t(2 * kLargeChunk)}));
}

TEST_F(TransfersTest, DamagedChunksAreAskedForAgain) {
    const std::string bytes = randomBytes(3 * kChunk, 2);
    const std::string id = server->addDownload(bytes, kChunk);
    const std::string first = bytes.substr(0, kChunk);
    std::string upper = sha256(first);
    for (char& c : upper) c = char(std::toupper(c));
    // The three answers carry the right bytes under a wrong digest, an upper-case digest and no
    // digest. All three are rejected, so offset 0 is asked four times, the fourth time from the
    // real server. The empty `waits` shows that asking again after damage takes no pause.
    addOverride("GET", id, 200, first, {{"x-chunk-sha256", sha256("something else")}});
    addOverride("GET", id, 200, first, {{"x-chunk-sha256", upper}});
    addOverride("GET", id, 200, first, {{"content-type", "application/octet-stream"}});  // no digest

    runTask(makeWorker()->receive(receivePayload(id, int64_t(bytes.size()), root, "file.bin")));

    EXPECT_EQ(offsets("GET", id), (std::vector<int64_t>{0, 0, 0, 0, kChunk, 2 * kChunk}));
    EXPECT_EQ(read(root + "/file.bin"), bytes);
    EXPECT_TRUE(waits.empty());
}

TEST_F(TransfersTest, RepeatedDamageAtOneOffsetEndsTheDownload) {
    const std::string bytes = randomBytes(3 * kChunk, 3);
    const std::string id = server->addDownload(bytes, kChunk);
    write(partialPath(root, id), bytes.substr(0, kChunk));
    // One chunk is already in the partial file, so all the damaged answers arrive at offset 65536.
    // After kMaxDamagedChunks of them, seven according to the message, the download ends and the
    // partial file is left as it was.
    addOverride("GET", id, 200, "garbage", {{"x-chunk-sha256", sha256("other")}}, TransferWorker::kMaxDamagedChunks);

    EXPECT_EQ(failureOf<Error>(makeWorker()->receive(receivePayload(id, int64_t(bytes.size()), root, "f.bin"))),
              "The data received at byte 65536 failed its SHA-256 check 7 times in a row.");
    EXPECT_EQ(offsets("GET", id), std::vector<int64_t>(7, kChunk));
    EXPECT_EQ(read(partialPath(root, id)), bytes.substr(0, kChunk));
    EXPECT_FALSE(exists(root + "/f.bin"));
}

TEST_F(TransfersTest, BytesBeyondTheDeclaredSizeAreNotWritten) {
    const std::string bytes = randomBytes(1000, 4);
    const std::string id = server->addDownload(bytes, kChunk);
    const std::string longer = bytes + "trailing bytes the file does not have";
    // The digest matches the longer body, so it passes its check, yet only the declared 1000 bytes
    // go into the file.
    addOverride("GET", id, 200, longer, {{"x-chunk-sha256", sha256(longer)}});

    const json::object result = runTask(makeWorker()->receive(receivePayload(id, 1000, root, "f.bin")));

    EXPECT_EQ(result.at("sizeBytes").as_int64(), 1000);
    EXPECT_EQ(read(root + "/f.bin"), bytes);
}

TEST_F(TransfersTest, RefusedDownloadsEndAtOnce) {
    struct Case {
        int status;
        std::string error;
    };
    // Each of these statuses ends the download after one request, with no wait. The error text in
    // the body is not used, and 410 alone reads as a cancellation.
    const std::vector<Case> cases = {
        {404, "Download failed (HTTP 404)"},
        {429, "Download failed (HTTP 429)"},
        {400, "Download failed (HTTP 400)"},
        {410, "Transfer was canceled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string id = server->addDownload(randomBytes(10), kChunk);
        addOverride("GET", id, c.status, R"({"error":"not this text"})");
        EXPECT_EQ(failureOf<Error>(makeWorker()->receive(receivePayload(id, 10, root, "f.bin"))), c.error);
        EXPECT_EQ(offsets("GET", id).size(), 1u);
        EXPECT_TRUE(waits.empty());
        EXPECT_TRUE(exists(partialPath(root, id)));  // kept for a later resume
    }
    // Cancelled on the server between two chunks.
    const std::string id = server->addDownload(randomBytes(2 * kChunk), kChunk, kChunk);
    auto task = makeWorker()->receive(receivePayload(id, int64_t(2 * kChunk), root, "g.bin"));
    ASSERT_TRUE(waitUntil([&] { return server->requests("GET", dataPath(id)).size() == 2; }));
    server->cancelTransfer(id);
    EXPECT_EQ(failureOf<TransferGone>(std::move(task)), "Transfer was canceled");
    // The first chunk, which had already arrived, stays in the partial file for a later resume.
    EXPECT_EQ(read(partialPath(root, id)).size(), kChunk);
}

TEST_F(TransfersTest, ServerErrorsAreRetried) {
    const std::string bytes = randomBytes(2 * kChunk, 5);
    const std::string id = server->addDownload(bytes, kChunk);
    // The 503 and the 500 each cost one retry, 2000 ms and then 4000 ms, so offset 0 is asked
    // three times before offset 65536.
    addOverride("GET", id, 503);
    addOverride("GET", id, 500);

    runTask(makeWorker()->receive(receivePayload(id, int64_t(bytes.size()), root, "f.bin")));

    EXPECT_EQ(read(root + "/f.bin"), bytes);
    EXPECT_EQ(waitsFor("transferRetry"), (std::vector<Millis>{2000ms, 4000ms}));
    EXPECT_EQ(offsets("GET", id), (std::vector<int64_t>{0, 0, 0, kChunk}));
}

TEST_F(TransfersTest, RefusedConnectionsAreRetriedUntilTheServerIsBack) {
    const std::string bytes = randomBytes(2 * kChunk, 13);
    const std::string id = server->addDownload(bytes, kChunk);
    // The server stops and a new api is made for the same URL, so every connection is refused
    // until the server starts again.
    closeClient();
    server->stop();
    api = std::make_shared<AgentApi>(server->url(), token);
    Timing slower = timing();
    // Scale 0.05 turns the 2000 ms first retry into 100 ms of real time, which leaves room to see
    // two retries before the restart.
    slower.scale = 0.05;  // waits of 100, 200, 400, 800 ms, ...
    auto task = makeWorker(std::make_shared<AlwaysAllowed>(), slower)
                    ->receive(receivePayload(id, int64_t(bytes.size()), root, "f.bin"));
    ASSERT_TRUE(waitUntil([&] { return waits.size() >= 2; }));
    server->start();

    runTask(std::move(task));

    EXPECT_EQ(read(root + "/f.bin"), bytes);
    // The retries double from 2000 ms and stop growing at 32000 ms. How many happen depends on
    // when the server comes back, so only a prefix of the list is required.
    const std::vector<Millis> all = {2000ms, 4000ms, 8000ms, 16000ms, 32000ms, 32000ms};
    const std::vector<Millis> seen = waitsFor("transferRetry");
    ASSERT_GE(seen.size(), 2u);
    ASSERT_LE(seen.size(), all.size());
    EXPECT_EQ(seen, std::vector<Millis>(all.begin(), all.begin() + seen.size()));
}

TEST_F(TransfersTest, FreeNamesNeverReplaceAFile) {
    struct Case {
        std::vector<std::string> present;
        std::string name;
        std::string stored;
    };
    // The free name inserts " (n)" before the last extension only. So archive.tar.gz becomes
    // "archive.tar (1).gz", and names with no extension, including ".env", get the suffix at the
    // end. An existing "photo (1).jpg" does not take "photo.jpg".
    const std::vector<Case> cases = {
        {{"photo.jpg", "photo (1).jpg"}, "photo.jpg", "photo (2).jpg"},
        {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
        {{".env"}, ".env", ".env (1)"},
        {{"README"}, "README", "README (1)"},
        {{"photo (1).jpg"}, "photo.jpg", "photo.jpg"},
        {{"link.txt"}, "link.txt", "link (1).txt"},  // a dangling link counts as taken
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = server->addDownload("new bytes", kChunk);
        const std::string folder = root + "/" + id;
        std::filesystem::create_directories(folder);
        for (const std::string& name : c.present) {
            if (name == "link.txt") {
                std::filesystem::create_symlink(folder + "/nowhere", folder + "/" + name);
            } else {
                write(folder + "/" + name, "old bytes of " + name);
            }
        }
        // 9 is the length of "new bytes".
        const json::object result = runTask(makeWorker()->receive(receivePayload(id, 9, folder, c.name)));
        EXPECT_EQ(result.at("path").as_string(), folder + "/" + c.stored);
        EXPECT_EQ(read(folder + "/" + c.stored), "new bytes");
        for (const std::string& name : c.present) {
            if (name != "link.txt") {
                EXPECT_EQ(read(folder + "/" + name), "old bytes of " + name);
            }
        }
    }
}

// Both downloads run at once on one worker under the same name. Which one gets the plain name is
// not fixed, so the paths are compared as a set.
TEST_F(TransfersTest, ConcurrentDownloadsOfOneNameKeepBoth) {
    const std::string first = randomBytes(3 * kChunk, 6);
    const std::string second = randomBytes(3 * kChunk + 7, 7);
    const std::string firstId = server->addDownload(first, kChunk);
    const std::string secondId = server->addDownload(second, kChunk);
    auto worker = makeWorker();
    auto a = worker->receive(receivePayload(firstId, int64_t(first.size()), root, "same.bin"));
    auto b = worker->receive(receivePayload(secondId, int64_t(second.size()), root, "same.bin"));
    const std::string pathA(runTask(std::move(a)).at("path").as_string());
    const std::string pathB(runTask(std::move(b)).at("path").as_string());

    EXPECT_EQ(std::set<std::string>({pathA, pathB}),
              std::set<std::string>({root + "/same.bin", root + "/same (1).bin"}));
    EXPECT_EQ(read(pathA), first);
    EXPECT_EQ(read(pathB), second);
}

TEST_F(TransfersTest, SecondReceiveOfARunningDownloadIsDeferred) {
    const std::string bytes = randomBytes(2 * kChunk, 8);
    const std::string id = server->addDownload(bytes, kChunk, kChunk);
    auto worker = makeWorker();
    auto first = worker->receive(receivePayload(id, int64_t(bytes.size()), root, "f.bin"));
    // The second chunk request is held by the server: the download is running.
    ASSERT_TRUE(waitUntil([&] { return server->requests("GET", dataPath(id)).size() == 2; }));

    // The second receive of the same id fails with DeferCommand while the first still runs, and it
    // adds no request of its own.
    EXPECT_EQ(failureOf<DeferCommand>(worker->receive(receivePayload(id, int64_t(bytes.size()), root, "f.bin"))),
              "This file is already being received; waiting for that download to end");
    EXPECT_EQ(server->requests("GET", dataPath(id)).size(), 2u);

    server->makeAvailable(id);
    EXPECT_EQ(runTask(std::move(first)).at("path").as_string(), root + "/f.bin");
    EXPECT_EQ(read(root + "/f.bin"), bytes);
    EXPECT_FALSE(exists(root + "/f (1).bin"));
}

TEST_F(TransfersTest, NamesAndIdsAreCheckedBeforeAnythingIsWritten) {
    const auto nulMessage = [](const std::string& key) {
        return "The value of \"" + key + "\" contains a NUL character, which no name can hold.";
    };
    struct Case {
        std::string folder;
        std::string name;
        std::string id;
        std::string error;
    };
    const std::string folder = root + "/not/yet";
    // Each bad name, id, folder or NUL character is refused before any folder is made or any
    // request is sent. A name with the partial-file prefix is refused even when it belongs to
    // another transfer id.
    const std::vector<Case> cases = {
        {folder, "a/b", "t1", "Bad state: Invalid file name"},
        {folder, "a\\b", "t1", "Bad state: Invalid file name"},
        {folder, ".", "t1", "Bad state: Invalid file name"},
        {folder, "..", "t1", "Bad state: Invalid file name"},
        {folder, "", "t1", "Bad state: Invalid file name"},
        {folder, ".obrisk-part-t2", "t1", "Bad state: Invalid file name"},
        {folder, std::string("a\0b", 3), "t1", nulMessage("name")},
        {root + std::string("/not\0x", 7), "ok.txt", "t1", nulMessage("folder")},
        {folder, "ok.txt", "../../escape", "Bad state: Invalid transfer id"},
        {folder, "ok.txt", "", "Bad state: Invalid transfer id"},
        {folder, "ok.txt", ".", "Bad state: Invalid transfer id"},
        {folder, "ok.txt", "..", "Bad state: Invalid transfer id"},
        {"/elsewhere", "a/b", "t1", "Path is outside the folders shared with Zenthra: /elsewhere"},
        {root + "/.obrisk-x", "ok.txt", "t1", "Protected path: " + root + "/.obrisk-x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error + " " + c.name + " " + c.id);
        EXPECT_EQ(failureOf<Error>(makeWorker()->receive(receivePayload(c.id, 10, c.folder, c.name))), c.error);
    }
    // "/not/yet" would have been created for a valid request. Its absence shows that the checks
    // ran before any write.
    EXPECT_FALSE(exists(root + "/not"));
    EXPECT_FALSE(exists(root + "/.obrisk-x"));
    EXPECT_TRUE(server->requests("GET", "/api/agent/transfers/").empty());
}

TEST_F(TransfersTest, PayloadKeysMustHaveTheirTypes) {
    const json::object receive = receivePayload("t", 10, root, "f.bin");
    const json::object send = sendPayload("t", 10, 4, root + "/f.bin");
    struct Case {
        bool isReceive;
        const char* key;
        json::value value;  // null: the key is missing
        const char* error;
    };
    // Each case breaks one key by making it missing or of the wrong type. A number too large for
    // int64, such as 1e30, counts as not a number.
    const std::vector<Case> cases = {
        {true, "transferId", nullptr, R"(Expected the transfer command's "transferId" to be a string.)"},
        {true, "transferId", 12, R"(Expected the transfer command's "transferId" to be a string.)"},
        {true, "totalBytes", "10", R"(Expected the transfer command's "totalBytes" to be a number.)"},
        {true, "totalBytes", 1e30, R"(Expected the transfer command's "totalBytes" to be a number.)"},
        {true, "folder", json::array{}, R"(Expected the transfer command's "folder" to be a string.)"},
        {true, "name", nullptr, R"(Expected the transfer command's "name" to be a string.)"},
        {false, "totalBytes", true, R"(Expected the transfer command's "totalBytes" to be a number.)"},
        {false, "chunkSize", nullptr, R"(Expected the transfer command's "chunkSize" to be a number.)"},
        {false, "path", 3, R"(Expected the transfer command's "path" to be a string.)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // Each case changes its own copy of the valid payload, so only one key is wrong at a time.
        json::object payload = c.isReceive ? receive : send;
        if (c.value.is_null()) {
            payload.erase(c.key);
        } else {
            payload[c.key] = c.value;
        }
        auto worker = makeWorker();
        EXPECT_EQ(failureOf<TypeError>(c.isReceive ? worker->receive(payload) : worker->send(payload)), c.error);
    }
    EXPECT_TRUE(server->requests("", "/api/agent/transfers/").empty());

    // Any JSON number counts, its fraction dropped.
    const std::string id = server->addDownload("0123456789", kChunk);
    // totalBytes 10.9 becomes 10, and exactly the ten available bytes are written.
    const json::object result = runTask(makeWorker()->receive(receivePayload(id, 10.9, root, "n.txt")));
    EXPECT_EQ(result.at("sizeBytes").as_int64(), 10);
    EXPECT_EQ(read(root + "/n.txt"), "0123456789");
}

TEST_F(TransfersTest, PhonePolicyDefersBeforeAnyFileIsOpened) {
    // This policy defers transfers on a network with only cellular, so the file system is never
    // touched.
    auto policy = std::make_shared<PhoneNetworkPolicy>(false, std::make_shared<CellularOnly>());
    const std::string id = server->addDownload("abc", kChunk);
    EXPECT_EQ(failureOf<DeferCommand>(makeWorker(policy)->receive(receivePayload(id, 3, root + "/sub", "a.txt"))),
              kWaitForWifi);
    EXPECT_FALSE(exists(root + "/sub"));

    // Sending a file that does not exist must still defer and not fail. This shows the policy is
    // asked before the file is opened.
    const std::string upload = server->addUpload(3, kChunk);
    // The file does not exist: opening it would fail otherwise.
    EXPECT_EQ(failureOf<DeferCommand>(makeWorker(policy)->send(sendPayload(upload, 3, kChunk, root + "/missing.txt"))),
              kWaitForWifi);
    EXPECT_TRUE(server->requests("", "/api/agent/transfers/").empty());
}

TEST_F(TransfersTest, UnauthorizedEndsAtOnce) {
    const std::string download = server->addDownload("abc", kChunk);
    const std::string upload = server->addUpload(3, kChunk);
    write(root + "/up.txt", "abc");
    // Revoking the only device makes every request answer as unauthorized. Both directions then
    // fail at once, with no retry wait.
    server->revokeDevice(server->devices().front().id);
    EXPECT_EQ(failureOf<UnauthorizedException>(makeWorker()->receive(receivePayload(download, 3, root, "a.txt"))),
              "This device was disconnected from Zenthra. Pair it again.");
    EXPECT_EQ(failureOf<UnauthorizedException>(makeWorker()->send(sendPayload(upload, 3, kChunk, root + "/up.txt"))),
              "This device was disconnected from Zenthra. Pair it again.");
    EXPECT_TRUE(waits.empty());
}

TEST_F(TransfersTest, TransferOutlivesItsWorkersOwner) {
    const std::string bytes = randomBytes(4 * kChunk, 9);
    const std::string id = server->addDownload(bytes, kChunk);
    auto worker = makeWorker();
    // The worker is released while its download is pending. The task must keep going and finish on
    // its own.
    auto task = worker->receive(receivePayload(id, int64_t(bytes.size()), root, "f.bin"));
    worker.reset();
    EXPECT_EQ(runTask(std::move(task)).at("sizeBytes").as_int64(), int64_t(bytes.size()));
    EXPECT_EQ(read(root + "/f.bin"), bytes);
}

TEST_F(TransfersTest, DiskFullingUpKeepsWhatWasWritten) {
    const std::string small = root + "/small";
    std::filesystem::create_directories(small);
    // The 256 KiB tmpfs needs root. Anyone else skips the test.
    if (::geteuid() != 0 || ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) {
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    }
    // The unique_ptr works as a scope guard: it detaches the mount when the test leaves by any
    // path.
    const std::unique_ptr<const char, void (*)(const char*)> unmount(small.c_str(),
                                                                     [](const char* at) { ::umount2(at, MNT_DETACH); });
    const std::string bytes = randomBytes(1024 * 1024, 10);
    const std::string id = server->addDownload(bytes, kChunk);

    const std::string error =
        failureOf<FileSystemError>(makeWorker()->receive(receivePayload(id, int64_t(bytes.size()), small, "big.bin")));

    // The 1 MiB download cannot fit. The error names the partial file, and what was written before
    // the disk filled stays there as a prefix of the real bytes.
    EXPECT_EQ(error, "No space left on device: " + partialPath(small, id));
    const std::string kept = read(partialPath(small, id));
    EXPECT_GT(kept.size(), 0u);
    EXPECT_LT(kept.size(), bytes.size());
    EXPECT_EQ(kept, bytes.substr(0, kept.size()));
    EXPECT_FALSE(exists(small + "/big.bin"));
}

// A server that answers "nothing yet" at once is not asked in a busy loop;
// one that holds the request as asked is asked again at once.
class EmptyAnswersTest : public TransfersTest {
protected:
    // The fixture's SetUp is replaced so that each test starts its own server with its own
    // options.
    void SetUp() override {}

    Timing pacedTiming() {
        Timing t = timing();
        // The pause is recorded as 1000 ms and lasts 200 ms at this scale.
        t.scale = 0.2;  // the pause is 200 ms
        return t;
    }
};

TEST_F(EmptyAnswersTest, ImmediateEmptyAnswersArePaced) {
    devserver::Options options;
    // With maxWaitSeconds 0 the server answers "nothing yet" at once, and no bytes are available.
    // Every answer is followed by a pause, so there is one pause fewer than there are requests.
    options.maxWaitSeconds = 0;
    startServer(options);
    const std::string id = server->addDownload(randomBytes(100), kChunk, 0);
    auto task =
        makeWorker(std::make_shared<AlwaysAllowed>(), pacedTiming())->receive(receivePayload(id, 100, root, "f.bin"));
    ASSERT_TRUE(waitUntil([&] { return server->requests("GET", dataPath(id)).size() >= 6; }));
    server->cancelTransfer(id);
    EXPECT_EQ(failureOf<TransferGone>(std::move(task)), "Transfer was canceled");
    const size_t asked = offsets("GET", id).size();
    EXPECT_EQ(waitsFor("chunkEmptyPause").size(), asked - 1);
    EXPECT_EQ(waitsFor("chunkEmptyPause").front(), 1000ms);
}

TEST_F(EmptyAnswersTest, HeldEmptyAnswersAreAskedAgainAtOnce) {
    devserver::Options options;
    // With maxWaitSeconds 1 the server holds each request before an empty answer, so the worker
    // asks again without pausing.
    options.maxWaitSeconds = 1;
    startServer(options);
    const std::string bytes = randomBytes(100);
    const std::string id = server->addDownload(bytes, kChunk, 0);
    auto task =
        makeWorker(std::make_shared<AlwaysAllowed>(), pacedTiming())->receive(receivePayload(id, 100, root, "f.bin"));
    ASSERT_TRUE(waitUntil([&] { return server->requests("GET", dataPath(id)).size() >= 2; }));
    server->makeAvailable(id);
    runTask(std::move(task));
    EXPECT_EQ(read(root + "/f.bin"), bytes);
    EXPECT_TRUE(waitsFor("chunkEmptyPause").empty());
}

// ---- uploads ---------------------------------------------------------------

TEST_F(TransfersTest, FilesRoundTripWithTheirDigest) {
    // The sizes cover an empty file, one byte, exactly one chunk and one byte past it. The last
    // one needs a second PUT.
    for (const size_t size : {size_t(0), size_t(1), kChunk, kChunk + 1}) {
        SCOPED_TRACE(size);
        const std::string bytes = randomBytes(size, unsigned(size));
        const std::string source = root + "/source-" + std::to_string(size);
        write(source, bytes);

        const std::string upload = server->addUpload(size, kChunk);
        EXPECT_TRUE(runTask(makeWorker()->send(sendPayload(upload, int64_t(size), int64_t(kChunk), source))).empty());
        const auto sent = server->transfer(upload);
        ASSERT_TRUE(sent);
        EXPECT_TRUE(sent->complete);
        EXPECT_EQ(sent->sha256, sha256(bytes));
        const auto puts = server->requests("PUT", dataPath(upload));
        ASSERT_EQ(puts.size(), size <= kChunk ? 1u : 2u);
        EXPECT_EQ(puts.front().header("content-type"), "application/octet-stream");
        // Even an empty upload sends one PUT. Its digest is that of the empty string.
        EXPECT_EQ(puts.front().header("x-chunk-sha256"), sha256(bytes.substr(0, kChunk)));

        const std::string download = server->addDownload(bytes, kChunk);
        const json::object result =
            runTask(makeWorker()->receive(receivePayload(download, int64_t(size), root + "/back", "copy")));
        EXPECT_EQ(sha256(read(std::string(result.at("path").as_string()))), sha256(bytes));
        EXPECT_EQ(result.at("sizeBytes").as_int64(), int64_t(size));
    }
}

class UploadTest : public TransfersTest {
protected:
    void SetUp() override {
        TransfersTest::SetUp();
        bytes = randomBytes(4 * kChunk + 100, 11);
        source = root + "/up.bin";
        freshUpload();
    }

    // A new upload of `bytes` from `source`, with no waits recorded. The
    // earlier uploads' overrides and requests stay with their own ids.
    void freshUpload() {
        write(source, bytes);
        id = server->addUpload(bytes.size(), kChunk);
        waits.clear();
    }

    QCoro::Task<json::object> send(std::shared_ptr<NetworkPolicy> policy = std::make_shared<AlwaysAllowed>()) {
        return makeWorker(policy)->send(sendPayload(id, int64_t(bytes.size()), int64_t(kChunk), source));
    }

    void expectComplete() {
        const auto sent = server->transfer(id);
        ASSERT_TRUE(sent);
        EXPECT_TRUE(sent->complete);
        EXPECT_EQ(sent->sha256, sha256(bytes));
    }

    std::string bytes;
    std::string source;
    std::string id;
};

TEST_F(UploadTest, ContinuesWhereTheServerSays) {
    // The override answers the first PUT at 0 with a 409 naming 131072, which is two chunks. The
    // worker jumps there.
    addOverride("PUT", id, 409, R"({"resumeFrom":131072})");
    runTask(send());
    // The server's own 409 then sends the upload back to 0.
    EXPECT_EQ(offsets("PUT", id), (std::vector<int64_t>{0, 2 * kChunk, 0, kChunk, 2 * kChunk, 3 * kChunk, 4 * kChunk}));
    expectComplete();
}

TEST_F(UploadTest, SlowsDownAsTheServerAsks) {
    struct Case {
        devserver::Headers headers;
        Millis wait;
    };
    // retry-after is read in seconds, whatever the header name's case. A missing value or one that
    // is not a number means 2000 ms. These waits are logged as retryAfter and do not count as
    // transferRetry.
    const std::vector<Case> cases = {
        {{{"retry-after", "7"}}, 7000ms},
        {{}, 2000ms},
        {{{"Retry-After", "soon"}}, 2000ms},
    };
    for (const Case& c : cases) {
        freshUpload();
        addOverride("PUT", id, 429, "", c.headers, 2);
        runTask(send());
        EXPECT_EQ(waitsFor("retryAfter"), (std::vector<Millis>{c.wait, c.wait}));
        EXPECT_TRUE(waitsFor("transferRetry").empty());
        EXPECT_EQ(offsets("PUT", id), (std::vector<int64_t>{0, 0, 0, kChunk, 2 * kChunk, 3 * kChunk, 4 * kChunk}));
        expectComplete();
    }
}

TEST_F(UploadTest, ServerErrorsAreTriedSevenTimes) {
    const std::vector<Millis> allWaits = {2000ms, 4000ms, 8000ms, 16000ms, 32000ms, 32000ms};
    // Six failures cost six waits, doubling up to 32000 ms. The seventh try succeeds.
    addOverride("PUT", id, 500, "", {}, 6);
    runTask(send());
    EXPECT_EQ(waitsFor("transferRetry"), allWaits);
    expectComplete();

    // The count starts afresh for every chunk.
    freshUpload();
    addOverride("PUT", id, 503, "", {}, 6);
    // An override with no status sits between the two groups. It lets the first chunk through on
    // its seventh try, so the second chunk faces six more failures and a second full set of waits.
    devserver::Override passThrough;
    passThrough.method = "PUT";
    passThrough.pathPrefix = dataPath(id);
    server->addOverride(passThrough);
    addOverride("PUT", id, 503, "", {}, 6);
    runTask(send());
    std::vector<Millis> twice = allWaits;
    twice.insert(twice.end(), allWaits.begin(), allWaits.end());
    EXPECT_EQ(waitsFor("transferRetry"), twice);
    expectComplete();

    // A seventh failure ends the upload.

    freshUpload();
    // A seventh 500 ends the upload with the body's error text, after the same six waits. All
    // seven attempts were at offset 0.
    addOverride("PUT", id, 500, R"({"error":"The disk is on fire."})", {}, 7);
    EXPECT_EQ(failureOf<ApiException>(send()), "The disk is on fire.");
    EXPECT_EQ(waitsFor("transferRetry"), allWaits);
    EXPECT_EQ(offsets("PUT", id), std::vector<int64_t>(7, 0));
}

TEST_F(UploadTest, RefusalsAndMalformedAnswersEndAtOnce) {
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    // Each status or malformed body ends the upload after one PUT, with no retry. This includes a
    // 200 whose next offset is missing, not a number, or negative.
    const std::vector<Case> cases = {
        {410, "", "Transfer was canceled"},
        {400, R"({"error":"Nope."})", "Nope."},
        {404, "", "Upload failed (HTTP 404)"},
        {200, "{}", R"(The server's answer has no number "nextOffset".)"},
        {200, R"({"nextOffset":"12"})", R"(The server's answer has no number "nextOffset".)"},
        {409, R"({"resumeFrom":"12"})", R"(The server's answer has no number "resumeFrom".)"},
        {500, R"({"error":5})", R"(The server's answer has an "error" that is not text.)"},
        {200, R"({"nextOffset":-4})", "The server named no valid offset to continue the upload from."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        freshUpload();
        addOverride("PUT", id, c.status, c.body);
        EXPECT_EQ(failureOf<Error>(send()), c.error);
        EXPECT_EQ(offsets("PUT", id).size(), 1u);
        EXPECT_TRUE(waits.empty());
    }
}

TEST_F(UploadTest, ChangedFileFailsBeforeAnyRequest) {
    auto worker = makeWorker();
    // A totalBytes that differs from the file's size means the file changed since the command was
    // made.
    EXPECT_EQ(failureOf<StateError>(worker->send(sendPayload(id, int64_t(bytes.size() + 1), int64_t(kChunk), source))),
              kFileChanged);
    EXPECT_EQ(failureOf<StateError>(worker->send(sendPayload(id, int64_t(bytes.size()), 0, source))),
              "Bad state: Invalid chunk size: 0");
    // -3.5 is cut to -3 before the check, which is why the message names -3.
    EXPECT_EQ(failureOf<StateError>(worker->send(sendPayload(id, int64_t(bytes.size()), -3.5, source))),
              "Bad state: Invalid chunk size: -3");
    // Each chunk is one request the server takes whole: up to 64 MiB, never
    // whatever size the server names.
    EXPECT_EQ(failureOf<StateError>(worker->send(sendPayload(id, int64_t(bytes.size()), 64 * 1024 * 1024 + 1, source))),
              "Bad state: Invalid chunk size: 67108865");
    EXPECT_EQ(failureOf<StateError>(worker->send(sendPayload(id, int64_t(bytes.size()), 1e18, source))),
              "Bad state: Invalid chunk size: 1000000000000000000");
    EXPECT_EQ(failureOf<CommandFailure>(worker->send(
                  sendPayload(id, int64_t(bytes.size()), int64_t(kChunk), source + std::string(1, '\0') + "x"))),
              "The value of \"path\" contains a NUL character, which no name can hold.");
    EXPECT_TRUE(server->requests("PUT", dataPath(id)).empty());
}

TEST_F(UploadTest, FileChangingWhileSentFails) {
    for (const bool grow : {false, true}) {
        SCOPED_TRACE(grow ? "grows" : "shrinks");
        freshUpload();
        devserver::Override slow;
        slow.method = "PUT";
        slow.pathPrefix = dataPath(id);
        // The 300 ms delay keeps the first PUT open long enough to change the file while it is
        // being sent.
        slow.delay = 300ms;
        server->addOverride(slow);
        auto task = send();
        ASSERT_TRUE(waitUntil([&] { return server->requests("PUT", dataPath(id)).size() == 1; }));
        if (grow) {
            std::ofstream(source, std::ios::binary | std::ios::app) << "more";
        } else {
            std::filesystem::resize_file(source, 2 * kChunk);
        }
        // The change is found after the first chunk. The server keeps that chunk, and no second
        // PUT is sent.
        EXPECT_EQ(failureOf<StateError>(std::move(task)), kFileChanged);
        EXPECT_EQ(offsets("PUT", id), std::vector<int64_t>{0});
        EXPECT_EQ(server->transfer(id)->receivedBytes, kChunk);
    }
}

TEST_F(UploadTest, NetworkIsAskedEveryFourChunks) {
    // Ten chunks take the network question at chunks 0, 4 and 8.
    bytes = randomBytes(10 * kChunk, 12);
    freshUpload();
    auto counting = std::make_shared<CountingPolicy>();
    runTask(send(counting));
    EXPECT_EQ(counting->asked, 3);  // at 0, at 4 and at 8 chunks
    expectComplete();

    // A new upload id under the same source and bytes, without clearing the waits.
    id = server->addUpload(bytes.size(), kChunk);
    auto blocking = std::make_shared<CountingPolicy>(2);
    // The second question comes after chunks 0 to 3, so four PUTs went out before the upload was
    // deferred.
    EXPECT_EQ(failureOf<DeferCommand>(send(blocking)), kWaitForWifi);
    EXPECT_EQ(offsets("PUT", id).size(), 4u);
}

}  // namespace
}  // namespace obrisk
