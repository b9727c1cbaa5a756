// The indexer against the development server: what goes over the wire, in
// which requests, for real folder trees.

#include "core/index/indexer.h"
#include "core/base/errors.h"
#include "core/files/sandbox.h"
#include "core/net/api.h"
#include "devserver/dev_server.h"

#include "support/run_task.h"
#include "support/test_files.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace obrisk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

using test::write;

// One index request as the server received it.
struct Upload {
    // The path of every entry, in upload order.
    std::vector<std::string> paths;
    std::vector<json::object> entries;
    // Empty when the body had no scanId member.
    std::optional<std::string> scanId;
    // The folders this request reports as complete, read from completedDirs.
    std::vector<std::string> completed;
    std::vector<std::string> keys;  // the body's members, in order
};

// Runs a real development server with one paired device, and a temporary folder with a root folder
// inside it for the indexer to walk.
class IndexerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        server.start();
        device = server.createDevice();
        // Resolved with canonical so that paths built here compare equal to the paths the indexer
        // sends.
        base = fs::canonical(dir.path().toStdString());
        root = base + "/root";
        fs::create_directories(root);
        // Waits are scaled to a thousandth so retries stay quick. onWait still records each wait
        // at the length the indexer asked for, as UploadRetries expects.
        timing.scale = 0.001;
        timing.onWait = [this](std::string_view what, Millis d) { waits.emplace_back(what, d); };
    }

    // An empty roots list means the fixture's root. These roots are also the paths sent with a
    // null parentPath. Each call replaces the fixture's api.
    std::shared_ptr<Indexer> makeIndexer(std::vector<std::string> roots = {}, IndexLimits limits = {}) {
        if (roots.empty()) roots = {root};
        api = std::make_shared<AgentApi>(server.url(), device.token);  // real time-outs
        return std::make_shared<Indexer>(api, std::make_shared<Sandbox>(roots), timing, limits);
    }

    // Rebuilds each POST to /api/agent/index from the server's records, in the order they arrived.
    std::vector<Upload> uploads() const {
        std::vector<Upload> out;
        for (const auto& request : server.requests("POST", "/api/agent/index")) {
            const json::object body = request.json().as_object();
            Upload u;
            for (const auto& member : body) u.keys.emplace_back(member.key());
            for (const auto& e : body.at("entries").as_array()) {
                u.entries.push_back(e.as_object());
                u.paths.emplace_back(e.at("path").as_string());
            }
            if (const auto* id = body.if_contains("scanId")) u.scanId = std::string(id->as_string());
            if (const auto* dirs = body.if_contains("completedDirs")) {
                for (const auto& d : dirs->as_array()) u.completed.emplace_back(d.as_string());
            }
            out.push_back(std::move(u));
        }
        return out;
    }

    // The union of paths over all uploads, so a path sent twice counts once.
    std::set<std::string> sentPaths() const {
        std::set<std::string> paths;
        for (const Upload& u : uploads()) paths.insert(u.paths.begin(), u.paths.end());
        return paths;
    }

    QTemporaryDir dir;
    devserver::DevServer server;
    devserver::PairedDevice device;
    std::string base, root;
    Timing timing;
    // Each wait the indexer asked for, with its label, as passed to onWait.
    std::vector<std::pair<std::string, Millis>> waits;
    std::shared_ptr<AgentApi> api;
};

