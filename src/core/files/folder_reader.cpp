/*
 * Opens and closes the folder a FolderReader walks, closing any folder held before: on Linux only
 * the descriptor is kept and read into the buffer made once by the constructor; elsewhere it is
 * wrapped in a DIR stream.
 */
#include "core/files/folder_reader.h"

#include <fcntl.h>
#include <unistd.h>

namespace obrisk {

#ifdef __linux__
FolderReader::FolderReader() : _buffer(new char[kBufferSize]) {}
#else
FolderReader::FolderReader() = default;
#endif

bool FolderReader::open(const std::string& path, bool followLink) {
    close();
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    return fd >= 0 && adopt(fd);
}

bool FolderReader::adopt(int fd) {
    close();
#ifndef __linux__
    _dir = ::fdopendir(fd);
    if (!_dir) {
        // fdopendir failed, so the descriptor is still ours to close; errno is kept around the
        // close so the caller learns why.
        const int error = errno;
        ::close(fd);
        errno = error;
        return false;
    }
#endif
    _fd = fd;
    return true;
}

void FolderReader::close() {
#ifdef __linux__
    if (_fd >= 0) ::close(_fd);
    _pos = _length = 0;
#else
    if (_dir) ::closedir(_dir);
    _dir = nullptr;
#endif
    _fd = -1;
}

}  // namespace obrisk
