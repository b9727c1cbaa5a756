/*
 * Checks the lexical path helpers against tables: normalising separators, "." and "..",
 * component-wise containment and relative paths, and splitting a file name into stem and
 * extension. Each failing row is tagged with its input.
 */
#include "core/files/paths.h"

#include <gtest/gtest.h>

namespace obrisk {
namespace {

TEST(Paths, NormalizeTable) {
    // A ".." above the root stays at "/" for a full path but is kept for a relative one, so
    // "a/../.." gives "..", and an empty path becomes ".".
    const std::pair<const char*, const char*> cases[] = {
        {"/a//b/./c/", "/a/b/c"}, {"/a/b/../../..", "/"}, {"/", "/"}, {"//", "/"},
        {"/a/../../etc", "/etc"}, {"a/../..", ".."},      {"", "."},  {"/a/.", "/a"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(paths::normalize(in), out) << in;
}

TEST(Paths, InsideIsComponentWise) {
    EXPECT_TRUE(paths::isInside("/a/b", "/a"));
    // "/ab" begins with the text "/a" but not with its whole component, so it is not inside.
    EXPECT_FALSE(paths::isInside("/ab", "/a"));
    EXPECT_FALSE(paths::isInside("/a", "/a"));
    EXPECT_TRUE(paths::isInside("/x", "/"));
    EXPECT_FALSE(paths::isInside("/", "/"));
    EXPECT_TRUE(paths::isSameOrInside("/a", "/a"));
    EXPECT_EQ(paths::relative("/a/b/c", "/a"), "b/c");
    EXPECT_EQ(paths::relative("/a/b", "/"), "a/b");
}

TEST(Paths, SplitExtensionTable) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"report.pdf", "report", ".pdf"},
        {"archive.tar.gz", "archive.tar", ".gz"},
        {".profile", ".profile", ""},
        {"notes", "notes", ""},
        {"..", "..", ""},
        {"a.", "a", "."},
    };
    for (const auto& [name, stem, ext] : cases) {
        const auto [s, e] = paths::splitExtension(name);
        EXPECT_EQ(s, stem) << name;
        EXPECT_EQ(e, ext) << name;
    }
    EXPECT_EQ(paths::lowerExtension("/x/PHOTO.JPG"), ".jpg");
    // ".jpg" alone is such a dot-led name, so its lowered extension is empty.
    EXPECT_EQ(paths::lowerExtension("/x/.jpg"), "");
}

}  // namespace
}  // namespace obrisk
