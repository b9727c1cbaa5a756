#pragma once

// A small reader for the Exif block of a JPEG file's head: the orientation
// of the main picture and the ready-made preview cameras embed. It works on
// views of the one head buffer (never copies, never reads past it) and never
// fails: malformed or truncated data gives nothing.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace obrisk {

using ByteView = std::span<const std::uint8_t>;

enum class ByteOrder { LittleEndian, BigEndian };

// Tag number to value of one image file directory; key kNextIfd holds the
// offset of the next directory when the data has it.
using IfdMap = std::map<int, std::uint32_t>;
inline constexpr int kNextIfd = -1;

// How to turn the main picture upright, 1 to 8, or nothing.
std::optional<int> exifOrientation(ByteView head);

// The embedded preview's bytes (a view into `head`), or nothing. The bytes
// are not checked to be a JPEG.
std::optional<ByteView> exifThumbnail(ByteView head);

// The first `n` bytes of the file at `path`, fewer when it is shorter.
// Throws FileSystemError when it cannot be opened or read.
std::vector<std::uint8_t> _readHead(const std::string& path, std::size_t n);

}  // namespace obrisk
