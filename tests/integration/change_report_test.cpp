// The report of a change set against the development server, and the whole
// path from a real file-system change to the server's index.

#include "core/index/change_report.h"
#include "core/base/errors.h"
#include "core/files/sandbox.h"
#include "core/index/indexer.h"
#include "core/index/watcher.h"
#include "core/net/api.h"
#include "devserver/dev_server.h"
#include "platform/inotify_change_source.h"

#include "support/run_task.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

namespace obrisk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

// The stream is a temporary, so it is closed and flushed at the end of the statement, before the
// next step reads or watches the file.
void write(const std::string& path, const std::string& text = "x") { std::ofstream(path) << text; }

// What the runner does with a report: send it, then publish its activity.
QCoro::Task<void> reportAndNote(std::shared_ptr<AgentApi> api, std::shared_ptr<Indexer> indexer,
                                std::shared_ptr<const Sandbox> sandbox, std::shared_ptr<std::vector<std::string>> notes,
                                FolderChanges changes) {
    // Awaits the report and records its activity text. value_or("") means a report with no
    // activity still adds an entry, so a test waiting for a non-empty list sees that any report
    // finished.
    auto activity = co_await reportChanges(std::move(changes), api, indexer, sandbox);
    notes->push_back(activity.value_or(""));
}

// Each test gets a fresh temporary folder holding root/P, a started development server, one paired
// device, and an API, sandbox and indexer limited to root.
class ChangeReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        server.start();
        device = server.createDevice();
        // Canonical form resolves any symbolic links in the temporary path, so paths built from
        // root compare equal, as plain strings, to the paths the indexer and watcher send.
        base = fs::canonical(dir.path().toStdString());
        root = base + "/root";
        fs::create_directories(root + "/P");
        api = std::make_shared<AgentApi>(server.url(), device.token);  // real time-outs
        sandbox = std::make_shared<Sandbox>(std::vector<std::string>{root});
        indexer = std::make_shared<Indexer>(api, sandbox, timing);
    }

    // Runs the report coroutine to the end on the test's thread. It returns the activity text, or
    // nullopt when the change set is empty.
    std::optional<std::string> report(FolderChanges changes) {
        return test::runTask(reportChanges(std::move(changes), api, indexer, sandbox));
    }

    // Every index POST the server recorded, in arrival order, parsed as a JSON object.
    std::vector<json::object> bodies() const {
        std::vector<json::object> out;
        for (const auto& r : server.requests("POST", "/api/agent/index")) out.push_back(r.json().as_object());
        return out;
    }

    QTemporaryDir dir;
    devserver::DevServer server;
    devserver::PairedDevice device;
    std::string base, root;
    // Only scale is set here; the other Timing members keep their defaults.
    Timing timing{.scale = 0.001};
    std::shared_ptr<AgentApi> api;
    std::shared_ptr<Sandbox> sandbox;
    std::shared_ptr<Indexer> indexer;
};

TEST_F(ChangeReportTest, RemovalsTravelInSlicesOf500) {
    FolderChanges changes;
    // 1200 removals plus two more paths give 1202 in all. Only gone-0 to gone-1199 are expected on
    // the wire: the path outside root and the one with a byte that is not valid UTF-8 are dropped.
    // The 1200 are sent as 500, 500 and 200, in order.
    for (int i = 0; i < 1200; ++i) changes.removed.push_back(root + "/P/gone-" + std::to_string(i));
    changes.removed.push_back("/elsewhere/not-shared");
    changes.removed.push_back(root + "/P/bad\xff");
    // Removals alone still give an activity, with a count of 0 folders.
    EXPECT_EQ(report(changes), "Updated 0 changed folders");
    const auto sent = bodies();
    ASSERT_EQ(sent.size(), 3u);
    const size_t sizes[] = {500, 500, 200};
    size_t next = 0;
    for (size_t i = 0; i < 3; ++i) {
        std::vector<std::string> keys;
        for (const auto& m : sent[i]) keys.emplace_back(m.key());
        // A removal body has exactly these two keys, in this order, with no scanId or
        // completedDirs.
        EXPECT_EQ(keys, (std::vector<std::string>{"entries", "removedPaths"}));
        EXPECT_TRUE(sent[i].at("entries").as_array().empty());
        const auto& removed = sent[i].at("removedPaths").as_array();
        ASSERT_EQ(removed.size(), sizes[i]);
        for (const auto& path : removed) EXPECT_EQ(path.as_string(), root + "/P/gone-" + std::to_string(next++));
    }
}

