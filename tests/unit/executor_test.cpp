/*
 * Drives CommandExecutor through execute with recording fakes for indexing, transfers, removal
 * reports and thumbnails, over a sandbox of two roots, a and b, in a temporary folder. Each test
 * sends a command type with a JSON payload and then checks three things: the returned object, the
 * files on disk, and what the fakes recorded. The fakes record which paths were indexed and how,
 * which were reported removed, and which thumbnails were asked for. SetUp empties the home trash
 * so trashed names start fresh, and snapshot digests the test folder and the trash so refused
 * commands can be shown to change nothing.
 */
#include "core/agent/executor.h"
#include "core/base/errors.h"
#include "core/files/disk.h"
#include "core/files/fs.h"
#include "core/files/paths.h"
#include "core/files/sandbox.h"
#include "core/files/trash.h"
#include "platform/runner_facilities.h"
#include "support/run_task.h"
#include "support/test_files.h"

#include <gtest/gtest.h>
#include <QCoroTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace obrisk {
// The executor's inner checks, reached as its friend.
struct CommandExecutorTest {
    // _mustBeReadable throws CommandFailure for a folder this process cannot open. Files and
    // missing paths pass.
    static void _mustBeReadable(const std::string& path) { CommandExecutor::_mustBeReadable(path); }
    // Maps a FileSystemError to the failure text, so the wording can be checked without a real
    // unreadable folder.
    static std::string unreadable(const FileSystemError& error) { return CommandExecutor::_unreadable(error).what(); }
};

namespace {

using test::read;
using test::runTask;
using test::write;

// Records each path with its recursive flag and reports one indexed entry. The progress callback
// is ignored.
class RecordingIndexer : public PathIndexer {
public:
    QCoro::Task<int64_t> indexPath(std::string path, bool recursive, std::function<void(int64_t)>) override {
        calls.emplace_back(path, recursive);
        co_return 1;
    }
    std::vector<std::pair<std::string, bool>> calls;
};

// Records the direction and payload and returns a fixed object, so a test can see the command was
// handed on and what came back.
class RecordingTransfers : public FileTransfers {
public:
    QCoro::Task<json::object> send(json::object payload) override {
        calls.emplace_back("send", payload);
        co_return json::object{{"sent", true}};
    }
    QCoro::Task<json::object> receive(json::object payload) override {
        calls.emplace_back("receive", payload);
        co_return json::object{{"received", true}};
    }
    std::vector<std::pair<std::string, json::object>> calls;
};

using RemovalLog = std::vector<std::vector<std::string>>;

// One log entry per report, holding all the paths reported together, so a prune's batch shows up
// as a single entry.
QCoro::Task<void> recordRemoval(std::shared_ptr<RemovalLog> log, std::vector<std::string> paths) {
    log->push_back(std::move(paths));
    co_return;
}

struct ThumbnailLog {
    // inFlight counts fakes between their start and the end of their timer wait, and mostInFlight
    // keeps the peak, which shows how many thumbnails run at once.
    int inFlight = 0;
    int mostInFlight = 0;
    std::vector<std::pair<std::string, int>> calls;
};

// A stand-in for the thumbnail pipeline that suspends like the real one, so
// the workers overlap. "*.none" gives nothing, "*.fail" fails.
QCoro::Task<std::optional<QByteArray>> fakeThumbnail(std::shared_ptr<ThumbnailLog> log, std::string path, int size) {
    log->calls.emplace_back(path, size);
    // The count rises before the timer wait and falls after it, so only calls that overlap push it
    // above one.
    log->mostInFlight = std::max(log->mostInFlight, ++log->inFlight);
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(1);
    co_await timer;
    --log->inFlight;
    // Both the throw and the empty result come after the decrement, so every path leaves inFlight
    // balanced.
    if (path.ends_with(".fail")) throw std::runtime_error("cannot decode");
    if (path.ends_with(".none")) co_return std::nullopt;
    co_return QByteArray::fromStdString("jpeg:" + std::string(paths::lastComponent(path)));
}

class ExecutorTest : public test::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        a = base + "/a";
        b = base + "/b";
        fs::makeFolders(a);
        fs::makeFolders(b);
        // Removing the trash first lets the first trashed report.pdf keep its own name, which the
        // delete test expects.
        homeTrash = std::string(std::getenv("XDG_DATA_HOME")) + "/Trash";
        if (fs::exists(homeTrash)) fs::removeTree(homeTrash);
        sandbox = std::make_shared<Sandbox>(std::vector<std::string>{a, b});
        // The lambdas capture copies of the shared pointers, so the logs stay alive for as long as
        // the executor holds its callbacks.
        auto log = removals;
        auto thumbLog = thumbnails;
        executor = std::make_shared<CommandExecutor>(
            sandbox, platformTrash(sandbox), indexer, transfers,
            [log](std::vector<std::string> paths) { return recordRemoval(log, std::move(paths)); },
            [thumbLog](std::string path, int size) { return fakeThumbnail(thumbLog, std::move(path), size); });
    }

    // Every command goes out with id c1 and is run to completion, so anything the executor throws
    // comes out of run.
    json::object run(const std::string& type, json::object payload = {}) {
        return runTask(executor->execute({"c1", type, std::move(payload)}));
    }

    // "Type: message" of the failure of a command ("" when it succeeds).
    std::string failure(const std::string& type, json::object payload = {}) {
        try {
            run(type, std::move(payload));
        } catch (const CommandFailure& f) {
            // The code, when present, is appended in brackets, for example [not_in_trash] for a
            // restore whose trash item is gone.
            return std::string("CommandFailure: ") + f.what() + (f.code() ? " [" + *f.code() + "]" : "");
        } catch (const SandboxViolation& v) {
            return std::string("SandboxViolation: ") + v.what();
        } catch (const TypeError&) {
            return "TypeError";
        } catch (const FileSystemError& e) {
            // A FileSystemError is identified by its errno alone, for example 17 for EEXIST and 20
            // for ENOTDIR on Linux.
            return "FileSystemError: " + std::to_string(e.errorNumber());
        }
        return "";
    }

    // Everything under the test folder and in the trash: what a refused command must not change.
    auto snapshot() const {
        const test::TreeDigestOptions attributes{.attributes = true};
        return std::pair(test::treeDigest(base, attributes), test::treeDigest(homeTrash, attributes));
    }

    std::string a, b, homeTrash;
    std::shared_ptr<Sandbox> sandbox;
    std::shared_ptr<RecordingIndexer> indexer = std::make_shared<RecordingIndexer>();
    std::shared_ptr<RecordingTransfers> transfers = std::make_shared<RecordingTransfers>();
    std::shared_ptr<RemovalLog> removals = std::make_shared<RemovalLog>();
    std::shared_ptr<ThumbnailLog> thumbnails = std::make_shared<ThumbnailLog>();
    std::shared_ptr<CommandExecutor> executor;
};

