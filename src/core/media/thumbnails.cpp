/*
 * Makes a JPEG preview of a picture file by trying up to three sources in turn: a valid entry of
 * the shared thumbnail cache, then Qt's engine (or, when the cache covers the path, the cache's
 * own make), then the platform library. The first two run on the images work pool under the
 * engine's time limit, and any failure or lateness there just means nothing, so the next source is
 * tried. The library is awaited without a limit, and its errors reach the caller unwrapped.
 */
#include "core/media/thumbnails.h"

#include "core/base/errors.h"
#include "core/base/worker.h"
#include "core/files/paths.h"
#include "core/media/exif.h"
#include "core/media/thumbnail_cache.h"

#include <QCoroFuture>
#include <QCoroSignal>
#include <QFutureWatcher>
#include <QScopeGuard>
#include <QUnhandledException>
#include <QtConcurrent/QtConcurrentRun>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string_view>

namespace obrisk {
namespace {

// Compared with paths::lowerExtension's result, so only these lower-case spellings count; any
// other extension gets nothing before any work is started.
constexpr std::array<std::string_view, 8> kPictureExtensions = {".jpg", ".jpeg", ".png", ".gif",
                                                                ".bmp", ".webp", ".tif", ".tiff"};

// The engine's bytes, or nothing when it fails or is later than `limit`.
// A late worker runs on and its result is dropped with the future.
QCoro::Task<std::optional<QByteArray>> engineWithin(FileThumbnailer engine, std::string path, int size, Millis limit) {
    // Deleted later, not here: this coroutine resumes inside the watcher's own signal.
    auto* watcher = new QFutureWatcher<std::optional<QByteArray>>();
    // The guard runs on every way out, including a time-out and a throwing result, so each watcher
    // is released exactly once.
    const auto release = qScopeGuard([watcher] { watcher->deleteLater(); });
    auto finished = qCoro(watcher, &QFutureWatcherBase::finished, limit);
    watcher->setFuture(QtConcurrent::run(workPool(WorkPool::images), std::move(engine), std::move(path), size));
    // An empty value from the signal means `limit` passed before the worker finished.
    if (!co_await std::move(finished)) co_return std::nullopt;
    // result() rethrows what the worker threw; here that counts as no bytes, so makeThumbnail can
    // still fall through to the library.
    try {
        co_return watcher->result();
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<QByteArray>> libraryThumbnail(FileThumbnailer library, std::string path, int size) {
    try {
        // No time limit here: the library is the last source, so it is waited for however long it
        // takes.
        co_return co_await QtConcurrent::run(workPool(WorkPool::images), std::move(library), std::move(path), size);
    } catch (const QUnhandledException& e) {
        // Hand on the worker's own error, not Qt's wrapper.
        if (e.exception()) std::rethrow_exception(e.exception());
        // A wrapper carrying no inner exception is passed on as it is.
        throw;
    }
}

}  // namespace

// Example: 4000 x 3000 at size 256 gives 256 x lround(3000*256/4000) = 256 x 192; 1 x 10000 at 256
// gives max(1, lround(0.0256)) x 256 = 1 x 256.
PixelSize fitWithin(int width, int height, int size) {
    const auto scaled = [size](int side, int longer) {
        return std::max(1, static_cast<int>(std::lround(double(side) * size / longer)));
    };
    // A square picture takes this branch, so its width is the side that is bounded.
    if (width >= height) return width <= size ? PixelSize{width, height} : PixelSize{size, scaled(height, width)};
    return height <= size ? PixelSize{width, height} : PixelSize{scaled(width, height), size};
}

QCoro::Task<std::optional<QByteArray>> makeThumbnail(std::string path, int size, FileThumbnailer engine,
                                                     FileThumbnailer library, Timing timing,
                                                     std::shared_ptr<const ThumbnailCache> cache) {
    const std::string extension = paths::lowerExtension(path);
    if (std::find(kPictureExtensions.begin(), kPictureExtensions.end(), extension) == kPictureExtensions.end())
        co_return std::nullopt;
    // The cache is consulted only for paths it covers; its find runs on the pool under the same
    // limit as the engine.
    if (cache && cache->covers(path)) {
        FileThumbnailer find = [cache](std::string file, int side) { return cache->find(file, side); };
        if (auto bytes = co_await engineWithin(std::move(find), path, size, timing.real(timing.thumbnailEngineLimit)))
            co_return bytes;
        // The same readers as the engine's, so they replace it rather than try the picture twice.
        engine = [cache](std::string file, int side) { return cache->make(file, side); };
    }
    // Here `engine` is the cache's make when the cache covered the path, else the caller's engine,
    // which may be empty.
    if (engine) {
        if (auto bytes = co_await engineWithin(std::move(engine), path, size, timing.real(timing.thumbnailEngineLimit)))
            co_return bytes;
    }
    // Without a library, a failed or late engine leaves nothing.
    if (!library) co_return std::nullopt;
    co_return co_await libraryThumbnail(std::move(library), std::move(path), size);
}

}  // namespace obrisk
