#pragma once

// The file layer's inner steps, apart so that tests can reach them.

#include <string>

namespace obrisk::fs {

// Opens the folder at the absolute `path` one component at a time with
// O_NOFOLLOW, where openat2 is missing (macOS, Linux before 5.6). Gives -1
// with errno set on failure (ELOOP for a link on the way).
int _openFolderStepwise(const std::string& path);

}  // namespace obrisk::fs