TEST_F(IndexerTest, RequestShapes) {
    struct Case {
        const char* what;
        std::function<std::string()> make;  // gives the start path
        bool recursive;
        int64_t count;
        std::vector<std::vector<std::string>> requestPaths;  // relative to the start path's folder
        std::vector<std::vector<std::string>> requestCompleted;
    };
    const Case cases[] = {
        {"a file",
         [&] {
             write(root + "/f.txt");
             return root + "/f.txt";
         },
         true,
         1,
         {{"f.txt"}},
         {{}}},
        {"an empty folder",
         [&] {
             fs::create_directories(root + "/empty");
             return root + "/empty";
         },
         true,
         1,
         {{"empty"}},
         {{"empty"}}},
        {"not recursive: direct children only",
         [&] {
             fs::create_directories(root + "/top/sub/deeper");
             write(root + "/top/a.txt");
             write(root + "/top/sub/b.txt");
             return root + "/top";
         },
         false,
         3,
         {{"top", "top/a.txt", "top/sub"}},
         {{"top"}}},
        {"nothing there", [&] { return root + "/missing"; }, true, 0, {}, {}},
    };
    // Each case starts from an empty root, no recorded requests and a fresh indexer.
    for (const Case& c : cases) {
        fs::remove_all(root);
        fs::create_directories(root);
        server.clearRequests();
        const std::string start = c.make();
        // The count includes the start path: a file gives 1, an empty folder 1, and a
        // non-recursive folder with two direct children 3.
        const int64_t count = test::runTask(makeIndexer()->indexPath(start, c.recursive));
        EXPECT_EQ(count, c.count) << c.what;
        const auto got = uploads();
        // A missing start path sends no request and counts 0.
        ASSERT_EQ(got.size(), c.requestPaths.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            std::set<std::string> expected;
            for (const auto& p : c.requestPaths[i]) expected.insert(root + "/" + p);
            EXPECT_EQ(std::set<std::string>(got[i].paths.begin(), got[i].paths.end()), expected) << c.what;
            std::vector<std::string> completed;
            for (const auto& p : c.requestCompleted[i]) completed.push_back(root + "/" + p);
            // An empty folder is complete at once. A non-recursive walk marks only the start
            // folder complete, not sub.
            EXPECT_EQ(got[i].completed, completed) << c.what;
            EXPECT_TRUE(got[i].scanId.has_value()) << c.what;
        }
    }
}

// 999 files plus the root make 1000 entries, enough to fill the first request. The root's
// completion then needs a second request with no entries.
TEST_F(IndexerTest, NineHundredNinetyNineChildrenMakeTwoRequests) {
    for (int i = 0; i < 999; ++i) write(root + "/f" + std::to_string(i) + ".txt");
    std::vector<int64_t> progress;
    const int64_t count =
        test::runTask(makeIndexer()->indexPath(root, true, [&](int64_t n) { progress.push_back(n); }));
    EXPECT_EQ(count, 1000);
    const auto got = uploads();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].entries.size(), 1000u);
    EXPECT_TRUE(got[0].completed.empty());
    // A request with no completed folders leaves the completedDirs member out entirely.
    EXPECT_EQ(got[0].keys, (std::vector<std::string>{"entries", "scanId"}));
    EXPECT_TRUE(got[1].entries.empty());
    EXPECT_EQ(got[1].completed, std::vector<std::string>{root});
    EXPECT_EQ(got[1].keys, (std::vector<std::string>{"entries", "scanId", "completedDirs"}));
    EXPECT_EQ(got[0].scanId, got[1].scanId);
    EXPECT_EQ(progress, std::vector<int64_t>{1000});  // not called for the last, empty request
}

