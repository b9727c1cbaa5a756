/*
 * Reads and writes entries of the desktop's thumbnail cache, which are PNG files named by the MD5
 * hex of the picture's file URI and kept in folders by pixel size. readPngFacts() walks a PNG's
 * chunks for its size and text keys without decoding pixels. entryServes() decides whether an
 * entry matches a picture's URI, modification time and wanted size. find() searches the size
 * folders for such an entry and has the codec turn it into a JPEG. make() has the codec build a
 * new entry and, if the picture did not change meanwhile, _store() writes it through a temporary
 * file and a rename.
 */
#include "core/media/thumbnail_cache.h"

#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/files/fs.h"
#include "core/files/paths.h"
#include "core/media/thumbnails.h"

#include <QCryptographicHash>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace obrisk {
namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
// Text beyond this is not a key the cache reads; a zTXt that inflates
// further is not believed.
constexpr qsizetype kMaxTextBytes = 64 * 1024;

// Callers ensure four bytes exist at `at`; the bytes are taken as unsigned so none sign-extends.
std::uint32_t bigEndian32(std::string_view bytes, size_t at) {
    std::uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// zlib data as it stands in a zTXt or iTXt chunk.
std::optional<std::string> inflated(std::string_view compressed) {
    // qUncompress wants the expected length in front; it grows past a guess that is too small.
    QByteArray framed(4, '\0');
    framed[2] = 0x10;  // 4 KiB
    framed.append(compressed.data(), static_cast<qsizetype>(compressed.size()));
    const QByteArray plain = qUncompress(framed);
    // An empty result covers failed inflation; text above 64 KiB is refused.
    if (plain.isEmpty() || plain.size() > kMaxTextBytes) return std::nullopt;
    return plain.toStdString();
}

void readText(std::string_view type, std::string_view data, std::map<std::string, std::string>& text) {
    // The key runs up to the first NUL; a chunk with no NUL or an empty key is skipped.
    const size_t keyEnd = data.find('\0');
    if (keyEnd == std::string_view::npos || keyEnd == 0) return;
    const std::string key(data.substr(0, keyEnd));
    std::string_view rest = data.substr(keyEnd + 1);
    if (type == "tEXt") {
        // emplace keeps the first value seen for a key; later chunks with the same key are
        // ignored.
        text.emplace(key, rest);
    } else if (type == "zTXt") {
        if (rest.empty() || rest[0] != 0) return;  // only deflate exists
        if (auto plain = inflated(rest.substr(1))) text.emplace(key, std::move(*plain));
    } else {  // iTXt: flag, method, language\0, translated key\0, text
        if (rest.size() < 2) return;
        const bool compressed = rest[0] != 0;
        rest.remove_prefix(2);
        // Skips the language and the translated key, each ended by a NUL; a missing NUL drops the
        // chunk.
        for (int field = 0; field < 2; ++field) {
            const size_t end = rest.find('\0');
            if (end == std::string_view::npos) return;
            rest.remove_prefix(end + 1);
        }
        if (!compressed) {
            text.emplace(key, rest);
        } else if (auto plain = inflated(rest)) {
            text.emplace(key, std::move(*plain));
        }
    }
}

std::optional<std::int64_t> wholeNumber(std::string_view text) {
    std::int64_t value = 0;
    // The whole text must parse: "12a", "" and "+5" are refused, while "-5" parses.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The picture's own size as the entry states it, when it does.
std::optional<std::pair<int, int>> statedImageSize(const PngFacts& entry) {
    const auto width = entry.text.find("Thumb::Image::Width");
    const auto height = entry.text.find("Thumb::Image::Height");
    if (width == entry.text.end() || height == entry.text.end()) return std::nullopt;
    const auto w = wholeNumber(width->second);
    const auto h = wholeNumber(height->second);
    // Each side must lie from 1 to 1,000,000, which also keeps the casts to int in range.
    if (!w || !h || *w <= 0 || *h <= 0 || *w > 1'000'000 || *h > 1'000'000) return std::nullopt;
    return std::pair<int, int>(static_cast<int>(*w), static_cast<int>(*h));
}

std::optional<std::string> readSmallFile(const std::string& path) {
    // Entries are small; anything far larger is not one.
    constexpr std::int64_t kMaxEntryBytes = 32 * 1024 * 1024;
    int fd = -1;
    try {
        fd = fs::openFile(path, O_RDONLY | O_CLOEXEC);
    } catch (const FileSystemError&) {
        return std::nullopt;
    }
    // From here the descriptor is owned by fs::Fd, including on the early returns.
    fs::Fd owned(fd);
    try {
        const std::int64_t size = fs::fileSize(fd, path);
        // Empty files and files above 32 MiB are refused without reading them.
        if (size <= 0 || size > kMaxEntryBytes) return std::nullopt;
        std::string bytes(static_cast<size_t>(size), '\0');
        const size_t got = fs::readAt(fd, bytes.data(), bytes.size(), 0, path);
        // A file that shrank since fileSize gives only the bytes actually read.
        bytes.resize(got);
        return bytes;
    } catch (const FileSystemError&) {
        return std::nullopt;
    }
}

}  // namespace

// Each chunk takes 12 bytes beyond its data: length, type, data, and a 4-byte trailer. Example:
// after the 8-byte signature, an IHDR of length 13 places the next chunk at 8 + 12 + 13 = 33.
std::optional<PngFacts> readPngFacts(std::string_view bytes) {
    if (!bytes.starts_with(kPngSignature)) return std::nullopt;
    PngFacts facts;
    bool header = false;
    size_t at = kPngSignature.size();
    while (true) {
        // `at` never passes the end, because it only advances after the length check below.
        if (bytes.size() - at < 12) return std::nullopt;  // IEND never came
        const std::uint32_t length = bigEndian32(bytes, at);
        const std::string_view type = bytes.substr(at + 4, 4);
        // Compared as a subtraction, so a huge stated length cannot overflow the bound.
        if (length > bytes.size() - at - 12) return std::nullopt;
        const std::string_view data = bytes.substr(at + 8, length);
        if (!header) {
            // The first chunk must be IHDR with at least its width and height.
            if (type != "IHDR" || length < 8) return std::nullopt;
            const std::uint32_t width = bigEndian32(data, 0);
            const std::uint32_t height = bigEndian32(data, 4);
            // Both sides must be nonzero and fit in int.
            if (width == 0 || height == 0 || width > 0x7fffffff || height > 0x7fffffff) return std::nullopt;
            facts.width = static_cast<int>(width);
            facts.height = static_cast<int>(height);
            header = true;
        } else if (type == "tEXt" || type == "zTXt" || type == "iTXt") {
            readText(type, data, facts.text);
        } else if (type == "IEND") {
            return facts;
        }
        // Chunks of any other type are stepped over.
        at += 12 + size_t(length);
    }
}

std::string fileUri(std::string_view absolutePath) {
    static constexpr std::string_view kKept = "-_.!~*'()/&=:@+$,";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    uri.reserve(uri.size() + absolutePath.size());
    for (const char c : absolutePath) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            kKept.find(c) != std::string_view::npos) {
            uri += c;
        } else {
            uri += '%';
            uri += kHex[byte >> 4];
            uri += kHex[byte & 0xf];
        }
    }
    return uri;
}

