/*
 * Tests a thumbnail cache laid out the way desktop file managers keep theirs. Entries are named
 * from a picture's file URI, placed under normal, large and x-large folders, and stamped with PNG
 * text such as Thumb::URI and Thumb::MTime. The fixture makes a root folder of pictures and a
 * cache folder, and wraps the real codec and thumbnailers in counters. That way a test can tell
 * whether a thumbnail came from an existing entry, from decoding through the cache codec, or from
 * the ordinary engine and library routes. After a first pass, pictures are made undecodable so
 * that only an entry can still give the result.
 */
#include "core/media/thumbnail_cache.h"
#include "core/agent/executor.h"
#include "core/files/fs.h"
#include "core/files/paths.h"
#include "core/files/sandbox.h"
#include "core/media/thumbnails.h"
#include "platform/image_library.h"
#include "support/run_task.h"
#include "support/test_files.h"

#include <gtest/gtest.h>
#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

namespace obrisk {
namespace {

using test::crc32;
using test::runTask;

// A picture in four coloured quadrants, so a thumbnail made from it cannot
// be mistaken for one made from a plain entry.
QImage quadrants(int width, int height) {
    // The right and bottom parts use width - width / 2 and height - height / 2, so odd sizes leave
    // no unpainted row or column; for example, width 5 splits into 2 and 3.
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(0, 0, width / 2, height / 2, Qt::red);
    painter.fillRect(width / 2, 0, width - width / 2, height / 2, Qt::green);
    painter.fillRect(0, height / 2, width / 2, height - height / 2, Qt::blue);
    painter.fillRect(width / 2, height / 2, width - width / 2, height - height / 2, Qt::yellow);
    return image;
}

std::string encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // Quality 92 keeps the colours close enough for showsQuadrants; EXPECT rather than ASSERT
    // because this helper returns a value.
    EXPECT_TRUE(image.save(&buffer, format, 92));
    return bytes.toStdString();
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeAll(const std::string& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Overwrites the picture with bytes no decoder takes, keeping its length and
// modification time: only a cache entry can still give its thumbnail.
void makeUndecodable(const std::string& path) {
    // The stat comes before writing because the write resets the modification time; utimensat then
    // restores it so the entry's Thumb::MTime still matches and the entry is not discarded as
    // stale.
    const auto before = fs::stat(path);
    ASSERT_TRUE(before);
    // A single repeated filler byte, the same length as before, so Thumb::Size would also still
    // match.
    writeAll(path, std::string(static_cast<size_t>(before->size), '\x5a'));
    // utimensat takes access time first and modification time second; both are set to the old
    // modification time.
    const timespec times[2] = {before->modified, before->modified};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void setMTime(const std::string& path, time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

QImage decoded(const std::optional<QByteArray>& jpeg) {
    EXPECT_TRUE(jpeg);
    // A null image makes showsQuadrants return false instead of letting a missing thumbnail crash
    // the checks.
    if (!jpeg) return {};
    return QImage::fromData(*jpeg, "JPEG");
}

// Whether `image` shows the four quadrants (a plain entry does not).
bool showsQuadrants(const QImage& image) {
    if (image.isNull()) return false;
    // Each channel may be off by up to 59, which absorbs JPEG artefacts and scaling blur at the
    // sampled points.
    const auto near = [](QRgb got, QColor want) {
        const QColor c(got);
        return std::abs(c.red() - want.red()) < 60 && std::abs(c.green() - want.green()) < 60 &&
               std::abs(c.blue() - want.blue()) < 60;
    };
    const int w = image.width();
    const int h = image.height();
    // Samples the centre of each quadrant: for a 256-pixel-wide image, x = 64 and 192.
    return near(image.pixel(w / 4, h / 4), Qt::red) && near(image.pixel(3 * w / 4, h / 4), Qt::green) &&
           near(image.pixel(w / 4, 3 * h / 4), Qt::blue) && near(image.pixel(3 * w / 4, 3 * h / 4), Qt::yellow);
}

mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits, so results compare directly with 0600 and 0700.
    return info.st_mode & 07777;
}

// The real codec, counting the pictures it decodes.
struct Counted {
    // Held through shared_ptr so every copy of the wrapping lambdas handed to a cache or thumbnail
    // call adds to the same counters the test reads.
    std::shared_ptr<std::atomic<int>> made = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> others = std::make_shared<std::atomic<int>>(0);

    CacheCodec codec() const {
        CacheCodec codec = engineCacheCodec();
        // The init-capture copies the real make before the assignment replaces it, so the wrapper
        // calls the real codec rather than itself.
        codec.make = [made = made, real = codec.make](std::string path, int size, int pixels, PngText text) {
            ++*made;
            return real(std::move(path), size, pixels, std::move(text));
        };
        return codec;
    }
    FileThumbnailer engine() const {
        // The engine and library wrappers count into the same others counter; any increase means a
        // thumbnail bypassed the cache codec.
        return [others = others](std::string path, int size) {
            ++*others;
            return engineImageThumbnail(std::move(path), size);
        };
    }
    FileThumbnailer library() const {
        return [others = others](std::string path, int size) {
            ++*others;
            return imageFileThumbnail(std::move(path), size);
        };
    }
};

class ThumbnailCacheTest : public test::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        // Pictures and the cache live in separate folders under base, so the cache folder is
        // outside the single root passed to the cache.
        root = base + "/photos";
        cacheFolder = base + "/cache/thumbnails";
        fs::makeFolders(root);
    }

    // Builds a new cache object on each call with root as its only root; entries persist on disk,
    // so a later object still finds what an earlier one wrote.
    std::shared_ptr<const ThumbnailCache> cache(std::string folder = {}) const {
        return std::make_shared<const ThumbnailCache>(folder.empty() ? cacheFolder : folder,
                                                      std::vector<std::string>{root}, counted.codec());
    }

    std::optional<QByteArray> thumbnail(const std::string& path, int size,
                                        std::shared_ptr<const ThumbnailCache> with = nullptr) {
        // The empty braces leave the timing at its defaults; without an explicit cache, a fresh
        // one over cacheFolder is used.
        return runTask(makeThumbnail(path, size, counted.engine(), counted.library(), {}, with ? with : cache()));
    }

    std::string photo(const std::string& name, int width = 1200, int height = 800) {
        const std::string path = paths::join(root, name);
        writeAll(path, encoded(quadrants(width, height), "JPEG"));
        return path;
    }

    // The default folder "large" is where entries for sizes from 129 to 256 go, as the first
    // test's cases show.
    std::string entryPath(const std::string& picture, std::string_view folder = "large") const {
        return paths::join(paths::join(cacheFolder, folder), cacheEntryName(fileUri(picture)));
    }

    // The entry's facts; fails the test when it is not a readable PNG.
    PngFacts factsOf(const std::string& entry) const {
        const auto facts = readPngFacts(readAll(entry));
        EXPECT_TRUE(facts) << entry;
        // On failure, an empty PngFacts is returned: width checks then fail, and text.at on its
        // empty map throws, which gtest reports as a failure.
        return facts.value_or(PngFacts{});
    }

    std::string root, cacheFolder;
    Counted counted;
};

TEST_F(ThumbnailCacheTest, EntryIsWrittenWhereAndAsTheDesktopReadsIt) {
    struct Case {
        int size;
        std::string_view folder;
        int entryWidth;
    };
    // Requested sizes up to 128 go to normal at 128 wide, up to 256 to large at 256, and up to 512
    // to x-large at 512.
    const Case cases[] = {{64, "normal", 128}, {128, "normal", 128},  {200, "large", 256},
                          {256, "large", 256}, {300, "x-large", 512}, {512, "x-large", 512}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string path = photo("at " + std::to_string(c.size) + ".jpg");
        // A fixed modification time gives a known Thumb::MTime of "1700000123".
        setMTime(path, 1'700'000'123);
        const QImage first = decoded(thumbnail(path, c.size));
        // The height is the 3:2 photo's width times 2/3, rounded to the nearest pixel; for size
        // 200, (400 + 1) / 3 = 133.
        EXPECT_EQ(first.size(), QSize(c.size, (c.size * 2 + 1) / 3));
        EXPECT_TRUE(showsQuadrants(first));

        const std::string entry = entryPath(path, c.folder);
        const PngFacts facts = factsOf(entry);
        EXPECT_EQ(facts.width, c.entryWidth);
        EXPECT_EQ(facts.height, (c.entryWidth * 2 + 1) / 3);
        // The space in the file name must appear percent-encoded as %20 in the stamped URI.
        EXPECT_EQ(facts.text.at("Thumb::URI"), "file://" + root + "/at%20" + std::to_string(c.size) + ".jpg");
        EXPECT_EQ(facts.text.at("Thumb::MTime"), "1700000123");
        EXPECT_EQ(facts.text.at("Thumb::Size"), std::to_string(fs::stat(path)->size));
        EXPECT_FALSE(facts.text.at("Software").empty());
        EXPECT_EQ(facts.text.at("Thumb::Image::Width"), "1200");
        EXPECT_EQ(facts.text.at("Thumb::Image::Height"), "800");
        EXPECT_EQ(modeOf(entry), 0600u);
        EXPECT_EQ(modeOf(paths::parent(entry)), 0700u);
        EXPECT_EQ(modeOf(cacheFolder), 0700u);
        // Written through a temporary file that is gone.
        for (const fs::Entry& e : fs::list(paths::parent(entry))) EXPECT_FALSE(e.name.starts_with(".")) << e.name;

        // The same thumbnail again, from the entry alone.
        makeUndecodable(path);
        // Records the decode count so the second pass can prove the picture was not decoded again.
        const int made = *counted.made;
        const QImage second = decoded(thumbnail(path, c.size));
        EXPECT_EQ(second.size(), first.size());
        EXPECT_TRUE(showsQuadrants(second));
        EXPECT_EQ(*counted.made, made);
    }
    // Every thumbnail in this test went through the cache codec, never through the plain engine or
    // library routes.
    EXPECT_EQ(*counted.others, 0);
}

TEST_F(ThumbnailCacheTest, SecondThumbnailsCommandReadsTheCache) {
    auto sandbox = std::make_shared<const Sandbox>(std::vector<std::string>{root});
    // A command executor confined to root, with the counted thumbnailers and the cache; the parts
    // this test does not use are passed as null.
    auto executor = makeCommandExecutor(sandbox, nullptr, nullptr, nullptr, nullptr, counted.engine(),
                                        counted.library(), {}, cache());
    json::array names;
    // Widths from 1000 to 1500 give each photo different proportions, so a mix-up between entries
    // would show as a size mismatch.
    for (int i = 0; i < 6; ++i) names.emplace_back(photo("photo-" + std::to_string(i) + ".jpg", 1000 + 100 * i, 700));
    const auto command = [&] {
        // The result's "thumbs" object maps each requested path to a base64-encoded thumbnail.
        return runTask(executor->execute({"c", "thumbnails", {{"paths", names}, {"size", 256}}}))["thumbs"].as_object();
    };
    const json::object first = command();
    EXPECT_EQ(*counted.made, 6);
    for (const json::value& name : names) makeUndecodable(std::string(name.as_string()));
    const json::object second = command();
    EXPECT_EQ(*counted.made, 6);  // nothing decoded again
    EXPECT_EQ(*counted.others, 0);
    ASSERT_EQ(second.size(), names.size());
    for (const auto& [name, thumb] : second) {
        SCOPED_TRACE(std::string(name));
        ASSERT_TRUE(thumb.is_string());
        const QImage image =
            QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(std::string(thumb.as_string()))));
        const QImage earlier = QImage::fromData(
            QByteArray::fromBase64(QByteArray::fromStdString(std::string(first.at(name).as_string()))));
        EXPECT_EQ(image.size(), earlier.size());
        EXPECT_TRUE(showsQuadrants(image));
    }
}

// An output of a program run to its end; fails the test when it does not succeed.
std::string outputOf(const QString& program, const QStringList& arguments) {
    // Locates the program on PATH and lets it run for up to a minute; a nonzero exit reports the
    // program's standard error.
    const QString found = QStandardPaths::findExecutable(program);
    EXPECT_FALSE(found.isEmpty()) << program.toStdString() << " is not installed (scripts/packages.txt)";
    QProcess run;
    run.start(found, arguments);
    EXPECT_TRUE(run.waitForFinished(60'000));
    EXPECT_EQ(run.exitCode(), 0) << run.readAllStandardError().toStdString();
    return run.readAllStandardOutput().toStdString();
}

std::string bigEndian(std::uint32_t value) {
    // PNG stores chunk lengths and CRCs most significant byte first; for example, 0x01020304
    // becomes bytes 01 02 03 04.
    return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

// `png` with a text chunk of `type` (tEXt, zTXt or iTXt) after its header,
// the way the desktop's thumbnail library stamps a thumbnailer's output.
std::string withText(std::string png, std::string_view type, const std::string& key, const std::string& value) {
    // Every one of the three chunk types starts with the NUL-terminated key.
    std::string data = key + '\0';
    if (type == "tEXt") {
        data += value;
    } else {
        // qCompress puts a four-byte length before the zlib stream, and mid(4) drops it.
        const QByteArray packed = qCompress(QByteArray::fromStdString(value)).mid(4);  // a zlib stream
        // zTXt: the method; iTXt: compressed, the method, no language, no translated key.
        data += type == "zTXt" ? std::string(1, '\0') : std::string("\1\0\0\0", 4);
        data += packed.toStdString();
    }
    const std::string chunk = std::string(type) + data;
    // Inserts right after the 8-byte signature and the 25-byte IHDR chunk (length, type, 13 data
    // bytes, CRC); the CRC covers type and data but not the length.
    png.insert(8 + 25, bigEndian(std::uint32_t(data.size())) + chunk + bigEndian(crc32(chunk)));
    return png;
}

// gdk-pixbuf-thumbnailer (what GNOME's file manager runs for pictures) makes
// the pixels, stamped with the URI GIO gives the file; the agent must find
// that entry by the same name, so the file names hold what URIs escape.
TEST_F(ThumbnailCacheTest, EntryOfTheDesktopsThumbnailerIsUsed) {
    // The second name holds characters that URIs reserve or escape, plus non-ASCII UTF-8; the
    // third has non-ASCII UTF-8 and an upper-case extension.
    const std::string names[] = {"plain.jpg", "a b#c%d?e;f[g]{h}\xC3\xA9&=+$,@:'!~*().jpg",
                                 "\xC3\x9Cn cod\xC3\xA9.JPG"};
    const std::string_view chunks[] = {"tEXt", "zTXt", "iTXt"};
    for (size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(names[i]);
        const std::string path = photo(names[i]);
        const QString file = QString::fromStdString(path);
        // gio info prints a line of the form "uri: …"; the desktop looks up entries by that URI,
        // so the agent's fileUri must give the same string.
        const std::string info = outputOf("gio", {"info", "-a", "standard::name", file});
        const std::string_view label = "\nuri: ";
        const size_t at = info.find(label);
        ASSERT_NE(at, std::string::npos) << info;
        const size_t start = at + label.size();
        // Takes the text from after the label up to the end of that line.
        const std::string uri = info.substr(start, info.find('\n', start) - start);
        EXPECT_EQ(fileUri(path), uri);

        const std::string made = base + "/made.png";
        // -s 256 makes a thumbnail for the large folder.
        outputOf("gdk-pixbuf-thumbnailer", {"-s", "256", file, QString::fromStdString(made)});
        std::string entry = withText(readAll(made), chunks[i], "Thumb::URI", uri);
        // The stamp holds whole seconds only, matching what the cache compares.
        entry = withText(entry, chunks[i], "Thumb::MTime", std::to_string(fs::stat(path)->modified.tv_sec));
        const std::string at256 = paths::join(paths::join(cacheFolder, "large"), cacheEntryName(uri));
        fs::makeFolders(paths::parent(at256), 0700);
        writeAll(at256, entry);

        makeUndecodable(path);
        const QImage out = decoded(thumbnail(path, 200));
        // Without the picture's size in the entry, the entry's 256 x 171 set the proportions.
        EXPECT_EQ(out.size(), QSize(200, 134));
        EXPECT_TRUE(showsQuadrants(out));
    }
    // No decoding happened at all, so every thumbnail in this test came from the thumbnailer's
    // entries.
    EXPECT_EQ(*counted.made, 0);
    EXPECT_EQ(*counted.others, 0);
}

TEST_F(ThumbnailCacheTest, EntryThatDoesNotServeIsIgnoredAndReplaced) {
    // An entry of the right name made from a plain picture, then spoilt as the case says.
    struct Case {
        const char* what;
        std::function<void(QImage& entry, std::string& uri, std::int64_t& mtime)> change;
        std::function<void(std::string& bytes)> spoil;
    };
    // No-op change and spoil steps for cases that only alter one side.
    const auto none = [](std::string&) {};
    const auto keep = [](QImage&, std::string&, std::int64_t&) {};
    const Case cases[] = {
        {"older picture", [](QImage&, std::string&, std::int64_t& mtime) { mtime -= 1; }, none},
        {"newer picture", [](QImage&, std::string&, std::int64_t& mtime) { mtime += 3600; }, none},
        {"another picture's URI", [](QImage&, std::string& uri, std::int64_t&) { uri += "x"; }, none},
        {"unescaped URI",
         [](QImage&, std::string& uri, std::int64_t&) {
             // The same path written without percent-encoding is a different URI and must not
             // match.
             uri = QUrl::fromPercentEncoding(QByteArray::fromStdString(uri)).toStdString();
         },
         none},
        {"too small", [](QImage& entry, std::string&, std::int64_t&) { entry = entry.scaled(128, 85); }, none},
        {"too small for the picture it states",
         [](QImage& entry, std::string&, std::int64_t&) {
             // The entry states a 1200 x 800 picture, so the picture could give more than the
             // entry's 200 x 133.
             entry = entry.scaled(200, 133);
             entry.setText("Thumb::Image::Width", "1200");
             entry.setText("Thumb::Image::Height", "800");
         },
         none},
        {"damaged pixels", keep,
         [](std::string& bytes) {
             // The index after "IDAT" is the start of that chunk's data; bytes 8 to 39 of it are
             // inverted, bounded by the file's size, which breaks the pixels and the CRC.
             const size_t data = bytes.find("IDAT") + 4;
             for (size_t i = data + 8; i < data + 40 && i < bytes.size(); ++i) bytes[i] = char(~bytes[i]);
         }},
        {"cut short", keep, [](std::string& bytes) { bytes.resize(bytes.size() / 2); }},
        {"not a PNG", keep,
         [](std::string& bytes) { bytes = encoded(QImage(256, 171, QImage::Format_RGB32), "JPEG"); }},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = photo("photo " + std::to_string(++i) + ".jpg");
        std::string uri = fileUri(path);
        std::int64_t mtime = fs::stat(path)->modified.tv_sec;
        // The plain entry already has the right size and magenta pixels, so only the changed stamp
        // or spoilt bytes can cause it to be refused, and a served entry would fail
        // showsQuadrants.
        QImage plain(256, 171, QImage::Format_RGB32);
        plain.fill(Qt::magenta);
        c.change(plain, uri, mtime);
        plain.setText("Thumb::URI", QString::fromStdString(uri));
        plain.setText("Thumb::MTime", QString::number(mtime));
        std::string bytes = encoded(plain, "PNG");
        c.spoil(bytes);
        const std::string entry = entryPath(path);
        fs::makeFolders(paths::parent(entry), 0700);
        writeAll(entry, bytes);

        const QImage out = decoded(thumbnail(path, 256));
        EXPECT_EQ(out.size(), QSize(256, 171));
        EXPECT_TRUE(showsQuadrants(out));
        const PngFacts facts = factsOf(entry);
        // The refused entry has been overwritten with one stamped for the actual picture.
        EXPECT_EQ(facts.text.at("Thumb::URI"), fileUri(path));
        EXPECT_EQ(facts.text.at("Thumb::MTime"), std::to_string(fs::stat(path)->modified.tv_sec));
        EXPECT_EQ(facts.width, 256);
    }
    // Each case decoded its picture exactly once.
    EXPECT_EQ(*counted.made, i);
}

TEST_F(ThumbnailCacheTest, SmallPictureIsServedAtItsOwnSize) {
    const std::string path = photo("small.jpg", 60, 40);
    EXPECT_EQ(decoded(thumbnail(path, 256)).size(), QSize(60, 40));
    // No upscaling: the 60 x 40 picture makes a 60-wide entry even though the request was 256.
    EXPECT_EQ(factsOf(entryPath(path)).width, 60);
    makeUndecodable(path);
    // The entry states the picture's own size, so it serves any larger box too.
    for (const int size : {256, 512, 100}) EXPECT_EQ(decoded(thumbnail(path, size)).size(), QSize(60, 40)) << size;
    // A smaller box scales the stored picture down: 60 x 40 into 50 gives 50 x 40 * 50 / 60 = 33.
    EXPECT_EQ(decoded(thumbnail(path, 50)).size(), QSize(50, 33));
    // One decode served every later size.
    EXPECT_EQ(*counted.made, 1);
}

TEST_F(ThumbnailCacheTest, CacheThatCannotBeWrittenNeverFailsTheThumbnail) {
    struct Case {
        const char* what;
        std::function<std::string(const std::string& picture)> prepare;  // gives the cache folder
    };
    const Case cases[] = {
        {"cache folder is a file",
         [this](const std::string&) {
             writeAll(base + "/file", "x");
             // The cache folder would sit under a regular file, so its folders can never be
             // created.
             return base + "/file/thumbnails";
         }},
        {"entry's name taken by a folder",
         [this](const std::string& picture) {
             // A folder occupying the entry's own path stops the entry from being written there.
             fs::makeFolders(entryPath(picture) + "/inside", 0700);
             return cacheFolder;
         }},
        {"read-only cache folder",
         [this](const std::string&) {
             fs::makeFolders(base + "/readonly/thumbnails", 0700);
             ::chmod((base + "/readonly/thumbnails").c_str(), 0500);
             return base + "/readonly/thumbnails";
         }},
    };
    // Static because the handler below must be a lambda without captures to convert to
    // QtMessageHandler.
    static std::atomic<int> warnings = 0;
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString&) {
            // Only warnings in the thumbnail category are counted; other messages are discarded
            // while this handler is installed.
            if (type == QtWarningMsg && std::string_view(context.category) == "obrisk.thumbnails") ++warnings;
        });
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string_view(c.what) == "read-only cache folder" && ::geteuid() == 0) continue;  // root writes anyway
        warnings = 0;
        const std::string first = photo("first-" + std::to_string(++i) + ".jpg");
        const std::string second = photo("second-" + std::to_string(i) + ".jpg");
        // The case prepares its obstacle for the first picture and gives the cache folder to use.
        auto unwritable = cache(c.prepare(first));
        EXPECT_TRUE(showsQuadrants(decoded(thumbnail(first, 256, unwritable))));
        EXPECT_TRUE(showsQuadrants(decoded(thumbnail(second, 256, unwritable))));
        EXPECT_EQ(warnings, 1);  // once, not for every picture
    }
    // Restores the previous handler so later tests log normally, then gives the read-only folder
    // write permission again.
    qInstallMessageHandler(previous);
    ::chmod((base + "/readonly/thumbnails").c_str(), 0700);
}

