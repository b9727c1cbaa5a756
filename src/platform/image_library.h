#pragma once

// Both thumbnail paths live in modules of their own, loaded with the first
// picture that needs them: Qt's image readers, and libvips for the rest.

#include "core/media/thumbnail_cache.h"

#include <QByteArray>

#include <optional>
#include <string>
#include <vector>

namespace obrisk {

// Qt's readers (see core/media/thumbnail_engine.h): JPEG bytes whose longer
// side is at most `size`, or nothing when Qt cannot read the file. Throws
// when the module cannot be loaded. Blocking: call it on a worker thread.
std::optional<QByteArray> engineImageThumbnail(std::string path, int size);

// The embedded Exif preview of a JPEG when it is large enough, else the whole
// file (up to 15 MiB) decoded by content. JPEG bytes (quality 80) or nothing;
// throws when the file cannot be read or a recognised picture fails to
// decode, or the module cannot be loaded. Blocking: call it on a worker thread.
std::optional<QByteArray> imageFileThumbnail(std::string path, int size);

// The desktop thumbnail cache's reading and writing, by Qt's readers in the
// engine's module. Each function throws when the module cannot be loaded.
CacheCodec engineCacheCodec();

// The desktop's shared thumbnail cache, $XDG_CACHE_HOME/thumbnails (or
// ~/.cache/thumbnails); empty where there is none (macOS).
std::string thumbnailCacheFolder();

// The folders the two modules are looked for in, installed and built.
std::vector<std::string> imageModuleFolders();

}  // namespace obrisk