// The entry's name is the hex MD5 of the URI's bytes plus ".png", so the same URI always maps to
// the same name.
std::string cacheEntryName(std::string_view uri) {
    const QByteArray digest = QCryptographicHash::hash(QByteArrayView(uri.data(), static_cast<qsizetype>(uri.size())),
                                                       QCryptographicHash::Md5);
    return digest.toHex().toStdString() + ".png";
}

// Returns the first folder in kCacheFolders whose pixels reach `size`, or the last folder when
// none does.
CacheFolder cacheFolderFor(int size) {
    for (const CacheFolder& folder : kCacheFolders)
        if (folder.pixels >= size) return folder;
    return std::end(kCacheFolders)[-1];
}

// URI and modification time must match exactly, the time in whole seconds.
bool entryServes(const PngFacts& entry, std::string_view uri, std::int64_t mtime, int size) {
    const auto storedUri = entry.text.find("Thumb::URI");
    const auto storedTime = entry.text.find("Thumb::MTime");
    if (storedUri == entry.text.end() || storedUri->second != uri) return false;
    if (storedTime == entry.text.end() || wholeNumber(storedTime->second) != mtime) return false;
    int needed = size;
    // When the entry states the picture's own size, a smaller picture lowers the need. Example:
    // size 256 with a stated 100 x 80 picture needs only 100, so a 100 x 80 entry serves.
    if (const auto image = statedImageSize(entry)) needed = std::min(size, std::max(image->first, image->second));
    return std::max(entry.width, entry.height) >= needed;
}

std::pair<int, int> sizeFromEntry(const PngFacts& entry, int size) {
    if (auto image = statedImageSize(entry)) {
        // Some makers state the size as stored, before turning it upright.
        if ((image->first >= image->second) != (entry.width >= entry.height) && image->first != image->second)
            std::swap(image->first, image->second);
        const PixelSize fitted = fitWithin(image->first, image->second, size);
        // If the stated size fits larger than the entry's pixels, the entry's own size is fitted
        // instead.
        if (fitted.width <= entry.width && fitted.height <= entry.height) return {fitted.width, fitted.height};
    }
    const PixelSize fitted = fitWithin(entry.width, entry.height, size);
    return {fitted.width, fitted.height};
}

