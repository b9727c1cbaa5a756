// The watcher's sorting, debouncing, flushing, restarts and failure handling,
// driven through a scripted change source and a recording report.

#include "core/index/watcher.h"
#include "core/base/errors.h"

#include "support/change_printers.h"
#include "support/run_task.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QTemporaryDir>

#include <fstream>
#include <memory>

namespace obrisk {

// The watcher's inner rules, reached as its friend.
struct RootWatcherTest {
    static bool _ignored(const std::shared_ptr<RootWatcher>& watcher, std::string_view path) {
        return watcher->_ignored(path);
    }
};

namespace {

using namespace std::chrono_literals;
using Kind = ChangeEvent::Kind;

class ScriptedSource : public ChangeSource {
public:
    struct Sub {
        std::string root;
        ChangeHandlers handlers;
        bool cancelled = false;
    };

    class Subscription : public ChangeSubscription {
    public:
        explicit Subscription(std::shared_ptr<Sub> sub) : _sub(std::move(sub)) {}
        ~Subscription() override { _sub->cancelled = true; }
        QCoro::Task<void> cancel() override {
            _sub->cancelled = true;
            co_return;
        }

    private:
        std::shared_ptr<Sub> _sub;
    };

    std::unique_ptr<ChangeSubscription> subscribe(const std::string& root, ChangeHandlers handlers) override {
        if (unwatchable.count(root)) throw FileSystemError(ENOENT, "No such file or directory", root);
        subs.push_back(std::make_shared<Sub>(Sub{root, std::move(handlers)}));
        return std::make_unique<Subscription>(subs.back());
    }

    // The live subscription of a root, or null.
    Sub* live(const std::string& root) {
        for (auto it = subs.rbegin(); it != subs.rend(); ++it) {
            if ((*it)->root == root && !(*it)->cancelled) return it->get();
        }
        return nullptr;
    }
    int subscriptionsOf(const std::string& root) const {
        int n = 0;
        for (const auto& sub : subs) n += sub->root == root;
        return n;
    }

    std::vector<std::shared_ptr<Sub>> subs;
    std::set<std::string> unwatchable;
};

// Records every report; can hold reports open or make them fail.
struct Reports {
    std::vector<FolderChanges> received;
    int running = 0;
    int mostAtOnce = 0;
    bool hold = false;
    std::vector<std::exception_ptr> failures;  // thrown by the next reports, in order
};

QCoro::Task<void> report(std::shared_ptr<Reports> reports, FolderChanges changes) {
    reports->received.push_back(std::move(changes));
    reports->mostAtOnce = std::max(reports->mostAtOnce, ++reports->running);
    while (reports->hold) co_await wait(Timing{.scale = 0.001}, "hold", 1000ms);
    --reports->running;
    if (!reports->failures.empty()) {
        auto failure = reports->failures.front();
        reports->failures.erase(reports->failures.begin());
        std::rethrow_exception(failure);
    }
}

class WatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        root = dir.path().toStdString() + "/root";
        other = dir.path().toStdString() + "/other";
        QDir().mkpath(QString::fromStdString(root + "/P"));
        QDir().mkpath(QString::fromStdString(other));
        timing.scale = 0.01;  // debounce 20 ms, restart 50 ms
        timing.unwatchedRescan = 10000ms;
        timing.onWait = [this](std::string_view what, Millis d) { waits.emplace_back(what, d); };
    }

    std::shared_ptr<RootWatcher> makeWatcher() {
        auto r = reports;
        return std::make_shared<RootWatcher>([r](FolderChanges c) { return report(r, std::move(c)); }, source, timing,
                                             [this](std::string text) { notices.push_back(text); });
    }

    void touch(const std::string& path) { std::ofstream(path) << "x"; }

    void event(Kind kind, const std::string& path, bool isFolder = false,
               std::optional<std::string> destination = std::nullopt) {
        auto* sub = source->live(root);
        ASSERT_NE(sub, nullptr);
        sub->handlers.onEvent(ChangeEvent{kind, path, isFolder, std::move(destination)});
    }

    bool reportsReach(size_t n, std::chrono::milliseconds timeout = 5s) {
        return test::waitUntil([&] { return reports->received.size() >= n; }, timeout);
    }

    QTemporaryDir dir;
    std::string root, other;
    Timing timing;
    std::vector<std::pair<std::string, Millis>> waits;
    std::vector<std::string> notices;
    std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
    std::shared_ptr<Reports> reports = std::make_shared<Reports>();
};

