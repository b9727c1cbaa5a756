// The inotify change source on real folders, alone and under the root
// watcher: real events, real moves, real limits.

#include "core/base/errors.h"
#include "core/index/watcher.h"
#include "platform/inotify_change_source.h"

#include "support/change_printers.h"
#include "support/run_task.h"
#include "support/test_files.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QTemporaryDir>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace obrisk {
namespace {

using namespace std::chrono_literals;
using Kind = ChangeEvent::Kind;
namespace fs = std::filesystem;
using test::write;

// Accumulates everything one subscription's handlers deliver. The handler lambdas share ownership
// of it, so the object outlives the subscription's callbacks even if the test drops its own
// pointer first.
struct Collected {
    std::vector<ChangeEvent> events;
    std::vector<std::string> errors;
    std::vector<std::string> unwatched;
    bool ready = false;
    bool ended = false;

    // Compares whole events with ==, so the kind, the path, the folder flag and the destination
    // must all match.
    bool has(const ChangeEvent& wanted) const {
        return std::find(events.begin(), events.end(), wanted) != events.end();
    }
    // Matches a path as either the source or the destination of an event, so a move is found under
    // either name. The tests use it as the condition to wait for.
    bool any(const std::string& path) const {
        for (const auto& e : events) {
            if (e.path == path || e.destination == path) return true;
        }
        return false;
    }
};

// Builds handlers that each write into the shared Collected. onUnwatched appends the folders it is
// given and ignores its second argument.
ChangeHandlers collect(std::shared_ptr<Collected> c) {
    ChangeHandlers h;
    h.onEvent = [c](ChangeEvent e) { c->events.push_back(std::move(e)); };
    h.onError = [c](std::string reason) { c->errors.push_back(std::move(reason)); };
    h.onEnd = [c] { c->ended = true; };
    h.onReady = [c] { c->ready = true; };
    h.onUnwatched = [c](std::vector<std::string> folders, std::string) {
        c->unwatched.insert(c->unwatched.end(), folders.begin(), folders.end());
    };
    return h;
}

// Writes a kernel setting and puts the old value back when it goes.
class SysctlOverride {
public:
    // Reads the current value before writing anything. If that read fails, nothing is written and
    // nothing will be restored. ok() is true only when both the read and the write succeeded.
    SysctlOverride(std::string path, long value) : _path(std::move(path)) {
        std::ifstream in(_path);
        _ok = static_cast<bool>(in >> _old);
        if (_ok) _ok = put(value);
    }
    ~SysctlOverride() { restore(); }
    // Clears _ok after putting the old value back, so the destructor writes nothing more after an
    // explicit restore().
    void restore() {
        if (_ok) put(_old);
        _ok = false;
    }
    bool ok() const { return _ok; }

private:
    // Flushes before testing the stream, so a value the kernel refuses shows up here as a failed
    // stream rather than only when the file closes.
    bool put(long value) {
        std::ofstream out(_path);
        out << value;
        out.flush();
        return static_cast<bool>(out);
    }
    std::string _path;
    long _old = 0;
    bool _ok = false;
};

class InotifyTest : public ::testing::Test {
protected:
    // Sets up root/P, which is watched, and outside as its sibling, so tests can move folders
    // across the edge of the root.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        base = dir.path().toStdString();
        root = base + "/root";
        outside = base + "/outside";
        fs::create_directories(root + "/P");
        fs::create_directories(outside);
    }

    // Returns only once onReady has run. The changes a test makes afterwards therefore come after
    // the subscription reported itself ready.
    std::unique_ptr<ChangeSubscription> subscribe(const std::string& path, std::shared_ptr<Collected> c) {
        auto subscription = source.subscribe(path, collect(c));
        EXPECT_FALSE(c->ready);  // handlers run from the loop, never inside subscribe()
        EXPECT_TRUE(test::waitUntil([&] { return c->ready; }));
        return subscription;
    }

    QTemporaryDir dir;
    std::string base, root, outside;
    // Declared after dir, so it is destroyed first and its watches go before the temporary folder
    // is removed.
    InotifyChangeSource source;
};

