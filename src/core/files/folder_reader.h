#pragma once

// Reads the direct children of folders in the order the file system returns
// them, with their listed kinds: getdents64 into one buffer on Linux,
// readdir elsewhere. One reader serves a whole walk, folder after folder,
// without allocating per child.

#include <dirent.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace obrisk {

class FolderReader {
public:
    FolderReader();
    ~FolderReader() { close(); }
    FolderReader(const FolderReader&) = delete;
    FolderReader& operator=(const FolderReader&) = delete;

    bool isOpen() const { return _fd >= 0; }
    // The open folder, for calls relative to it (fstatat, unlinkat).
    int fd() const { return _fd; }

    // False (errno set) when the folder cannot be opened; links are followed
    // only when `followLink`.
    bool open(const std::string& path, bool followLink);
    // Reads the already open folder `fd`, which the reader now owns. False
    // (errno set, `fd` closed) when it cannot be read.
    bool adopt(int fd);
    void close();

    enum class Step { child, end, failed };

    // The next child other than "." and ".."; on failure errno says why.
    // `name` is NUL-terminated and valid until the next call.
    Step next(std::string_view& name, unsigned char& type) {
        for (;;) {
#ifdef __linux__
            if (_pos >= _length) {
                const ssize_t n = ::getdents64(_fd, _buffer.get(), kBufferSize);
                if (n < 0) return Step::failed;
                if (n == 0) return Step::end;
                _length = static_cast<size_t>(n);
                _pos = 0;
            }
            const auto* record = reinterpret_cast<const struct dirent64*>(_buffer.get() + _pos);
            _pos += record->d_reclen;
            name = record->d_name;
            type = record->d_type;
#else
            errno = 0;
            const struct dirent* record = ::readdir(_dir);
            if (!record) return errno == 0 ? Step::end : Step::failed;
            name = record->d_name;
            type = record->d_type;
#endif
            if (name == "." || name == "..") continue;
            return Step::child;
        }
    }

private:
    int _fd = -1;
#ifdef __linux__
    static constexpr size_t kBufferSize = 64 * 1024;
    std::unique_ptr<char[]> _buffer;
    size_t _pos = 0;
    size_t _length = 0;
#else
    DIR* _dir = nullptr;
#endif
};

}  // namespace obrisk