using Calls = std::vector<std::pair<std::string, bool>>;

TEST_F(ExecutorTest, ListIndexesWhatWasAsked) {
    fs::makeFolders(a + "/docs");
    write(a + "/docs/f.txt", "f");
    // "*" means all roots, and each root is indexed recursively even though recursive was false.
    EXPECT_EQ(run("list", {{"path", "*"}, {"recursive", false}}), json::object());
    EXPECT_EQ(indexer->calls, (Calls{{a, true}, {b, true}}));
    indexer->calls.clear();
    // Only a boolean true asks for a recursive index; the string "true" and the number 1 do not. A
    // trailing slash is dropped, and a missing path still reaches the indexer.
    run("list", {{"path", a + "/docs"}, {"recursive", true}});
    run("list", {{"path", a + "/docs/"}, {"recursive", "true"}});
    run("list", {{"path", a + "/docs/f.txt"}});
    run("list", {{"path", a + "/missing"}, {"recursive", 1}});
    run("list", {{"path", a}});
    EXPECT_EQ(indexer->calls, (Calls{{a + "/docs", true},
                                     {a + "/docs", false},
                                     {a + "/docs/f.txt", false},
                                     {a + "/missing", false},
                                     {a, false}}));
    // list never reports removals.
    EXPECT_TRUE(removals->empty());
}

const std::string kNotAllowed =
    "This computer doesn't allow opening this folder. It belongs to another user account or to the system.";

