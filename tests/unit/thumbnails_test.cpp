/*
 * Tests the two routes by which a picture file becomes a JPEG thumbnail. engineImageThumbnail
 * decodes with Qt and gives nothing when it cannot; imageFileThumbnail works through libvips and
 * the Exif preview and throws on some failures. makeThumbnail filters by extension, tries the
 * engine within a time limit and hands over to the library, so bad input ends either as no result
 * or as an exception. The test pictures are built in memory and written to a temporary folder:
 * coloured quadrants check orientation, flat fills tell sources apart, and hand-made PNG, JPEG and
 * Exif bytes cover oversized, cut and malformed files.
 */
#include "core/media/thumbnails.h"
#include "core/base/errors.h"
#include "core/base/worker.h"
#include "core/media/exif.h"
#include "platform/image_library.h"
#include "support/exif_bytes.h"
#include "support/file_digests.h"
#include "support/run_task.h"

#include <gtest/gtest.h>
#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <vips/vips8>

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

namespace obrisk {
namespace {

using test::crc32;
using test::runTask;
using namespace std::string_literals;

// Shared by quadrants and expectUprightQuadrants, so a turned or mirrored output shows the wrong
// colour in some quadrant.
const QColor kTopLeft = Qt::red;
const QColor kTopRight = Qt::green;
const QColor kBottomLeft = Qt::blue;
const QColor kBottomRight = Qt::yellow;

// An upright picture in four coloured quadrants.
QImage quadrants(int width, int height) {
    // Right and bottom parts take the remainder, so odd sizes leave no unpainted strip.
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(0, 0, width / 2, height / 2, kTopLeft);
    painter.fillRect(width / 2, 0, width - width / 2, height / 2, kTopRight);
    painter.fillRect(0, height / 2, width / 2, height - height / 2, kBottomLeft);
    painter.fillRect(width / 2, height / 2, width - width / 2, height - height / 2, kBottomRight);
    return image;
}

// How a camera held upright stores `upright` with orientation 6: turned a
// quarter to the left, to be turned a quarter to the right for viewing.
QImage storedSideways(const QImage& upright) { return upright.transformed(QTransform().rotate(-90)); }

QImage filled(int width, int height, QColor colour) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

std::string encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // Quality 92 for JPEG; -1 leaves the other formats at their writer's defaults.
    EXPECT_TRUE(image.save(&buffer, format, std::string_view(format) == "JPEG" ? 92 : -1));
    return bytes.toStdString();
}

std::string jpegOf(const QImage& image) { return encoded(image, "JPEG"); }

// A JPEG whose Exif segment (after the JFIF one) holds the orientation and
// the preview, as cameras write them.
std::string cameraJpeg(const QImage& main, std::optional<std::uint16_t> orientation,
                       const std::optional<QImage>& preview) {
    std::vector<test::IfdEntry> ifd0;
    // The orientation tag is written only when given, so a test can make a picture without one.
    if (orientation) ifd0.push_back({test::kOrientationTag, test::kShortType, *orientation});
    const std::string previewBytes = preview ? jpegOf(*preview) : "";
    const std::string tiff = preview ? test::exifTiff(false, ifd0, previewBytes) : test::exifTiff(false, ifd0);
    return test::withSegment(jpegOf(main), test::exifSegment(tiff));
}

std::string pngChunk(std::string_view type, std::string_view data) {
    test::ByteWriter out(true);
    // The CRC covers the type and data but not the length, so the first four bytes are skipped.
    out.u32(static_cast<std::uint32_t>(data.size())).raw(type).raw(data);
    out.u32(crc32(out.bytes().substr(4)));
    return out.bytes();
}

// A valid PNG signature and header claiming width x height RGBA, then an
// empty compressed stream: a few dozen bytes.
std::string pngClaiming(std::uint32_t width, std::uint32_t height) {
    test::ByteWriter header(true);
    // IHDR: width, height, bit depth 8, colour type 6 (RGBA), then compression, filter and
    // interlace methods 0.
    header.u32(width).u32(height).u8(8).u8(6).u8(0).u8(0).u8(0);
    return "\x89PNG\r\n\x1A\n"s + pngChunk("IHDR", header.bytes()) +
           pngChunk("IDAT", "\x78\x9C\x03\x00\x00\x00\x00\x01"s) + pngChunk("IEND", "");
}

// A small JPEG whose frame header claims width x height.
std::string jpegClaiming(std::uint16_t width, std::uint16_t height) {
    std::string jpeg = jpegOf(filled(16, 16, Qt::gray));
    // Finds the baseline frame header (SOF0) of the JPEG written by Qt.
    const std::size_t frame = jpeg.find("\xFF\xC0"s);
    EXPECT_NE(frame, std::string::npos);
    test::ByteWriter size(true);
    size.u16(height).u16(width);
    // Skips the marker, the two-byte length and the precision byte; JPEG stores height before
    // width.
    jpeg.replace(frame + 5, 4, size.bytes());
    return jpeg;
}

std::string animatedGif() {
    // libvips must be initialised before any image is made from a buffer.
    VIPS_INIT("thumbnails_test");
    QImage frames(40, 60, QImage::Format_RGB32);
    frames.fill(Qt::red);
    QPainter(&frames).fillRect(0, 30, 40, 30, Qt::blue);
    const std::string png = encoded(frames, "PNG");
    // copy gives an image of its own, whose metadata can be changed without touching the loaded
    // one.
    vips::VImage image = vips::VImage::new_from_buffer(png.data(), png.size(), "").copy();
    // A page height of 30 splits the 60-row picture into two frames: red first, then blue.
    image.set("page-height", 30);
    VipsBlob* blob = image.gifsave_buffer();
    std::string gif(static_cast<const char*>(blob->area.data), blob->area.length);
    // The blob belongs to this caller and is released once its bytes are copied.
    vips_area_unref(VIPS_AREA(blob));
    return gif;
}

QImage decoded(const std::optional<QByteArray>& jpeg) {
    EXPECT_TRUE(jpeg);
    if (!jpeg) return {};
    QImage image = QImage::fromData(*jpeg, "JPEG");
    EXPECT_FALSE(image.isNull());
    return image;
}

::testing::AssertionResult near(QRgb actual, QColor expected) {
    const QColor got(actual);
    const int off = std::max({std::abs(got.red() - expected.red()), std::abs(got.green() - expected.green()),
                              std::abs(got.blue() - expected.blue())});
    // Each channel may be off by up to 48, which allows for JPEG artefacts.
    if (off <= 48) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got.name().toStdString() << ", expected "
                                         << expected.name().toStdString();
}

void expectUprightQuadrants(const QImage& image) {
    const int w = image.width();
    const int h = image.height();
    EXPECT_TRUE(near(image.pixel(w / 4, h / 4), kTopLeft));
    EXPECT_TRUE(near(image.pixel(3 * w / 4, h / 4), kTopRight));
    EXPECT_TRUE(near(image.pixel(w / 4, 3 * h / 4), kBottomLeft));
    EXPECT_TRUE(near(image.pixel(3 * w / 4, 3 * h / 4), kBottomRight));
}

enum class Route { Engine, Library };

const char* name(Route route) { return route == Route::Engine ? "engine" : "library"; }

std::optional<QByteArray> thumbnailBy(Route route, const std::string& path, int size) {
    // Calls a route directly, without makeThumbnail's extension filter, time limit or handover.
    return route == Route::Engine ? engineImageThumbnail(path, size) : imageFileThumbnail(path, size);
}

long peakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is the process's peak resident size, in KiB on Linux.
    return usage.ru_maxrss;
}

