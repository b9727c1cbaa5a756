#include "core/media/thumbnail_engine.h"

#include "core/base/errors.h"
#include "core/files/fs.h"
#include "core/media/thumbnails.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace obrisk {
namespace {

constexpr qint64 kEngineMaxFileBytes = 62'914'560;
constexpr int kEngineQuality = 82;
// Qt's own default, set (process-wide) by every call so that it holds: a
// picture that would need more memory to decode (a small PNG can claim
// 100000 x 100000) is refused before anything is allocated.
constexpr int kAllocationLimitMiB = 128;

}  // namespace

namespace {

struct Decoded {
    QImage frame;   // upright, at most the size asked for, as read (alpha kept)
    QSize upright;  // the picture's own size, upright
};

// The picture brought within `size` (longer side), decoded at a reduced
// scale where the reader can; nothing when the file is larger than 60 MiB or
// Qt cannot read it.
std::optional<Decoded> decodeWithin(const std::string& path, int size) {
    // Opened by its exact bytes: a POSIX name need not survive a trip through QString.
    int fd = -1;
    try {
        fd = fs::openFile(path, O_RDONLY);
    } catch (const FileSystemError&) {
        return std::nullopt;
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size > kEngineMaxFileBytes) return std::nullopt;

    QImageReader::setAllocationLimit(kAllocationLimitMiB);
    QImageReader reader(&file);
    reader.setAutoTransform(true);
    QSize stored = reader.size();
    if (!stored.isValid() || stored.isEmpty()) return std::nullopt;
    const auto [width, height] = fitWithin(stored.width(), stored.height(), size);
    QSize target(width, height);
    // Only readers that scale while decoding (JPEG) are asked for the size;
    // the others decode whole and are scaled by the caller, which can drop
    // the alpha channel first, since smooth scaling would blend it in.
    if (target != stored && reader.supportsOption(QImageIOHandler::ScaledSize)) reader.setScaledSize(target);
    QImage frame = reader.read();
    if (frame.isNull()) return std::nullopt;
    // The reader scales before it turns the picture upright.
    if (reader.transformation() & QImageIOHandler::TransformationRotate90) stored.transpose();
    return Decoded{std::move(frame), stored};
}

// `image` at `target`'s size, smoothly scaled when it is not already.
QImage fitted(QImage image, QSize target) {
    if (image.size() != target) image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image;
}

QSize fitSize(QSize picture, int size) {
    const auto [width, height] = fitWithin(picture.width(), picture.height(), size);
    return {width, height};
}

// Opaque JPEG of `frame` brought to `target`: the alpha channel is dropped
// before scaling, never blended.
std::optional<QByteArray> jpegOf(QImage frame, QSize target) {
    frame.convertTo(QImage::Format_RGB32);
    frame = fitted(std::move(frame), target);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(kEngineQuality);
    if (!writer.write(frame)) return std::nullopt;
    return jpeg;
}

}  // namespace

std::optional<QByteArray> engineThumbnail(std::string path, int size) {
    auto decoded = decodeWithin(path, size);
    if (!decoded) return std::nullopt;
    return jpegOf(std::move(decoded->frame), fitSize(decoded->upright, size));
}

std::optional<CacheCodec::Made> engineCacheEntry(std::string path, int size, int pixels, PngText text) {
    auto decoded = decodeWithin(path, std::max(size, pixels));
    if (!decoded) return std::nullopt;
    QImage entry = fitted(decoded->frame.hasAlphaChannel() ? decoded->frame.convertToFormat(QImage::Format_ARGB32)
                                                           : decoded->frame.convertToFormat(QImage::Format_RGB32),
                          fitSize(decoded->upright, pixels));
    for (const auto& [key, value] : text) entry.setText(QString::fromStdString(key), QString::fromStdString(value));
    entry.setText("Thumb::Image::Width", QString::number(decoded->upright.width()));
    entry.setText("Thumb::Image::Height", QString::number(decoded->upright.height()));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(entry)) return std::nullopt;
    auto jpeg = jpegOf(std::move(decoded->frame), fitSize(decoded->upright, size));
    if (!jpeg) return std::nullopt;
    return CacheCodec::Made{std::move(*jpeg), std::move(png)};
}

std::optional<QByteArray> engineJpegOfEntry(QByteArray png, int width, int height) {
    QImageReader::setAllocationLimit(kAllocationLimitMiB);
    QBuffer buffer(&png);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    QImage entry = reader.read();
    if (entry.isNull()) return std::nullopt;
    return jpegOf(std::move(entry), QSize(width, height));
}

}  // namespace obrisk

// The entry of the module this file is built into (src/imagelib): Qt's GUI
// library is loaded with the first thumbnail, not with the agent.
extern "C" Q_DECL_EXPORT void obrisk_engine_thumbnail(const std::string& path, int size,
                                                      std::optional<QByteArray>& jpeg) {
    jpeg = obrisk::engineThumbnail(path, size);
}

extern "C" Q_DECL_EXPORT void obrisk_engine_cache_entry(const std::string& path, int size, int pixels,
                                                        const obrisk::PngText& text,
                                                        std::optional<obrisk::CacheCodec::Made>& made) {
    made = obrisk::engineCacheEntry(path, size, pixels, text);
}

extern "C" Q_DECL_EXPORT void obrisk_engine_jpeg_of_entry(const QByteArray& png, int width, int height,
                                                          std::optional<QByteArray>& jpeg) {
    jpeg = obrisk::engineJpegOfEntry(png, width, height);
}
