#pragma once

// The desktop's shared thumbnail cache (the freedesktop.org layout): PNG
// files named by the MD5 of the picture's file:// URI in folders of 128,
// 256, 512 and 1024 pixels, each carrying the URI and the modification time
// it was made from. The file manager and the agent read each other's
// entries, so a picture is decoded once for both.

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace obrisk {

// The text keys a cache entry carries.
using PngText = std::vector<std::pair<std::string, std::string>>;

// What a PNG's chunks say, read without decoding its pixels.
struct PngFacts {
    int width = 0;
    int height = 0;
    std::map<std::string, std::string> text;  // tEXt, zTXt and uncompressed or compressed iTXt
};

// The facts of PNG bytes; nothing when they are not a PNG or its chunks are cut.
std::optional<PngFacts> readPngFacts(std::string_view bytes);

// "file://" and the absolute path, every byte percent-encoded but the
// letters, digits and -_.!~*'()/&=:@+$, (the way the desktop's file
// managers spell the URI the entry is named by).
std::string fileUri(std::string_view absolutePath);

// The entry's file name: the URI's MD5 in lower-case hex, then ".png".
std::string cacheEntryName(std::string_view uri);

struct CacheFolder {
    std::string_view name;
    int pixels;
};

inline constexpr CacheFolder kCacheFolders[] = {{"normal", 128}, {"large", 256}, {"x-large", 512}, {"xx-large", 1024}};

// The smallest cache folder whose pictures hold `size` (the largest one
// when none does).
CacheFolder cacheFolderFor(int size);

// Whether an entry serves a thumbnail of `size` for the picture at `uri`
// last modified at `mtime` (whole seconds): its URI and time are the
// picture's, and its longer side reaches `size`, or the picture's own longer
// side when the entry says that is smaller.
bool entryServes(const PngFacts& entry, std::string_view uri, std::int64_t mtime, int size);

// The width and height a thumbnail of `size` is brought to from an entry
// that serves it: as the picture itself would fit, when the entry gives the
// picture's size, else as the entry fits.
std::pair<int, int> sizeFromEntry(const PngFacts& entry, int size);

// The image facilities the cache needs (Qt's readers and writers, in the
// engine's module). Both blocking.
struct CacheCodec {
    struct Made {
        QByteArray jpeg;  // the thumbnail asked for
        QByteArray png;   // the cache entry
    };
    // One decode of the picture at `path` giving both the thumbnail of `size`
    // (as the engine makes it) and the entry of at most `pixels`, with `text`
    // and the picture's upright size as Thumb::Image::Width and ::Height.
    // Nothing when the picture cannot be read.
    std::function<std::optional<Made>(std::string path, int size, int pixels, PngText text)> make;
    // The JPEG of PNG bytes brought to width x height; nothing when they do
    // not decode.
    std::function<std::optional<QByteArray>(QByteArray png, int width, int height)> jpegOfEntry;
};

class ThumbnailCache {
public:
    // `folder` is $XDG_CACHE_HOME/thumbnails; `roots` are the only folders
    // whose pictures get entries.
    ThumbnailCache(std::string folder, std::vector<std::string> roots, CacheCodec codec);

    // The thumbnail of `size` from a valid entry of the picture at the
    // canonical `path`, or nothing. Blocking.
    std::optional<QByteArray> find(const std::string& path, int size) const;
    // The thumbnail of `size`, made from the picture, whose entry is then
    // written to the cache (a failure to write it is logged once, never
    // thrown). Nothing when the picture cannot be read. Blocking.
    std::optional<QByteArray> make(const std::string& path, int size) const;

    // Whether the picture at `path` may have an entry: it lies in a root
    // and not in the cache itself.
    bool covers(const std::string& path) const;
    const std::string& folder() const { return _folder; }

private:
    void _store(const CacheFolder& where, const std::string& name, const QByteArray& png) const;

    std::string _folder;
    std::vector<std::string> _roots;
    CacheCodec _codec;
    mutable std::atomic<bool> _warned = false;
};

}  // namespace obrisk