class Thumbnails : public ::testing::Test {
protected:
    std::string write(const std::string& name, std::string_view bytes) {
        const std::string path = QDir(_dir.path()).filePath(QString::fromStdString(name)).toStdString();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // `bytes` followed by zeros up to `length` (sparse: no disk is used).
    std::string writePadded(const std::string& name, std::string_view bytes, off_t length) {
        const std::string path = write(name, bytes);
        // Extending with truncate adds zeros after the picture, so the file's size grows while the
        // JPEG data stays the same.
        EXPECT_EQ(::truncate(path.c_str(), length), 0);
        return path;
    }

    QTemporaryDir _dir;
};

TEST_F(Thumbnails, OnlyPictureExtensionsAreTried) {
    const std::string jpeg = jpegOf(filled(40, 30, Qt::red));
    const std::pair<const char*, bool> cases[] = {
        {"PHOTO.JPG", true},  {"photo.jpeg", true}, {"Scan.TIFF", true},      {".jpg", false},
        {"photo.txt", false}, {"photo", false},     {"photo.jpg.bak", false},
    };
    for (const auto& [file, tried] : cases) {
        // The extension check ignores case, uses only the last extension and skips a name that is
        // only ".jpg"; each file holds the same valid JPEG.
        const auto result = runTask(makeThumbnail(write(file, jpeg), 256, &engineImageThumbnail, &imageFileThumbnail));
        EXPECT_EQ(result.has_value(), tried) << file;
    }
}

TEST_F(Thumbnails, SizesOnBothRoutes) {
    struct Case {
        int width, height, size, outWidth, outHeight;
    };
    // For example, 400 x 300 at 256 gives 256 x 192, a 100 x 50 picture is not enlarged, a 1-pixel
    // width stays 1, and 3000 x 2000 at 512 gives 512 x 341.
    const Case cases[] = {
        {400, 300, 256, 256, 192}, {300, 400, 256, 192, 256}, {400, 400, 256, 256, 256},   {100, 50, 256, 100, 50},
        {1, 1000, 256, 1, 256},    {1000, 1, 64, 64, 1},      {3000, 2000, 512, 512, 341},
    };
    for (const auto& c : cases) {
        for (const char* format : {"JPEG", "PNG"}) {
            const auto path = write("picture", encoded(filled(c.width, c.height, Qt::darkCyan), format));
            for (const auto route : {Route::Engine, Route::Library}) {
                const QImage out = decoded(thumbnailBy(route, path, c.size));
                EXPECT_EQ(out.size(), QSize(c.outWidth, c.outHeight))
                    << name(route) << " " << format << " " << c.width << "x" << c.height;
            }
        }
    }
    // makeThumbnail gives the same proportions: 400 x 300 in a 128 box is 128 x 96.
    EXPECT_EQ(decoded(runTask(makeThumbnail(write("wide.png", encoded(filled(400, 300, Qt::red), "PNG")), 128,
                                            &engineImageThumbnail, &imageFileThumbnail)))
                  .size(),
              QSize(128, 96));
}

TEST_F(Thumbnails, SidewaysCameraPictureComesOutUprightOnBothRoutes) {
    // Stored as 400 x 300 turned sideways, with orientation 6 telling a viewer to turn it back.
    const auto path = write("portrait.jpg", cameraJpeg(storedSideways(quadrants(300, 400)), 6, std::nullopt));
    for (const auto route : {Route::Engine, Route::Library}) {
        SCOPED_TRACE(name(route));
        const auto jpeg = thumbnailBy(route, path, 256);
        ASSERT_TRUE(jpeg);
        const QImage out = decoded(jpeg);
        // 300 x 400 upright fits the 256 box as 192 x 256.
        EXPECT_EQ(out.size(), QSize(192, 256));
        expectUprightQuadrants(out);
        // The pixels are upright: no tag may tell a viewer to turn them again.
        const ByteView bytes(reinterpret_cast<const std::uint8_t*>(jpeg->constData()), jpeg->size());
        EXPECT_EQ(exifOrientation(bytes).value_or(1), 1);
    }
}

TEST_F(Thumbnails, EmbeddedPreviewIsTurnedAsTheMainPicture) {
    // The main picture is flat grey: quadrants can only come from the preview.
    const auto path =
        write("camera.jpg", cameraJpeg(filled(400, 300, Qt::gray), 6, storedSideways(quadrants(180, 240))));
    // The preview is stored as 240 x 180; turned upright, it is 180 x 240 and is used at its own
    // size.
    const QImage out = decoded(imageFileThumbnail(path, 256));
    EXPECT_EQ(out.size(), QSize(180, 240));
    expectUprightQuadrants(out);
}

TEST_F(Thumbnails, LibraryRouteChoosesBetweenPreviewAndWholeFile) {
    // 15 MiB: the largest file the library route still decodes whole, as the cases below show.
    constexpr off_t kWholeFileMax = 15'728'640;
    struct Case {
        const char* name;
        QSize main;
        std::optional<QSize> preview;
        off_t padTo;  // 0: not padded
        std::optional<QSize> out;
        QColor colour;
    };
    // The whole picture would give 256 x 192: a 200 x 150 preview is still taken, a 160 x 120 one
    // loses to it, and beyond 15 MiB only the preview remains.
    const Case cases[] = {
        {"preview good enough", {400, 300}, QSize(200, 150), 0, QSize(200, 150), Qt::green},
        {"larger whole picture wins", {400, 300}, QSize(160, 120), 0, QSize(256, 192), Qt::red},
        {"larger preview wins", {100, 75}, QSize(160, 120), 0, QSize(160, 120), Qt::green},
        {"15 MiB is decoded whole", {400, 300}, std::nullopt, kWholeFileMax, QSize(256, 192), Qt::red},
        {"beyond 15 MiB without preview", {400, 300}, std::nullopt, kWholeFileMax + 1, std::nullopt, {}},
        {"beyond 15 MiB, small preview", {400, 300}, QSize(160, 120), kWholeFileMax + 1, QSize(160, 120), Qt::green},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<QImage> preview =
            c.preview ? std::optional(filled(c.preview->width(), c.preview->height(), Qt::green)) : std::nullopt;
        const std::string bytes = cameraJpeg(filled(c.main.width(), c.main.height(), Qt::red), 1, preview);
        const auto path = c.padTo ? writePadded("photo.jpg", bytes, c.padTo) : write("photo.jpg", bytes);
        const auto result = imageFileThumbnail(path, 256);
        // ASSERT, because the checks below need a thumbnail whenever one is expected.
        ASSERT_EQ(result.has_value(), c.out.has_value());
        if (!c.out) continue;
        const QImage out = decoded(result);
        EXPECT_EQ(out.size(), *c.out);
        // The centre colour tells the sources apart: red is the main picture, green the preview.
        EXPECT_TRUE(near(out.pixel(out.width() / 2, out.height() / 2), c.colour));
    }
}

TEST_F(Thumbnails, SeventyMebibyteJpegSkipsTheEngine) {
    constexpr off_t k70MiB = 70 << 20;
    const QImage main = filled(400, 300, Qt::red);
    const auto withPreview = writePadded("big.jpg", cameraJpeg(main, 1, filled(240, 180, Qt::green)), k70MiB);
    const auto smallPreview = writePadded("small.jpg", cameraJpeg(main, 1, filled(160, 120, Qt::green)), k70MiB);
    const auto noPreview = writePadded("none.jpg", cameraJpeg(main, 1, std::nullopt), k70MiB);

    // At 70 MiB the engine gives nothing.
    EXPECT_FALSE(engineImageThumbnail(withPreview, 256));
    const QImage out = decoded(runTask(makeThumbnail(withPreview, 256, &engineImageThumbnail, &imageFileThumbnail)));
    // The library route takes the green 240 x 180 preview, since the file is too large to decode
    // whole.
    EXPECT_EQ(out.size(), QSize(240, 180));
    EXPECT_TRUE(near(out.pixel(120, 90), Qt::green));
    // No whole-file candidate above 15 MiB: a small preview is all there is.
    EXPECT_EQ(decoded(runTask(makeThumbnail(smallPreview, 256, &engineImageThumbnail, &imageFileThumbnail))).size(),
              QSize(160, 120));
    EXPECT_FALSE(runTask(makeThumbnail(noPreview, 256, &engineImageThumbnail, &imageFileThumbnail)));

    // Below 60 MiB the engine decodes the picture itself.
    const auto fifty = writePadded("fifty.jpg", cameraJpeg(main, 1, filled(240, 180, Qt::green)), 50 << 20);
    // At 50 MiB the engine decodes the red main picture to 256 x 192 rather than using the
    // preview.
    const QImage engine = decoded(engineImageThumbnail(fifty, 256));
    EXPECT_EQ(engine.size(), QSize(256, 192));
    EXPECT_TRUE(near(engine.pixel(128, 96), Qt::red));
}

TEST_F(Thumbnails, AlphaIsDroppedNotBlended) {
    // Fully transparent red: blending would give black or white.
    for (const QSize size : {QSize(400, 300), QSize(40, 30)}) {
        QImage transparent(size, QImage::Format_ARGB32);
        // Only the alpha value is zero; the colour channels still hold red.
        transparent.fill(qRgba(255, 0, 0, 0));
        const auto path = write("clear.png", encoded(transparent, "PNG"));
        for (const auto route : {Route::Engine, Route::Library}) {
            const QImage out = decoded(thumbnailBy(route, path, 256));
            EXPECT_FALSE(out.hasAlphaChannel());
            EXPECT_TRUE(near(out.pixel(out.width() / 2, out.height() / 2), Qt::red)) << name(route) << size.width();
        }
    }
}

TEST_F(Thumbnails, AnimatedGifGivesItsFirstFrame) {
    const auto path = write("anim.gif", animatedGif());
    for (const auto route : {Route::Engine, Route::Library}) {
        const QImage out = decoded(thumbnailBy(route, path, 256));
        // 40 x 30 is one frame's size, and red is the first frame's colour.
        EXPECT_EQ(out.size(), QSize(40, 30)) << name(route);
        EXPECT_TRUE(near(out.pixel(20, 15), Qt::red)) << name(route);
    }
}

TEST_F(Thumbnails, FormatsOfThePictureExtensionsOnBothRoutes) {
    for (const char* format : {"JPEG", "PNG", "BMP", "WEBP", "TIFF"}) {
        // Both routes must read each format and keep the quadrants upright at 256 x 192.
        const auto path = write("picture", encoded(quadrants(400, 300), format));
        for (const auto route : {Route::Engine, Route::Library}) {
            SCOPED_TRACE(std::string(format) + " " + name(route));
            const QImage out = decoded(thumbnailBy(route, path, 256));
            EXPECT_EQ(out.size(), QSize(256, 192));
            expectUprightQuadrants(out);
        }
    }
}

TEST_F(Thumbnails, ContentDecidesTheFormat) {
    const std::string png = encoded(filled(400, 300, Qt::blue), "PNG");
    // PNG bytes under a .jpg name: the routes must decode by content, not by extension.
    const auto renamed = write("really-a-png.jpg", png);
    for (const auto route : {Route::Engine, Route::Library}) {
        const QImage out = decoded(thumbnailBy(route, renamed, 256));
        EXPECT_EQ(out.size(), QSize(256, 192)) << name(route);
        EXPECT_TRUE(near(out.pixel(128, 96), Qt::blue)) << name(route);
    }
}

enum class Outcome { Nothing, Error };

TEST_F(Thumbnails, BadInputGivesNothingOrAnError) {
    const std::string jpeg = jpegOf(quadrants(400, 300));
    std::string looping = test::exifTiff(true, {{test::kOrientationTag, test::kShortType, 1}});
    looping.replace(looping.size() - 4, 4, "\0\0\0\x08"s);  // IFD0's next directory is IFD0
    struct Case {
        const char* name;
        const char* file;
        std::string bytes;
        Outcome outcome;
    };
    // The engine gives nothing for every case; through makeThumbnail, only the 0x0 PNG becomes an
    // exception.
    const Case cases[] = {
        {"text file", "notes.png", "just some words\n", Outcome::Nothing},
        {"zero bytes", "empty.jpg", "", Outcome::Nothing},
        {"0x0 picture", "zero.png", pngClaiming(0, 0), Outcome::Error},
        {"PDF named .png", "doc.png", "%PDF-1.4\n1 0 obj << >> endobj\ntrailer << >>\n%%EOF\n", Outcome::Nothing},
        {"PNG bomb", "bomb.png", pngClaiming(100000, 100000), Outcome::Nothing},
        {"JPEG bomb", "bomb.jpg", jpegClaiming(60000, 60000), Outcome::Nothing},
    };
    // Peak memory before the cases, to show the bombs' claimed sizes were never allocated.
    const long peakBefore = peakRssKiB();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = write(c.file, c.bytes);
        EXPECT_FALSE(engineImageThumbnail(path, 256));
        if (c.outcome == Outcome::Nothing) {
            EXPECT_FALSE(runTask(makeThumbnail(path, 256, &engineImageThumbnail, &imageFileThumbnail)));
        } else {
            EXPECT_THROW(runTask(makeThumbnail(path, 256, &engineImageThumbnail, &imageFileThumbnail)), std::exception);
        }
    }
    // Nothing decoded the bombs' claimed pixels.
    EXPECT_LT(peakRssKiB() - peakBefore, 64 * 1024);