TEST_F(InotifyTest, RenamesArriveAsOneMoveAndMovedFoldersStayWatched) {
    write(root + "/P/f.txt");
    fs::create_directories(root + "/P/d/inner");
    auto c = std::make_shared<Collected>();
    auto subscription = subscribe(root, c);

    fs::rename(root + "/P/f.txt", root + "/P/g.txt");
    fs::rename(root + "/P/d", root + "/e");
    // Waits on the second rename, then checks both. A folder move carries the folder flag, while
    // the file move does not.
    ASSERT_TRUE(test::waitUntil([&] { return c->any(root + "/e"); }));
    EXPECT_TRUE(c->has({Kind::moved, root + "/P/f.txt", false, root + "/P/g.txt"}));
    EXPECT_TRUE(c->has({Kind::moved, root + "/P/d", true, root + "/e"}));

    write(root + "/e/inner/new.txt");  // the watch moved along, with its new path
    EXPECT_TRUE(test::waitUntil([&] { return c->any(root + "/e/inner/new.txt"); }));
    // The watch must report the new path only. The old path must never appear for a file created
    // after the move.
    EXPECT_FALSE(c->any(root + "/P/d/inner/new.txt"));
    test::runTask(subscription->cancel());
}

TEST_F(InotifyTest, MovesAcrossTheRootAreDeletionsAndCreations) {
    fs::create_directories(root + "/P/leaving/sub");
    fs::create_directories(outside + "/coming/sub");
    auto c = std::make_shared<Collected>();
    auto subscription = subscribe(root, c);

    fs::rename(root + "/P/leaving", outside + "/leaving");
    fs::rename(outside + "/coming", root + "/P/coming");
    ASSERT_TRUE(test::waitUntil([&] { return c->any(root + "/P/leaving") && c->any(root + "/P/coming"); }));
    EXPECT_TRUE(c->has({Kind::deleted, root + "/P/leaving", true, std::nullopt}));
    EXPECT_TRUE(c->has({Kind::created, root + "/P/coming", true, std::nullopt}));

    // Clears the list, so the checks below see only events caused by the two writes.
    c->events.clear();
    write(outside + "/leaving/sub/away.txt");   // no longer watched
    write(root + "/P/coming/sub/arrived.txt");  // watched since it came in
    ASSERT_TRUE(test::waitUntil([&] { return c->any(root + "/P/coming/sub/arrived.txt"); }));
    // Gives any stray event about away.txt time to arrive after arrived.txt before the list is
    // checked.
    test::spin(100ms);
    for (const auto& e : c->events) EXPECT_EQ(e.path.find("away"), std::string::npos) << e.path;
    test::runTask(subscription->cancel());
}

// Waits for at least two identical created events for root/a. It then proves that c got a watch: a
// file written into c after that must be reported.
TEST_F(InotifyTest, NewFolderTreesAreWatchedAndReportedOnceComplete) {
    auto c = std::make_shared<Collected>();
    auto subscription = subscribe(root, c);
    // Made before the loop runs again: the watches for b and c come later.
    fs::create_directories(root + "/a/b/c");
    write(root + "/a/b/c/early.txt");
    ASSERT_TRUE(test::waitUntil([&] {
        return std::count(c->events.begin(), c->events.end(), ChangeEvent{Kind::created, root + "/a", true}) >= 2;
    }));
    write(root + "/a/b/c/later.txt");
    EXPECT_TRUE(test::waitUntil([&] { return c->any(root + "/a/b/c/later.txt"); }));
    test::runTask(subscription->cancel());
}

// The names include a newline, quotes and raw high bytes. Each must come back as the exact path
// bytes in a created event.
TEST_F(InotifyTest, OddNamesSpecialFilesAndLinksArriveAsTheyAre) {
    fs::create_directories(outside + "/target");
    auto c = std::make_shared<Collected>();
    ::symlink(".", (root + "/P/loop").c_str());  // a loop: never followed
    auto subscription = subscribe(root, c);
    const std::vector<std::string> names = {"new\nline.txt", "quo\"te's.txt", std::string("bad\xff\xfe.txt")};
    for (const auto& name : names) write(root + "/P/" + name);
    ASSERT_EQ(::mkfifo((root + "/P/pipe").c_str(), 0600), 0);
    ::symlink((outside + "/target").c_str(), (root + "/P/link").c_str());
    // The link is made last, so once it is seen, the earlier files and the pipe are checked.
    ASSERT_TRUE(test::waitUntil([&] { return c->any(root + "/P/link"); }));
    for (const auto& name : names) EXPECT_TRUE(c->has({Kind::created, root + "/P/" + name, false})) << name;
    EXPECT_TRUE(c->has({Kind::created, root + "/P/pipe", false}));
    EXPECT_TRUE(c->has({Kind::created, root + "/P/link", false}));
    c->events.clear();
    // Writes into the link's target. Nothing may arrive, because the link is reported as a plain
    // entry and never followed.
    write(outside + "/target/through-link.txt");
    test::spin(150ms);
    EXPECT_TRUE(c->events.empty());
    test::runTask(subscription->cancel());
    fs::remove(root + "/P/" + names[2]);  // a name QTemporaryDir cannot spell
}

