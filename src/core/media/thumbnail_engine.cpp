#include "core/media/thumbnail_engine.h"

#include "core/base/errors.h"
#include "core/files/fs.h"
#include "core/media/thumbnails.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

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

std::optional<QByteArray> engineThumbnail(std::string path, int size) {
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
    const QSize stored = reader.size();
    if (!stored.isValid() || stored.isEmpty()) return std::nullopt;
    const auto [width, height] = fitWithin(stored.width(), stored.height(), size);
    QSize target(width, height);
    // Only readers that scale while decoding (JPEG) are asked for the size;
    // the others decode whole and are scaled below, after the alpha channel
    // is gone, since smooth scaling would blend it in.
    if (target != stored && reader.supportsOption(QImageIOHandler::ScaledSize)) reader.setScaledSize(target);
    QImage frame = reader.read();
    if (frame.isNull()) return std::nullopt;
    frame.convertTo(QImage::Format_RGB32);
    // The reader scales before it turns the picture upright.
    if (reader.transformation() & QImageIOHandler::TransformationRotate90) target.transpose();
    if (frame.size() != target) frame = frame.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);

    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(kEngineQuality);
    if (!writer.write(frame)) return std::nullopt;
    return jpeg;
}

}  // namespace obrisk

// The entry of the module this file is built into (src/imagelib): Qt's GUI
// library is loaded with the first thumbnail, not with the agent.
extern "C" Q_DECL_EXPORT void obrisk_engine_thumbnail(const std::string& path, int size,
                                                      std::optional<QByteArray>& jpeg) {
    jpeg = obrisk::engineThumbnail(path, size);
}
