/*
 * Tests trash handling: choosing free names, copying and moving whole entities, putting items
 * back, a Mac-style trash with one trash folder per volume, and an XDG-style trash that keeps a
 * .trashinfo record beside each item. Every fixture test works inside its own temporary folder,
 * and runTask drives each asynchronous operation to its end. The small helpers read and write
 * files and turn a thrown error into an errno value or a message, so the expected refusals can be
 * listed in tables. UnixTrashTest needs XDG_DATA_HOME to be set, and it clears the Trash folder
 * there before each test.
 */
#include "core/files/trash.h"
#include "core/base/errors.h"
#include "core/files/file_moves.h"
#include "core/files/fs.h"
#include "core/files/mac_trash.h"
#include "core/files/paths.h"
#include "core/files/sandbox.h"
#include "core/files/unix_trash.h"
#include "platform/runner_facilities.h"
#include "support/run_task.h"

#include <gtest/gtest.h>
#include <QDateTime>
#include <QRegularExpression>
#include <QString>
#include <QTemporaryDir>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace obrisk {
namespace {

using test::runTask;

// The temporary stream is flushed and closed at the end of the statement. A failed open leaves no
// file and throws nothing.
void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A missing file reads as an empty string, because inserting a buffer that yields no characters
// leaves the stringstream empty.
std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns the errno carried by a FileSystemError, or 0 when the call finishes. Any other exception
// type passes through to the test.
int errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const FileSystemError& error) {
        return error.errorNumber();
    }
    return 0;
}

// The message of whatever `call` throws ("" when it does not).
std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// Gives each test a fresh temporary folder, which QTemporaryDir removes when the fixture is
// destroyed. base holds the resolved form of that path, so expected strings built from it match
// paths whose links have been resolved.
class TrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An ASSERT in SetUp stops the test before it can touch a path built from an empty base.
        ASSERT_TRUE(_dir.isValid());
        base = fs::realPath(_dir.path().toStdString());
    }
    std::string base;

private:
    QTemporaryDir _dir;
};