TEST(CollectChanges, Table) {
    struct Case {
        const char* what;
        std::vector<std::string> changed, created, removed;
        std::set<std::string> existing;
        FolderChanges expected;
    };
    const Case cases[] = {
        {"a removal whose path exists again is not reported",
         {"/r"},
         {},
         {"/r/f", "/r/g"},
         {"/r/f"},
         {{"/r"}, {}, {"/r/g"}}},
        {"a removal that is also changed or created is not reported",
         {"/r", "/r/d"},
         {"/r/e"},
         {"/r/d", "/r/e"},
         {},
         {{"/r", "/r/d"}, {"/r/e"}, {}}},
        {"only topmost created folders; changed inside them dropped",
         {"/r/P", "/r/P/a", "/r/P/a/b", "/r/Pa"},
         {"/r/P/a", "/r/P/a/b", "/r/P/a/b/c", "/r/Pa/x"},
         {},
         {},
         {{"/r/P", "/r/Pa"}, {"/r/P/a", "/r/Pa/x"}, {}}},
        {"a created root swallows everything below it", {"/r", "/r/x"}, {"/r/x/y", "/r"}, {}, {}, {{}, {"/r"}, {}}},
    };
    for (const Case& c : cases) {
        const auto exists = [&](const std::string& p) { return c.existing.count(p) > 0; };
        EXPECT_EQ(collectChanges(c.changed, c.created, c.removed, exists), c.expected) << c.what;
    }
}

TEST_F(WatcherTest, SortsEventsIntoOneReportAfterQuietPeriod) {
    struct Case {
        const char* what;
        std::vector<ChangeEvent> events;
        FolderChanges expected;
    };
    const std::string P = root + "/P";
    const Case cases[] = {
        {"saving a file", {{Kind::created, P + "/f.txt"}, {Kind::modified, P + "/f.txt"}}, {{P}, {}, {}}},
        {"mkdir -p a/b/c",
         {{Kind::created, P + "/a", true}, {Kind::created, P + "/a/b", true}, {Kind::created, P + "/a/b/c", true}},
         {{P}, {P + "/a"}, {}}},
        {"deleting a file", {{Kind::deleted, P + "/gone.txt"}}, {{P}, {}, {P + "/gone.txt"}}},
        {"renaming a file", {{Kind::moved, P + "/old.txt", false, P + "/new.txt"}}, {{P}, {}, {P + "/old.txt"}}},
        {"moving a folder out of every root", {{Kind::moved, P + "/d", true, other + "/d"}}, {{P}, {}, {P + "/d"}}},
        {"a folder moved within the root",
         {{Kind::moved, P + "/d", true, root + "/Q/d"}},
         {{P, root + "/Q"}, {root + "/Q/d"}, {P + "/d"}}},
        {"paths are normalised", {{Kind::modified, P + "//./x/../f.txt"}}, {{P}, {}, {}}},
    };
    for (const Case& c : cases) {
        reports->received.clear();
        auto watcher = makeWatcher();
        watcher->watch({root});
        for (const ChangeEvent& e : c.events) event(e.kind, e.path, e.isFolder, e.destination);
        ASSERT_TRUE(reportsReach(1)) << c.what;
        test::spin(100ms);
        ASSERT_EQ(reports->received.size(), 1u) << c.what;
        EXPECT_EQ(reports->received[0], c.expected) << c.what;
        test::runTask(watcher->stop());
    }
}

TEST_F(WatcherTest, DropsEventsOfRootsSkippedNamesAndOutsiders) {
    const std::string P = root + "/P";
    const std::vector<ChangeEvent> dropped = {
        {Kind::modified, root, true},                                   // the root folder itself
        {Kind::created, root + "/", true},                              // the same, not normalised
        {Kind::modified, P, true},                                      // a folder's own attributes
        {Kind::moved, P + "/.obrisk-part-7", false, P + "/photo.jpg"},  // a download's partial file
        {Kind::created, P + "/.DS_Store"},                              // skipped file name
        {Kind::created, P + "/.Trash-1000/files/x"},                    // below a skipped folder
        {Kind::created, other + "/x"},                                  // outside every root
    };
    auto watcher = makeWatcher();
    watcher->watch({root});
    for (const ChangeEvent& e : dropped) event(e.kind, e.path, e.isFolder, e.destination);
    test::spin(150ms);
    EXPECT_TRUE(reports->received.empty());

    EXPECT_TRUE(RootWatcherTest::_ignored(watcher, P + "/.obrisk-part-1/x"));
    EXPECT_TRUE(RootWatcherTest::_ignored(watcher, "/elsewhere"));
    EXPECT_FALSE(RootWatcherTest::_ignored(watcher, P + "/.OBRISK"));
    EXPECT_FALSE(RootWatcherTest::_ignored(watcher, root));
    test::runTask(watcher->stop());
}