ThumbnailCache::ThumbnailCache(std::string folder, std::vector<std::string> roots, CacheCodec codec)
    : _folder(std::move(folder)), _roots(std::move(roots)), _codec(std::move(codec)) {}

bool ThumbnailCache::covers(const std::string& path) const {
    // The cache's own pictures (a shared home folder holds it) are never thumbnailed into it.
    if (paths::isSameOrInside(path, _folder)) return false;
    return std::any_of(_roots.begin(), _roots.end(),
                       [&path](const std::string& root) { return paths::isSameOrInside(path, root); });
}

std::optional<QByteArray> ThumbnailCache::find(const std::string& path, int size) const {
    if (!covers(path)) return std::nullopt;
    const auto status = fs::stat(path);
    // Only regular files are looked up; a failed stat gives nothing.
    if (!status || !status->isFile()) return std::nullopt;
    const std::string uri = fileUri(path);
    const std::string name = cacheEntryName(uri);
    // The folder a new entry would go to and the larger ones first; a smaller
    // one serves when its entry states a picture smaller still.
    std::vector<CacheFolder> order;
    // The order is the target folder and every larger one in kCacheFolders order, then the smaller
    // ones from the end of the list backward.
    for (const CacheFolder& where : kCacheFolders)
        if (where.pixels >= cacheFolderFor(size).pixels) order.push_back(where);
    for (auto where = std::rbegin(kCacheFolders); where != std::rend(kCacheFolders); ++where)
        if (where->pixels < cacheFolderFor(size).pixels) order.push_back(*where);
    for (const CacheFolder& where : order) {
        auto bytes = readSmallFile(paths::join(paths::join(_folder, where.name), name));
        if (!bytes) continue;
        const auto facts = readPngFacts(*bytes);
        // An unreadable file, a malformed PNG or a non-matching entry moves on to the next folder.
        if (!facts || !entryServes(*facts, uri, status->modified.tv_sec, size)) continue;
        const auto [width, height] = sizeFromEntry(*facts, size);
        // An entry whose pixels do not decode is passed over, and replaced by the next make.
        if (auto jpeg = _codec.jpegOfEntry(QByteArray::fromStdString(*bytes), width, height)) return jpeg;
    }
    return std::nullopt;
}

std::optional<QByteArray> ThumbnailCache::make(const std::string& path, int size) const {
    if (!covers(path)) return std::nullopt;
    const auto status = fs::stat(path);
    if (!status || !status->isFile()) return std::nullopt;
    // New entries always go to the folder for the wanted size.
    const CacheFolder where = cacheFolderFor(size);
    const std::string uri = fileUri(path);
    // These keys are the ones entryServes() later checks against the picture's URI and time.
    PngText text = {{"Thumb::URI", uri},
                    {"Thumb::MTime", std::to_string(status->modified.tv_sec)},
                    {"Thumb::Size", std::to_string(status->size)},
                    {"Software", "Obrisk"}};
    auto made = _codec.make(path, size, where.pixels, std::move(text));
    if (!made) return std::nullopt;
    // The picture changed while it was read: its entry would name the old time.
    const auto after = fs::stat(path);
    // The entry is stored only when the second stat matches the first in seconds and size. The
    // JPEG is returned whether or not it was stored.
    if (after && after->modified.tv_sec == status->modified.tv_sec && after->size == status->size)
        _store(where, cacheEntryName(uri), made->png);
    return std::move(made->jpeg);
}

void ThumbnailCache::_store(const CacheFolder& where, const std::string& name, const QByteArray& png) const {
    const std::string folder = paths::join(_folder, where.name);
    // A hidden temporary in the target folder itself, so the rename below stays within one file
    // system.
    std::string temporary = paths::join(folder, "." + name + ".XXXXXX");
    bool created = false;
    try {
        fs::makeFolders(folder, 0700);
        const int fd = ::mkstemp(temporary.data());  // mode 0600
        if (fd < 0) throw FileSystemError(errno, std::strerror(errno), folder);
        // Set only after mkstemp succeeds, so the cleanup removes only a file this call made.
        created = true;
        fs::Fd owned(fd);
        fs::writeAll(fd, png.constData(), static_cast<size_t>(png.size()), temporary);
        // Closing before the rename lets a failed close throw and keep the temporary out of place.
        owned.close(temporary);
        // Readers see the old entry or the whole new one, never a part.
        if (::rename(temporary.c_str(), paths::join(folder, name).c_str()) != 0)
            throw FileSystemError(errno, std::strerror(errno), temporary);
    } catch (const std::exception& e) {
        if (created) ::unlink(temporary.c_str());
        // The atomic exchange lets only the first failure log a warning. Failures are not passed
        // on, so make() still returns its JPEG.
        if (!_warned.exchange(true))
            qCWarning(lcThumbnails).noquote()
                << "The desktop's thumbnail cache cannot be written, thumbnails are made without it:" << e.what();
    }
}

}  // namespace obrisk