TEST_F(IndexerTest, EntriesOnTheWire) {
    fs::create_directories(root + "/Photos.jpg");
    write(root + "/note.TXT", "hello");
    // Access and modification times are set to the same second and 123,000,000 ns, so modifiedAt
    // shows .123 milliseconds in UTC form.
    const timespec times[2] = {{1'700'000'000, 123'000'000}, {1'700'000'000, 123'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/note.TXT").c_str(), times, 0), 0);
    test::runTask(makeIndexer()->indexPath(root));
    std::map<std::string, json::object> byPath;
    for (const Upload& u : uploads()) {
        for (const auto& e : u.entries) byPath[std::string(e.at("path").as_string())] = e;
    }
    // Three entries: the root, the folder and the file.
    ASSERT_EQ(byPath.size(), 3u);
    const json::object& note = byPath.at(root + "/note.TXT");
    // Comparing the serialized text also checks the order of the members.
    EXPECT_EQ(json::serialize(note), json::serialize(json::object{{"path", root + "/note.TXT"},
                                                                  {"parentPath", root},
                                                                  {"name", "note.TXT"},
                                                                  {"isFolder", false},
                                                                  {"sizeBytes", 5},
                                                                  {"mimeType", "text/plain"},
                                                                  {"modifiedAt", "2023-11-14T22:13:20.123Z"}}));
    // The folder's name ends in .jpg, yet it gets no MIME type and size 0. The file's upper-case
    // .TXT still maps to text/plain.
    const json::object& folder = byPath.at(root + "/Photos.jpg");
    EXPECT_TRUE(folder.at("mimeType").is_null());
    EXPECT_EQ(folder.at("sizeBytes").as_int64(), 0);
    // The walked root is sent with a null parentPath.
    EXPECT_TRUE(byPath.at(root).at("parentPath").is_null());
}

TEST_F(IndexerTest, WhatIsLeftOut) {
    // The real home folder is indexed too. Library and .cache are left out directly under home but
    // sent inside Documents.
    const std::string home = fs::canonical(std::getenv("HOME"));
    // These names are left out of the index, and so is .Trash-1000x together with its contents, as
    // the expected set shows.
    const std::vector<std::string> skipped = {
        ".obrisk-part-42", ".DS_Store", "Thumbs.db", ".Trash-1000", "$RECYCLE.BIN", "lost+found",
    };
    for (const auto& name : skipped) write(root + "/" + name);
    fs::create_directories(root + "/.Trash-1000x/inside");  // a folder under a skipped name, with contents
    write(root + "/.OBRISK");
    // A newline and quotes in a name are sent unchanged, carried by JSON escaping.
    write(root + "/new\nline \"quoted\" 'name'.txt");
    // Names whose bytes are not valid UTF-8 are not sent but counted, whether they belong to a
    // file or a folder. The folder's child is not sent either.
    const std::string badFile = root + "/bad\xff.txt";
    const std::string badFolder = root + "/bad\xfe";
    write(badFile);
    fs::create_directories(badFolder);
    write(badFolder + "/child.txt");
    fs::create_directories(base + "/outside");
    write(base + "/outside/target.txt");
    // No link is sent or followed, whether it points to a file or folder outside the root, to
    // nowhere, or back to the root itself.
    fs::create_symlink(base + "/outside/target.txt", root + "/file-link");
    fs::create_symlink(base + "/outside", root + "/folder-link");
    fs::create_symlink(root + "/nowhere", root + "/dangling");
    fs::create_symlink(".", root + "/loop");
    // A FIFO and a bound socket are sent as entries that are not folders, with size 0.
    ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = root + "/sock";
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    fs::create_directories(home + "/Library");
    fs::create_directories(home + "/.cache/x");
    fs::create_directories(home + "/Documents/Library");
    fs::create_directories(home + "/Documents/.cache");

    // Both the root and home are given as roots, so the walk of home is allowed.
    auto indexer = makeIndexer({root, home});
    test::runTask(indexer->indexPath(root));
    test::runTask(indexer->indexPath(home));
    ::close(sock);

    const std::set<std::string> expected = {
        root,
        root + "/.OBRISK",
        root + "/new\nline \"quoted\" 'name'.txt",
        root + "/pipe",
        root + "/sock",
        home,
        home + "/Documents",
        home + "/Documents/Library",
        home + "/Documents/.cache",
    };
    EXPECT_EQ(sentPaths(), expected);
    EXPECT_EQ(indexer->skippedNames(), 2);  // the file and the folder that are not UTF-8
    fs::remove_all(badFolder);              // names QTemporaryDir cannot spell
    fs::remove(badFile);
    for (const Upload& u : uploads()) {
        for (const auto& e : u.entries) {
            if (e.at("path").as_string() == root + "/pipe") {
                EXPECT_FALSE(e.at("isFolder").as_bool());
                EXPECT_EQ(e.at("sizeBytes").as_int64(), 0);
            }
        }
    }
}

TEST_F(IndexerTest, NestedRootsHaveNoParent) {
    fs::create_directories(root + "/inner/x");
    const std::string inner = root + "/inner";
    test::runTask(makeIndexer({root, inner})->indexPath(root));
    for (const Upload& u : uploads()) {
        for (const auto& e : u.entries) {
            const std::string path(e.at("path").as_string());
            // parentPath is null exactly for the two roots, even though inner lies inside root.
            EXPECT_EQ(e.at("parentPath").is_null(), path == root || path == inner) << path;
        }
    }
}

TEST_F(IndexerTest, FoldersCompleteOnlyAfterTheirChildrenTravelled) {
    // 2,500 items over nested folders, uploaded in batches of 100.
    for (int a = 0; a < 5; ++a) {
        for (int b = 0; b < 10; ++b) {
            const std::string folder = root + "/a" + std::to_string(a) + "/b" + std::to_string(b);
            fs::create_directories(folder);
            for (int f = 0; f < 49; ++f) write(folder + "/f" + std::to_string(f));
        }
    }
    // Every index request is answered after a 5 ms delay, up to 1000 times. Overlapping uploads
    // would therefore show up as requests less than 5 ms apart.
    server.addOverride({.method = "POST", .pathPrefix = "/api/agent/index", .times = 1000, .delay = 5ms});
    const int64_t count = test::runTask(makeIndexer({}, IndexLimits{.batchSize = 100})->indexPath(root));
    // The root, 5 folders a, 50 folders b and 50 × 49 = 2450 files: 2506 entries.
    EXPECT_EQ(count, 1 + 5 + 50 + 2450);
    std::set<std::string> sent;
    std::set<std::string> completed;
    std::optional<std::string> scanId;
    const auto requests = server.requests("POST", "/api/agent/index");
    const auto got = uploads();
    for (size_t i = 0; i < got.size(); ++i) {
        const Upload& u = got[i];
        EXPECT_LE(u.entries.size(), 100u);
        EXPECT_LE(u.completed.size(), 100u);
        if (i == 0) scanId = u.scanId;
        EXPECT_EQ(u.scanId, scanId);
        sent.insert(u.paths.begin(), u.paths.end());
        for (const std::string& folder : u.completed) {
            completed.insert(folder);
            // A folder may be reported complete only once each of its children has appeared in
            // this request or an earlier one.
            for (const auto& child : fs::directory_iterator(folder)) {
                EXPECT_TRUE(sent.count(child.path().string())) << child.path() << " after " << folder;
            }
        }
        // One upload at a time: each request comes after the previous answer.
        if (i > 0) {
            EXPECT_GE(requests[i].time - requests[i - 1].time, 5ms);
        }
    }
    EXPECT_EQ(sent.size(), 2506u);
    // All 56 folders end up complete.
    EXPECT_EQ(completed.size(), 56u);
}

TEST_F(IndexerTest, TheCapStopsTheWalk) {
    for (int a = 0; a < 3; ++a) {
        fs::create_directories(root + "/d" + std::to_string(a));
        for (int f = 0; f < 10; ++f) write(root + "/d" + std::to_string(a) + "/f" + std::to_string(f));
    }
    // Traced: the root, d0 to d2 and the first folder's 10 files make 14 entries. The next
    // folder's first 6 files bring the total to 20, where the walk stops.
    const int64_t count = test::runTask(makeIndexer({}, IndexLimits{.batchSize = 1000, .cap = 20})->indexPath(root));
    EXPECT_EQ(count, 20);
    EXPECT_EQ(sentPaths().size(), 20u);
    // The root and the first folder listed are complete; the one being listed
    // at the cap and the one left on the stack are not.
    const auto got = uploads();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].completed.size(), 2u);
    EXPECT_EQ(got[0].completed[0], root);
}