// Cancelling stops delivery without an end. onEnd must not run, so a cancel is not reported as the
// root going away.
TEST_F(InotifyTest, CancelStopsDelivery) {
    auto c = std::make_shared<Collected>();
    auto subscription = subscribe(root, c);
    test::runTask(subscription->cancel());
    write(root + "/P/after.txt");
    test::spin(150ms);
    EXPECT_TRUE(c->events.empty());
    EXPECT_FALSE(c->ended);
}

// subscribe() fails right away for a path that is a file or does not exist, by throwing rather
// than calling a handler.
TEST_F(InotifyTest, ARootThatIsAFileOrMissingCannotBeWatched) {
    write(base + "/file");
    for (const std::string& path : {base + "/file", base + "/missing"}) {
        auto c = std::make_shared<Collected>();
        EXPECT_THROW(source.subscribe(path, collect(c)), FileSystemError) << path;
    }
}

TEST_F(InotifyTest, TheRootGoingAwayEndsTheSubscription) {
    struct Case {
        const char* what;
        std::function<void()> action;
    };
    const Case cases[] = {
        {"deleted", [&] { fs::remove_all(root); }},
        {"moved", [&] { fs::rename(root, base + "/renamed"); }},
    };
    for (const Case& kase : cases) {
        // Both actions take root away. Each case therefore clears a leftover renamed folder and
        // rebuilds root/P/x first.
        fs::remove_all(base + "/renamed");
        fs::create_directories(root + "/P/x");
        auto c = std::make_shared<Collected>();
        auto subscription = subscribe(root, c);
        kase.action();
        EXPECT_TRUE(test::waitUntil([&] { return c->ended; })) << kase.what;
        // The root vanishing is an end, not an error.
        EXPECT_TRUE(c->errors.empty()) << kase.what;
    }
}

