#pragma once

// The second thumbnail path, with libvips, in a module of its own loaded with
// the first picture that needs it.

#include <QByteArray>

#include <optional>
#include <string>

namespace obrisk {

// The embedded Exif preview of a JPEG when it is large enough, else the whole
// file (up to 15 MiB) decoded by content. JPEG bytes (quality 80) or nothing;
// throws when the file cannot be read or a recognised picture fails to
// decode, or the module cannot be loaded. Blocking: call it on a worker thread.
std::optional<QByteArray> imageFileThumbnail(std::string path, int size);

}  // namespace obrisk
