// The libvips thumbnail path: the embedded Exif preview of a JPEG when it is
// large enough, else the whole file decoded by content. Built as a module of
// its own (see core/image_library.cpp).

#include "core/base/errors.h"
#include "core/files/paths.h"
#include "core/media/exif.h"
#include "core/media/thumbnails.h"

#include <QByteArray>
#include <QtGlobal>
#include <vips/vips8>
// Not part of vips8's headers: the switch for its code generator.
#include <vips/vector.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace obrisk {
namespace {

using vips::VImage;

constexpr std::size_t kHeadBytes = 131'072;
constexpr std::uint64_t kWholeFileMaxBytes = 15'728'640;
constexpr int kLibraryQuality = 80;
constexpr double kPreviewGoodEnough = 0.75;
// Decoding more pixels than this could take gigabytes: a small file can
// claim a huge picture. Well above camera sizes (24 to 50 megapixels).
constexpr std::uint64_t kMaxPixels = 100'000'000;

void startVips() {
    static const bool started = [] {
        if (VIPS_INIT("obrisk") != 0) throw Error("The image library could not be started.");
        // The loaders read from buffers that are freed when a thumbnail is
        // done; no cached operation may keep pointing into them.
        vips_cache_set_max(0);
        // Its run-time code generator needs memory both writable and
        // executable (or an executable file in /tmp), which the service's
        // unit and its confinement refuse; the plain loops give the same pixels.
        vips_vector_set_enabled(FALSE);
        return true;
    }();
    (void)started;
}

std::uint64_t fileLength(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throwErrno(path);
    return static_cast<std::uint64_t>(info.st_size);
}

bool tooLarge(const VImage& picture) {
    return std::uint64_t(picture.width()) * std::uint64_t(picture.height()) > kMaxPixels;
}

vips::VOption* loadOptions() {
    // A cut-off file is an error, not a picture with a grey bottom.
    return VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
}

using Blob = std::unique_ptr<VipsBlob, decltype([](VipsBlob* blob) { vips_area_unref(VIPS_AREA(blob)); })>;

VImage _fit(VImage picture, int size) {
    const int width = picture.width();
    const int height = picture.height();
    const auto target = fitWithin(width, height, size);
    if (target.width == width && target.height == height) return picture;
    return picture.resize(
        double(target.width) / width,
        VImage::option()->set("vscale", double(target.height) / height)->set("kernel", VIPS_KERNEL_NEAREST));
}

VImage _withOrientation(VImage picture, ByteView head) {
    const auto orientation = exifOrientation(head);
    if (!orientation) return picture;
    // Metadata is set on a copy: the decoded picture may be shared.
    picture = picture.copy();
    picture.set(VIPS_META_ORIENTATION, *orientation);
    return picture;
}

// The embedded preview, decoded and turned as the main picture says; nothing
// when it claims more pixels than may be decoded.
std::optional<VImage> decodePreview(ByteView preview, ByteView head) {
    const Blob blob(vips_blob_new(nullptr, preview.data(), preview.size()));
    VImage picture = VImage::jpegload_buffer(blob.get(), loadOptions());
    if (tooLarge(picture)) return std::nullopt;
    return _withOrientation(picture, head).autorot().copy_memory();
}

// Formats of the picture extensions only: other content a loader would take
// (PDF, SVG, the long tail of ImageMagick's coders) is not decoded. BMP has
// no loader of its own and goes through ImageMagick.
bool acceptedLoader(std::string_view loader, ByteView bytes) {
    constexpr std::array<std::string_view, 5> kLoaders = {"jpegload_buffer", "pngload_buffer", "gifload_buffer",
                                                          "webpload_buffer", "tiffload_buffer"};
    if (std::find(kLoaders.begin(), kLoaders.end(), loader) != kLoaders.end()) return true;
    return loader == "magickload_buffer" && bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M';
}

// The whole file decoded by content and turned upright; nothing when no
// accepted loader recognises it or it has too many pixels. `bytes` must
// outlive the picture, which reads from them lazily.
std::optional<VImage> decodeWhole(ByteView bytes) {
    const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
    if (!loader) {
        vips_error_clear();
        return std::nullopt;
    }
    const char* nickname = vips_nickname_find(g_type_from_name(loader));
    if (!nickname || !acceptedLoader(nickname, bytes)) return std::nullopt;
    VImage picture = VImage::new_from_buffer(bytes.data(), bytes.size(), "", loadOptions());
    if (tooLarge(picture)) return std::nullopt;
    return picture.autorot();
}

std::uint64_t area(const VImage& picture) { return std::uint64_t(picture.width()) * std::uint64_t(picture.height()); }

// Baseline JPEG without metadata: the pixels are already upright, and a
// copied orientation tag would make viewers turn them twice.
QByteArray jpeg(VImage picture) {
    if (picture.has_alpha()) picture = picture.extract_band(0, VImage::option()->set("n", picture.bands() - 1));
    const Blob blob(picture.jpegsave_buffer(VImage::option()->set("Q", kLibraryQuality)->set("strip", true)));
    return QByteArray(static_cast<const char*>(blob->area.data), static_cast<qsizetype>(blob->area.length));
}

std::optional<QByteArray> vipsThumbnail(const std::string& path, int size) {
    startVips();
    const std::uint64_t length = fileLength(path);
    const std::string extension = paths::lowerExtension(path);

    std::vector<std::uint8_t> head;
    std::optional<VImage> preview;
    if (extension == ".jpg" || extension == ".jpeg") {
        head = _readHead(path, kHeadBytes);
        if (const auto embedded = exifThumbnail(head)) {
            preview = decodePreview(*embedded, head);
            if (preview &&
                (preview->width() >= kPreviewGoodEnough * size || preview->height() >= kPreviewGoodEnough * size))
                return jpeg(_fit(*preview, size));
        }
    }

    std::vector<std::uint8_t> whole;
    std::optional<VImage> full;
    if (length <= kWholeFileMaxBytes) {
        whole = _readHead(path, length);
        full = decodeWhole(whole);
    }

    std::optional<VImage> chosen = full;
    if (preview && (!full || area(*preview) > area(*full))) chosen = preview;
    if (!chosen) return std::nullopt;
    return jpeg(_fit(*chosen, size));
}

}  // namespace
}  // namespace obrisk

// The module's one entry; its failures reach the caller as exceptions (the
// module is built with the programs, by the same compiler and library).
extern "C" Q_DECL_EXPORT void obrisk_image_file_thumbnail(const std::string& path, int size,
                                                          std::optional<QByteArray>& jpeg) {
    jpeg = obrisk::vipsThumbnail(path, size);
}
