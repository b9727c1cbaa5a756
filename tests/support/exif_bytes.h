#pragma once

// Byte builders for JPEG heads with Exif segments: the fixtures of the Exif
// reader's tests, the fuzzer's seeds and the thumbnail benchmark's photos.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace obrisk::test {

inline constexpr std::uint16_t kShortType = 3;
inline constexpr std::uint16_t kLongType = 4;
inline constexpr std::uint16_t kOrientationTag = 274;

// Integers written in one byte order.
class ByteWriter {
public:
    explicit ByteWriter(bool bigEndian) : _bigEndian(bigEndian) {}

    ByteWriter& u8(std::uint8_t value) {
        _bytes.push_back(static_cast<char>(value));
        return *this;
    }
    ByteWriter& u16(std::uint16_t value) {
        return _bigEndian ? u8(value >> 8).u8(value & 0xFF) : u8(value & 0xFF).u8(value >> 8);
    }
    ByteWriter& u32(std::uint32_t value) {
        return _bigEndian ? u16(value >> 16).u16(value & 0xFFFF) : u16(value & 0xFFFF).u16(value >> 16);
    }
    ByteWriter& raw(std::string_view bytes) {
        _bytes.append(bytes);
        return *this;
    }
    std::size_t size() const { return _bytes.size(); }
    const std::string& bytes() const { return _bytes; }

private:
    bool _bigEndian;
    std::string _bytes;
};

// One directory entry with a count of 1; a SHORT value sits in the first
// two bytes of the value field, as TIFF stores it.
struct IfdEntry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t value;
};

inline void writeEntry(ByteWriter& out, const IfdEntry& entry) {
    out.u16(entry.tag).u16(entry.type).u32(1);
    if (entry.type == kShortType) {
        out.u16(static_cast<std::uint16_t>(entry.value)).u16(0);
    } else {
        out.u32(entry.value);
    }
}

// TIFF data as a camera writes it: the header, IFD0 at offset 8 with
// `ifd0`, and, when there is a preview, IFD1 with its offset (513) and
// length (514) followed by the preview's bytes.
inline std::string exifTiff(bool bigEndian, const std::vector<IfdEntry>& ifd0,
                            std::optional<std::string_view> preview = std::nullopt) {
    ByteWriter out(bigEndian);
    out.raw(bigEndian ? "MM" : "II").u16(42).u32(8);
    const auto ifd1 = static_cast<std::uint32_t>(8 + 2 + 12 * ifd0.size() + 4);
    out.u16(static_cast<std::uint16_t>(ifd0.size()));
    for (const auto& entry : ifd0) writeEntry(out, entry);
    out.u32(preview ? ifd1 : 0);
    if (preview) {
        const std::uint32_t previewAt = ifd1 + 2 + 2 * 12 + 4;
        out.u16(2);
        writeEntry(out, {513, kLongType, previewAt});
        writeEntry(out, {514, kLongType, static_cast<std::uint32_t>(preview->size())});
        out.u32(0);
        out.raw(*preview);
    }
    return out.bytes();
}

// A marker segment: 0xFF, the marker, the big-endian length (counting
// itself), the payload.
inline std::string segment(std::uint8_t marker, std::string_view payload) {
    if (payload.size() > 65533) throw std::length_error("A JPEG segment holds at most 65533 bytes.");
    ByteWriter out(true);
    out.u8(0xFF).u8(marker).u16(static_cast<std::uint16_t>(payload.size() + 2)).raw(payload);
    return out.bytes();
}

inline std::string exifSegment(std::string_view tiff) {
    return segment(0xE1, std::string("Exif\0\0", 6) + std::string(tiff));
}

inline std::string jfifSegment() { return segment(0xE0, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14)); }

// Start of image, the segments, then a start of scan with a few bytes of
// picture data.
inline std::string jpegHead(const std::vector<std::string>& segments) {
    std::string out("\xFF\xD8", 2);
    for (const auto& s : segments) out += s;
    return out + segment(0xDA, std::string("\1\1\0\0\x3F\0", 6)) + std::string(16, '\x55');
}

// `jpeg` with `segment` placed after its start of image and its JFIF
// segment, when it has one: the order cameras and editors write.
inline std::string withSegment(std::string_view jpeg, std::string_view segment) {
    if (jpeg.size() < 4 || jpeg.substr(0, 2) != "\xFF\xD8") throw std::invalid_argument("Not a JPEG.");
    std::size_t at = 2;
    if (jpeg.substr(2, 2) == "\xFF\xE0" && jpeg.size() >= 6)
        at = 4 + (static_cast<std::uint8_t>(jpeg[4]) << 8 | static_cast<std::uint8_t>(jpeg[5]));
    if (at > jpeg.size()) throw std::invalid_argument("The JFIF segment is cut off.");
    return std::string(jpeg.substr(0, at)) + std::string(segment) + std::string(jpeg.substr(at));
}

}  // namespace obrisk::test
