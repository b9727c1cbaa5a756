#include "core/index/skip_rules.h"

#include "core/files/paths.h"
#include "core/files/sandbox.h"

#include <cstdlib>
#include <initializer_list>

namespace obrisk {
namespace {

// Folds only ASCII A to Z, so `lower` must already be lower-case. "LIBRARY" matches "library", but
// other bytes must match exactly.
bool equalsLower(std::string_view name, std::string_view lower) {
    if (name.size() != lower.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// For example, ".Trash-1000" matches ".trash-".
bool startsWithLower(std::string_view name, std::string_view lowerPrefix) {
    return name.size() >= lowerPrefix.size() && equalsLower(name.substr(0, lowerPrefix.size()), lowerPrefix);
}

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> lowerNames) {
    for (std::string_view candidate : lowerNames) {
        if (equalsLower(name, candidate)) return true;
    }
    return false;
}

}  // namespace

// Decides which items a walk or the watcher leaves out. Fixed names are matched without regard to
// ASCII case. The rules that depend on position apply only when the caller says the item lies
// directly under "/" or directly in HOME. skipPath works out those two flags from the path's
// parent, so callers without a walk get the same answer. The overload that takes HOME lets worker
// threads avoid reading the environment.
bool skipChild(std::string_view path, std::string_view name, bool underSlash, bool inHome) {
    // Unlike the rules below, this prefix is case-sensitive. A name shorter than seven characters
    // is compared whole, so ".obr" is kept.
    if (name.substr(0, 7) == ".obrisk") return true;
    if (isOneOf(name, {"$recycle.bin", "system volume information", "lost+found", ".trash", ".trashes",
                       ".spotlight-v100", ".fseventsd", ".documentrevisions-v100", ".temporaryitems"})) {
        return true;
    }
    if (isOneOf(name, {"desktop.ini", "thumbs.db", "ehthumbs.db", ".ds_store"})) return true;
    if (startsWithLower(name, ".trash-")) return true;
    // The system-path check runs only for direct children of "/".
    if (underSlash && isUnixSystemPath(path)) return true;
    // Only direct children of HOME are dropped; "~/Documents/.cache" is kept.
    if (inHome && isOneOf(name, {"library", ".cache", ".local", ".config", ".var", "snap"})) return true;
    return false;
}

bool isHome(std::string_view folder, const std::optional<std::string>& home) {
    // `home` must already be normalized. Without HOME this is never true.
    return home && paths::normalize(folder) == *home;
}

std::optional<std::string> normalizedHome() {
    const char* home = std::getenv("HOME");
    if (!home) return std::nullopt;
    return paths::normalize(home);
}

// Reads the environment on every call.
bool skipPath(std::string_view path) { return skipPath(path, normalizedHome()); }

bool skipPath(std::string_view path, const std::optional<std::string>& home) {
    const std::string_view name = paths::lastComponent(path);
    const std::string parent = paths::parent(path);
    // For example, with HOME "/home/u", the path "/home/u/.cache" has parent "/home/u", so its
    // name ".cache" is skipped.
    return skipChild(path, name, parent == "/", isHome(parent, home));
}

}  // namespace obrisk
