/*
 * Reads the orientation and the embedded preview from the Exif block at the start of a JPEG.
 * _tiff() walks the JPEG segments to the Exif APP1 segment and returns its TIFF data. readIfd0()
 * reads the byte order and the first directory, and _ifd() turns a directory into a tag-to-value
 * map. The public functions look tags up in that map. Lengths and offsets are checked against the
 * view's size before any bytes are read.
 */
#include "core/media/exif.h"
#include "core/media/exif_detail.h"

#include "core/files/fs.h"

#include <fcntl.h>

#include <algorithm>

namespace obrisk {
namespace {

constexpr int kOrientationTag = 274;
constexpr int kPreviewOffsetTag = 513;
constexpr int kPreviewLengthTag = 514;
// The TIFF type code for 16-bit values, whose value sits in the first two bytes of an entry's
// value field.
constexpr std::uint16_t kShortType = 3;

// Callers check that the bytes lie within `data`.
std::uint16_t read16(ByteView data, std::size_t at, ByteOrder order) {
    // Example: bytes 0x12 0x34 read as 0x1234 in big-endian order and as 0x3412 in little-endian
    // order.
    return order == ByteOrder::BigEndian ? static_cast<std::uint16_t>(data[at] << 8 | data[at + 1])
                                         : static_cast<std::uint16_t>(data[at + 1] << 8 | data[at]);
}

std::uint32_t read32(ByteView data, std::size_t at, ByteOrder order) {
    const std::uint32_t first = read16(data, at, order);
    const std::uint32_t second = read16(data, at + 2, order);
    return order == ByteOrder::BigEndian ? first << 16 | second : second << 16 | first;
}

// _tiff() guarantees at least 8 bytes, so reading the first two is within the data.
std::optional<ByteOrder> byteOrder(ByteView tiff) {
    if (tiff[0] == 'I' && tiff[1] == 'I') return ByteOrder::LittleEndian;
    if (tiff[0] == 'M' && tiff[1] == 'M') return ByteOrder::BigEndian;
    return std::nullopt;
}

struct Ifd0 {
    ByteView tiff;
    ByteOrder order;
    IfdMap entries;
};

std::optional<Ifd0> readIfd0(ByteView head) {
    const auto tiff = _tiff(head);
    if (!tiff) return std::nullopt;
    const auto order = byteOrder(*tiff);
    if (!order) return std::nullopt;
    // Bytes 4 to 7 of the TIFF header hold the offset of the first directory.
    auto entries = _ifd(*tiff, read32(*tiff, 4, *order), *order);
    if (!entries) return std::nullopt;
    return Ifd0{*tiff, *order, std::move(*entries)};
}

std::optional<std::uint32_t> valueOf(const IfdMap& ifd, int tag) {
    const auto found = ifd.find(tag);
    if (found == ifd.end()) return std::nullopt;
    return found->second;
}

}  // namespace

// The head must open with the JPEG start-of-image marker. Each segment after it is 0xFF, a marker
// byte, and a big-endian length that counts its own two bytes.
std::optional<ByteView> _tiff(ByteView head) {
    const std::size_t size = head.size();
    if (size < 4 || head[0] != 0xFF || head[1] != 0xD8) return std::nullopt;
    std::size_t p = 2;
    while (true) {
        if (p + 4 > size || head[p] != 0xFF) return std::nullopt;
        const std::uint8_t marker = head[p + 1];
        const std::size_t length = read16(head, p + 2, ByteOrder::BigEndian);
        // Reaching start-of-scan means the picture data begins with no Exif before it. A length
        // below 2 would not advance `p`.
        if (marker == 0xDA || length < 2) return std::nullopt;
        std::size_t end = p + 2 + length;
        // The Exif APP1 segment carries "Exif" and two more bytes, then the TIFF data at p + 10.
        const bool exif = marker == 0xE1 && p + 10 <= size && head[p + 4] == 'E' && head[p + 5] == 'x' &&
                          head[p + 6] == 'i' && head[p + 7] == 'f';
        if (exif) {
            // A segment longer than the head is cut at the head's end. It must still hold the
            // 8-byte TIFF header. Example: a segment at p = 2 with length 256 yields TIFF bytes 12
            // to 260, or fewer when the head is shorter.
            end = std::min(end, size);
            if (end < p + 10 + 8) return std::nullopt;
            return head.subspan(p + 10, end - (p + 10));
        }
        p = end;
    }
}

std::optional<IfdMap> _ifd(ByteView tiff, std::uint64_t offset, ByteOrder order) {
    const std::uint64_t size = tiff.size();
    // Offsets below 8 would point into the TIFF header.
    if (offset < 8 || offset + 2 > size) return std::nullopt;
    const std::uint64_t count = read16(tiff, offset, order);
    // Computed in 64 bits, so even 65535 entries cannot overflow.
    const std::uint64_t next = offset + 2 + 12 * count;
    // Entries are contiguous: when the last one fits, they all do.
    if (next > size) return std::nullopt;
    IfdMap ifd;
    for (std::uint64_t entry = offset + 2; entry < next; entry += 12) {
        const std::uint16_t type = read16(tiff, entry + 2, order);
        // A later entry with the same tag overwrites an earlier one. For non-short types, the four
        // bytes are whatever the value field holds.
        ifd[read16(tiff, entry, order)] =
            type == kShortType ? read16(tiff, entry + 8, order) : read32(tiff, entry + 8, order);
    }
    // The four bytes after the entries hold the next directory's offset; they are read only when
    // they lie within the data.
    if (next + 4 <= size) ifd[kNextIfd] = read32(tiff, next, order);
    return ifd;
}

std::optional<int> exifOrientation(ByteView head) {
    const auto ifd0 = readIfd0(head);
    if (!ifd0) return std::nullopt;
    const auto orientation = valueOf(ifd0->entries, kOrientationTag);
    // Values outside 1 to 8 are treated as absent.
    if (!orientation || *orientation < 1 || *orientation > 8) return std::nullopt;
    return static_cast<int>(*orientation);
}

std::optional<ByteView> exifThumbnail(ByteView head) {
    const auto ifd0 = readIfd0(head);
    if (!ifd0) return std::nullopt;
    // With no next-directory link, offset 0 is passed, and _ifd() rejects it as below 8.
    const auto ifd1 = _ifd(ifd0->tiff, valueOf(ifd0->entries, kNextIfd).value_or(0), ifd0->order);
    if (!ifd1) return std::nullopt;
    const auto offset = valueOf(*ifd1, kPreviewOffsetTag);
    const auto length = valueOf(*ifd1, kPreviewLengthTag);
    if (!offset || !length || *length == 0) return std::nullopt;
    // The sum is taken in 64 bits, so a large offset plus length cannot wrap past the check.
    if (std::uint64_t{*offset} + *length > ifd0->tiff.size()) return std::nullopt;
    return ifd0->tiff.subspan(*offset, *length);
}

std::vector<std::uint8_t> _readHead(const std::string& path, std::size_t n) {
    const fs::Fd file(fs::openFile(path, O_RDONLY));
    std::vector<std::uint8_t> head(n);
    // The buffer shrinks to the count readAt reports, so a short file gives a short head.
    head.resize(fs::readAt(file.get(), reinterpret_cast<char*>(head.data()), n, 0, path));
    return head;
}

}  // namespace obrisk
