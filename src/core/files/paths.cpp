/*
 * Lexical helpers for '/'-separated path strings, plus canonical, which consults the file system.
 * normalize is the base the others lean on: absolute joins the working directory and normalizes
 * the result. canonical resolves the longest existing prefix with realpath, then rejoins and
 * normalizes the missing rest. isInside, isSameOrInside and relative assume both arguments are
 * already normalized.
 */
#include "core/files/paths.h"

#include "core/base/errors.h"
#include "core/files/fs.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <vector>

namespace obrisk::paths {

std::string normalize(std::string_view path) {
    const bool absolutePath = !path.empty() && path.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    // The loop runs up to i == size, so a trailing empty part is visited and skipped: "a//b/"
    // yields the parts "a" and "b".
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            // A ".." pops a real component. On an absolute path a leading ".." is dropped ("/../a"
            // gives "/a"); on a relative one it is kept ("../../a" stays).
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolutePath) {
                parts.push_back(part);
            }
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    if (absolutePath) out = "/";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    // A relative path that collapses to nothing, such as "a/..", becomes ".".
    if (out.empty()) out = ".";
    return out;
}

std::string absolute(std::string_view path) {
    if (!path.empty() && path.front() == '/') return normalize(path);
    char buffer[PATH_MAX];
    const char* cwd = ::getcwd(buffer, sizeof buffer);
    // If getcwd fails, for instance when the directory was removed, the path is taken against "/".
    std::string joined = cwd ? std::string(cwd) : std::string("/");
    joined += '/';
    joined += path;
    return normalize(joined);
}

std::string parent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    // "a" and "" give "."; "/a" and "//" give "/".
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

std::string_view lastComponent(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string join(std::string_view folder, std::string_view name) {
    std::string out(folder);
    // join("/", "a") is "/a", and join("", "a") is "/a" too.
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

bool isInside(std::string_view path, std::string_view folder) {
    // The root contains every absolute path except itself.
    if (folder == "/") return path.size() > 1 && path.front() == '/';
    // The byte after the prefix must be a separator, so "/ab" is not inside "/a".
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

bool isSameOrInside(std::string_view path, std::string_view folder) { return path == folder || isInside(path, folder); }

std::string relative(std::string_view path, std::string_view folder) {
    if (path == folder) return ".";
    // Strips the folder plus one separator: "/a/b/c" relative to "/a" is "b/c"; under "/" only the
    // leading slash goes.
    if (folder == "/") return std::string(path.substr(1));
    return std::string(path.substr(folder.size() + 1));
}

std::pair<std::string, std::string> splitExtension(std::string_view name) {
    const size_t dot = name.rfind('.');
    // A leading dot marks a hidden name, not an extension. ".." is tested apart because its last
    // dot is at 1, which would otherwise split it into "." and ".".
    if (name == ".." || dot == std::string_view::npos || dot == 0) return {std::string(name), std::string()};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string lowerExtension(std::string_view path) {
    std::string ext = splitExtension(lastComponent(path)).second;
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

std::string canonical(const std::string& path) {
    std::string normalized = absolute(path);
    std::string existing = normalized;
    std::vector<std::string> missing;
    // An unreadable entry counts as there: the walk stops and the real-path
    // call decides.
    while (!fs::existsNoFollow(existing)) {
        const std::string up = parent(existing);
        // parent("/") is "/", so the walk stops at the root.
        if (up == existing) break;
        missing.emplace_back(lastComponent(existing));
        existing = up;
    }
    std::string resolved;
    try {
        resolved = fs::realPath(existing);
    } catch (const FileSystemError&) {
        // If realpath fails, for example on a link loop, the normalized path is returned
        // unresolved.
        return normalized;
    }
    // The missing names are rejoined from the outermost inward.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved = join(resolved, *it);
    return normalize(resolved);
}

}  // namespace obrisk::paths
