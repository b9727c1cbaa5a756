/*
 * Checks the Exif reader on in-memory JPEG heads built by the test support helpers.
 * exifOrientation and exifThumbnail must find the orientation tag and the preview in either TIFF
 * byte order, skip APP1 segments that are not Exif, stop at the start of scan, and give nothing on
 * cut or malformed input. The detail functions are also called directly: _tiff gives the TIFF view
 * inside the Exif segment, _ifd turns one directory into a tag-to-value map, and _readHead reads
 * the first bytes of a file. Each input is copied into a Head, and any preview returned is checked
 * to be a view into that buffer.
 */
#include "core/media/exif.h"
#include "core/base/errors.h"
#include "core/media/exif_detail.h"
#include "support/exif_bytes.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QTemporaryDir>

#include <fstream>

namespace obrisk {
namespace {

using test::exifSegment;
using test::exifTiff;
using test::IfdEntry;
using test::jfifSegment;
using test::jpegHead;
using test::kLongType;
using test::kOrientationTag;
using test::kShortType;
using test::segment;
using namespace std::string_literals;

// Each head gets a buffer of exactly its size, so that a read past the end
// is a heap overflow the sanitizer reports.
struct Head {
    explicit Head(std::string_view bytes) : bytes(bytes.begin(), bytes.end()) {}
    std::vector<std::uint8_t> bytes;
    // True when the whole viewed range lies inside the buffer. This shows that a result points
    // into the head rather than into a copy, and that it never reaches past the head's end.
    bool holds(ByteView part) const {
        return part.data() >= bytes.data() && part.data() + part.size() <= bytes.data() + bytes.size();
    }
};

// Copies the viewed bytes into a string so EXPECT_EQ can compare them with kPreview and print them
// on failure.
std::string asString(ByteView view) { return {reinterpret_cast<const char*>(view.data()), view.size()}; }

// Preview payload, framed by the JPEG start-of-image and end-of-image markers like an embedded
// thumbnail.
const std::string kPreview = "\xFF\xD8 small preview bytes \xFF\xD9";

// A camera-style head: a JFIF APP0 segment first, then the Exif segment carrying one orientation
// entry (6 unless given) and kPreview as its preview.
std::string cameraHead(bool bigEndian, std::uint16_t orientation = 6) {
    return jpegHead(
        {jfifSegment(), exifSegment(exifTiff(bigEndian, {{kOrientationTag, kShortType, orientation}}, kPreview))});
}

TEST(Exif, FindsOrientationAndPreviewAfterJfifInEitherByteOrder) {
    // false builds little-endian (II) TIFF data and true builds big-endian (MM). The bool is
    // streamed into failure messages to tell the two runs apart.
    for (const bool bigEndian : {false, true}) {
        const Head head(cameraHead(bigEndian));
        EXPECT_EQ(exifOrientation(head.bytes), 6) << bigEndian;
        const auto preview = exifThumbnail(head.bytes);
        ASSERT_TRUE(preview) << bigEndian;
        EXPECT_EQ(asString(*preview), kPreview);
        EXPECT_TRUE(head.holds(*preview)) << "the preview is a view of the head, not a copy";
    }
}

TEST(Exif, SkipsOtherApp1SegmentsButNotThePictureData) {
    const std::string exif = exifSegment(exifTiff(false, {{kOrientationTag, kShortType, 3}}, kPreview));
    // An APP1 segment with the XMP identifier instead of "Exif". The reader must skip it by its
    // length and keep walking to the Exif segment behind it.
    const std::string xmp = segment(0xE1, "http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>"s);
    const Head afterXmp(jpegHead({jfifSegment(), xmp, exif}));
    EXPECT_EQ(exifOrientation(afterXmp.bytes), 3);
    EXPECT_TRUE(exifThumbnail(afterXmp.bytes));

    // The same Exif segment after the start of scan is picture data.
    const std::string scanFirst = jpegHead({jfifSegment()}) + exif;
    // The Exif bytes are appended after everything jpegHead emits, so they follow the start of
    // scan, where no marker walk may look.
    const Head afterScan(scanFirst);
    EXPECT_FALSE(exifOrientation(afterScan.bytes));
    EXPECT_FALSE(exifThumbnail(afterScan.bytes));
}

TEST(Exif, ExifSegmentBeyondTheHeadIsNotFound) {
    const std::string file =
        jpegHead({jfifSegment(), exifSegment(exifTiff(false, {{kOrientationTag, kShortType, 6}}))});
    // exifAt skips the 2-byte start-of-image marker and the JFIF segment. exifAt + 3 lands in the
    // 2-byte length that follows the 2-byte marker, and exifAt + 7 lands three bytes into "Exif",
    // which begins at exifAt + 4.
    const std::size_t exifAt = 2 + jfifSegment().size();
    // Cut before the segment, inside its marker and length, and inside "Exif".
    for (const std::size_t cut : {exifAt, exifAt + 3, exifAt + 7}) {
        const Head head(std::string_view(file).substr(0, cut));
        EXPECT_FALSE(exifOrientation(head.bytes)) << cut;
        // _tiff fails too, so the cut is caught while locating the segment, before any TIFF
        // parsing.
        EXPECT_FALSE(_tiff(head.bytes)) << cut;
    }
}

TEST(Exif, ViewIsCutAtTheEndOfTheHead) {
    const std::string file = cameraHead(true);
    // TIFF data follows the start-of-image marker (2 bytes), the JFIF segment, and the Exif
    // segment's marker, length and six-byte identifier (2 + 2 + 6 = 10).
    const std::size_t tiffAt = 2 + jfifSegment().size() + 10;
    // Ends two bytes into the preview: the segment claims more than the head holds.
    const std::size_t previewEnd = file.find(kPreview) + kPreview.size();
    const Head head(std::string_view(file).substr(0, previewEnd - kPreview.size() + 2));
    // _tiff ends its view at the head's end, not at the larger end that the segment length claims,
    // so it never reaches past the buffer.
    const auto tiff = _tiff(head.bytes);
    ASSERT_TRUE(tiff);
    EXPECT_EQ(tiff->data(), head.bytes.data() + tiffAt);
    EXPECT_EQ(tiff->size(), head.bytes.size() - tiffAt);
    // IFD0 lies wholly before the cut, so the orientation is still read.
    EXPECT_EQ(exifOrientation(head.bytes), 6);
    // Only 2 bytes of the preview are present, and a partial preview is never returned.
    EXPECT_FALSE(exifThumbnail(head.bytes));

    // A preview ending exactly at the head's end is whole.
    const Head exact(std::string_view(file).substr(0, previewEnd));
    ASSERT_TRUE(exifThumbnail(exact.bytes));
    EXPECT_EQ(asString(*exifThumbnail(exact.bytes)), kPreview);
}

TEST(Exif, OrientationValuesAndTypes) {
    struct Case {
        std::uint16_t type;
        std::uint32_t value;
        std::optional<int> expected;
    };
    // Orientation values outside 1 to 8 give nothing, so 0 and 9 are rejected. For the LONG
    // 0x60000 the first 16 bits in MM are 6, so only a read of the whole 32-bit field rejects it.
    const Case cases[] = {
        {kShortType, 0, std::nullopt},
        {kShortType, 1, 1},
        {kShortType, 8, 8},
        {kShortType, 9, std::nullopt},
        // A LONG is read as the whole 32-bit field; in MM its first 16 bits are 0.
        {kLongType, 6, 6},
        {kLongType, 0x60000, std::nullopt},
    };
    for (const bool bigEndian : {false, true}) {
        for (const auto& c : cases) {
            const Head head(jpegHead({exifSegment(exifTiff(bigEndian, {{kOrientationTag, c.type, c.value}}))}));
            EXPECT_EQ(exifOrientation(head.bytes), c.expected) << bigEndian << " type " << c.type << " " << c.value;
        }
    }
}

TEST(Exif, EntryCountRunningPastTheDataDiscardsTheDirectory) {
    for (const bool bigEndian : {false, true}) {
        std::string tiff = exifTiff(bigEndian, {{kOrientationTag, kShortType, 6}}, kPreview);
        // IFD0 claims 60 entries; the wanted one comes first and fits.
        tiff[8] = bigEndian ? 0 : 60;
        tiff[9] = bigEndian ? 60 : 0;
        const Head head(jpegHead({exifSegment(tiff)}));
        EXPECT_FALSE(exifOrientation(head.bytes)) << bigEndian;
        EXPECT_FALSE(exifThumbnail(head.bytes)) << bigEndian;
    }
}

TEST(Exif, NoIfd1MeansNoPreviewButAnOrientation) {
    // exifTiff gets no preview here. The orientation in IFD0 is still found, while the thumbnail
    // lookup gives nothing.
    const Head head(jpegHead({exifSegment(exifTiff(false, {{kOrientationTag, kShortType, 8}}))}));
    EXPECT_EQ(exifOrientation(head.bytes), 8);
    EXPECT_FALSE(exifThumbnail(head.bytes));
}

// TIFF data with IFD0 at 8 (one orientation entry, next -> `ifd1`) and an
// IFD1 at 26 with the given preview offset and length, then 64 bytes.
std::string tiffWithIfd1(std::uint32_t ifd1, std::uint32_t offset, std::uint32_t length) {
    test::ByteWriter out(false);
    // Little-endian header: byte order, the magic 42, and IFD0 at offset 8.
    out.raw("II").u16(42).u32(8);
    out.u16(1);
    test::writeEntry(out, {kOrientationTag, kShortType, 1});
    // The next-IFD offset is written as given, so cases can point IFD1 anywhere, valid or not.
    out.u32(ifd1);
    out.u16(2);
    // TIFF tags 513 and 514 hold the thumbnail's offset and length. The values are written
    // unchecked so cases can put them out of range.
    test::writeEntry(out, {513, kLongType, offset});
    test::writeEntry(out, {514, kLongType, length});
    out.u32(0);
    out.raw(std::string(64, 'p'));
    return out.bytes();
}

TEST(Exif, PreviewMustHaveALengthAndLieInTheData) {
    constexpr std::uint32_t kIfd1 = 26;
    // IFD0 takes 2 + 12 + 4 = 18 bytes from 8 and ends at 26. IFD1 takes 2 + 2 × 12 + 4 = 30
    // bytes, so the data starts at 56, and 56 + 64 = 120.
    constexpr std::uint32_t kData = kIfd1 + 2 + 24 + 4;  // 56; the TIFF data is 120 bytes
    struct Case {
        std::uint32_t ifd1, offset, length;
        std::size_t expected;  // 0: no preview
    };
    // 56 + 64 ends exactly at 120, so the preview is whole, while lengths 0 and 65 give nothing.
    // 0xFFFFFFFF + 2 wraps in 32 bits, and a length of 0xFFFFFFFF from 8 runs past the data. IFD1
    // at 7 overlaps the header, 0xFFFFFFFE is far past the data, and 119 leaves one byte where a
    // 2-byte count must be.
    const Case cases[] = {
        {kIfd1, kData, 64, 64},    {kIfd1, kData, 0, 0},      {kIfd1, kData, 65, 0},
        {kIfd1, 0xFFFFFFFF, 2, 0}, {kIfd1, 8, 0xFFFFFFFF, 0}, {8, kData, 4, 0},  // IFD1 = IFD0: no tags
        {7, kData, 4, 0},          {0xFFFFFFFE, kData, 4, 0}, {119, kData, 4, 0},
    };
    for (const auto& c : cases) {
        const Head head(jpegHead({exifSegment(tiffWithIfd1(c.ifd1, c.offset, c.length))}));
        const auto preview = exifThumbnail(head.bytes);
        EXPECT_EQ(preview ? preview->size() : 0, c.expected) << c.ifd1 << " " << c.offset << " " << c.length;
        EXPECT_TRUE(!preview || head.holds(*preview));
        // A bad IFD1 never costs the orientation read from IFD0.
        EXPECT_EQ(exifOrientation(head.bytes), 1);
    }
}

TEST(Exif, MalformedHeadsGiveNothing) {
    const std::string tiff = exifTiff(false, {{kOrientationTag, kShortType, 6}}, kPreview);
    std::string badOrder = tiff;
    // 'X' in both bytes matches neither II nor MM.
    badOrder[0] = badOrder[1] = 'X';
    std::string ifd0Below8 = tiff;
    // Byte 4 is the low byte of the little-endian IFD0 offset, so 7 places IFD0 inside the 8-byte
    // header.
    ifd0Below8[4] = 7;
    std::string ifd0Far = tiff;
    ifd0Far.replace(4, 4, "\xF0\xFF\xFF\xFF");
    // Each case breaks one stage of the walk: the start-of-image check, the marker chain, segment
    // lengths (which count their own two bytes, so 1 is impossible), the TIFF header size, the
    // byte order, or the IFD0 offset.
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"three bytes", "\xFF\xD8\xFF"},
        {"no start of image", "\xFF\xD9" + exifSegment(tiff)},
        {"marker chain broken", "\xFF\xD8\x00\xE1"s + exifSegment(tiff)},
        {"segment length below 2", "\xFF\xD8\xFF\xE0\x00\x01"s + exifSegment(tiff)},
        {"fewer than 8 TIFF bytes", jpegHead({exifSegment("II*\0\x08\0\0"s)})},
        {"byte order XX", jpegHead({exifSegment(badOrder)})},
        {"IFD0 offset below 8", jpegHead({exifSegment(ifd0Below8)})},
        {"IFD0 offset far beyond", jpegHead({exifSegment(ifd0Far)})},
        {"only the start of image", "\xFF\xD8"},
    };
    for (const auto& [name, bytes] : cases) {
        const Head head(bytes);
        EXPECT_FALSE(exifOrientation(head.bytes)) << name;
        EXPECT_FALSE(exifThumbnail(head.bytes)) << name;
    }
}

