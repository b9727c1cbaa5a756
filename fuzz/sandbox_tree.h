#pragma once

// The fixed tree the sandbox fuzzer resolves against, at a fixed place so
// that the seeds can name it: two shared roots with links that point out of
// them, into each other, up, in a loop, at system folders and at nothing, a
// protected ".obrisk" folder, and a folder outside every root.

#include <filesystem>
#include <string>
#include <vector>

namespace obrisk::fuzz {

inline const std::string kTree = "/tmp/obrisk-sandbox-fuzz";

inline std::vector<std::string> makeSandboxTree() {
    namespace stdfs = std::filesystem;
    const stdfs::path top = kTree;
    std::error_code ignored;
    for (const char* folder : {"shared/docs/deep", "shared/.obrisk/parts", "other/sub", "outside/secret"})
        stdfs::create_directories(top / folder, ignored);
    const std::pair<const char*, const char*> links[] = {
        {"shared/out", "../outside"},
        {"shared/abs-out", "/tmp/obrisk-sandbox-fuzz/outside/secret"},
        {"shared/up", ".."},
        {"shared/docs/upup", "../../.."},
        {"shared/loop", "loop"},
        {"shared/to-other", "../other/sub"},
        {"shared/etc", "/etc"},
        {"shared/nothing", "does-not-exist"},
        {"shared/docs/hidden", "../.obrisk"},
        {"other/back", "../shared/docs"},
    };
    for (const auto& [at, target] : links) {
        stdfs::remove(top / at, ignored);
        stdfs::create_directory_symlink(target, top / at, ignored);
    }
    return {kTree + "/shared", kTree + "/other"};
}

}  // namespace obrisk::fuzz
