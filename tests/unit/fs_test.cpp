#include "core/errors.h"
#include "core/fs.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace obrisk {
namespace {

class FsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(_dir.isValid());
        base = fs::realPath(_dir.path().toStdString());
    }
    void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    std::string read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    int errorOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const FileSystemError& error) {
            return error.errorNumber();
        }
        return 0;
    }

    std::string base;

private:
    QTemporaryDir _dir;
};

TEST_F(FsTest, StatusDoesNotFollowLinksUnlessAsked) {
    write(base + "/f", "12345");
    fs::makeLink("f", base + "/link");
    fs::makeLink("missing", base + "/dangling");
    EXPECT_EQ(fs::lstat(base + "/f")->kind, fs::Kind::File);
    EXPECT_EQ(fs::lstat(base + "/f")->size, 5);
    EXPECT_EQ(fs::lstat(base + "/link")->kind, fs::Kind::Link);
    EXPECT_EQ(fs::stat(base + "/link")->kind, fs::Kind::File);
    EXPECT_TRUE(fs::exists(base + "/dangling"));
    EXPECT_FALSE(fs::stat(base + "/dangling"));
    EXPECT_FALSE(fs::lstat(base + "/nothing"));
    EXPECT_FALSE(fs::lstat(base + "/f/below"));  // ENOTDIR is "nothing there"
    EXPECT_EQ(fs::realPath(base + "/link"), base + "/f");
    EXPECT_EQ(errorOf([&] { fs::realPath(base + "/dangling"); }), ENOENT);
    EXPECT_EQ(errorOf([&] { fs::exists(base + "/a" + std::string(1, '\0') + "b"); }), EINVAL);
}

TEST_F(FsTest, ListingGivesEntriesWithTheirOwnKinds) {
    fs::makeFolders(base + "/d/sub");
    write(base + "/d/file", "x");
    fs::makeLink("sub", base + "/d/link");
    ASSERT_EQ(::mkfifo((base + "/d/pipe").c_str(), 0600), 0);
    auto entries = fs::list(base + "/d");
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, "file");
    EXPECT_EQ(entries[0].kind, fs::Kind::File);
    EXPECT_EQ(entries[1].kind, fs::Kind::Link);
    EXPECT_EQ(entries[2].kind, fs::Kind::Other);
    EXPECT_EQ(entries[3].kind, fs::Kind::Folder);
    EXPECT_FALSE(fs::isEmptyFolder(base + "/d"));
    EXPECT_TRUE(fs::isEmptyFolder(base + "/d/sub"));
    EXPECT_TRUE(fs::list(base + "/d/link").empty());
    EXPECT_EQ(errorOf([&] { fs::list(base + "/d/file"); }), ENOTDIR);
    EXPECT_EQ(errorOf([&] { fs::list(base + "/none"); }), ENOENT);
}

TEST_F(FsTest, MakeFoldersCreatesParentsAndAcceptsExistingFolders) {
    fs::makeFolders(base + "/a/b/c");
    EXPECT_TRUE(fs::lstat(base + "/a/b/c")->isFolder());
    fs::makeFolders(base + "/a/b/c");
    fs::makeLink("a", base + "/alink");
    fs::makeFolders(base + "/alink/b");
    write(base + "/file", "x");
    EXPECT_EQ(errorOf([&] { fs::makeFolders(base + "/file"); }), EEXIST);
    EXPECT_EQ(errorOf([&] { fs::makeFolders(base + "/file/x"); }), ENOTDIR);
}

TEST_F(FsTest, RenameNeverReplaces) {
    write(base + "/a", "A");
    write(base + "/b", "B");
    EXPECT_EQ(errorOf([&] { fs::renameNoReplace(base + "/a", base + "/b"); }), EEXIST);
    EXPECT_EQ(read(base + "/b"), "B");
    fs::renameNoReplace(base + "/a", base + "/c");
    EXPECT_FALSE(fs::exists(base + "/a"));
    EXPECT_EQ(read(base + "/c"), "A");
}

TEST_F(FsTest, CopyFileKeepsBytesAndPermissionsAndRefusesToOverwrite) {
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
    write(base + "/src", big);
    ::chmod((base + "/src").c_str(), 0640);
    fs::copyFile(base + "/src", base + "/dst");
    EXPECT_EQ(read(base + "/dst"), big);
    EXPECT_EQ(fs::lstat(base + "/dst")->mode, 0640u);
    EXPECT_EQ(errorOf([&] { fs::copyFile(base + "/src", base + "/dst"); }), EEXIST);
    fs::makeLink("src", base + "/link");
    EXPECT_EQ(errorOf([&] { fs::copyFile(base + "/link", base + "/dst2"); }), ELOOP);
    EXPECT_FALSE(fs::exists(base + "/dst2"));
}

// A limit on file sizes stands in for a full disk: writes past it fail.
TEST_F(FsTest, CopyFileCutShortLeavesNoFileUnderTheName) {
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = 256 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    struct Case {
        size_t size;
        bool fits;
    };
    for (const Case& c : {Case{0, true}, Case{100 * 1024, true}, Case{256 * 1024 + 1, false},
                          Case{3 * 1024 * 1024, false}}) {
        const std::string name = base + "/" + std::to_string(c.size);
        write(name, std::string(c.size, 'x'));
        const int error = errorOf([&] { fs::copyFile(name, name + ".copy"); });
        EXPECT_EQ(error, c.fits ? 0 : EFBIG) << c.size;
        EXPECT_EQ(fs::exists(name + ".copy"), c.fits) << c.size;
        if (c.fits) {
            EXPECT_EQ(read(name + ".copy").size(), c.size);
        }
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
}

TEST_F(FsTest, RemoveTreeNeverFollowsLinks) {
    fs::makeFolders(base + "/keep/inner");
    write(base + "/keep/inner/precious", "p");
    fs::makeFolders(base + "/tree/a/b");
    write(base + "/tree/a/b/f", "x");
    fs::makeLink(base + "/keep", base + "/tree/a/tokeep");
    fs::makeLink(base + "/keep/inner/precious", base + "/tree/fileLink");
    fs::removeTree(base + "/tree");
    EXPECT_FALSE(fs::exists(base + "/tree"));
    EXPECT_EQ(read(base + "/keep/inner/precious"), "p");
    fs::makeLink(base + "/keep", base + "/topLink");
    fs::removeTree(base + "/topLink");
    EXPECT_FALSE(fs::exists(base + "/topLink"));
    EXPECT_TRUE(fs::exists(base + "/keep/inner/precious"));
    EXPECT_EQ(errorOf([&] { fs::removeFolder(base + "/keep"); }), ENOTEMPTY);
}

TEST_F(FsTest, SetAttributesKeepsModeAndNanosecondTimes) {
    write(base + "/f", "x");
    fs::Status wanted = *fs::lstat(base + "/f");
    wanted.mode = 0604;
    wanted.modified = {1000000000, 123456789};
    fs::setAttributes(base + "/f", wanted);
    const auto got = fs::lstat(base + "/f");
    EXPECT_EQ(got->mode, 0604u);
    EXPECT_EQ(got->modified.tv_sec, 1000000000);
    EXPECT_EQ(got->modified.tv_nsec, 123456789);
    EXPECT_EQ(got->modifiedMillis(), 1000000000123);
}

}  // namespace
}  // namespace obrisk
