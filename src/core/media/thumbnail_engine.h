#pragma once

// The fast thumbnail path: Qt's image readers, asked for the target size
// directly so that JPEG decodes at a reduced scale. Runs on a worker thread.
// Built into a module of its own (src/imagelib), which the programs load
// with the first thumbnail.

#include <QByteArray>

#include <optional>
#include <string>

namespace obrisk {

// JPEG bytes (quality 82) whose longer side is at most `size`, upright when
// the file carries an orientation; nothing when the file is larger than
// 60 MiB or Qt cannot read it. Blocking: call it on a worker thread.
std::optional<QByteArray> engineThumbnail(std::string path, int size);

}  // namespace obrisk