TEST_F(ExecutorTest, ListRefusesFoldersThatCannotBeOpened) {
    fs::makeFolders(a + "/private");
    ::chmod(base.c_str(), 0755);
    ::chmod(a.c_str(), 0755);
    ::chmod((a + "/private").c_str(), 0700);
    // As root, mode bits do not stop reads. So the folder is given to root with mode 0700, and the
    // effective user drops to 65534; otherwise all mode bits are cleared.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((a + "/private").c_str(), 0, 0), 0);
        ASSERT_EQ(::seteuid(65534), 0);
    } else {
        ::chmod((a + "/private").c_str(), 0);
    }
    std::string message;
    try {
        CommandExecutorTest::_mustBeReadable(a + "/private");
    } catch (const CommandFailure& f) {
        message = f.what();
    }
    // getuid stays 0 after seteuid, so this still knows the effective id must be restored before
    // more files are touched.
    if (::getuid() == 0) {
        ASSERT_EQ(::seteuid(0), 0);
    }
    ::chmod((a + "/private").c_str(), 0700);
    EXPECT_EQ(message, kNotAllowed);
    // Files and missing paths have nothing to open.
    write(a + "/file", "x");
    CommandExecutorTest::_mustBeReadable(a + "/file");
    CommandExecutorTest::_mustBeReadable(a + "/none");
}

// Decided by the error's number, whatever the system's message says (it is
// translated, and a message may say "denied" for another reason).
TEST_F(ExecutorTest, AFolderThatCannotBeOpenedIsToldByItsErrorNumber) {
    // EACCES and EPERM give the not-allowed message whatever their text says. Any other number,
    // here EIO and ELOOP, gives the generic message with the system text appended.
    const std::vector<std::pair<FileSystemError, std::string>> cases = {
        {FileSystemError(EACCES, "Keine Berechtigung", "/a/b"), kNotAllowed},
        {FileSystemError(EPERM, "Operation not permitted", "/a/b"), kNotAllowed},
        {FileSystemError(EIO, "Input/output error", "/a/b"),
         "This folder can't be opened right now: Input/output error"},
        {FileSystemError(ELOOP, "Access denied by a loop", "/a/b"),
         "This folder can't be opened right now: Access denied by a loop"},
    };
    for (const auto& [error, expected] : cases) EXPECT_EQ(CommandExecutorTest::unreadable(error), expected);
}

TEST_F(ExecutorTest, Thumbnails) {
    fs::makeFolders(a + "/pics");
    json::array paths;
    for (int i = 0; i < 30; ++i) {
        // The numbers go before p3, p10, p17 and p24. The result holds only the first 24 string
        // paths, p0 to p23, so p24 is left out.
        if (i % 7 == 3) paths.push_back(i);  // not a string: skipped, not counted
        paths.push_back(json::string(a + "/pics/p" + std::to_string(i) + ".jpg"));
    }
    const json::object result = run("thumbnails", {{"paths", paths}, {"size", 10}});
    const json::object& thumbs = result.at("thumbs").as_object();
    ASSERT_EQ(thumbs.size(), 24u);
    // Keys keep the request order, so p0 comes first.
    EXPECT_EQ(thumbs.begin()->key(), a + "/pics/p0.jpg");
    EXPECT_EQ(thumbs.at(a + "/pics/p23.jpg"), json::value(QByteArray("jpeg:p23.jpg").toBase64().toStdString()));
    EXPECT_FALSE(thumbs.contains(a + "/pics/p24.jpg"));
    // The fake suspends on a timer, so the four workers overlap and show a peak of four.
    EXPECT_EQ(thumbnails->mostInFlight, 4);
    // A size of 10 is raised to 64 for every call.
    for (const auto& [path, size] : thumbnails->calls) EXPECT_EQ(size, 64);

    const std::string outside = base + "/elsewhere.jpg";
    const json::array mixed = {json::string(a + "/x.none"),  json::string(a + "/y.fail"),
                               json::string(outside),        json::string(a + "/.obrisk-part-1"),
                               json::string(a + "/ok.jpg"),  json::string(a + "/ok.jpg"),
                               json::string("relative.jpg"), json::string(a + "/ok.jpg" + std::string(1, '\0') + "x")};
    thumbnails->calls.clear();
    // 4000 is capped at 512. The pipeline sees x.none, y.fail and ok.jpg twice. The outside,
    // protected, relative and NUL-bearing paths are answered null without a call, as are the empty
    // and failed results.
    const json::object second = run("thumbnails", {{"paths", mixed}, {"size", 4000}})["thumbs"].as_object();
    const json::object expected = {{a + "/x.none", nullptr},
                                   {a + "/y.fail", nullptr},
                                   {outside, nullptr},
                                   {a + "/.obrisk-part-1", nullptr},
                                   {a + "/ok.jpg", "anBlZzpvay5qcGc="},
                                   {"relative.jpg", nullptr},
                                   {a + "/ok.jpg" + std::string(1, '\0') + "x", nullptr}};
    EXPECT_EQ(second, expected);
    EXPECT_EQ(thumbnails->calls.size(), 4u);  // refused paths never reach the pipeline
    EXPECT_EQ(thumbnails->calls.front().second, 512);

    // A missing size gives 256 and 300.9 is cut to 300. -5 is raised to 64, and 2 to the 63rd is
    // capped at 512.
    const std::pair<json::value, int> sizes[] = {{nullptr, 256}, {300.9, 300}, {-5, 64}, {uint64_t(1) << 63, 512}};
    for (const auto& [size, used] : sizes) {
        thumbnails->calls.clear();
        json::object payload{{"paths", json::array{json::string(a + "/s.jpg")}}};
        if (!size.is_null()) payload["size"] = size;
        run("thumbnails", payload);
        ASSERT_EQ(thumbnails->calls.size(), 1u);
        EXPECT_EQ(thumbnails->calls[0].second, used);
    }
    // With no paths, or with null paths, the answer is an empty thumbs object rather than an
    // error.
    EXPECT_EQ(run("thumbnails"), (json::object{{"thumbs", json::object()}}));
    EXPECT_EQ(run("thumbnails", {{"paths", nullptr}}), (json::object{{"thumbs", json::object()}}));
}

