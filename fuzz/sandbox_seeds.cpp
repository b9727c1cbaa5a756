// Writes the sandbox fuzzer's seed corpus: paths through the fixed tree's
// links, with dots, doubled slashes and protected names.

#include "sandbox_tree.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

// Only writes files; the tree the seeds name is built by the fuzzer through makeSandboxTree.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: sandbox_seeds FOLDER\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    // The same root makeSandboxTree builds under, so each seed names a real link or folder there.
    const std::string t = obrisk::fuzz::kTree;
    // Seeds reach out, up, into the other root, into a loop and through a dangling link. The last
    // entries are paths outside the tree, a relative path, blanks and the disk root.
    const std::vector<std::string> seeds = {
        t + "/shared/docs/deep/file.txt",
        t + "/shared/out/secret",
        t + "/shared/abs-out",
        t + "/shared/up/outside",
        t + "/shared/docs/upup/etc",
        t + "/shared/loop/x",
        t + "/shared/to-other/new",
        t + "/shared/etc/passwd",
        t + "/shared/nothing/new",
        t + "/shared/docs/hidden/parts",
        t + "/shared/.obrisk-part-1",
        t + "//shared/./docs/../../outside",
        t + "/other/back/deep",
        "/etc/shadow",
        "/home/../proc/self",
        "relative/path",
        "   ",
        "/",
    };
    // Named seed-0, seed-1 and so on in list order, written binary with no newline, since the
    // fuzzer takes the whole file as the path.
    int n = 0;
    for (const auto& seed : seeds) std::ofstream(folder / ("seed-" + std::to_string(n++)), std::ios::binary) << seed;
    return 0;
}
