// libFuzzer entry for the Exif reader: any bytes as a file's head. The
// reader must neither crash nor read past the head (AddressSanitizer
// watches every read), and its answers must stay within their ranges.

#include "core/media/exif.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const obrisk::ByteView head(data, size);
    if (const auto orientation = obrisk::exifOrientation(head); orientation && (*orientation < 1 || *orientation > 8))
        std::abort();
    if (const auto preview = obrisk::exifThumbnail(head)) {
        if (preview->empty() || preview->data() < data || preview->data() + preview->size() > data + size) std::abort();
    }
    return 0;
}
