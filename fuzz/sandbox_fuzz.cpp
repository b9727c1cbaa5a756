// libFuzzer entry for Sandbox::resolve: any text as a path, against a fixed
// tree with links (sandbox_tree.h), once with two roots and once with the
// whole disk shared. A path that comes back must lie inside a root even
// after the disk resolves its links, must have no ".obrisk" name below the
// root, and must not be a system folder when "/" is shared. The only
// refusal allowed is a SandboxViolation.

#include "core/base/errors.h"
#include "core/files/fs.h"
#include "core/files/paths.h"
#include "core/files/sandbox.h"
#include "sandbox_tree.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using namespace obrisk;

// Where the disk says the path is: its longest existing head with every link
// resolved, and the rest as named.
std::string onDisk(const std::string& path) {
    try {
        std::string head = path;
        std::string rest;
        while (head != "/" && !fs::exists(head)) {
            rest = "/" + std::string(paths::lastComponent(head)) + rest;
            head = paths::parent(head);
        }
        return paths::normalize(fs::realPath(head) + rest);
    } catch (const FileSystemError&) {
        return path;  // a link loop or an unreadable folder: nothing on disk to reach through it
    }
}

void check(const Sandbox& sandbox, const std::string& path) {
    std::string resolved;
    try {
        resolved = sandbox.resolve(path);
    } catch (const SandboxViolation&) {
        return;
    }
    const auto root = sandbox.rootOf(resolved);
    if (!root) std::abort();
    if (!paths::isSameOrInside(onDisk(resolved), *root)) std::abort();
    const std::string below = paths::relative(resolved, *root);
    for (std::size_t at = 0; at < below.size();) {
        const std::size_t end = std::min(below.find('/', at), below.size());
        if (below.compare(at, 7, ".obrisk") == 0) std::abort();
        at = end + 1;
    }
    if (*root == "/" && isUnixSystemPath(resolved)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Sandbox shared(fuzz::makeSandboxTree());
    static const Sandbox everything({"/"});
    const std::string path(reinterpret_cast<const char*>(data), size);
    if (path.find('\0') != std::string::npos) return 0;  // no path on disk can hold one
    check(shared, path);
    check(everything, path);
    return 0;
}
