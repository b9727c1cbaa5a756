/*
 * Checks how a Sandbox resolves a full path against its shared roots: lexical normalisation,
 * following links, refusing escapes and the agent's own items, refusing changes to a root, and
 * system folders when "/" is shared. The fixture builds a small tree with links under a temporary
 * folder. outcome() turns each resolution into "= path" or "! message", so one table holds both
 * results and refusals. Further tests cover the canonical root list and first-match lookup, paths
 * holding a NUL byte, and isUnixSystemPath.
 */
#include "core/files/sandbox.h"
#include "core/base/errors.h"
#include "core/files/fs.h"
#include "support/test_files.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include <unistd.h>

#include <fstream>

namespace obrisk {
namespace {

class SandboxTest : public test::TempFolderTest {
protected:
    // The tree has r1/docs/a.txt, r2/photos and outside/secret. The links are r1/escape to
    // outside, r1/dangling to a missing target, r2link to r2, and r1/inner to the relative "docs",
    // which resolves from r1.
    void SetUp() override {
        TempFolderTest::SetUp();
        fs::makeFolders(base + "/r1/docs");
        fs::makeFolders(base + "/r2/photos");
        fs::makeFolders(base + "/outside");
        std::ofstream(base + "/outside/secret") << "x";
        std::ofstream(base + "/r1/docs/a.txt") << "a";
        fs::makeLink(base + "/outside", base + "/r1/escape");
        fs::makeLink(base + "/nowhere/x", base + "/r1/dangling");
        fs::makeLink(base + "/r2", base + "/r2link");
        fs::makeLink("docs", base + "/r1/inner");
    }
};

// What one resolution gives: the canonical path, or the refusal's message.
std::string outcome(const Sandbox& sandbox, const std::string& path, bool child) {
    try {
        // With child set, resolveChild is used, which refuses a root itself where resolve accepts
        // it.
        return "= " + (child ? sandbox.resolveChild(path) : sandbox.resolve(path));
    } catch (const SandboxViolation& refusal) {
        // A refusal's message quotes the path as the caller gave it, not its normalised form.
        return std::string("! ") + refusal.what();
    }
}

TEST_F(SandboxTest, ResolutionTable) {
    const std::string r1 = base + "/r1";
    const std::string r2 = base + "/r2";
    struct Case {
        std::vector<std::string> roots;
        std::string path;
        bool child;
        std::string expected;
    };
    // Paths that do not exist yet, such as new/deeper/file, still resolve. A link's target is
    // judged even for a new name below it, so escape/new is outside. A protected name in the
    // root's own path is allowed, since only components below the root are checked. When "/" comes
    // first it matches before r1, and the temporary base counts as a system folder under it.
    const std::vector<Case> cases = {
        // Refusals before any canonicalisation, quoting the caller's path.
        {{r1}, "   ", false, "! Empty path"},
        {{r1}, "", false, "! Empty path"},
        {{r1}, " " + r1 + "/docs", false, "! Not a full path:  " + r1 + "/docs"},
        {{r1}, "r1/docs", false, "! Not a full path: r1/docs"},
        // Lexical normalisation: doubled and trailing separators, "." and "..".
        {{r1}, base + "//r1///docs/./", false, "= " + r1 + "/docs"},
        {{r1}, r1 + "/docs/../docs/a.txt", false, "= " + r1 + "/docs/a.txt"},
        {{r1}, r1 + "/new/deeper/file", false, "= " + r1 + "/new/deeper/file"},
        // Roots configured with a trailing separator or "..", and through a link.
        {{r1 + "/"}, r1 + "/docs", false, "= " + r1 + "/docs"},
        {{base + "/r2/../r1"}, r1 + "/docs", false, "= " + r1 + "/docs"},
        {{base + "/r2link"}, base + "/r2link/photos/new.jpg", false, "= " + r2 + "/photos/new.jpg"},
        {{base + "/r2link"}, r2 + "/photos", false, "= " + r2 + "/photos"},
        // Escapes through ".." and through a link are outside.
        {{r1},
         r1 + "/a/../../outside/secret",
         false,
         "! Path is outside the folders shared with Zenthra: " + r1 + "/a/../../outside/secret"},
        {{r1},
         r1 + "/escape/secret",
         false,
         "! Path is outside the folders shared with Zenthra: " + r1 + "/escape/secret"},
        {{r1}, r1 + "/escape/new", false, "! Path is outside the folders shared with Zenthra: " + r1 + "/escape/new"},
        {{r1}, r1 + "/..", false, "! Path is outside the folders shared with Zenthra: " + r1 + "/.."},
        // A link inside the root to inside the root resolves to its target; a
        // dangling link stays where it is.
        {{r1}, r1 + "/inner/a.txt", false, "= " + r1 + "/docs/a.txt"},
        {{r1}, r1 + "/dangling", true, "= " + r1 + "/dangling"},
        {{r1}, r1 + "/dangling/below", false, "= " + r1 + "/dangling/below"},
        // The agent's own items, case-sensitively and per component.
        {{r1}, r1 + "/.obrisk-part-42", false, "! Protected path: " + r1 + "/.obrisk-part-42"},
        {{r1}, r1 + "/sub/.obrisk/x", false, "! Protected path: " + r1 + "/sub/.obrisk/x"},
        {{r1}, r1 + "/x.obrisk", false, "= " + r1 + "/x.obrisk"},
        {{r1}, r1 + "/.Obrisk", false, "= " + r1 + "/.Obrisk"},
        {{base + "/r1/.obrisk-root"}, r1 + "/.obrisk-root/x", false, "= " + r1 + "/.obrisk-root/x"},
        // A root itself: resolvable, never modifiable.
        {{r1}, r1, false, "= " + r1},
        {{r1}, r1 + "/", true, "! Cannot modify a shared root: " + r1 + "/"},
        {{r1, r2}, base + "/r2link", true, "! Cannot modify a shared root: " + base + "/r2link"},
        // Case-sensitive, component-wise comparison.
        {{r1}, base + "/r1x/a", false, "! Path is outside the folders shared with Zenthra: " + base + "/r1x/a"},
        {{r1}, base + "/R1/docs", false, "! Path is outside the folders shared with Zenthra: " + base + "/R1/docs"},
        // The whole disk shared: system folders stay off limits.
        {{"/"}, "/", false, "= /"},
        {{"/"}, "/", true, "! Cannot modify a shared root: /"},
        {{"/"}, "/home/me/file", false, "= /home/me/file"},
        {{"/"}, "/usr/bin", false, "! System folders are never touched by Zenthra: /usr/bin"},
        {{"/"}, "/Volumes/Disk/x", false, "! System folders are never touched by Zenthra: /Volumes/Disk/x"},
        {{"/"}, "/SYSTEM/x", false, "! System folders are never touched by Zenthra: /SYSTEM/x"},
        {{"/"}, "/tmp/x", false, "! System folders are never touched by Zenthra: /tmp/x"},
        {{"/"}, "/proc/self", false, "! System folders are never touched by Zenthra: /proc/self"},
        {{"/"}, "//etc//passwd", false, "! System folders are never touched by Zenthra: //etc//passwd"},
        // The first root in list order wins, not the longest.
        {{"/", r1}, r1 + "/docs", false, "! System folders are never touched by Zenthra: " + r1 + "/docs"},
        {{r1, "/"}, r1 + "/docs", false, "= " + r1 + "/docs"},
    };
    for (const Case& c : cases) {
        // Each case builds a fresh Sandbox, since the roots differ from row to row.
        const Sandbox sandbox(c.roots);
        EXPECT_EQ(outcome(sandbox, c.path, c.child), c.expected)
            << "roots[0]=" << c.roots.front() << " path=" << c.path;
    }
}

TEST_F(SandboxTest, RootsAreCanonicalAndLookupIsFirstMatch) {
    // Roots are stored canonical and in the given order: a trailing separator is dropped, ".." is
    // resolved and a link is replaced by its target.
    const Sandbox sandbox({base + "/r2link/", base + "/r1/../r1", "/"});
    EXPECT_EQ(sandbox.roots(), (std::vector<std::string>{base + "/r2", base + "/r1", "/"}));
    EXPECT_TRUE(sandbox.isRoot(base + "/r1"));
    // isRoot compares the exact text, so a trailing separator is not a root.
    EXPECT_FALSE(sandbox.isRoot(base + "/r1/"));
    EXPECT_EQ(sandbox.rootOf(base + "/r1/x"), base + "/r1");
    // "r1x" shares text with r1 but no whole component, so the lookup falls through to "/". With
    // r1 as the only root there is no match at all.
    EXPECT_EQ(sandbox.rootOf(base + "/r1x"), "/");
    EXPECT_EQ(Sandbox({base + "/r1"}).rootOf(base + "/r1x"), std::nullopt);
}

TEST_F(SandboxTest, UnreadableOrInvalidPathsStayOnTheirNormalisedForm) {
    const Sandbox sandbox({base + "/r1"});
    // A NUL byte cannot name anything on disk; the path is judged lexically.
    const std::string withNul = base + "/r1/a" + std::string(1, '\0') + "/../b";
    // "a", NUL, "/../b" is normalised lexically to r1/b.
    EXPECT_EQ(sandbox.resolve(withNul), base + "/r1/b");
    // ".." followed by NUL and "x" is one component, not "..", so it stays inside r1 and comes
    // back in its normalised form. fs::exists throws on it, so it cannot be checked on disk.
    const std::string escaping = base + "/r1/.." + std::string(1, '\0') + "x";
    EXPECT_EQ(outcome(sandbox, escaping, false), "= " + base + "/r1/.." + std::string(1, '\0') + "x");
    EXPECT_THROW(fs::exists(escaping), FileSystemError);
}

TEST(SystemPaths, Table) {
    // Only the first component counts, compared case-insensitively. Doubled leading separators are
    // ignored, and "/", empty and relative paths are never system paths. The Linux-only rows add
    // that platform's own top-level folders.
    const std::pair<const char*, bool> cases[] = {
        {"/usr", true},         {"/Library/x", true}, {"/Users/me/Library/x", false},
        {"/", false},           {"usr/bin", false},   {"/VOLUMES/a", true},
        {"/private/tmp", true}, {"/home/me", false},  {"/opt/x", true},
        {"/data", false},       {"", false},          {"//usr", true},
#ifdef __linux__
        {"/lost+found", true},  {"/LIB64/x", true},   {"/srv", true},
        {"/media/usb", true},   {"/root", true},      {"/proc/1", true},
#endif
    };
    for (const auto& [path, system] : cases) EXPECT_EQ(isUnixSystemPath(path), system) << path;
}

}  // namespace
}  // namespace obrisk