    // Directory offsets that loop or point nowhere leave the picture readable.
    std::string far = test::exifTiff(false, {{test::kOrientationTag, test::kShortType, 1}});
    // Replaces the first directory's offset in the TIFF header (bytes 4 to 7) with one far past
    // the data.
    far.replace(4, 4, "\xF0\xFF\xFF\x7F"s);
    for (const auto& tiff : {looping, far}) {
        const auto path = write("odd-exif.jpg", test::withSegment(jpeg, test::exifSegment(tiff)));
        for (const auto route : {Route::Engine, Route::Library}) {
            // Both routes must ignore the bad directory chain and still make the normal 256 x 192
            // thumbnail.
            EXPECT_EQ(decoded(thumbnailBy(route, path, 256)).size(), QSize(256, 192)) << name(route);
        }
    }
}

TEST_F(Thumbnails, TruncatedPictures) {
    const std::string jpeg = jpegOf(quadrants(400, 300));
    // Keeps the first half of the JPEG's bytes.
    const auto cut = write("cut.jpg", std::string_view(jpeg).substr(0, jpeg.size() / 2));
    // Qt fills the missing part of a JPEG with grey, as viewers do; libvips
    // refuses it. A cut PNG neither reads.
    EXPECT_EQ(decoded(engineImageThumbnail(cut, 256)).size(), QSize(256, 192));
    EXPECT_THROW(imageFileThumbnail(cut, 256), std::exception);

    const std::string png = encoded(quadrants(400, 300), "PNG");
    const auto cutPng = write("cut.png", std::string_view(png).substr(0, png.size() / 2));
    // The engine gives nothing for the cut PNG, and makeThumbnail then reports the library's
    // failure as an exception.
    EXPECT_FALSE(engineImageThumbnail(cutPng, 256));
    EXPECT_THROW(runTask(makeThumbnail(cutPng, 256, &engineImageThumbnail, &imageFileThumbnail)), std::exception);
}