TEST_F(ExecutorTest, PruneRemovesEmptyFoldersDeepestFirstAndKeepsTheRoot) {
    fs::makeFolders(a + "/x/y/z");
    fs::makeFolders(a + "/hidden");
    write(a + "/hidden/.keep", "");
    fs::makeFolders(a + "/full/empty");
    write(a + "/full/file", "f");
    fs::makeFolders(a + "/.obrisk-cache/old");
    fs::makeFolders(base + "/target/empty");
    fs::makeLink(base + "/target", a + "/link");
    // Six folders go: x/y/z, x/y, x, full/empty, and .obrisk-cache/old with its parent. hidden and
    // full stay for their files, and the link is not followed, so target/empty survives.
    EXPECT_EQ(run("prune", {{"path", a}}), (json::object{{"removed", 6}}));
    // All removals of one prune reach the reporter as a single batch.
    ASSERT_EQ(removals->size(), 1u);
    const auto& removed = removals->front();
    const std::set<std::string> all(removed.begin(), removed.end());
    EXPECT_EQ(all, (std::set<std::string>{a + "/x/y/z", a + "/x/y", a + "/x", a + "/full/empty",
                                          a + "/.obrisk-cache/old", a + "/.obrisk-cache"}));
    // Deeper folders are reported before their parents.
    EXPECT_LT(std::find(removed.begin(), removed.end(), a + "/x/y/z"),
              std::find(removed.begin(), removed.end(), a + "/x/y"));
    EXPECT_LT(std::find(removed.begin(), removed.end(), a + "/x/y"),
              std::find(removed.begin(), removed.end(), a + "/x"));
    EXPECT_TRUE(fs::exists(a));
    EXPECT_TRUE(fs::exists(a + "/hidden/.keep"));
    EXPECT_TRUE(fs::exists(base + "/target/empty"));  // links are not followed

    removals->clear();
    // A prune that removes nothing sends no batch at all, not an empty one.
    EXPECT_EQ(run("prune", {{"path", a}}), (json::object{{"removed", 0}}));
    EXPECT_TRUE(removals->empty());
    // A folder that is not a root goes too once it is empty.
    fs::makeFolders(a + "/solo/inner");
    EXPECT_EQ(run("prune", {{"path", a + "/solo"}}), (json::object{{"removed", 2}}));
    EXPECT_FALSE(fs::exists(a + "/solo"));
    // A missing folder counts as zero, not as a failure.
    EXPECT_EQ(run("prune", {{"path", a + "/nothing"}}), (json::object{{"removed", 0}}));
    // An empty root stays, and so does a root emptied by the prune.
    EXPECT_EQ(run("prune", {{"path", b}}), (json::object{{"removed", 0}}));
    fs::makeFolders(b + "/only/empty");
    // b/only/../ resolves to the root b, so only and only/empty are removed while b itself stays.
    EXPECT_EQ(run("prune", {{"path", b + "/only/../"}}), (json::object{{"removed", 2}}));
    EXPECT_TRUE(fs::lstat(b)->isFolder());
}

