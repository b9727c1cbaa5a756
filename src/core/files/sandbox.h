#pragma once

// The only gate between server commands and the disk: every path a command
// names becomes one canonical path inside a shared root, or is refused with
// a SandboxViolation.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace obrisk {

class Sandbox {
public:
    // Each root is replaced by its canonical form; the list is frozen in order.
    explicit Sandbox(const std::vector<std::string>& roots);

    const std::vector<std::string>& roots() const { return _roots; }

    std::string resolve(const std::string& path) const;
    // As resolve, and refuses a root ("Cannot modify a shared root: ").
    std::string resolveChild(const std::string& path) const;
    bool isRoot(std::string_view path) const;
    // The first root, in list order, that equals or contains `path`.
    std::optional<std::string> rootOf(std::string_view path) const;

    static bool isFullPath(std::string_view path);

private:
    std::vector<std::string> _roots;
};

// True when the first name under "/" is a system folder.
bool isUnixSystemPath(std::string_view path);

}  // namespace obrisk