// The table shows where the counter goes. It goes before the last extension only, so
// "archive.tar.gz" becomes "archive.tar (1).gz". A leading dot is not an extension, so ".profile"
// becomes ".profile (1)". A trailing dot is an extension, so "a." becomes "a (1).". The lowest
// free number wins, so with (1) and (3) taken the result is "notes (2)". Names are compared
// case-sensitively, so "photo (1).jpg" does not block "photo (1).JPG".
TEST_F(TrashTest, FreePathNamingTable) {
    struct Case {
        std::vector<std::string> taken;
        std::string wanted;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, "report.pdf", "report.pdf"},
        {{"report.pdf"}, "report.pdf", "report (1).pdf"},
        {{"report.pdf", "report (1).pdf"}, "report.pdf", "report (2).pdf"},
        {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
        {{".profile"}, ".profile", ".profile (1)"},
        {{"notes"}, "notes", "notes (1)"},
        {{"notes", "notes (1)", "notes (3)"}, "notes", "notes (2)"},
        {{"a."}, "a.", "a (1)."},
        {{"photo.JPG", "photo (1).jpg"}, "photo.JPG", "photo (1).JPG"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets its own folder, so names taken in earlier cases cannot affect later ones.
        const std::string folder = base + "/case" + std::to_string(n++);
        fs::makeFolders(folder);
        for (const std::string& name : c.taken) write(folder + "/" + name, "x");
        EXPECT_EQ(runTask(freePath(folder + "/" + c.wanted)), folder + "/" + c.expected) << c.wanted;
    }
    // A dangling link takes its name like anything else.
    fs::makeLink("nowhere", base + "/gone.txt");
    EXPECT_EQ(runTask(freePath(base + "/gone.txt")), base + "/gone (1).txt");
}

// A tree with a file, a nested folder, links of every sort and a pipe.
void makeSampleTree(const std::string& root) {
    // Modes are set explicitly so that the umask does not decide what expectSampleTree checks. The
    // pipe must exist in the source tree because the copying paths are expected to skip it.
    fs::makeFolders(root + "/sub/deeper");
    write(root + "/file.txt", "file contents");
    write(root + "/sub/deeper/inner.bin", std::string(100000, 'z'));
    ::chmod((root + "/file.txt").c_str(), 0640);
    ::chmod((root + "/sub").c_str(), 0750);
    fs::makeLink("file.txt", root + "/relative-link");
    fs::makeLink("/etc/hostname", root + "/sub/absolute-link");
    fs::makeLink("../missing", root + "/sub/dangling-link");
    ::mkfifo((root + "/pipe").c_str(), 0600);
    // Times are applied last. Making entries in sub, such as the two links above, would otherwise
    // update its modification time. The 5000 nanoseconds check that sub-second precision survives.
    fs::Status old = *fs::lstat(root + "/file.txt");
    old.modified = {946684800, 5000};
    fs::setAttributes(root + "/file.txt", old);
    fs::Status folder = *fs::lstat(root + "/sub");
    folder.modified = {978307200, 0};
    fs::setAttributes(root + "/sub", folder);
}

// Checks that `copy` holds the sample tree, links as links.
void expectSampleTree(const std::string& copy, bool attributesKept) {
    // The file mode is checked in both cases. Folder modes and all times are checked only when
    // attributesKept is set, which the plain copyEntity test leaves false.
    EXPECT_EQ(read(copy + "/file.txt"), "file contents");
    EXPECT_EQ(read(copy + "/sub/deeper/inner.bin"), std::string(100000, 'z'));
    // An ASSERT inside a void helper returns only from this helper, so the dereferences of lstat
    // results below are skipped when the link is missing.
    ASSERT_TRUE(fs::lstat(copy + "/relative-link"));
    EXPECT_TRUE(fs::lstat(copy + "/relative-link")->isLink());
    EXPECT_EQ(fs::readLink(copy + "/relative-link"), "file.txt");
    EXPECT_EQ(fs::readLink(copy + "/sub/absolute-link"), "/etc/hostname");
    EXPECT_EQ(fs::readLink(copy + "/sub/dangling-link"), "../missing");
    EXPECT_EQ(fs::lstat(copy + "/file.txt")->mode, 0640u);
    if (attributesKept) {
        EXPECT_EQ(fs::lstat(copy + "/sub")->mode, 0750u);
        EXPECT_EQ(fs::lstat(copy + "/file.txt")->modified.tv_sec, 946684800);
        EXPECT_EQ(fs::lstat(copy + "/file.txt")->modified.tv_nsec, 5000);
        EXPECT_EQ(fs::lstat(copy + "/sub")->modified.tv_sec, 978307200);
    }
}

// copyEntity copies links as links and leaves pipes out. It also leaves the source, with its
// attributes and pipe, untouched.
TEST_F(TrashTest, CopyEntityRecreatesLinksAndSkipsPipes) {
    makeSampleTree(base + "/src");
    runTask(copyEntity(base + "/src", base + "/copy"));
    expectSampleTree(base + "/copy", false);
    EXPECT_FALSE(fs::exists(base + "/copy/pipe"));
    expectSampleTree(base + "/src", true);
    EXPECT_TRUE(fs::exists(base + "/src/pipe"));
    // A single link is copied as a link, never through it.
    runTask(copyEntity(base + "/src/relative-link", base + "/lonely-link"));
    EXPECT_EQ(fs::readLink(base + "/lonely-link"), "file.txt");
    // Nothing to copy is no error.
    runTask(copyEntity(base + "/absent", base + "/absent-copy"));
    EXPECT_FALSE(fs::exists(base + "/absent-copy"));
    // A copy into its own subtree is refused before anything is made.
    EXPECT_EQ(errorOf([&] { runTask(copyEntity(base + "/src", base + "/src/sub/again")); }), EINVAL);
    EXPECT_FALSE(fs::exists(base + "/src/sub/again"));
}

// The source taken away while its copy is under way (its drive unplugged):
// the copy fails instead of ending early as if it were complete.
TEST_F(TrashTest, CopyEntityFailsWhenItsSourceGoesAwayMidway) {
    fs::makeFolders(base + "/src/sub");
    for (int i = 0; i < 3000; ++i) write(base + "/src/sub/f" + std::to_string(i), "x");
    // The watch on base reports the first creation there, which is the copy's top folder. The
    // rename then happens after the copy has begun, and the 3000 small files make the copy last
    // long enough for the rename to land midway.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, base.c_str(), IN_CREATE), 0);
    std::thread unplug([&] {
        char events[4096];
        (void)!::read(watch, events, sizeof events);  // the copy's top folder is made
        ::rename((base + "/src").c_str(), (base + "/gone").c_str());
    });
    // The thread is joined only after the copy returns. The blocking read therefore has to be
    // woken by the copy creating its top folder.
    const int error = errorOf([&] { runTask(copyEntity(base + "/src", base + "/copy")); });
    unplug.join();
    ::close(watch);
    EXPECT_EQ(error, ENOENT);
    // Fewer than 3000 copied entries shows that the copy stopped early. The check also covers the
    // case where sub was never made.
    EXPECT_LT(fs::exists(base + "/copy/sub") ? fs::list(base + "/copy/sub").size() : 0, 3000u);
}

// A plain rename keeps everything, including the pipe. The copy fallback keeps times, modes and
// links but drops pipes.
TEST_F(TrashTest, MoveEntityRenamesAndFallsBackWithoutLosingAnything) {
    makeSampleTree(base + "/src");
    runTask(moveEntity(base + "/src", base + "/renamed"));
    EXPECT_FALSE(fs::exists(base + "/src"));
    expectSampleTree(base + "/renamed", true);
    EXPECT_TRUE(fs::exists(base + "/renamed/pipe"));  // a rename keeps everything

    // Something at the destination: nothing is merged or replaced.
    fs::makeFolders(base + "/taken");
    write(base + "/taken/mine", "mine");
    // The destination folder already exists, so the move fails with EEXIST, and neither side
    // changes.
    EXPECT_EQ(errorOf([&] { runTask(moveEntity(base + "/renamed", base + "/taken")); }), EEXIST);
    EXPECT_TRUE(fs::exists(base + "/renamed/file.txt"));
    EXPECT_FALSE(fs::exists(base + "/taken/file.txt"));

    // A folder to a place whose parent is missing: the rename fails, the copy
    // makes the parents, keeps times, modes and links, and the source goes.
    runTask(moveEntity(base + "/renamed", base + "/new/parents/tree"));
    EXPECT_FALSE(fs::exists(base + "/renamed"));
    expectSampleTree(base + "/new/parents/tree", true);
    EXPECT_FALSE(fs::exists(base + "/new/parents/tree/pipe"));  // pipes are not copied

    // A single file cannot be copied there: the move fails, the file stays.
    write(base + "/single.txt", "s");
    // Unlike a folder, a single file gets no missing parents made, so the move fails with ENOENT
    // and the source file stays.
    EXPECT_EQ(errorOf([&] { runTask(moveEntity(base + "/single.txt", base + "/nope/single.txt")); }), ENOENT);
    EXPECT_EQ(read(base + "/single.txt"), "s");

    // A folder into itself: neither the rename nor the copy may proceed.
    EXPECT_NE(errorOf([&] { runTask(moveEntity(base + "/new", base + "/new/parents/tree/inside")); }), 0);
    EXPECT_TRUE(fs::exists(base + "/new/parents/tree/file.txt"));
    EXPECT_FALSE(fs::exists(base + "/new/parents/tree/inside"));
}

// When the wanted path is taken, putBack picks a free name the same way freePath does. It also
// creates every missing parent folder of the destination.
TEST_F(TrashTest, PutBackUsesAFreeNameAndMakesMissingParents) {
    write(base + "/trashed", "t");
    write(base + "/a.txt", "occupied");
    EXPECT_EQ(runTask(putBack(base + "/trashed", base + "/a.txt")), base + "/a (1).txt");
    EXPECT_EQ(read(base + "/a (1).txt"), "t");
    EXPECT_EQ(runTask(putBack(base + "/a (1).txt", base + "/x/y/z.txt")), base + "/x/y/z.txt");
    EXPECT_EQ(read(base + "/x/y/z.txt"), "t");
}

// Home and the volumes root both lie inside the temporary folder, so no real trash is touched. The
// sandbox allows only docs and usb.
class MacTrashTest : public TrashTest {
protected:
    void SetUp() override {
        TrashTest::SetUp();
        home = base + "/home";
        volumes = base + "/Volumes";
        docs = home + "/docs";
        usb = volumes + "/USB/stuff";
        fs::makeFolders(docs);
        fs::makeFolders(usb);
        sandbox = std::make_shared<Sandbox>(std::vector<std::string>{docs, usb});
        trash = std::make_shared<MacTrash>(sandbox, home, volumes);
    }
    std::string trashed(const std::string& path) { return runTask(trash->moveToTrash(path)).value(); }

    std::string home, volumes, docs, usb;
    std::shared_ptr<Sandbox> sandbox;
    std::shared_ptr<MacTrash> trash;
};

// A path under volumes/<name> maps to <volume>/.Trashes/<uid>, and any other path maps to
// home/.Trash. The match respects component boundaries, so VolumesX does not count. It is also
// case-sensitive, so /volumes does not count.
TEST_F(MacTrashTest, TrashFoldersPerVolume) {
    const std::string uid = std::to_string(currentUid());
    EXPECT_EQ(trash->trashFolderFor(docs + "/a"), home + "/.Trash");
    EXPECT_EQ(trash->trashFolderFor(usb + "/a"), volumes + "/USB/.Trashes/" + uid);
    EXPECT_EQ(trash->trashFolderFor(volumes + "/USB"), volumes + "/USB/.Trashes/" + uid);
    EXPECT_EQ(trash->trashFolderFor(base + "/VolumesX/USB/a"), home + "/.Trash");
    // A MacTrash built without a volumes root treats /Volumes as that root, as the next check
    // shows.
    const MacTrash real(sandbox, "/Users/me");
    EXPECT_EQ(real.trashFolderFor("/Volumes/Disk/x/y"), "/Volumes/Disk/.Trashes/" + uid);
    EXPECT_EQ(real.trashFolderFor("/volumes/Disk/x"), "/Users/me/.Trash");
    EXPECT_EQ(real.trashFolderFor("/Users/me/x"), "/Users/me/.Trash");
}

TEST_F(MacTrashTest, DeletingTheSameNameTwiceKeepsBoth) {
    write(docs + "/report.pdf", "first");
    EXPECT_EQ(trashed(docs + "/report.pdf"), home + "/.Trash/report.pdf");
    write(docs + "/report.pdf", "second");
    EXPECT_EQ(trashed(docs + "/report.pdf"), home + "/.Trash/report (1).pdf");
    EXPECT_EQ(read(home + "/.Trash/report.pdf"), "first");
    EXPECT_EQ(read(home + "/.Trash/report (1).pdf"), "second");
    EXPECT_FALSE(fs::exists(docs + "/report.pdf"));

    fs::makeFolders(usb + "/album");
    write(usb + "/album/p.jpg", "p");
    // A folder on a volume goes whole into that volume's own trash, not into the home trash.
    const std::string onVolume = trashed(usb + "/album");
    EXPECT_EQ(onVolume, volumes + "/USB/.Trashes/" + std::to_string(currentUid()) + "/album");
    EXPECT_EQ(read(onVolume + "/p.jpg"), "p");
}

TEST_F(MacTrashTest, RestoreRules) {
    write(docs + "/report.pdf", "old");
    const std::string first = trashed(docs + "/report.pdf");
    write(docs + "/report.pdf", "new");
    // The former place is taken again: the item comes back beside it.
    EXPECT_EQ(runTask(trash->restore(docs + "/report.pdf", first)), docs + "/report (1).pdf");
    EXPECT_EQ(read(docs + "/report (1).pdf"), "old");
    EXPECT_EQ(read(docs + "/report.pdf"), "new");

    // Its folder vanished meanwhile: the chain is made again.
    fs::makeFolders(docs + "/a/b");
    write(docs + "/a/b/c.txt", "c");
    const std::string second = trashed(docs + "/a/b/c.txt");
    fs::removeTree(docs + "/a");
    // The whole missing folder chain is recreated before the item is moved back.
    EXPECT_EQ(runTask(trash->restore(docs + "/a/b/c.txt", second)), docs + "/a/b/c.txt");
    EXPECT_EQ(read(docs + "/a/b/c.txt"), "c");

    write(docs + "/gone.txt", "g");
    const std::string third = trashed(docs + "/gone.txt");
    // This path starts with the trash folder as text, but through ".." it leaves the trash, so it
    // must be refused.
    const std::string climbing = home + "/.Trash/../docs/report.pdf";
    const std::string otherVolume = volumes + "/USB/.Trashes/" + std::to_string(currentUid()) + "/gone.txt";
    struct Case {
        std::string path;
        std::optional<std::string> trashedAs;
        std::string message;
    };
    // Refusals, in order: no trashed location given; a climbing path; the trash folder itself;
    // another volume's trash; a relative path; a target outside the sandbox; a shared root; and a
    // name the sandbox protects.
    const std::vector<Case> refusals = {
        {docs + "/gone.txt", std::nullopt,
         "It's no longer in the trash (it may have been emptied): " + docs + "/gone.txt"},
        {docs + "/gone.txt", climbing, "Not in the Trash: " + climbing},
        {docs + "/gone.txt", home + "/.Trash", "Not in the Trash: " + home + "/.Trash"},
        {docs + "/gone.txt", otherVolume, "Not in the Trash: " + otherVolume},
        {docs + "/gone.txt", "relative/gone.txt", "Not in the Trash: relative/gone.txt"},
        {base + "/elsewhere/gone.txt", third,
         "Path is outside the folders shared with Zenthra: " + base + "/elsewhere/gone.txt"},
        {docs, third, "Cannot modify a shared root: " + docs},
        {docs + "/.obrisk-part-1", third, "Protected path: " + docs + "/.obrisk-part-1"},
    };
    for (const Case& c : refusals) {
        EXPECT_EQ(failureOf([&] { runTask(trash->restore(c.path, c.trashedAs)); }), c.message) << c.path;
    }
    // None of the refusals moved the item out of the trash.
    EXPECT_TRUE(fs::exists(third));
    // A missing trashedAs is reported with the NotInTrash type, and the first table entry shows
    // its message.
    EXPECT_THROW(runTask(trash->restore(docs + "/gone.txt", std::nullopt)), NotInTrash);

    // Emptied: nothing at trashedAs any more.
    fs::removeTree(home + "/.Trash");
    // Once the trash is emptied, the restore fails without creating anything at the original path.
    EXPECT_THROW(runTask(trash->restore(docs + "/gone.txt", third)), NotInTrash);
    EXPECT_FALSE(fs::exists(docs + "/gone.txt"));
}

// Reverses escapeTrashPath with Qt's decoder, so each test can check that the escaping
// round-trips.
std::string percentDecoded(const std::string& text) {
    return QByteArray::fromPercentEncoding(QByteArray::fromStdString(text)).toStdString();
}

// Each byte outside the kept set becomes %XX, while '/' is kept. So "é" in UTF-8 becomes "%C3%A9",
// a space becomes "%20", '#' becomes "%23", '%' becomes "%25", and a newline becomes "%0A". A byte
// that is not valid UTF-8, such as 0xFF, is escaped the same way.
TEST(TrashInfo, EscapesPathsAndWritesLocalDates) {
    const std::pair<std::string, std::string> cases[] = {
        {"/home/me/report.pdf", "/home/me/report.pdf"},
        {"/home/me/my report.pdf", "/home/me/my%20report.pdf"},
        {"/r/r\xC3\xA9sum\xC3\xA9 #1%.txt", "/r/r%C3%A9sum%C3%A9%20%231%25.txt"},
        {"rel/a=b&c\n", "rel/a%3Db%26c%0A"},
        {"/odd/\xFF", "/odd/%FF"},
    };
    for (const auto& [path, escaped] : cases) {
        EXPECT_EQ(escapeTrashPath(path), escaped);
        EXPECT_EQ(percentDecoded(escaped), path);
    }
    // The expected date is formatted in local time, with no zone and no fraction, to match what
    // trashInfo writes.
    const time_t when = 1700000000;
    std::tm local{};
    ::localtime_r(&when, &local);
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S", &local);
    // The exact text is a header line, a Path line and a DeletionDate line, each ending in a
    // newline.
    EXPECT_EQ(trashInfo("/a b", when), std::string("[Trash Info]\nPath=/a%20b\nDeletionDate=") + expected + "\n");
}

class UnixTrashTest : public TrashTest {
protected:
    void SetUp() override {
        TrashTest::SetUp();
        // The test runner must provide XDG_DATA_HOME. Removing its Trash folder stops items from
        // earlier runs from changing the names chosen.
        const char* dataHome = std::getenv("XDG_DATA_HOME");
        ASSERT_NE(dataHome, nullptr);
        homeTrash = std::string(dataHome) + "/Trash";
        if (fs::exists(homeTrash)) fs::removeTree(homeTrash);
        root = base + "/shared";
        fs::makeFolders(root);
        sandbox = std::make_shared<Sandbox>(std::vector<std::string>{root});
        // The cast yields null unless platformTrash returns a UnixTrash, and the ASSERT then fails
        // the test.
        trash = std::dynamic_pointer_cast<UnixTrash>(platformTrash(sandbox));
        ASSERT_TRUE(trash);
    }
    std::string trashed(const std::string& path) { return runTask(trash->moveToTrash(path)).value(); }
    std::string infoOf(const std::string& name) { return homeTrash + "/info/" + name + ".trashinfo"; }

    std::string homeTrash, root;
    std::shared_ptr<Sandbox> sandbox;
    std::shared_ptr<UnixTrash> trash;
};

// The keys of a .trashinfo file, after checking its group header.
std::map<std::string, std::string> parseTrashInfo(const std::string& text) {
    std::map<std::string, std::string> keys;
    std::istringstream lines(text);
    std::string line;
    // The first line must be the group header. Lines without '=' are ignored, and a repeated key
    // keeps its last value.
    std::getline(lines, line);
    EXPECT_EQ(line, "[Trash Info]");
    while (std::getline(lines, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

TEST_F(UnixTrashTest, RoundTripLeavesAValidTrashInfoAndRemovesItOnRestore) {
    const std::string name = "my r\xC3\xA9port.pdf";
    write(root + "/" + name, "bytes");
    // The window is widened by 2 seconds on each side, because DeletionDate keeps only whole
    // seconds.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-2);
    const std::string at = trashed(root + "/" + name);
    EXPECT_EQ(trash->homeTrash(), homeTrash);
    EXPECT_EQ(at, homeTrash + "/files/" + name);
    EXPECT_EQ(read(at), "bytes");
    EXPECT_FALSE(fs::exists(root + "/" + name));

    const auto info = parseTrashInfo(read(infoOf(name)));
    EXPECT_EQ(info.at("Path"), escapeTrashPath(root + "/" + name));
    EXPECT_EQ(percentDecoded(info.at("Path")), root + "/" + name);
    const QString date = QString::fromStdString(info.at("DeletionDate"));
    // The format allows no zone suffix and no fractional seconds.
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$").match(date).hasMatch())
        << date.toStdString();
    const QDateTime deleted = QDateTime::fromString(date, Qt::ISODate);
    EXPECT_GE(deleted, before);
    EXPECT_LE(deleted, QDateTime::currentDateTime().addSecs(2));

    // A restore moves the file back and also deletes its .trashinfo record.
    EXPECT_EQ(runTask(trash->restore(root + "/" + name, at)), root + "/" + name);
    EXPECT_EQ(read(root + "/" + name), "bytes");
    EXPECT_FALSE(fs::exists(at));
    EXPECT_FALSE(fs::exists(infoOf(name)));
}

// A name counts as taken in the trash if either files/<name> or info/<name>.trashinfo exists.
TEST_F(UnixTrashTest, NamesAreFreeOnlyWhenNeitherFileNorInfoExists) {
    write(root + "/report.pdf", "1");
    EXPECT_EQ(trashed(root + "/report.pdf"), homeTrash + "/files/report.pdf");
    write(root + "/report.pdf", "2");
    EXPECT_EQ(trashed(root + "/report.pdf"), homeTrash + "/files/report (1).pdf");
    EXPECT_TRUE(fs::exists(infoOf("report (1).pdf")));
    // An info file left alone still reserves its name.
    write(infoOf("notes"), "[Trash Info]\n");
    write(root + "/notes", "n");
    EXPECT_EQ(trashed(root + "/notes"), homeTrash + "/files/notes (1)");
    // Folders go whole.
    fs::makeFolders(root + "/album/inner");
    write(root + "/album/inner/p.jpg", "p");
    const std::string album = trashed(root + "/album");
    EXPECT_EQ(read(album + "/inner/p.jpg"), "p");
    EXPECT_EQ(percentDecoded(parseTrashInfo(read(infoOf("album"))).at("Path")), root + "/album");
}

TEST_F(UnixTrashTest, RestoreRules) {
    write(root + "/a.txt", "a");
    const std::string first = trashed(root + "/a.txt");
    write(root + "/a.txt", "again");
    EXPECT_EQ(runTask(trash->restore(root + "/a.txt", first)), root + "/a (1).txt");
    EXPECT_FALSE(fs::exists(infoOf("a.txt")));

    fs::makeFolders(root + "/x/y");
    write(root + "/x/y/deep.txt", "d");
    const std::string deep = trashed(root + "/x/y/deep.txt");
    fs::removeTree(root + "/x");
    EXPECT_EQ(runTask(trash->restore(root + "/x/y/deep.txt", deep)), root + "/x/y/deep.txt");

    // Restored or emptied from the desktop's trash: gone from files/.
    write(root + "/b.txt", "b");
    const std::string second = trashed(root + "/b.txt");
    // These two steps copy what the desktop's own restore does: the item leaves files/ and its
    // info record is removed.
    fs::renameNoReplace(second, root + "/b.txt");
    fs::removeFile(infoOf("b.txt"));
    EXPECT_EQ(failureOf([&] { runTask(trash->restore(root + "/b.txt", second)); }),
              "It's no longer in the trash (it may have been emptied): " + root + "/b.txt");
    // The failed restore leaves the copy that the desktop put back untouched.
    EXPECT_EQ(read(root + "/b.txt"), "b");

    write(root + "/c.txt", "c");
    const std::string third = trashed(root + "/c.txt");
    // This path points at an info record through "..", so it lies outside files/ and is refused.
    const std::string climbing = homeTrash + "/files/../info/c.txt.trashinfo";
    EXPECT_EQ(failureOf([&] { runTask(trash->restore(root + "/c.txt", climbing)); }), "Not in the Trash: " + climbing);
    EXPECT_EQ(failureOf([&] { runTask(trash->restore(root + "/c.txt", homeTrash + "/info")); }),
              "Not in the Trash: " + homeTrash + "/info");
    // These refusals must not touch the item or its info record, as the two checks below confirm.
    EXPECT_THROW(runTask(trash->restore(root + "/c.txt", std::nullopt)), NotInTrash);
    EXPECT_TRUE(fs::exists(third));
    EXPECT_TRUE(fs::exists(infoOf("c.txt")));
    fs::removeTree(homeTrash);
    // After the whole trash is removed, even the correct trashed location gives NotInTrash.
    EXPECT_THROW(runTask(trash->restore(root + "/c.txt", third)), NotInTrash);
}

}  // namespace
}  // namespace obrisk