TEST_F(ThumbnailCacheTest, OnlyPicturesInTheRootsGetEntries) {
    // The cache itself inside the shared folder: its own pictures are not thumbnailed into it.
    cacheFolder = root + "/.cache/thumbnails";
    // cache() reads cacheFolder when called, so the thumbnail calls below use this folder inside
    // root.
    fs::makeFolders(cacheFolder + "/large", 0700);
    const std::string own = cacheFolder + "/large/own.png";
    writeAll(own, encoded(quadrants(256, 171), "PNG"));
    fs::makeFolders(base + "/elsewhere");
    const std::string outside = base + "/elsewhere/outside.jpg";
    writeAll(outside, encoded(quadrants(1200, 800), "JPEG"));
    for (const std::string& path : {own, outside}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(showsQuadrants(decoded(thumbnail(path, 256))));
        // Neither picture gets an entry: one is inside the cache folder, the other outside every
        // root.
        EXPECT_FALSE(fs::exists(entryPath(path)));
    }
    EXPECT_EQ(*counted.made, 0);
    EXPECT_EQ(*counted.others, 2);  // made the ordinary way
}

TEST(ThumbnailCacheNames, FileUriEscapesAsTheDesktopDoes) {
    const std::pair<std::string, std::string> cases[] = {
        {"/home/ann/a.jpg", "file:///home/ann/a.jpg"},
        {"/x/a b.jpg", "file:///x/a%20b.jpg"},
        {"/x/100%.png", "file:///x/100%25.png"},
        {"/x/#?;\"<>[]\\^`{|}.jpg", "file:///x/%23%3F%3B%22%3C%3E%5B%5D%5C%5E%60%7B%7C%7D.jpg"},
        {"/x/-_.!~*'()&=:@+$,.jpg", "file:///x/-_.!~*'()&=:@+$,.jpg"},
        {"/x/\xC3\xA9\x01\x7F.jpg", "file:///x/%C3%A9%01%7F.jpg"},
    };
    // Letters, digits and -_.!~*'()&=:@+$, stay as they are, while other ASCII marks, '%', control
    // bytes and non-ASCII bytes become upper-case %XX.
    for (const auto& [path, uri] : cases) EXPECT_EQ(fileUri(path), uri) << path;
    // The freedesktop.org document's own example.
    EXPECT_EQ(cacheEntryName("file:///home/jens/photos/me.png"), "c6ee772d9e49320e97ec29a7eb5b1697.png");
}

TEST(ThumbnailCacheNames, PngFactsRefuseWhatIsNotAWholePng) {
    QImage image(10, 5, QImage::Format_RGB32);
    image.fill(Qt::white);
    // A long value lets a PNG writer choose a compressed text chunk, which readPngFacts must also
    // read.
    image.setText("Thumb::URI", "file:///a/long/enough/uri/that/a/writer/may/compress/it/photo.jpg");
    const std::string png = encoded(image, "PNG");
    const auto facts = readPngFacts(png);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->width, 10);
    EXPECT_EQ(facts->height, 5);
    EXPECT_EQ(facts->text.at("Thumb::URI"), "file:///a/long/enough/uri/that/a/writer/may/compress/it/photo.jpg");
    const std::string spoilt[] = {
        png.substr(0, png.size() - 12),         // no IEND
        png.substr(0, 20),                      // header cut
        "GIF89a" + png.substr(6),               // another signature
        png.substr(0, 8) + png.substr(8 + 25),  // no IHDR first
    };
    for (const std::string& bytes : spoilt) EXPECT_FALSE(readPngFacts(bytes));
}

}  // namespace
}  // namespace obrisk