TEST_F(ChangeReportTest, CreatedRecursivelyChangedOneLevelAndTheActivity) {
    fs::create_directories(root + "/P/a/b/c");
    write(root + "/P/a/b/c/deep.txt");
    write(root + "/P/top.txt");
    fs::create_directories(root + "/Q/sub");
    write(root + "/Q/sub/below.txt");
    struct Case {
        const char* what;
        FolderChanges changes;
        std::optional<std::string> activity;
        std::vector<std::string> indexed;  // every path sent, in order
    };
    // The third list is removals. The second is indexed recursively: P/a gives a, b, c and
    // deep.txt. The first is indexed one level: P gives P, P/a and top.txt, and does not descend
    // into a. The activity count covers both lists, here 2. Q gives Q and Q/sub but not below.txt.
    const Case cases[] = {
        {"one changed folder", {{root + "/Q"}, {}, {}}, "Updated 1 changed folder", {root + "/Q", root + "/Q/sub"}},
        {"a created tree and its parent",
         {{root + "/P"}, {root + "/P/a"}, {}},
         "Updated 2 changed folders",
         {root + "/P/a", root + "/P/a/b", root + "/P/a/b/c", root + "/P/a/b/c/deep.txt", root + "/P", root + "/P/a",
          root + "/P/top.txt"}},
        {"folders outside every root count but are not indexed",
         {{"/elsewhere"}, {}, {}},
         "Updated 1 changed folder",
         {}},
        {"nothing", {}, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        server.clearRequests();
        EXPECT_EQ(report(c.changes), c.activity) << c.what;
        std::vector<std::string> sent;
        for (const auto& body : bodies()) {
            EXPECT_TRUE(body.contains("scanId")) << c.what;
            for (const auto& e : body.at("entries").as_array()) sent.emplace_back(e.at("path").as_string());
        }
        // Within a folder the file system decides the order.
        std::vector<std::string> expected = c.indexed;
        // Sorting makes the check ignore order but not duplicates, so P/a being sent twice in the
        // second case still counts.
        std::sort(sent.begin(), sent.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sent, expected) << c.what;
    }
}

TEST_F(ChangeReportTest, AFailingStepStopsTheReport) {
    // The first index POST fails with 400. The exception escapes, and exactly one request was
    // made. The removal goes first, and the failure stops the indexing that would follow.
    server.addOverride({.method = "POST", .pathPrefix = "/api/agent/index", .times = 1, .status = 400});
    EXPECT_THROW(report({{root + "/P"}, {}, {root + "/P/x"}}), ApiException);
    EXPECT_EQ(server.requests("POST", "/api/agent/index").size(), 1u);  // the removal; no indexing after it
}

TEST_F(ChangeReportTest, RealChangesReachTheServersIndex) {
    Timing fast;
    fast.scale = 0.1;
    auto reports = std::make_shared<std::vector<std::string>>();
    auto watcher = std::make_shared<RootWatcher>(
        [this, reports](FolderChanges changes) {
            return reportAndNote(api, indexer, sandbox, reports, std::move(changes));
        },
        std::make_shared<InotifyChangeSource>(), fast);
    write(root + "/P/old.txt");
    // Indexes old.txt before watching, so its absence later shows that the removal was reported.
    test::runTask(indexer->indexPath(root));
    watcher->watch({root});
    // Lets the event loop run after watch(), so the writes below come after the watch has had time
    // to start.
    test::spin(100ms);

    write(root + "/P/new.txt", "fresh");
    fs::remove(root + "/P/old.txt");
    ASSERT_TRUE(test::waitUntil([&] { return !reports->empty(); }));
    // The write and the removal in one folder arrive as a single report of one folder.
    EXPECT_EQ(reports->front(), "Updated 1 changed folder");
    const auto paths = server.indexPaths(device.deviceId);
    EXPECT_NE(std::find(paths.begin(), paths.end(), root + "/P/new.txt"), paths.end());
    EXPECT_EQ(std::find(paths.begin(), paths.end(), root + "/P/old.txt"), paths.end());
    // Stops the watcher while the fixture's API and indexer still exist.
    test::runTask(watcher->stop());
}

}  // namespace
}  // namespace obrisk
