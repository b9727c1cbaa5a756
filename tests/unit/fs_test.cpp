/*
 * Exercises the fs layer inside a fresh temporary folder, base, from TempFolderTest: status with
 * and without following links, existence checks, listing, folder creation, non-replacing rename,
 * copying, opening, tree removal and attribute setting. errorOf runs a call and gives the error
 * number carried by what it throws, or 0 when it returns, so most checks compare exact error
 * codes. The second group swaps a checked folder for a link to an outside folder and expects every
 * operation through it to fail with ELOOP while a digest of the outside tree stays the same. It
 * also checks the stepwise folder walk on its own.
 */
#include "core/files/fs.h"
#include "core/base/errors.h"
#include "core/files/fs_detail.h"
#include "support/test_files.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>

#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace obrisk {
namespace {

using test::errorOf;
using test::read;
using test::write;

using FsTest = test::TempFolderTest;

TEST_F(FsTest, StatusDoesNotFollowLinksUnlessAsked) {
    write(base + "/f", "12345");
    // Link targets are relative, so "f" resolves inside base.
    fs::makeLink("f", base + "/link");
    fs::makeLink("missing", base + "/dangling");
    EXPECT_EQ(fs::lstat(base + "/f")->kind, fs::Kind::File);
    EXPECT_EQ(fs::lstat(base + "/f")->size, 5);
    EXPECT_EQ(fs::lstat(base + "/link")->kind, fs::Kind::Link);
    EXPECT_EQ(fs::stat(base + "/link")->kind, fs::Kind::File);
    // exists does not follow the last link, so the dangling link counts as there, while stat
    // follows it and finds nothing.
    EXPECT_TRUE(fs::exists(base + "/dangling"));
    EXPECT_FALSE(fs::stat(base + "/dangling"));
    EXPECT_FALSE(fs::lstat(base + "/nothing"));
    EXPECT_FALSE(fs::lstat(base + "/f/below"));  // ENOTDIR is "nothing there"
    // realPath resolves the link to its canonical target, and fails with ENOENT when the target is
    // missing.
    EXPECT_EQ(fs::realPath(base + "/link"), base + "/f");
    EXPECT_EQ(errorOf([&] { fs::realPath(base + "/dangling"); }), ENOENT);
    // A name with an embedded NUL cannot be passed to a C path call intact, so it is refused with
    // EINVAL.
    EXPECT_EQ(errorOf([&] { fs::exists(base + "/a" + std::string(1, '\0') + "b"); }), EINVAL);
}

// existsNoFollow answers without throwing: only a reported absence is "not
// there"; an error that hides the entry counts as there.
TEST_F(FsTest, ExistsNoFollowTakesOnlyAnAbsenceForGone) {
    write(base + "/f", "x");
    fs::makeLink("missing", base + "/dangling");
    // "loop" points to itself, so any path through it ends in ELOOP.
    fs::makeLink("loop", base + "/loop");
    struct Case {
        std::string path;
        bool there;
        int existsError;  // what fs::exists throws, 0 for an answer
    };
    // Only the two real absences, a missing name and a name under a file, give false. A link loop,
    // a 300-byte component (above the usual 255-byte name limit) and a NUL give true, while
    // fs::exists throws for those three.
    const Case cases[] = {
        {base + "/f", true, 0},
        {base + "/dangling", true, 0},
        {base + "/nothing", false, 0},
        {base + "/f/below", false, 0},
        {base + "/loop/below", true, ELOOP},
        {base + "/" + std::string(300, 'n'), true, ENAMETOOLONG},
        {base + "/a" + std::string(1, '\0') + "b", true, EINVAL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fs::existsNoFollow(c.path), c.there) << c.path;
        if (c.existsError != 0) {
            EXPECT_EQ(errorOf([&] { fs::exists(c.path); }), c.existsError) << c.path;
        } else {
            EXPECT_EQ(fs::exists(c.path), c.there) << c.path;
        }
    }
}

TEST_F(FsTest, ListingGivesEntriesWithTheirOwnKinds) {
    fs::makeFolders(base + "/d/sub");
    write(base + "/d/file", "x");
    fs::makeLink("sub", base + "/d/link");
    ASSERT_EQ(::mkfifo((base + "/d/pipe").c_str(), 0600), 0);
    auto entries = fs::list(base + "/d");
    // Listing order is not fixed, so entries are sorted by name before indexing: file, link, pipe,
    // sub.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, "file");
    EXPECT_EQ(entries[0].kind, fs::Kind::File);
    // Kinds describe the entry itself: the link to a folder stays Link and the named pipe is
    // Other.
    EXPECT_EQ(entries[1].kind, fs::Kind::Link);
    EXPECT_EQ(entries[2].kind, fs::Kind::Other);
    EXPECT_EQ(entries[3].kind, fs::Kind::Folder);
    EXPECT_FALSE(fs::isEmptyFolder(base + "/d"));
    EXPECT_TRUE(fs::isEmptyFolder(base + "/d/sub"));
    // Listing through a final link fails with ELOOP instead of following it.
    EXPECT_EQ(errorOf([&] { fs::list(base + "/d/link"); }), ELOOP);
    EXPECT_EQ(errorOf([&] { fs::list(base + "/d/file"); }), ENOTDIR);
    EXPECT_EQ(errorOf([&] { fs::list(base + "/none"); }), ENOENT);
}

TEST_F(FsTest, MakeFoldersCreatesParentsAndAcceptsExistingFolders) {
    fs::makeFolders(base + "/a/b/c");
    EXPECT_TRUE(fs::lstat(base + "/a/b/c")->isFolder());
    // A repeat call on folders that already exist succeeds.
    fs::makeFolders(base + "/a/b/c");
    fs::makeLink("a", base + "/alink");
    fs::makeFolders(base + "/alink");  // the entry itself may be a link to a folder
    // A link as a middle component fails with ELOOP even though it points to a folder.
    EXPECT_EQ(errorOf([&] { fs::makeFolders(base + "/alink/b"); }), ELOOP);
    write(base + "/file", "x");
    EXPECT_EQ(errorOf([&] { fs::makeFolders(base + "/file"); }), EEXIST);
    EXPECT_EQ(errorOf([&] { fs::makeFolders(base + "/file/x"); }), ENOTDIR);
}

TEST_F(FsTest, RenameNeverReplaces) {
    write(base + "/a", "A");
    write(base + "/b", "B");
    // EEXIST is raised, and the target keeps its contents.
    EXPECT_EQ(errorOf([&] { fs::renameNoReplace(base + "/a", base + "/b"); }), EEXIST);
    EXPECT_EQ(read(base + "/b"), "B");
    fs::renameNoReplace(base + "/a", base + "/c");
    EXPECT_FALSE(fs::exists(base + "/a"));
    EXPECT_EQ(read(base + "/c"), "A");
}

TEST_F(FsTest, CopyFileKeepsBytesAndPermissionsAndRefusesToOverwrite) {
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // The byte pattern repeats every 251 bytes, and the size is odd, so a block copied twice,
    // skipped or misplaced changes the result.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
    write(base + "/src", big);
    ::chmod((base + "/src").c_str(), 0640);
    fs::copyFile(base + "/src", base + "/dst");
    EXPECT_EQ(read(base + "/dst"), big);
    // Permission bits are copied along with the bytes.
    EXPECT_EQ(fs::lstat(base + "/dst")->mode, 0640u);
    EXPECT_EQ(errorOf([&] { fs::copyFile(base + "/src", base + "/dst"); }), EEXIST);
    fs::makeLink("src", base + "/link");
    // A link as the source fails with ELOOP, and no destination is left behind.
    EXPECT_EQ(errorOf([&] { fs::copyFile(base + "/link", base + "/dst2"); }), ELOOP);
    EXPECT_FALSE(fs::exists(base + "/dst2"));
}

// A limit on file sizes stands in for a full disk: writes past it fail.
// A pipe nobody writes to, a socket and a device: each open is refused at
// once, for reading and for writing, instead of waiting for the other end.
TEST_F(FsTest, OnlyRegularFilesAreOpenedAndNothingWaits) {
    ASSERT_EQ(::mkfifo((base + "/pipe").c_str(), 0600), 0);
    const int socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A bounded copy of the path into sun_path; binding creates a socket entry in the folder.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (base + "/sock").c_str());
    ASSERT_EQ(::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A named pipe, a bound socket and a character device.
    const std::string cases[] = {base + "/pipe", base + "/sock", "/dev/zero"};
    for (const std::string& path : cases) {
        // Read-only, append-only write, and read-write opens.
        for (const int flags : {O_RDONLY, O_WRONLY | O_APPEND, O_RDWR}) {
            SCOPED_TRACE(path + " " + std::to_string(flags));
            try {
                ::close(fs::openFile(path, flags));
                ADD_FAILURE() << "opened";
            } catch (const FileSystemError& error) {
                // The error message names the refused path.
                EXPECT_EQ(std::string(error.what()), "Not a regular file: " + path);
            }
        }
        // copyFile is refused for each of them too, and leaves no copy behind.
        EXPECT_NE(errorOf([&] { fs::copyFile(path, base + "/copy"); }), 0);
        EXPECT_FALSE(fs::exists(base + "/copy"));
    }
    ::close(socketFd);

    // A regular file opens blocking as asked.
    write(base + "/f", "bytes");
    const int fd = fs::openFile(base + "/f", O_RDONLY);
    // The returned descriptor has no O_NONBLOCK set, so reads on it block as the caller expects.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    ::close(fd);
}

TEST_F(FsTest, CopyFileCutShortLeavesNoFileUnderTheName) {
    // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with EFBIG instead of ending the
    // process.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = 256 * 1024;
    // The soft limit is 256 KiB per file.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    struct Case {
        size_t size;
        bool fits;
    };
    // 0 and 100 KiB fit, 256 KiB + 1 is one byte over, and 3 MiB is far over.
    for (const Case& c :
         {Case{0, true}, Case{100 * 1024, true}, Case{256 * 1024 + 1, false}, Case{3 * 1024 * 1024, false}}) {
        const std::string name = base + "/" + std::to_string(c.size);
        write(name, std::string(c.size, 'x'));
        const int error = errorOf([&] { fs::copyFile(name, name + ".copy"); });
        EXPECT_EQ(error, c.fits ? 0 : EFBIG) << c.size;
        // A copy cut short leaves no file under the target name.
        EXPECT_EQ(fs::exists(name + ".copy"), c.fits) << c.size;
        if (c.fits) {
            EXPECT_EQ(read(name + ".copy").size(), c.size);
        }
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Restores the limit and the signal handler so later tests run unrestricted.
    std::signal(SIGXFSZ, previous);
}

TEST_F(FsTest, RemoveTreeNeverFollowsLinks) {
    fs::makeFolders(base + "/keep/inner");
    write(base + "/keep/inner/precious", "p");
    fs::makeFolders(base + "/tree/a/b");
    write(base + "/tree/a/b/f", "x");
    // An absolute link from inside the tree to a folder outside it, plus a link to a single file
    // outside it.
    fs::makeLink(base + "/keep", base + "/tree/a/tokeep");
    fs::makeLink(base + "/keep/inner/precious", base + "/tree/fileLink");
    fs::removeTree(base + "/tree");
    EXPECT_FALSE(fs::exists(base + "/tree"));
    // Only the links were removed; their targets remain.
    EXPECT_EQ(read(base + "/keep/inner/precious"), "p");
    fs::makeLink(base + "/keep", base + "/topLink");
    // When the top path itself is a link, only the link goes.
    fs::removeTree(base + "/topLink");
    EXPECT_FALSE(fs::exists(base + "/topLink"));
    EXPECT_TRUE(fs::exists(base + "/keep/inner/precious"));
    // removeFolder refuses a folder that still has entries.
    EXPECT_EQ(errorOf([&] { fs::removeFolder(base + "/keep"); }), ENOTEMPTY);
}

TEST_F(FsTest, SetAttributesKeepsModeAndNanosecondTimes) {
    write(base + "/f", "x");
    fs::Status wanted = *fs::lstat(base + "/f");
    wanted.mode = 0604;
    // 1000000000 seconds and 123456789 nanoseconds.
    wanted.modified = {1000000000, 123456789};
    fs::setAttributes(base + "/f", wanted);
    const auto got = fs::lstat(base + "/f");
    EXPECT_EQ(got->mode, 0604u);
    EXPECT_EQ(got->modified.tv_sec, 1000000000);
    EXPECT_EQ(got->modified.tv_nsec, 123456789);
    // 1000000000 × 1000 + 123456789 / 1000000 = 1000000000123; the digits below a millisecond are
    // dropped.
    EXPECT_EQ(got->modifiedMillis(), 1000000000123);
}

}  // namespace
}  // namespace obrisk