TEST_F(ExecutorTest, MkdirRenameMoveCopy) {
    // Doubled and trailing slashes are normalised in the returned path. A second mkdir on an
    // existing folder gives the same answer, and each call is indexed without recursion.
    EXPECT_EQ(run("mkdir", {{"path", a + "//new/deep/"}}), (json::object{{"path", a + "/new/deep"}}));
    EXPECT_TRUE(fs::lstat(a + "/new/deep")->isFolder());
    EXPECT_EQ(run("mkdir", {{"path", a + "/new/deep"}}), (json::object{{"path", a + "/new/deep"}}));
    EXPECT_EQ(indexer->calls, (Calls{{a + "/new/deep", false}, {a + "/new/deep", false}}));
    indexer->calls.clear();

    write(a + "/new/deep/note.txt", "n");
    // rename reports the old path as removed and indexes the new one recursively.
    EXPECT_EQ(run("rename", {{"path", a + "/new/deep/note.txt"}, {"newName", "renamed.txt"}}),
              (json::object{{"path", a + "/new/deep/renamed.txt"}}));
    EXPECT_EQ(read(a + "/new/deep/renamed.txt"), "n");
    EXPECT_EQ(*removals, (RemovalLog{{a + "/new/deep/note.txt"}}));
    EXPECT_EQ(indexer->calls, (Calls{{a + "/new/deep/renamed.txt", true}}));

    // docs to docs2/x: a sibling that merely shares a prefix is not "inside".
    fs::makeFolders(a + "/docs/sub");
    fs::makeFolders(a + "/docs2");
    write(a + "/docs/sub/f", "f");
    EXPECT_EQ(run("move", {{"from", a + "/docs"}, {"to", a + "/docs2/x"}}), (json::object{{"path", a + "/docs2/x"}}));
    EXPECT_EQ(read(a + "/docs2/x/sub/f"), "f");
    EXPECT_FALSE(fs::exists(a + "/docs"));
    EXPECT_EQ(removals->back(), (std::vector<std::string>{a + "/docs"}));
    EXPECT_EQ(indexer->calls.back(), std::make_pair(a + "/docs2/x", true));

    // A whole root copied into a new folder of another root.
    removals->clear();
    // copy reports no removals, leaves the source in place and indexes the new copy recursively.
    EXPECT_EQ(run("copy", {{"from", a}, {"to", b + "/backup"}}), (json::object{{"path", b + "/backup"}}));
    EXPECT_EQ(read(b + "/backup/docs2/x/sub/f"), "f");
    EXPECT_EQ(read(b + "/backup/new/deep/renamed.txt"), "n");
    EXPECT_TRUE(fs::exists(a + "/docs2/x/sub/f"));
    EXPECT_TRUE(removals->empty());
    EXPECT_EQ(indexer->calls.back(), std::make_pair(b + "/backup", true));
}