TEST(Exif, EveryCutOfAHeadIsReadSafely) {
    for (const bool bigEndian : {false, true}) {
        const std::string file = cameraHead(bigEndian);
        // Every prefix length from 0 to the whole file, in both byte orders. Each call must stay
        // inside the exact-size buffer, and any answer it gives must be the full one.
        for (std::size_t cut = 0; cut <= file.size(); ++cut) {
            const Head head(std::string_view(file).substr(0, cut));
            const auto orientation = exifOrientation(head.bytes);
            // value_or lets a missing answer pass; only a wrong value fails.
            EXPECT_EQ(orientation.value_or(6), 6);
            const auto preview = exifThumbnail(head.bytes);
            if (preview) {
                EXPECT_TRUE(head.holds(*preview));
                EXPECT_EQ(asString(*preview), kPreview);
            }
        }
    }
}

TEST(Exif, DirectoryMap) {
    test::ByteWriter out(true);
    // Big-endian TIFF whose IFD0 at 8 holds three 12-byte entries.
    out.raw("MM").u16(42).u32(8).u16(3);
    test::writeEntry(out, {274, kShortType, 6});
    test::writeEntry(out, {513, kLongType, 0x12345678});
    test::writeEntry(out, {274, kShortType, 2});  // a later entry with the same tag wins
    // A snapshot taken before the next-IFD offset is written, giving a directory that ends right
    // after its entries.
    const std::string withoutNext = out.bytes();
    out.u32(0x42);
    const Head head(out.bytes());

    const auto ifd = _ifd(head.bytes, 8, ByteOrder::BigEndian);
    ASSERT_TRUE(ifd);
    // The next-IFD offset is kept in the same map under kNextIfd. Tag 274 keeps the later value,
    // 2.
    EXPECT_EQ(*ifd, (IfdMap{{kNextIfd, 0x42}, {274, 2}, {513, 0x12345678}}));

    const Head cut(withoutNext);
    // Without the trailing 4 bytes the map only lacks kNextIfd; the directory is not refused.
    EXPECT_EQ(_ifd(cut.bytes, 8, ByteOrder::BigEndian), (IfdMap{{274, 2}, {513, 0x12345678}}));
    // Offsets 0 and 7 overlap the 8-byte header, and size − 1 leaves one byte, too few for the
    // 2-byte count.
    EXPECT_FALSE(_ifd(head.bytes, 0, ByteOrder::BigEndian));
    EXPECT_FALSE(_ifd(head.bytes, 7, ByteOrder::BigEndian));
    EXPECT_FALSE(_ifd(head.bytes, head.bytes.size() - 1, ByteOrder::BigEndian));
}

TEST(Exif, ReadHead) {
    QTemporaryDir dir;
    const std::string path = QDir(dir.path()).filePath("photo.jpg").toStdString();
    std::ofstream(path, std::ios::binary) << "0123456789";
    // _readHead stops at the given limit.
    EXPECT_EQ(_readHead(path, 4), (std::vector<std::uint8_t>{'0', '1', '2', '3'}));
    // A limit larger than the file gives the 10 bytes present.
    EXPECT_EQ(_readHead(path, 131072).size(), 10u);
    std::ofstream(path, std::ios::binary | std::ios::trunc).flush();
    // An empty file gives an empty vector, not an error, while a missing file throws
    // FileSystemError.
    EXPECT_TRUE(_readHead(path, 16).empty());
    EXPECT_THROW(_readHead(path + ".gone", 16), FileSystemError);
}

}  // namespace
}  // namespace obrisk