TEST_F(WatcherTest, TwoThousandPendingFoldersFlushAtOnce) {
    timing.debounce = 600000ms;  // ten minutes even when scaled: only the limit can flush
    timing.scale = 1.0;
    auto watcher = makeWatcher();
    watcher->watch({root});
    for (int i = 0; i < 1998; ++i) {
        const std::string folder = root + "/P/f" + std::to_string(i);
        event(Kind::created, folder, true);
        event(Kind::created, folder + "/file.txt");  // changed and created: one folder
    }
    test::spin(50ms);
    EXPECT_TRUE(reports->received.empty());
    event(Kind::created, root + "/P/last", true);  // 1,999 created + P changed = 2,000
    ASSERT_TRUE(reportsReach(1));
    EXPECT_EQ(reports->received[0].created.size(), 1999u);
    EXPECT_EQ(reports->received[0].changed, std::vector<std::string>{root + "/P"});  // the others lie in created
    test::runTask(watcher->stop());
}

TEST_F(WatcherTest, EventsDuringARunningReportGoToTheNextOne) {
    auto watcher = makeWatcher();
    watcher->watch({root});
    reports->hold = true;
    event(Kind::modified, root + "/P/a.txt");
    ASSERT_TRUE(reportsReach(1));
    EXPECT_TRUE(watcher->reporting());
    QDir().mkpath(QString::fromStdString(root + "/Q"));
    event(Kind::modified, root + "/Q/b.txt");
    test::spin(200ms);  // flushes come due meanwhile and are put off
    EXPECT_EQ(reports->received.size(), 1u);
    reports->hold = false;
    ASSERT_TRUE(reportsReach(2));
    EXPECT_EQ(reports->received[1].changed, std::vector<std::string>{root + "/Q"});
    EXPECT_EQ(reports->mostAtOnce, 1);
    test::runTask(watcher->stop());
}

TEST_F(WatcherTest, FailuresWorthRetryingAreSentAgainAloneRefusalsAreDropped) {
    struct Case {
        const char* what;
        std::exception_ptr failure;
        bool retried;
    };
    const Case cases[] = {
        {"server failing", std::make_exception_ptr(ApiException(503, "busy")), true},
        {"too many requests", std::make_exception_ptr(ApiException(429, "slow down")), true},
        {"transport", std::make_exception_ptr(TransportError(1, "Connection refused")), true},
        {"time-out", std::make_exception_ptr(TimeoutError()), true},
        {"refused", std::make_exception_ptr(ApiException(422, "Unprocessable")), false},
        {"bad request", std::make_exception_ptr(ApiException(400, "Bad request")), false},
        {"unauthorized", std::make_exception_ptr(UnauthorizedException()), false},
    };
    QDir().mkpath(QString::fromStdString(root + "/Q"));
    const FolderChanges later{{root + "/Q"}, {}, {}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reports = std::make_shared<Reports>();
        waits.clear();
        auto watcher = makeWatcher();
        watcher->watch({root});
        reports->failures = {c.failure};
        event(Kind::deleted, root + "/P/gone.txt");
        ASSERT_TRUE(reportsReach(1));
        const FolderChanges failed = reports->received[0];
        event(Kind::modified, root + "/Q/b.txt");
        ASSERT_TRUE(reportsReach(c.retried ? 3 : 2));
        test::spin(10 * timing.real(timing.changeRetryStart));
        // The later change travels alone, never merged into the failed report.
        const auto& got = reports->received;
        EXPECT_EQ(std::count(got.begin(), got.end(), later), 1);
        EXPECT_EQ(std::count(got.begin(), got.end(), failed), c.retried ? 2 : 1);
        EXPECT_EQ(got.size(), c.retried ? 3u : 2u);
        const auto retryWait = std::make_pair(std::string("change report retry"), Millis(2000));
        EXPECT_EQ(std::count(waits.begin(), waits.end(), retryWait), c.retried ? 1 : 0);
        test::runTask(watcher->stop());
    }
}