namespace obrisk {
namespace {

// A folder checked by its canonical path and then swapped for a link to a
// folder outside: every call that reads or changes the disk through that
// path fails, and nothing outside is read, changed, moved or removed.
TEST_F(FsTest, ALinkSwappedInOnTheWayIsNeverFollowed) {
    const std::string outside = base + "/outside";
    fs::makeFolders(outside + "/sub");
    write(outside + "/f", "secret");
    fs::makeLink("f", outside + "/l0");
    // A digest of the whole outside tree, compared after each call to prove nothing there changed.
    const auto before = test::treeDigest(outside);

    const std::string root = base + "/root";
    fs::makeFolders(root + "/dir");
    write(root + "/x", "mine");
    // The swap: the checked folder is now a link out of the root.
    fs::removeFolder(root + "/dir");
    // root/dir is now a link to outside, so every path below dir crosses a link.
    fs::makeLink(outside, root + "/dir");
    const std::string dir = root + "/dir";
    // The status of a real file, used only as the input for setAttributes.
    const fs::Status status = *fs::lstat(root + "/x");

    // The calls read, create, move in both directions, copy in both directions, link, change
    // attributes, open and remove through the swapped link.
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"list", [&] { fs::list(dir); }},
        {"list below", [&] { fs::list(dir + "/sub"); }},
        {"isEmptyFolder", [&] { fs::isEmptyFolder(dir + "/sub"); }},
        {"makeFolders", [&] { fs::makeFolders(dir + "/new/deeper"); }},
        {"rename out of it", [&] { fs::renameNoReplace(dir + "/f", root + "/taken"); }},
        {"rename into it", [&] { fs::renameNoReplace(root + "/x", dir + "/x"); }},
        {"copy out of it", [&] { fs::copyFile(dir + "/f", root + "/copy"); }},
        {"copy into it", [&] { fs::copyFile(root + "/x", dir + "/x"); }},
        {"makeLink", [&] { fs::makeLink("/etc", dir + "/planted"); }},
        {"readLink", [&] { fs::readLink(dir + "/l0"); }},
        {"setAttributes", [&] { fs::setAttributes(dir + "/f", status); }},
        {"writeNewFile", [&] { fs::writeNewFile(dir + "/new", "x"); }},
        {"openFile to read", [&] { ::close(fs::openFile(dir + "/f", O_RDONLY)); }},
        {"openFile to append", [&] { ::close(fs::openFile(dir + "/f", O_WRONLY | O_APPEND)); }},
        {"removeFile", [&] { fs::removeFile(dir + "/f"); }},
        {"removeFolder", [&] { fs::removeFolder(dir + "/sub"); }},
        {"removeTree", [&] { fs::removeTree(dir + "/sub"); }},
    };
    for (const auto& [name, call] : calls) {
        // Each call must fail with ELOOP specifically, not ENOENT or another error.
        EXPECT_EQ(errorOf(call), ELOOP) << name;
        EXPECT_EQ(test::treeDigest(outside), before) << name;
    }
    // Nothing partial is left under root by the refused copy and rename.
    EXPECT_EQ(read(root + "/x"), "mine");
    EXPECT_FALSE(fs::exists(root + "/copy"));
    EXPECT_FALSE(fs::exists(root + "/taken"));
    // A file opened by name is never a link either.
    fs::makeLink(outside + "/f", root + "/alias");
    // The final component alone being a link is enough for openFile to fail with ELOOP.
    EXPECT_EQ(errorOf([&] { ::close(fs::openFile(root + "/alias", O_RDONLY)); }), ELOOP);
}

