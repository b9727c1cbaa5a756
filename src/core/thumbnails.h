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

}  // namespace obrisk