TEST_F(IndexerTest, FoldersThatVanishOrTurnIntoSomethingElseAreNotComplete) {
    // 2500 files spread the root's own listing over batches of 100, so progress reaches 100 before
    // any subfolder is opened.
    for (int i = 0; i < 2500; ++i) write(root + "/f" + std::to_string(i));
    for (const char* name : {"gone", "file", "link"}) {
        fs::create_directories(root + "/" + name + "/deep");
        write(root + "/" + name + "/x.txt");
    }
    fs::create_directories(base + "/elsewhere");
    // The root's listing spans three batches; its subfolders are listed after
    // it, so the changes below land before any of them is opened.
    std::function<void(int64_t)> onProgress = [&](int64_t sent) {
        // Acts only when progress reaches 100, after the first batch, so the three folders change
        // before they are listed.
        if (sent != 100) return;
        fs::remove_all(root + "/gone");
        fs::remove_all(root + "/file");
        write(root + "/file");
        fs::remove_all(root + "/link");
        fs::create_symlink(base + "/elsewhere", root + "/link");
    };
    const int64_t count =
        test::runTask(makeIndexer({}, IndexLimits{.batchSize = 100})->indexPath(root, true, onProgress));
    // At least the root and its 2500 files are counted.
    EXPECT_GE(count, 2501);
    std::set<std::string> completed;
    for (const Upload& u : uploads()) completed.insert(u.completed.begin(), u.completed.end());
    // Only the root is complete. A folder that vanished, became a file or became a link is not.
    EXPECT_EQ(completed, std::set<std::string>{root});
    // Nothing from the old deep folders is sent.
    for (const std::string& path : sentPaths()) EXPECT_EQ(path.find("deep"), std::string::npos) << path;
}

