#pragma once

#include <optional>
#include <string_view>

namespace obrisk {

// The MIME type for a path, from a compiled-in table of common extensions:
// the text after the last "." of the whole path, lower-cased. Nothing when
// the path has no ".", ends with one, the text contains "/" (a dotted folder
// above a file without extension), or the table lacks it. Contents are never
// inspected.
std::optional<std::string_view> mimeTypeFor(std::string_view path);

}  // namespace obrisk