TEST_F(ExecutorTest, DeleteAndRestoreThroughTheTrash) {
    write(a + "/report.pdf", "v1");
    const json::object first = run("delete", {{"path", a + "/report.pdf"}});
    EXPECT_EQ(first, (json::object{{"trashedAs", homeTrash + "/files/report.pdf"}}));
    write(a + "/report.pdf", "v2");
    const json::object second = run("delete", {{"path", a + "/report.pdf"}});
    // A second file with the same name gets a number before its extension in the trash.
    EXPECT_EQ(second, (json::object{{"trashedAs", homeTrash + "/files/report (1).pdf"}}));
    EXPECT_EQ(*removals, (RemovalLog{{a + "/report.pdf"}, {a + "/report.pdf"}}));
    EXPECT_FALSE(fs::exists(a + "/report.pdf"));

    // The newer version goes back to the free original path. The older one then finds report.pdf
    // taken and comes back as report (1).pdf.
    const json::object restored = run("restore", {{"path", a + "/report.pdf"}, {"trashedAs", second.at("trashedAs")}});
    EXPECT_EQ(restored, (json::object{{"path", a + "/report.pdf"}}));
    EXPECT_EQ(read(a + "/report.pdf"), "v2");
    EXPECT_EQ(indexer->calls.back(), std::make_pair(a + "/report.pdf", true));
    EXPECT_EQ(run("restore", {{"path", a + "/report.pdf"}, {"trashedAs", first.at("trashedAs")}}),
              (json::object{{"path", a + "/report (1).pdf"}}));
    EXPECT_EQ(read(a + "/report (1).pdf"), "v1");

    // Gone from the trash: the payload's own path is quoted, with the code.
    EXPECT_EQ(
        failure("restore", {{"path", a + "//report.pdf"}, {"trashedAs", first.at("trashedAs")}}),
        "CommandFailure: It's no longer in the trash (it may have been emptied): " + a + "//report.pdf [not_in_trash]");
    // A trashedAs that is not a string is treated as gone from the trash, with the same message
    // and code.
    EXPECT_EQ(
        failure("restore", {{"path", a + "/report.pdf"}, {"trashedAs", 42}}),
        "CommandFailure: It's no longer in the trash (it may have been emptied): " + a + "/report.pdf [not_in_trash]");
}

TEST_F(ExecutorTest, DiagnosticsAndHandedOnCommands) {
    const std::string gone = base + "/unplugged";
    fs::makeFolders(gone);
    const auto withGone = std::make_shared<Sandbox>(std::vector<std::string>{a, gone});
    fs::removeFolder(gone);
    auto diagnostics = std::make_shared<CommandExecutor>(withGone, platformTrash(withGone), indexer, transfers,
                                                         RemovalReporter(), ThumbnailMaker());
    const json::object result = runTask(diagnostics->execute({"d", "diagnostics", {}}));
    std::vector<std::string> keys;
    for (const auto& member : result) keys.emplace_back(member.key());
    // The test expects exactly these four keys, in this order.
    EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "os", "qtVersion", "roots"}));
    EXPECT_EQ(result.at("appVersion"), "0.3.2");
    EXPECT_TRUE(std::string(result.at("os").as_string()).starts_with("linux "));
    EXPECT_EQ(result.at("qtVersion"), json::value(qVersion()));
    const DiskSpace space = diskSpace(a);
    const json::array roots = {
        json::object{{"path", a}, {"present", true}, {"freeBytes", space.freeBytes}, {"totalBytes", space.totalBytes}},
        json::object{{"path", gone}, {"present", false}, {"freeBytes", 0}, {"totalBytes", 0}},
    };
    // A root missing since the sandbox was built reports present as false with zero figures. For
    // the present root only totalBytes is compared, since free space can change between the two
    // measurements.
    EXPECT_EQ(result.at("roots").at(1), roots.at(1));
    EXPECT_EQ(result.at("roots").at(0).at("totalBytes"), roots.at(0).at("totalBytes"));

    const json::object payload{{"transferId", "t1"}, {"path", a + "/x"}, {"extra", json::array{1, 2}}};
    // Both transfer commands hand the payload, extra keys included, to FileTransfers unchanged and
    // return its answer as the result.
    EXPECT_EQ(run("transfer_send", payload), (json::object{{"sent", true}}));
    EXPECT_EQ(run("transfer_receive", payload), (json::object{{"received", true}}));
    ASSERT_EQ(transfers->calls.size(), 2u);
    EXPECT_EQ(transfers->calls[0], std::make_pair(std::string("send"), payload));
    EXPECT_EQ(transfers->calls[1], std::make_pair(std::string("receive"), payload));
}