// A folder swapped for a link to elsewhere while the walk still has folders
// below it to list: nothing from elsewhere reaches the index.
TEST_F(IndexerTest, AFolderSwappedForALinkDuringTheScanIsNeverFollowed) {
    fs::create_directories(root + "/A/B");
    write(root + "/A/B/own.txt");
    fs::create_directories(base + "/elsewhere/B");
    write(base + "/elsewhere/B/secret.txt");
    // One entry per batch: root, A, then A/B; A has been listed and A/B is
    // still to be opened when the third entry has travelled.
    std::function<void(int64_t)> onProgress = [&](int64_t sent) {
        // With one entry per batch, the third entry sent means the root, A and A/B have travelled:
        // A has been listed and A/B is not yet opened.
        if (sent != 3) return;
        fs::rename(root + "/A", base + "/A-away");
        // elsewhere also holds a folder B, so reaching A/B through the new link would land in
        // elsewhere/B.
        fs::create_directory_symlink(base + "/elsewhere", root + "/A");
    };
    test::runTask(makeIndexer({}, IndexLimits{.batchSize = 1})->indexPath(root, true, onProgress));
    // Confirms the swap really took place during the walk.
    ASSERT_TRUE(fs::is_symlink(root + "/A"));

    // Checks the index the server stored, not only the requests.
    for (const std::string& path : server.indexPaths(device.deviceId)) {
        EXPECT_EQ(path.find("secret"), std::string::npos) << path;
        // Nothing below A/B is sent, own.txt included.
        EXPECT_FALSE(path.starts_with(root + "/A/B/")) << path;
    }
    // Not listed, so not complete.
    for (const Upload& upload : uploads()) {
        EXPECT_EQ(std::count(upload.completed.begin(), upload.completed.end(), root + "/A/B"), 0);
    }
}

TEST_F(IndexerTest, UploadRetries) {
    struct Case {
        const char* what;
        int status;
        int times;
        bool succeeds;
        std::vector<Millis> waits;
    };
    // 429 and 503 are retried after waits of 1, 2, 4 and 8 seconds. A fifth failure gives up after
    // those same four waits. 400, 404 and 401 fail at once without waiting.
    const Case cases[] = {
        {"429 four times", 429, 4, true, {1000ms, 2000ms, 4000ms, 8000ms}},
        {"503 four times", 503, 4, true, {1000ms, 2000ms, 4000ms, 8000ms}},
        {"503 five times", 503, 5, false, {1000ms, 2000ms, 4000ms, 8000ms}},
        {"400 once", 400, 1, false, {}},
        {"404 once", 404, 1, false, {}},
        {"401 once", 401, 1, false, {}},
    };
    write(root + "/f.txt");
    for (const Case& c : cases) {
        server.clearOverrides();
        server.clearRequests();
        waits.clear();
        server.addOverride({.method = "POST",
                            .pathPrefix = "/api/agent/index",
                            .times = c.times,
                            .status = c.status,
                            .body = R"({"error":"no"})"});
        auto indexer = makeIndexer();
        std::exception_ptr failure;
        try {
            test::runTask(indexer->indexPath(root));
        } catch (...) {
            failure = std::current_exception();
        }
        EXPECT_EQ(failure == nullptr, c.succeeds) << c.what;
        std::vector<Millis> seen;
        for (const auto& [what, d] : waits) {
            EXPECT_EQ(what, "index retry") << c.what;
            seen.push_back(d);
        }
        EXPECT_EQ(seen, c.waits) << c.what;
        // One request per wait, plus the first attempt.
        const size_t attempts = c.waits.size() + 1;
        EXPECT_EQ(server.requests("POST", "/api/agent/index").size(), attempts) << c.what;
        // 401 must surface as UnauthorizedException. Other failures must be ApiExceptions that
        // carry the refused status.
        if (c.status == 401) {
            EXPECT_THROW(std::rethrow_exception(failure), UnauthorizedException);
        } else if (!c.succeeds) {
            try {
                std::rethrow_exception(failure);
            } catch (const ApiException& error) {
                EXPECT_EQ(error.status(), c.status) << c.what;
            } catch (...) {
                ADD_FAILURE() << c.what << ": not an ApiException";
            }
        }
    }
}