TEST_F(Thumbnails, UndecodableEmbeddedPreviewEndsTheLibraryRoute) {
    const std::string jpeg = jpegOf(filled(400, 300, Qt::red));
    // The Exif preview is bytes that begin like a JPEG but cannot be decoded.
    const std::string tiff = test::exifTiff(false, {}, "\xFF\xD8 not a picture"s);
    const auto path = write("broken-preview.jpg", test::withSegment(jpeg, test::exifSegment(tiff)));
    EXPECT_THROW(imageFileThumbnail(path, 256), std::exception);
    // The engine reads the main picture and never looks at the preview.
    EXPECT_EQ(decoded(runTask(makeThumbnail(path, 256, &engineImageThumbnail, &imageFileThumbnail))).size(),
              QSize(256, 192));
}

TEST_F(Thumbnails, VanishedFileIsAnError) {
    // A path in the temporary folder that is never written.
    const auto path = QDir(_dir.path()).filePath("gone.jpg").toStdString();
    EXPECT_FALSE(engineImageThumbnail(path, 256));
    // A missing file ends as FileSystemError, not as no result.
    EXPECT_THROW(runTask(makeThumbnail(path, 256, &engineImageThumbnail, &imageFileThumbnail)), FileSystemError);
}

TEST_F(Thumbnails, EngineLaterThanItsLimitHandsOverToTheLibrary) {
    // A one-pixel checkerboard: smooth scaling (the engine) turns it grey,
    // nearest-neighbour sampling (the library) keeps it black or white.
    QImage board(1024, 1024, QImage::Format_RGB32);
    for (int y = 0; y < board.height(); ++y)
        for (int x = 0; x < board.width(); ++x) board.setPixel(x, y, (x + y) % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
    const auto path = write("board.png", encoded(board, "PNG"));
    const auto middle = [](const QImage& image) { return qGray(image.pixel(image.width() / 2, image.height() / 2)); };
    // Without a limit, the engine's smooth scaling averages the board to mid-grey.
    EXPECT_NEAR(middle(decoded(engineImageThumbnail(path, 256))), 128, 40);

    // Hold every worker thread until long after the limit, so the engine
    // cannot finish in time; its late result must be dropped.
    QThreadPool* pool = workPool(WorkPool::images);
    // Every worker thread of the image pool is occupied, so no engine task can start before the
    // gate opens.
    const int threads = pool->maxThreadCount();
    QSemaphore gate;
    for (int i = 0; i < threads; ++i) pool->start([&gate] { gate.acquire(); });
    // Opens the gate after 300 ms, long past the 20 ms limit set below.
    QTimer::singleShot(std::chrono::milliseconds(300), [&gate, threads] { gate.release(threads); });
    Timing timing;
    timing.thumbnailEngineLimit = Millis(20);
    const QImage out = decoded(runTask(makeThumbnail(path, 256, &engineImageThumbnail, &imageFileThumbnail, timing)));
    // Waits for the blocked tasks and the late engine task, which still refer to gate, before this
    // scope ends.
    pool->waitForDone();
    // The library's result fills the full 256 x 256 box.
    EXPECT_EQ(out.size(), QSize(256, 256));
    // A middle pixel far from 128 is black or white, so the result came from the library's
    // sampling.
    EXPECT_GT(std::abs(middle(out) - 128), 80);
}

}  // namespace
}  // namespace obrisk
