#pragma once

// Pictures and their previews: a thumbnail of a shared picture, made by Qt's
// image readers or, when they fail, by the platform's image library; the
// Exif reader (exif.h) finds the previews cameras embed.

#include "core/base/timing.h"

#include <QByteArray>
#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace obrisk {

class ThumbnailCache;

// The second path (the platform's image library): JPEG bytes of a preview of
// the file no longer than `size` on its long side, or nothing; throws when the
// file cannot be read or a recognised picture fails to decode. Blocking: it
// runs on a worker thread.
using FileThumbnailer = std::function<std::optional<QByteArray>(std::string path, int size)>;

// JPEG bytes of a preview whose longer side is at most `size`, or nothing.
// `engine` (Qt's readers) first, within its time limit; then `library`, when
// there is one. Fails only when the second path fails. With a `cache` that
// covers the path, a valid entry there comes first, and the engine's work is
// the cache's own make, which leaves an entry for the next time.
QCoro::Task<std::optional<QByteArray>> makeThumbnail(std::string path, int size, FileThumbnailer engine,
                                                     FileThumbnailer library, Timing timing = {},
                                                     std::shared_ptr<const ThumbnailCache> cache = nullptr);

struct PixelSize {
    int width;
    int height;
};

// The size a width x height picture is brought to: the longer side (the
// width when square) at most `size`, the other side in proportion to the
// nearest pixel and at least 1. Never enlarged.
PixelSize fitWithin(int width, int height, int size);

}  // namespace obrisk
