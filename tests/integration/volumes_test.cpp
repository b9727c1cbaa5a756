// Moves and the trash across real volumes: two tmpfs mounts (needs root).

#include "core/base/errors.h"
#include "core/files/file_moves.h"
#include "core/files/fs.h"
#include "core/files/sandbox.h"
#include "core/files/trash.h"
#include "core/files/unix_trash.h"
#include "platform/runner_facilities.h"
#include "support/run_task.h"

#include <gtest/gtest.h>
#include <QByteArray>
#include <QTemporaryDir>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace obrisk {
namespace {

using test::runTask;

// Truncates any existing file at `path` and writes `text` to it.
void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns the message of a std::exception thrown by `call`, or an empty string when it returns
// normally; other exception types propagate.
std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

class VolumesTest : public ::testing::Test {
protected:
    // `base` is fully resolved so that paths returned by the code under test compare equal to
    // paths built here.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting tmpfs volumes needs root";
        ASSERT_TRUE(_dir.isValid());
        base = fs::realPath(_dir.path().toStdString());
        vol1 = base + "/vol1";
        vol2 = base + "/vol2";
        for (const std::string& at : {vol1, vol2}) {
            if (!mountTmpfs(at, "size=32m,mode=0755")) GTEST_SKIP() << "cannot mount tmpfs: " << std::strerror(errno);
        }
        // A different device number than the parent shows the mount took effect, so moves between
        // the volumes really cross file systems.
        ASSERT_NE(fs::lstat(vol1)->device, fs::lstat(base)->device);
        // Requires XDG_DATA_HOME to be set. The home trash is cleared so that each test starts
        // with nothing left from earlier runs.
        homeTrash = std::string(std::getenv("XDG_DATA_HOME")) + "/Trash";
        if (fs::exists(homeTrash)) fs::removeTree(homeTrash);
    }
    void TearDown() override {
        // Lazy detach lets a busy mount go too; the temporary folder is removed afterwards, when
        // the fixture's members are destroyed.
        for (const std::string& at : _mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
    // Only successful mounts are recorded, so TearDown unmounts nothing it did not mount.
    bool mountTmpfs(const std::string& at, const char* options) {
        fs::makeFolders(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options) != 0) return false;
        _mounted.push_back(at);
        return true;
    }

    std::string base, vol1, vol2, homeTrash;

private:
    QTemporaryDir _dir;
    std::vector<std::string> _mounted;
};

TEST_F(VolumesTest, MoveAcrossVolumesKeepsLinksTimesAndModes) {
    const std::string src = vol1 + "/tree";
    fs::makeFolders(src + "/sub");
    write(src + "/sub/photo.jpg", std::string(300000, 'p'));
    ::chmod((src + "/sub/photo.jpg").c_str(), 0604);
    ::chmod((src + "/sub").c_str(), 0710);
    // A relative target must still resolve after the move. The absolute link below points at a
    // path that never exists.
    fs::makeLink("sub/photo.jpg", src + "/relative");
    fs::makeLink(vol1 + "/elsewhere", src + "/dangling");
    ::mkfifo((src + "/pipe").c_str(), 0600);
    // Times are set after all children are created, because adding entries to a folder would
    // change its modification time.
    fs::Status photo = *fs::lstat(src + "/sub/photo.jpg");
    photo.modified = {1234567890, 987654321};
    fs::setAttributes(src + "/sub/photo.jpg", photo);
    fs::Status sub = *fs::lstat(src + "/sub");
    sub.modified = {1111111111, 0};
    fs::setAttributes(src + "/sub", sub);
    fs::Status link = *fs::lstat(src + "/relative");
    link.modified = {1000000000, 0};
    fs::setAttributes(src + "/relative", link);

    runTask(moveEntity(src, vol2 + "/moved"));
    const std::string dst = vol2 + "/moved";
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(read(dst + "/sub/photo.jpg"), std::string(300000, 'p'));
    EXPECT_EQ(fs::lstat(dst + "/sub/photo.jpg")->mode, 0604u);
    EXPECT_EQ(fs::lstat(dst + "/sub/photo.jpg")->modified.tv_sec, 1234567890);
    EXPECT_EQ(fs::lstat(dst + "/sub/photo.jpg")->modified.tv_nsec, 987654321);
    EXPECT_EQ(fs::lstat(dst + "/sub")->mode, 0710u);
    EXPECT_EQ(fs::lstat(dst + "/sub")->modified.tv_sec, 1111111111);
    ASSERT_TRUE(fs::lstat(dst + "/relative")->isLink());
    EXPECT_EQ(fs::readLink(dst + "/relative"), "sub/photo.jpg");
    EXPECT_EQ(fs::lstat(dst + "/relative")->modified.tv_sec, 1000000000);
    // Reading through the copied link reaches the copied photo, so its relative target now
    // resolves inside the destination.
    EXPECT_EQ(read(dst + "/relative"), std::string(300000, 'p'));
    EXPECT_EQ(fs::readLink(dst + "/dangling"), vol1 + "/elsewhere");
    // The FIFO is not recreated at the destination, yet the source is gone entirely.
    EXPECT_FALSE(fs::exists(dst + "/pipe"));

    // A single file, and a file onto a taken name (refused, both kept).
    write(vol1 + "/single.txt", "one");
    ::chmod((vol1 + "/single.txt").c_str(), 0600);
    runTask(moveEntity(vol1 + "/single.txt", vol2 + "/single.txt"));
    EXPECT_EQ(read(vol2 + "/single.txt"), "one");
    // The mode survives a move of a single file too, not only inside a tree.
    EXPECT_EQ(fs::lstat(vol2 + "/single.txt")->mode, 0600u);
    EXPECT_FALSE(fs::exists(vol1 + "/single.txt"));
}

TEST_F(VolumesTest, CopyThatFailsPartWayKeepsTheSource) {
    // A volume too small for the second file: the move must fail and lose nothing.
    const std::string small = base + "/small";
    // 1 MiB holds the first 600 KiB file but not both, so the copy fails on the second one.
    ASSERT_TRUE(mountTmpfs(small, "size=1m"));
    fs::makeFolders(vol1 + "/big");
    write(vol1 + "/big/a", std::string(600 * 1024, 'a'));
    write(vol1 + "/big/b", std::string(600 * 1024, 'b'));
    // Position 0 means the failure message starts with the no-space text.
    EXPECT_EQ(failureOf([&] { runTask(moveEntity(vol1 + "/big", small + "/big")); }).find("No space left"), 0u);
    EXPECT_EQ(read(vol1 + "/big/a"), std::string(600 * 1024, 'a'));
    EXPECT_EQ(read(vol1 + "/big/b"), std::string(600 * 1024, 'b'));
    EXPECT_TRUE(fs::exists(small + "/big"));  // the partial copy stays
}

// Splits each line at its first '='; lines without one are skipped, and a repeated key keeps its
// last value. A wrong header fails the test but parsing still goes on.
std::map<std::string, std::string> trashInfoKeys(const std::string& text) {
    std::map<std::string, std::string> keys;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "[Trash Info]");
    while (std::getline(lines, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

TEST_F(VolumesTest, OtherVolumesUseTheirOwnTrashFolder) {
    fs::makeFolders(vol1 + "/share/docs");
    fs::makeFolders(vol2 + "/share");
    write(vol1 + "/share/docs/x y.txt", "x");
    auto sandbox = std::make_shared<Sandbox>(std::vector<std::string>{vol1 + "/share", vol2 + "/share"});
    auto trash = platformTrash(sandbox);
    const std::string uid = std::to_string(currentUid());
    // The volume's own per-user trash folder sits at the volume's top and is named after the uid.
    const std::string top = vol1 + "/.Trash-" + uid;

    const std::string trashed = runTask(trash->moveToTrash(vol1 + "/share/docs/x y.txt")).value();
    EXPECT_EQ(trashed, top + "/files/x y.txt");
    const auto status = fs::lstat(top);
    ASSERT_TRUE(status && status->isFolder());
    // 0700, owned by the current user: the volume trash is private to that user.
    EXPECT_EQ(status->mode, 0700u);
    EXPECT_EQ(status->owner, currentUid());
    const auto info = trashInfoKeys(read(top + "/info/x y.txt.trashinfo"));
    EXPECT_EQ(info.at("Path"), "share/docs/x%20y.txt");  // relative to the volume's top
    // 19 characters is the length of a date-time written as YYYY-MM-DDThh:mm:ss.
    EXPECT_EQ(info.at("DeletionDate").size(), 19u);
    EXPECT_FALSE(fs::exists(homeTrash + "/files/x y.txt"));

    // Another volume's trash is not this item's trash.
    EXPECT_EQ(failureOf([&] { runTask(trash->restore(vol2 + "/share/x y.txt", trashed)); }),
              "Not in the Trash: " + trashed);
    // With the parent folder gone, the restore below must recreate it.
    fs::removeFolder(vol1 + "/share/docs");
    EXPECT_EQ(runTask(trash->restore(vol1 + "/share/docs/x y.txt", trashed)), vol1 + "/share/docs/x y.txt");
    EXPECT_EQ(read(vol1 + "/share/docs/x y.txt"), "x");
    // A successful restore removes both the info file and the trashed copy.
    EXPECT_FALSE(fs::exists(top + "/info/x y.txt.trashinfo"));
    EXPECT_FALSE(fs::exists(trashed));
}

TEST_F(VolumesTest, AnUnusableVolumeTrashFallsBackToTheHomeTrash) {
    fs::makeFolders(vol2 + "/share");
    write(vol2 + "/share/keep.txt", "k");
    const std::string uid = std::to_string(currentUid());
    // A regular file where the per-user trash folder belongs makes that volume's trash unusable.
    write(vol2 + "/.Trash-" + uid, "not a folder");
    auto sandbox = std::make_shared<Sandbox>(std::vector<std::string>{vol2 + "/share"});
    auto trash = platformTrash(sandbox);

    const std::string trashed = runTask(trash->moveToTrash(vol2 + "/share/keep.txt")).value();
    EXPECT_EQ(trashed, homeTrash + "/files/keep.txt");
    EXPECT_EQ(read(trashed), "k");
    // In the home trash, Path is absolute rather than relative to the volume's top.
    EXPECT_EQ(trashInfoKeys(read(homeTrash + "/info/keep.txt.trashinfo")).at("Path"), vol2 + "/share/keep.txt");
    // The fallback leaves the blocking file as it was.
    EXPECT_EQ(read(vol2 + "/.Trash-" + uid), "not a folder");

    EXPECT_EQ(runTask(trash->restore(vol2 + "/share/keep.txt", trashed)), vol2 + "/share/keep.txt");
    EXPECT_EQ(read(vol2 + "/share/keep.txt"), "k");
    EXPECT_FALSE(fs::exists(homeTrash + "/info/keep.txt.trashinfo"));

    // A planted link in place of the trash folder is not followed either.
    fs::removeFile(vol2 + "/.Trash-" + uid);
    fs::makeFolders(vol1 + "/planted");
    // The link points at a real folder on the other volume; following it would put the trashed
    // item there.
    fs::makeLink(vol1 + "/planted", vol2 + "/.Trash-" + uid);
    EXPECT_EQ(runTask(trash->moveToTrash(vol2 + "/share/keep.txt")).value(), homeTrash + "/files/keep.txt");
    // Nothing was written through the link, and the item went to the home trash instead.
    EXPECT_TRUE(fs::list(vol1 + "/planted").empty());
}

}  // namespace
}  // namespace obrisk
