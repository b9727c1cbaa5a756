/*
 * Confines paths to a fixed list of canonical roots. resolve turns a full path into its canonical
 * form and finds the first root holding it. It refuses blank, relative and outside paths, system
 * folders when the root is "/", and any component below the root that starts with ".obrisk".
 * resolveChild also refuses the roots themselves. Roots and results are both canonical, so
 * containment is a plain lexical test.
 */
#include "core/files/sandbox.h"

#include "core/base/errors.h"
#include "core/files/fs.h"
#include "core/files/paths.h"

#include <QtGlobal>

#include <algorithm>
#include <array>
#include <cctype>

namespace obrisk {
namespace {

bool isBlank(const std::string& path) {
    // An empty or all-whitespace string counts as blank.
    return std::all_of(path.begin(), path.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

Sandbox::Sandbox(const std::vector<std::string>& roots) {
    _roots.reserve(roots.size());
    // Canonical at construction, so a root given through a link matches the canonical paths
    // resolve compares against it.
    for (const std::string& root : roots) _roots.push_back(paths::canonical(root));
}

bool Sandbox::isFullPath(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string Sandbox::resolve(const std::string& path) const {
    if (isBlank(path)) throw SandboxViolation("Empty path");
    if (!isFullPath(path)) throw SandboxViolation("Not a full path: " + path);
    std::string canonical = paths::canonical(path);
    const auto root = rootOf(canonical);
    if (!root) throw SandboxViolation("Path is outside the folders shared with Zenthra: " + path);
    // The system-folder check applies only when the matched root is "/"; under any other root such
    // names are not checked.
    if (*root == "/" && isUnixSystemPath(canonical)) {
        throw SandboxViolation("System folders are never touched by Zenthra: " + path);
    }
    // Every component below the root is tested by prefix, so "/r/a/.obriskdata/f" is refused as
    // well as "/r/.obrisk"; the root's own name is not tested.
    const std::string rel = paths::relative(canonical, *root);
    if (rel == ".") return canonical;
    size_t start = 0;
    while (start <= rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        if (std::string_view(rel).substr(start, end - start).starts_with(".obrisk")) {
            throw SandboxViolation("Protected path: " + path);
        }
        start = end + 1;
    }
    return canonical;
}

std::string Sandbox::resolveChild(const std::string& path) const {
    std::string resolved = resolve(path);
    if (isRoot(resolved)) throw SandboxViolation("Cannot modify a shared root: " + path);
    return resolved;
}

bool Sandbox::isRoot(std::string_view path) const {
    // This is an exact string match against the canonical roots, so the argument must be canonical
    // too.
    return std::find(_roots.begin(), _roots.end(), path) != _roots.end();
}

std::optional<std::string> Sandbox::rootOf(std::string_view path) const {
    // With nested roots, the earlier one in the list wins.
    for (const std::string& root : _roots) {
        if (paths::isSameOrInside(path, root)) return root;
    }
    return std::nullopt;
}

bool isUnixSystemPath(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    // Leading slashes are skipped and only the lower-cased first component is compared, so
    // "/USR/x" and "//etc" both count.
    path.remove_prefix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    const std::string_view first = path.substr(0, path.find('/'));
    // "/" alone is not a system path.
    if (first.empty()) return false;
    std::string name(first);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static constexpr std::array<std::string_view, 13> common = {
        "system", "library", "private", "cores", "usr", "bin", "sbin", "dev", "volumes", "etc", "var", "tmp", "opt"};
    if (std::find(common.begin(), common.end(), name) != common.end()) return true;
#ifdef Q_OS_LINUX
    static constexpr std::array<std::string_view, 14> linuxOnly = {"proc",  "sys",   "run",    "boot",      "lib",
                                                                   "lib32", "lib64", "libx32", "root",      "srv",
                                                                   "snap",  "media", "mnt",    "lost+found"};
    if (std::find(linuxOnly.begin(), linuxOnly.end(), name) != linuxOnly.end()) return true;
#endif
    return false;
}

}  // namespace obrisk