// The walk used where openat2 is missing gives the same answers.
TEST_F(FsTest, TheStepwiseWalkRefusesLinksOnTheWay) {
    fs::makeFolders(base + "/a/b");
    fs::makeLink("a", base + "/alink");
    write(base + "/a/file", "x");
    const std::vector<std::pair<std::string, int>> cases = {
        {base + "/a/b", 0},          {base + "/a/b/", 0},      {"/", 0},
        {base + "/alink/b", ELOOP},  {base + "/alink", ELOOP}, {base + "/a/none", ENOENT},
        {base + "/a/file", ENOTDIR},
    };
    for (const auto& [path, error] : cases) {
        // errno is reset so the check below sees only the value this call sets.
        errno = 0;
        // Returns a descriptor, or −1 with errno set, instead of throwing.
        const int fd = fs::_openFolderStepwise(path);
        if (error == 0) {
            EXPECT_GE(fd, 0) << path;
            struct stat opened {
            }, named{};
            ::fstat(fd, &opened);
            ::stat(path.c_str(), &named);
            // Matching inode numbers show that the descriptor refers to the named folder.
            EXPECT_EQ(opened.st_ino, named.st_ino) << path;
            ::close(fd);
        } else {
            EXPECT_EQ(fd, -1) << path;
            EXPECT_EQ(errno, error) << path;
        }
    }
}

}  // namespace
}  // namespace obrisk