TEST_F(InotifyTest, AnUnmountedRootEndsTheSubscription) {
    fs::create_directories(base + "/mnt");
    // Mounting needs privileges the test may not have. In that case it skips instead of failing.
    if (::mount("tmpfs", (base + "/mnt").c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    fs::create_directories(base + "/mnt/P");
    auto c = std::make_shared<Collected>();
    auto subscription = subscribe(base + "/mnt", c);
    // A lazy detach removes the mount even while the subscription still holds watches inside it.
    ASSERT_EQ(::umount2((base + "/mnt").c_str(), MNT_DETACH), 0);
    EXPECT_TRUE(test::waitUntil([&] { return c->ended; }));
}

TEST_F(InotifyTest, AQueueOverflowIsAnError) {
    SysctlOverride small("/proc/sys/fs/inotify/max_queued_events", 16);
    if (!small.ok()) GTEST_SKIP() << "cannot change max_queued_events here";
    auto c = std::make_shared<Collected>();
    auto subscription = source.subscribe(root, collect(c));  // the queue size is taken now
    // Puts the limit back right after subscribing, so only this subscription gets the small queue.
    small.restore();
    ASSERT_TRUE(test::waitUntil([&] { return c->ready; }));
    // A hundred writes far exceed a queue of 16 events.
    for (int i = 0; i < 100; ++i) write(root + "/P/f" + std::to_string(i));
    EXPECT_TRUE(test::waitUntil([&] { return !c->errors.empty(); }));
    // Overflow is reported as an error and the subscription does not end.
    EXPECT_FALSE(c->ended);
}

// The limit is lowered in a user namespace of its own (the watch limit
// counts per namespace), so nothing else on the machine runs short.
TEST_F(InotifyTest, TheWatchLimitLeavesTheRestWatchedAndNamesTheFolders) {
    // The child run is filtered to this one test by its full name.
    const char* test = "InotifyTest.TheWatchLimitLeavesTheRestWatchedAndNamesTheFolders";
    // The environment variable tells the child run from the parent. The parent only launches the
    // child and reports its exit status.
    if (!std::getenv("OBRISK_LOW_WATCH_LIMIT")) {
        if (std::system("unshare -U -r true 2>/dev/null") != 0) GTEST_SKIP() << "no user namespaces here";
        const std::string self = fs::read_symlink("/proc/self/exe");
        // With -r the child is root in the new user namespace, so it may write that namespace's
        // watch limit.
        const std::string command = "OBRISK_LOW_WATCH_LIMIT=1 unshare -U -r '" + self + "' --gtest_filter=" + test;
        EXPECT_EQ(std::system(command.c_str()), 0) << "the run in its own namespace failed (see its output)";
        return;
    }
    // With one watch per folder, root, P and sixty d folders need 62 watches against a limit of
    // 10. That leaves over 50 unwatched.
    std::ofstream("/proc/sys/user/max_inotify_watches") << 10;
    for (int i = 0; i < 60; ++i) fs::create_directories(root + "/P/d" + std::to_string(i));
    auto c = std::make_shared<Collected>();
    auto subscription = subscribe(root, c);
    EXPECT_GE(c->unwatched.size(), 50u);
    // Every unwatched folder must be one of the d folders. This shows that root and P got their
    // watches.
    for (const std::string& folder : c->unwatched) EXPECT_EQ(folder.rfind(root + "/P/d", 0), 0u) << folder;
    EXPECT_TRUE(c->errors.empty());
    write(root + "/P/still-watched.txt");
    // Folders that did get a watch still report changes.
    EXPECT_TRUE(test::waitUntil([&] { return c->any(root + "/P/still-watched.txt"); }));
    test::runTask(subscription->cancel());
}

// Under the root watcher: real events become the change sets of the reports.

struct Reports {
    std::vector<FolderChanges> received;
    // While set, record() keeps looping, so the watcher's current report stays running.
    bool hold = false;
};

// Stores the report first, then waits in short steps until hold is cleared.
QCoro::Task<void> record(std::shared_ptr<Reports> reports, FolderChanges changes) {
    reports->received.push_back(std::move(changes));
    while (reports->hold) co_await wait(Timing{.scale = 0.001}, "hold", 1000ms);
}

class InotifyWatcherTest : public InotifyTest {
protected:
    // Each watcher gets its own InotifyChangeSource. Passing settle as false skips the wait for
    // the initial walk.
    std::shared_ptr<RootWatcher> makeWatcher(Timing timing, bool settle = true) {
        auto r = reports;
        auto watcher = std::make_shared<RootWatcher>([r](FolderChanges c) { return record(r, std::move(c)); },
                                                     std::make_shared<InotifyChangeSource>(), timing);
        watcher->watch({root});
        if (settle) test::spin(100ms);  // let the walk finish
        return watcher;
    }

    std::shared_ptr<Reports> reports = std::make_shared<Reports>();
};

TEST_F(InotifyWatcherTest, RealChangesBecomeChangeSets) {
    const std::string P = root + "/P";
    struct Case {
        const char* what;
        std::function<void()> before;
        std::function<void()> action;
        std::optional<FolderChanges> expected;  // none: nothing is reported
    };
    const Case cases[] = {
        {"saving a file", [] {}, [&] { write(P + "/notes.txt", "hello"); }, FolderChanges{{P}, {}, {}}},
        {"mkdir -p a/b/c", [] {}, [&] { fs::create_directories(P + "/a/b/c"); }, FolderChanges{{P}, {P + "/a"}, {}}},
        {"deleting a file", [&] { write(P + "/old.txt"); }, [&] { fs::remove(P + "/old.txt"); },
         FolderChanges{{P}, {}, {P + "/old.txt"}}},
        {"deleting and re-creating a file within the quiet period", [&] { write(P + "/same.txt"); },
         [&] {
             // Deleting and re-creating the file inside the quiet period must yield only the
             // changed folder P, with no deletion.
             fs::remove(P + "/same.txt");
             write(P + "/same.txt", "again");
         },
         FolderChanges{{P}, {}, {}}},
        {"renaming a file", [&] { write(P + "/before.txt"); }, [&] { fs::rename(P + "/before.txt", P + "/after.txt"); },
         FolderChanges{{P}, {}, {P + "/before.txt"}}},
        {"moving a folder out of every root", [&] { fs::create_directories(P + "/gone/x"); },
         [&] { fs::rename(P + "/gone", outside + "/gone"); }, FolderChanges{{P}, {}, {P + "/gone"}}},
        {"a download's partial file moved to its final name", [&] { write(P + "/.obrisk-part-42", "bytes"); },
         [&] { fs::rename(P + "/.obrisk-part-42", P + "/photo.jpg"); }, std::nullopt},
    };
    Timing timing;
    timing.scale = 0.1;  // 200 ms of quiet
    for (const Case& c : cases) {
        // Each case starts from a fresh tree. Changes made in before() happen before the watcher
        // exists, so they are never reported.
        fs::remove_all(root);
        fs::remove_all(outside);
        fs::create_directories(P);
        fs::create_directories(outside);
        c.before();
        reports->received.clear();
        auto watcher = makeWatcher(timing);
        c.action();
        if (c.expected) {
            ASSERT_TRUE(test::waitUntil([&] { return !reports->received.empty(); })) << c.what;
            // Waits twice the quiet period after the first report, so a second report would show.
            test::spin(400ms);
            ASSERT_EQ(reports->received.size(), 1u) << c.what;
            EXPECT_EQ(reports->received[0], *c.expected) << c.what;
        } else {
            // Waits three times the quiet period, so a report would have come if one were due.
            test::spin(600ms);
            EXPECT_TRUE(reports->received.empty()) << c.what;
        }
        // Stops the watcher before the next case removes the tree it watches.
        test::runTask(watcher->stop());
    }
}

TEST_F(InotifyWatcherTest, TwoThousandNewFoldersAreReportedWithoutWaitingForQuiet) {
    Timing timing;
    // 600000 ms is ten minutes of quiet, far longer than the test waits.
    timing.debounce = 600000ms;  // only the pending limit can start the report
    auto watcher = makeWatcher(timing);
    for (int i = 0; i < 2000; ++i) {
        ::mkdir((root + "/P/n" + std::to_string(i)).c_str(), 0755);
        // Every hundred folders the event loop runs, so the watcher drains inotify during the
        // burst instead of after it.
        if (i % 100 == 0) QCoreApplication::processEvents();
    }
    ASSERT_TRUE(test::waitUntil([&] { return !reports->received.empty(); }));
    // At least 1999 of the 2000 folders must be in the first report. Every folder sits in P, so P
    // is the only changed folder.
    EXPECT_GE(reports->received[0].created.size(), 1999u);
    EXPECT_EQ(reports->received[0].changed, std::vector<std::string>{root + "/P"});
    test::runTask(watcher->stop());
}

TEST_F(InotifyWatcherTest, ChangesDuringARunningReportFollowInTheNextOne) {
    Timing timing;
    timing.scale = 0.1;
    auto watcher = makeWatcher(timing);
    reports->hold = true;
    write(root + "/P/first.txt");
    ASSERT_TRUE(test::waitUntil([&] { return !reports->received.empty(); }));
    fs::create_directories(root + "/Q");
    write(root + "/Q/second.txt");
    // Q and its file change while the first report is held. No second report may start while the
    // first is still running.
    test::spin(500ms);
    EXPECT_EQ(reports->received.size(), 1u);
    reports->hold = false;
    ASSERT_TRUE(test::waitUntil([&] { return reports->received.size() == 2; }));
    // The held-back changes arrive next: root changed and Q created. P's earlier file is not
    // repeated.
    EXPECT_EQ(reports->received[1], (FolderChanges{{root}, {root + "/Q"}, {}}));
    test::runTask(watcher->stop());
}

TEST_F(InotifyWatcherTest, AnOverflowedRootIsWatchedAgainAndReindexed) {
    Timing timing;
    timing.scale = 0.01;
    // Declared outside the block, so the watcher outlives the SysctlOverride. The limit is
    // restored as soon as the watcher has subscribed.
    std::shared_ptr<RootWatcher> watcher;
    {
        // Read once, when the instance is made: the small queue is this
        // subscription's alone.
        SysctlOverride small("/proc/sys/fs/inotify/max_queued_events", 16);
        if (!small.ok()) GTEST_SKIP() << "cannot change max_queued_events here";
        watcher = makeWatcher(timing, false);
    }
    test::spin(100ms);
    for (int i = 0; i < 100; ++i) write(root + "/P/f" + std::to_string(i));
    // The first subscription overflowed; its successor (with the normal queue)
    // is followed by a full re-index of the root.
    ASSERT_TRUE(test::waitUntil([&] {
        // A report whose created list is exactly the root marks the full re-index that follows the
        // overflow.
        for (const auto& r : reports->received) {
            if (r.created == std::vector<std::string>{root}) return true;
        }
        return false;
    }));
    // After the overflow the root is still the one watched root.
    EXPECT_EQ(watcher->watchedRoots(), std::vector<std::string>{root});
    test::runTask(watcher->stop());
}

}  // namespace
}  // namespace obrisk
