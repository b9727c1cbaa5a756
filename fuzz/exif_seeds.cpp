// Writes the Exif fuzzer's seed corpus into a folder: small JPEG heads as
// cameras write them, in both byte orders, and a few near misses.

#include "support/exif_bytes.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

using namespace obrisk::test;
using namespace std::string_literals;

// Writes each seed as one file named by its key; any other argument count prints usage and exits
// with 2.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: exif_seeds FOLDER\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);

    // Passed as exifTiff's third argument to every seed except no-ifd1, which leaves it out.
    const std::string preview = "\xFF\xD8\xFF\xDB\x00\x04\x00\x00\xFF\xD9"s;
    // An orientation entry of short type with value 6, inside the 1 to 8 range the fuzzer
    // enforces.
    const IfdEntry sideways{kOrientationTag, kShortType, 6};
    // The s suffix keeps the NUL after the namespace inside the string; a plain literal would end
    // there.
    const std::string xmp = segment(0xE1, "http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>"s);
    // Kept by name because cut-head is made by shortening it.
    const std::string camera = jpegHead({jfifSegment(), exifSegment(exifTiff(false, {sideways}, preview))});

    // exifTiff's first argument switches byte order between the ii and mm seeds. cut-head drops
    // camera's last 24 bytes.
    const std::vector<std::pair<std::string, std::string>> seeds = {
        {"ii-camera", camera},
        {"mm-camera", jpegHead({jfifSegment(), exifSegment(exifTiff(true, {sideways}, preview))})},
        {"long-orientation", jpegHead({exifSegment(exifTiff(true, {{kOrientationTag, kLongType, 8}}, preview))})},
        {"no-ifd1", jpegHead({exifSegment(exifTiff(false, {sideways}))})},
        {"xmp-then-exif", jpegHead({xmp, exifSegment(exifTiff(false, {sideways}, preview))})},
        {"exif-after-scan", jpegHead({jfifSegment()}) + exifSegment(exifTiff(false, {sideways}, preview))},
        {"cut-head", camera.substr(0, camera.size() - 24)},
    };
    // Binary, so NUL and high bytes reach the file unchanged, with no newline added.
    for (const auto& [name, bytes] : seeds) std::ofstream(folder / name, std::ios::binary) << bytes;
    return 0;
}