TEST_F(ExecutorTest, RefusalsGiveTheirMessagesAndChangeNothing) {
    fs::makeFolders(a + "/docs/sub");
    write(a + "/docs/f.txt", "f");
    write(a + "/report.pdf", "r");
    fs::makeFolders(base + "/outside");
    fs::makeLink(base + "/outside", a + "/escape");
    fs::makeLink(base + "/nowhere", a + "/dangling");
    // \xFF\xFE is not valid UTF-8, and the list case with this path expects a TypeError.
    const std::string notUtf8 = a + "/bad\xFF\xFE";
    struct Case {
        std::string type;
        json::object payload;
        std::string expected;
    };
    const std::string outsideMsg = "SandboxViolation: Path is outside the folders shared with Zenthra: ";
    const auto nul = [](const std::string& text) { return text + std::string(1, '\0') + "x"; };
    // Every field that carries a path or name is checked for NUL, and the message names the
    // payload key.
    const auto nulMsg = [](const std::string& key) {
        return "CommandFailure: The value of \"" + key + "\" contains a NUL character, which no name can hold.";
    };
    // Command types are case sensitive. An empty or non-string path counts as missing, while a
    // blank one reaches the sandbox as an empty path. Outside-sandbox and not-found messages may
    // quote the path as sent or in its normalised form, as each case shows.
    const std::vector<Case> cases = {
        {"LIST", {{"path", a}}, "CommandFailure: Unsupported command: LIST"},
        {"format", {}, "CommandFailure: Unsupported command: format"},
        {"list", {}, "CommandFailure: Missing \"path\""},
        {"list", {{"path", ""}}, "CommandFailure: Missing \"path\""},
        {"list", {{"path", 5}}, "CommandFailure: Missing \"path\""},
        {"list", {{"path", "   "}}, "SandboxViolation: Empty path"},
        {"list", {{"path", "docs"}}, "SandboxViolation: Not a full path: docs"},
        {"list", {{"path", a + "/../b/../outside"}}, outsideMsg + a + "/../b/../outside"},
        {"list", {{"path", json::string(notUtf8)}}, "TypeError"},
        {"mkdir", {{"path", a}}, "SandboxViolation: Cannot modify a shared root: " + a},
        {"mkdir", {{"path", a + "/"}}, "SandboxViolation: Cannot modify a shared root: " + a + "/"},
        {"mkdir", {{"path", a + "/escape/new"}}, outsideMsg + a + "/escape/new"},
        {"mkdir", {{"path", a + "/docs/.obrisk"}}, "SandboxViolation: Protected path: " + a + "/docs/.obrisk"},
        {"mkdir", {{"path", a + "/report.pdf"}}, "FileSystemError: 17"},
        {"mkdir", {{"path", a + "/report.pdf/x"}}, "FileSystemError: 20"},
        {"rename", {{"path", a + "/docs"}}, "CommandFailure: Missing \"newName\""},
        {"rename", {{"path", a + "/missing"}, {"newName", "x"}}, "CommandFailure: Not found: " + a + "/missing"},
        {"rename", {{"path", a + "/docs"}, {"newName", "a/b"}}, "CommandFailure: Invalid name: a/b"},
        {"rename", {{"path", a + "/docs"}, {"newName", "a\\b"}}, "CommandFailure: Invalid name: a\\b"},
        {"rename", {{"path", a + "/docs"}, {"newName", ".."}}, "CommandFailure: Invalid name: .."},
        {"rename", {{"path", a + "/docs"}, {"newName", "."}}, "CommandFailure: Invalid name: ."},
        {"rename",
         {{"path", a + "/docs"}, {"newName", ".obrisk-x"}},
         "SandboxViolation: Protected path: " + a + "/.obrisk-x"},
        {"rename",
         {{"path", a + "/docs"}, {"newName", "docs"}},
         "CommandFailure: Destination already exists: " + a + "/docs"},
        {"rename",
         {{"path", a + "/docs"}, {"newName", "report.pdf"}},
         "CommandFailure: Destination already exists: " + a + "/report.pdf"},
        {"rename", {{"path", a}, {"newName", "x"}}, "SandboxViolation: Cannot modify a shared root: " + a},
        {"move", {{"from", a + "/docs"}}, "CommandFailure: Missing \"to\""},
        {"move", {{"from", base + "/outside"}}, outsideMsg + base + "/outside"},
        {"move",
         {{"from", a + "/docs"}, {"to", a + "/docs/sub/docs"}},
         "CommandFailure: Cannot move a folder into itself"},
        {"move", {{"from", a + "/docs"}, {"to", b}}, "SandboxViolation: Cannot modify a shared root: " + b},
        {"move",
         {{"from", a + "/docs"}, {"to", a + "/report.pdf"}},
         "CommandFailure: Destination already exists: " + a + "/report.pdf"},
        {"move",
         {{"from", a + "/docs"}, {"to", a + "/dangling"}},
         "CommandFailure: Destination already exists: " + a + "/dangling"},
        {"move", {{"from", a + "/none"}, {"to", a + "/x"}}, "CommandFailure: Not found: " + a + "/none"},
        {"move", {{"from", a + "/docs"}, {"to", a + "/escape/docs"}}, outsideMsg + a + "/escape/docs"},
        {"copy", {{"from", a}, {"to", a + "/inner"}}, "CommandFailure: Cannot copy a folder into itself"},
        {"copy",
         {{"from", a + "/docs"}, {"to", a + "/report.pdf"}},
         "CommandFailure: Destination already exists: " + a + "/report.pdf"},
        {"copy", {{"from", a + "/none"}, {"to", a + "/x"}}, "CommandFailure: Not found: " + a + "/none"},
        {"copy", {{"to", a + "/x"}}, "CommandFailure: Missing \"from\""},
        {"copy", {{"from", a + "/docs"}, {"to", true}}, "CommandFailure: Missing \"to\""},
        {"delete", {{"path", a}}, "SandboxViolation: Cannot modify a shared root: " + a},
        {"delete", {{"path", a + "/nothing.pdf"}}, "CommandFailure: Not found: " + a + "/nothing.pdf"},
        {"delete", {{"path", a + "//docs/../nothing.pdf"}}, "CommandFailure: Not found: " + a + "/nothing.pdf"},
        {"delete", {{"path", a + "/escape"}}, outsideMsg + a + "/escape"},
        {"delete", {{"path", "/"}}, outsideMsg + "/"},
        {"prune", {{"path", json::array{a}}}, "CommandFailure: Missing \"path\""},
        {"restore",
         {{"path", a + "/report.pdf"}},
         "CommandFailure: It's no longer in the trash (it may have been emptied): " + a + "/report.pdf [not_in_trash]"},
        {"restore",
         {{"path", a + "/r.pdf"}, {"trashedAs", homeTrash + "/files/../../../a/report.pdf"}},
         "SandboxViolation: Not in the Trash: " + homeTrash + "/files/../../../a/report.pdf"},
        {"restore",
         {{"path", a}, {"trashedAs", homeTrash + "/files/x"}},
         "SandboxViolation: Cannot modify a shared root: " + a},
        {"thumbnails", {{"paths", json::object{{"p", a}}}}, "TypeError"},
        {"thumbnails", {{"paths", a}}, "TypeError"},
        {"thumbnails", {{"size", "256"}}, "TypeError"},
        {"thumbnails", {{"size", true}}, "TypeError"},
        // The system would read a name only up to a NUL: "a/abc\0x" would be "a/abc".
        {"mkdir", {{"path", a + nul("/abc")}}, nulMsg("path")},
        {"list", {{"path", a + nul("/docs")}}, nulMsg("path")},
        {"prune", {{"path", a + nul("/docs")}}, nulMsg("path")},
        {"rename", {{"path", a + "/report.pdf"}, {"newName", nul("abc")}}, nulMsg("newName")},
        {"rename", {{"path", a + nul("/report.pdf")}, {"newName", "abc"}}, nulMsg("path")},
        {"move", {{"from", a + "/report.pdf"}, {"to", a + nul("/abc")}}, nulMsg("to")},
        {"copy", {{"from", a + nul("/report.pdf")}, {"to", a + "/abc"}}, nulMsg("from")},
        {"copy", {{"from", a + "/report.pdf"}, {"to", a + nul("/abc")}}, nulMsg("to")},
        {"delete", {{"path", a + nul("/report.pdf")}}, nulMsg("path")},
        {"restore", {{"path", a + nul("/abc")}, {"trashedAs", homeTrash + "/files/abc"}}, nulMsg("path")},
        {"restore", {{"path", a + "/abc"}, {"trashedAs", homeTrash + nul("/files/abc")}}, nulMsg("trashedAs")},
    };
    // The snapshots before and after show that no refused case touched the files or the trash.
    const auto before = snapshot();
    for (const Case& c : cases) {
        EXPECT_EQ(failure(c.type, c.payload), c.expected) << c.type << " " << json::serialize(c.payload);
    }
    EXPECT_EQ(snapshot(), before);
    // Empty logs show that no refused case reached the reporter, the indexer or the thumbnail
    // pipeline.
    EXPECT_TRUE(removals->empty());
    EXPECT_TRUE(indexer->calls.empty());
    EXPECT_TRUE(thumbnails->calls.empty());
}

}  // namespace
}  // namespace obrisk
