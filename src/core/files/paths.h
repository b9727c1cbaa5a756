#pragma once

// POSIX path helpers. Paths are UTF-8/byte strings with "/" as the
// separator, compared exactly and case-sensitively. All are lexical but
// `canonical`, which reads the file system.

#include <string>
#include <string_view>
#include <utility>

namespace obrisk::paths {

// Collapses repeated separators, drops "." components, applies ".." to the
// preceding component, drops a trailing separator. "/.." is "/". A relative
// path stays relative ("" becomes ".").
std::string normalize(std::string_view path);

// `path` made absolute against the current directory, then normalized.
std::string absolute(std::string_view path);

// The path without its last component: "/a/b" -> "/a", "/a" -> "/", "/" -> "/".
std::string parent(std::string_view path);

// The last component, trailing separators ignored: "/a/b/" -> "b", "/" -> "".
std::string_view lastComponent(std::string_view path);

// `folder` + "/" + `name`, without doubling the separator after "/".
std::string join(std::string_view folder, std::string_view name);

// Component-wise: true when `path` lies strictly inside `folder`
// ("/a/b" in "/a"; not "/ab", not "/a" itself). Both normalized.
bool isInside(std::string_view path, std::string_view folder);

// `path` equals `folder` or lies inside it.
bool isSameOrInside(std::string_view path, std::string_view folder);

// `path` relative to `folder` ("." when equal); `path` must be same-or-inside.
std::string relative(std::string_view path, std::string_view folder);

// Splits a file name into stem and extension: the extension runs from the
// last "." to the end when that dot is not the first character.
// "a.tar.gz" -> {"a.tar", ".gz"}; ".env" -> {".env", ""}; ".." -> {"..", ""}.
std::pair<std::string, std::string> splitExtension(std::string_view name);

// The extension as text after the last "." of the last component, when that
// dot is not its first character, lower-cased with the dot (".jpg"), or "".
std::string lowerExtension(std::string_view path);

// The absolute form of `path` with every link and ".." resolved as the file
// system has them: the longest existing part is resolved, the missing rest
// joined on. Unresolvable (a loop, no right to look): `path` normalized.
std::string canonical(const std::string& path);

}  // namespace obrisk::paths
