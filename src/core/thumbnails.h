#pragma once

#include "core/timing.h"

#include <QByteArray>
#include <QCoroTask>

#include <optional>
#include <string>

namespace obrisk {

// JPEG bytes of a preview whose longer side is at most `size`, or nothing.
// Fails only when the second (library) path fails.
QCoro::Task<std::optional<QByteArray>> makeThumbnail(std::string path, int size, Timing timing = {});

// The second path, with libvips: the embedded Exif preview of a JPEG when it
// is large enough, else the whole file (up to 15 MiB) decoded by content.
// JPEG bytes (quality 80) or nothing; throws when the file cannot be read or
// a recognised picture fails to decode. Blocking: call it on a worker thread.
std::optional<QByteArray> imageFileThumbnail(std::string path, int size);

struct PixelSize {
    int width;
    int height;
};

// The size a width x height picture is brought to: the longer side (the
// width when square) at most `size`, the other side in proportion to the
// nearest pixel and at least 1. Never enlarged.
PixelSize fitWithin(int width, int height, int size);

}  // namespace obrisk
