/*
 * Checks diskSpace against the figures df prints for the same path, and checks folderExists
 * against files, links and failing lookups in a temporary folder. dfFigures runs df and turns the
 * total and available columns of its last line from kilobytes into bytes, for comparison within a
 * tolerance.
 */
#include "core/files/disk.h"
#include "core/files/fs.h"

#include <gtest/gtest.h>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <fstream>

namespace obrisk {
namespace {

// df -k's columns for a path: total and available, in bytes.
std::pair<int64_t, int64_t> dfFigures(const QString& path) {
    QProcess df;
    // -P keeps each filesystem on one line in a fixed column layout, so the last line can be split
    // on spaces.
    df.start("df", {"-k", "-P", path});
    df.waitForFinished();
    const QStringList lines = QString::fromUtf8(df.readAllStandardOutput()).trimmed().split('\n');
    const QStringList columns = lines.last().split(' ', Qt::SkipEmptyParts);
    // Columns 1 and 3 are the total and available 1024-byte blocks, multiplied by 1024 to give
    // bytes.
    return {columns.value(1).toLongLong() * 1024, columns.value(3).toLongLong() * 1024};
}

TEST(Disk, SpaceMatchesDfAndIsZeroWhenUnmeasurable) {
    const DiskSpace root = diskSpace("/");
    const auto [dfTotal, dfFree] = dfFigures("/");
    ASSERT_GT(dfTotal, 0);
    EXPECT_GT(root.totalBytes, 0);
    EXPECT_LE(root.freeBytes, root.totalBytes);
    // df rounds to whole kilobytes; other processes may write in between.
    EXPECT_NEAR(static_cast<double>(root.totalBytes), static_cast<double>(dfTotal), 1024.0);
    EXPECT_NEAR(static_cast<double>(root.freeBytes), static_cast<double>(dfFree), 256.0 * 1024 * 1024);
    // A missing path, an empty path and a path with an embedded NUL all give a default DiskSpace
    // rather than an error.
    EXPECT_EQ(diskSpace("/no/such/folder/anywhere"), DiskSpace{});
    EXPECT_EQ(diskSpace(""), DiskSpace{});
    EXPECT_EQ(diskSpace(std::string("/\0x", 3)), DiskSpace{});
}

TEST(Disk, FolderExistsFollowsLinksAndAnswersFalseOnErrors) {
    QTemporaryDir dir;
    const std::string base = fs::realPath(dir.path().toStdString());
    fs::makeFolders(base + "/d");
    std::ofstream(base + "/f") << "x";
    fs::makeLink("d", base + "/dlink");
    fs::makeLink("none", base + "/dangling");
    EXPECT_TRUE(folderExists(base + "/d"));
    EXPECT_TRUE(folderExists(base + "/dlink"));
    EXPECT_FALSE(folderExists(base + "/f"));
    EXPECT_FALSE(folderExists(base + "/dangling"));
    EXPECT_FALSE(folderExists(base + "/none"));
    EXPECT_FALSE(folderExists(base + "/f/inside"));
    fs::makeLink("loop", base + "/loop");
    // A link that points at itself makes the lookup fail with a loop error, which folderExists
    // answers as false.
    EXPECT_FALSE(folderExists(base + "/loop/x"));
}

}  // namespace
}  // namespace obrisk