TEST_F(IndexerTest, SeveralTargetsUploadAsSuccessiveCallsAndStopAtAFailure) {
    for (const char* folder : {"a", "b", "c"}) {
        fs::create_directories(root + "/" + folder + "/sub");
        for (int i = 0; i < 3; ++i) write(root + "/" + folder + "/f" + std::to_string(i) + ".txt");
        write(root + "/" + folder + "/sub/deep.txt");
    }
    // b is not recursive, so its sub folder is not listed.
    const std::vector<IndexTarget> targets = {{root + "/a", true}, {root + "/b", false}, {root + "/c", true}};
    const IndexLimits small{.batchSize = 2};  // several batches per target

    // The reference run: each target is indexed by a separate indexPath call.
    for (const IndexTarget& target : targets)
        test::runTask(makeIndexer({}, small)->indexPath(target.path, target.recursive));
    const std::vector<Upload> oneByOne = uploads();
    server.clearRequests();
    test::runTask(makeIndexer({}, small)->indexPaths(targets));
    const std::vector<Upload> together = uploads();

    // indexPaths must send the same requests, with the same paths, completions and member order,
    // as the separate calls.
    ASSERT_EQ(together.size(), oneByOne.size());
    ASSERT_GT(together.size(), 6u);
    std::map<std::string, std::string> scanOfTarget;  // the target's folder by scan id
    for (size_t i = 0; i < together.size(); ++i) {
        EXPECT_EQ(together[i].paths, oneByOne[i].paths) << i;
        EXPECT_EQ(together[i].completed, oneByOne[i].completed) << i;
        EXPECT_EQ(together[i].keys, oneByOne[i].keys) << i;
        ASSERT_TRUE(together[i].scanId.has_value());
        // Each target has a scan id of its own, shared by all its uploads.
        const std::string folder =
            oneByOne[i].paths.empty() ? oneByOne[i].completed.front() : oneByOne[i].paths.front();
        // The root plus '/' and one letter gives the target's folder, for example root + "/a".
        const std::string target = folder.substr(0, root.size() + 2);
        // emplace keeps the first folder seen for each scan id, so a later upload with that id
        // from another target would fail the check.
        const auto [known, added] = scanOfTarget.emplace(*together[i].scanId, target);
        EXPECT_EQ(known->second, target) << i;
    }
    // Three distinct scan ids, one per target.
    EXPECT_EQ(scanOfTarget.size(), 3u);

    // The first upload of the second target is refused: nothing follows it,
    // though the third target's walk may already have begun.
    server.clearRequests();
    // Refuses any request whose body holds b's path in quotes. b's first upload does, since b
    // itself is its first entry.
    server.addOverride({.method = "POST",
                        .pathPrefix = "/api/agent/index",
                        .bodyContains = "\"" + root + "/b\"",
                        .status = 400,
                        .body = R"({"error":"no"})"});
    EXPECT_THROW(test::runTask(makeIndexer({}, small)->indexPaths(targets)), ApiException);
    const std::vector<Upload> stopped = uploads();
    ASSERT_FALSE(stopped.empty());
    for (const Upload& u : stopped) {
        // No entry from c travels after the refusal, even if c's walk had already begun.
        for (const std::string& path : u.paths) EXPECT_FALSE(path.starts_with(root + "/c")) << path;
    }
    // The refused request is the last one recorded.
    EXPECT_EQ(stopped.back().paths.front(), root + "/b");
}

}  // namespace
}  // namespace obrisk
