#pragma once

// The Exif reader's inner steps, apart so that tests can reach them.

#include "core/media/exif.h"

namespace obrisk {

// The TIFF data of the first Exif segment before the picture data, cut at
// the end of `head`, or nothing.
std::optional<ByteView> _tiff(ByteView head);

// The directory at `offset` of the TIFF data, or nothing when the offset is
// below 8, past the data, or its entries run past the data.
std::optional<IfdMap> _ifd(ByteView tiff, std::uint64_t offset, ByteOrder order);

}  // namespace obrisk