TEST_F(WatcherTest, RetriesWaitLongerEachTimeUpToFiveMinutesAndStopWithTheWatcher) {
    timing.scale = 0.0001;
    auto watcher = makeWatcher();
    watcher->watch({root});
    for (int i = 0; i < 10; ++i) reports->failures.push_back(std::make_exception_ptr(ApiException(502, "down")));
    event(Kind::modified, root + "/P/a.txt");
    ASSERT_TRUE(reportsReach(11));
    std::vector<Millis> retryWaits;
    for (const auto& [what, duration] : waits)
        if (what == "change report retry") retryWaits.push_back(duration);
    const std::vector<Millis> expected{2000ms,  4000ms,   8000ms,   16000ms,  32000ms,
                                       64000ms, 128000ms, 256000ms, 300000ms, 300000ms};
    EXPECT_EQ(retryWaits, expected);
    for (const auto& received : reports->received) EXPECT_EQ(received, reports->received[0]);

    test::runTask(watcher->stop());

    // A stopped watcher sends nothing more.
    timing.scale = 0.01;
    timing.changeRetryStart = 10000ms;
    watcher = makeWatcher();
    watcher->watch({root});
    reports->failures = {std::make_exception_ptr(ApiException(500, "down"))};
    event(Kind::modified, root + "/P/b.txt");
    ASSERT_TRUE(reportsReach(12));
    test::runTask(watcher->stop());
    test::spin(3 * timing.real(timing.changeRetryStart));
    EXPECT_EQ(reports->received.size(), 12u);
}

TEST_F(WatcherTest, AFailedSubscriptionRestartsAndReindexesTheRoot) {
    auto watcher = makeWatcher();
    watcher->watch({root});
    source->live(root)->handlers.onError("Too many changes at once.");
    EXPECT_TRUE(watcher->watchedRoots().empty());
    ASSERT_TRUE(test::waitUntil([&] { return source->subscriptionsOf(root) == 2; }));
    EXPECT_EQ(watcher->watchedRoots(), std::vector<std::string>{root});
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0], std::make_pair(std::string("watch restart"), Millis(5000)));
    test::spin(100ms);
    EXPECT_TRUE(reports->received.empty());  // not before the new watch is complete
    source->live(root)->handlers.onReady();
    ASSERT_TRUE(reportsReach(1));
    EXPECT_EQ(reports->received[0], (FolderChanges{{}, {root}, {}}));
    test::runTask(watcher->stop());
}

TEST_F(WatcherTest, AnEndedSubscriptionOfAMissingRootStaysUnwatched) {
    auto watcher = makeWatcher();
    watcher->watch({root});
    QDir(QString::fromStdString(root)).removeRecursively();
    source->live(root)->handlers.onEnd();
    test::spin(300ms);
    EXPECT_EQ(source->subscriptionsOf(root), 1);
    EXPECT_TRUE(watcher->watchedRoots().empty());
    QDir().mkpath(QString::fromStdString(root));
    watcher->watch({root});  // the runner noticed it is back
    EXPECT_EQ(watcher->watchedRoots(), std::vector<std::string>{root});
    test::runTask(watcher->stop());
}

TEST_F(WatcherTest, StopEndsRestartsAndDropsPendingChanges) {
    auto watcher = makeWatcher();
    watcher->watch({root, other});
    event(Kind::modified, root + "/P/a.txt");
    source->live(other)->handlers.onEnd();
    test::runTask(watcher->stop());
    EXPECT_TRUE(watcher->watchedRoots().empty());
    for (const auto& sub : source->subs) EXPECT_TRUE(sub->cancelled);
    test::spin(300ms);
    EXPECT_TRUE(reports->received.empty());
    EXPECT_EQ(source->subscriptionsOf(other), 1);
}

TEST_F(WatcherTest, WatchFollowsTheGivenRoots) {
    source->unwatchable.insert(other);
    auto watcher = makeWatcher();
    watcher->watch({root, other});
    EXPECT_EQ(watcher->watchedRoots(), std::vector<std::string>{root});  // other failed: unwatched, no retry
    source->unwatchable.clear();
    auto* first = source->live(root);
    watcher->watch({other});
    EXPECT_TRUE(first->cancelled);
    EXPECT_EQ(watcher->watchedRoots(), std::vector<std::string>{other});
    test::runTask(watcher->stop());
}

TEST_F(WatcherTest, UnwatchedFoldersAreNamedAndRescannedRegularly) {
    auto watcher = makeWatcher();
    watcher->watch({root});
    const std::string deep = root + "/P/deep";
    source->live(root)->handlers.onUnwatched({deep}, "raise fs.inotify.max_user_watches");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("fs.inotify.max_user_watches"), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find("1 folder"), std::string::npos) << notices[0];
    ASSERT_TRUE(reportsReach(2, 10s));
    for (const FolderChanges& c : reports->received) EXPECT_EQ(c, (FolderChanges{{}, {deep}, {}}));
    EXPECT_EQ(waits[0], std::make_pair(std::string("unwatched rescan"), Millis(10000)));
    EXPECT_EQ(watcher->unwatchedFolders(), std::vector<std::string>{deep});
    test::runTask(watcher->stop());
    const size_t after = reports->received.size();
    test::spin(300ms);
    EXPECT_EQ(reports->received.size(), after);
}

}  // namespace
}  // namespace obrisk
