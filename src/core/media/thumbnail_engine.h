#pragma once

// The fast thumbnail path: Qt's image readers, asked for the target size
// directly so that JPEG decodes at a reduced scale. Runs on a worker thread.
// Built into a module of its own (src/imagelib), which the programs load
// with the first thumbnail.

#include "core/media/thumbnail_cache.h"

#include <QByteArray>

#include <optional>
#include <string>

namespace obrisk {

// JPEG bytes (quality 82) whose longer side is at most `size`, upright when
// the file carries an orientation; nothing when the file is larger than
// 60 MiB or Qt cannot read it. Blocking: call it on a worker thread.
std::optional<QByteArray> engineThumbnail(std::string path, int size);

// The desktop cache's codec (see core/media/thumbnail_cache.h): one decode
// giving the thumbnail of `size` and the PNG entry of at most `pixels`, which
// keeps the picture's alpha channel; and the JPEG of an entry.
std::optional<CacheCodec::Made> engineCacheEntry(std::string path, int size, int pixels, PngText text);
std::optional<QByteArray> engineJpegOfEntry(QByteArray png, int width, int height);

}  // namespace obrisk
