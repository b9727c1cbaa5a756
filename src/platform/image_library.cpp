/*
 * Loads the thumbnail code from separate shared libraries the first time it is needed and forwards
 * calls to functions resolved by name. Each Module resolves one symbol exactly once under
 * std::call_once. It tries the path beside the application's folder first, then the build path.
 * Entries return their result by filling an optional out-parameter. engineCacheCodec wraps two
 * more of the engine's symbols in lambdas. thumbnailCacheFolder and imageModuleFolders report the
 * XDG cache folder and the folders the modules are searched in.
 */
#include "platform/image_library.h"

#include "core/base/errors.h"
#include "core/files/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>

#include <cstdlib>
#include <mutex>

// The thumbnail paths live in modules of their own, loaded with the first
// picture that needs them: Qt's GUI library, libvips and the many libraries
// they link would otherwise sit in the memory of an agent that idles for
// months.

namespace obrisk {
namespace {

using Entry = void (*)(const std::string& path, int size, std::optional<QByteArray>& jpeg);
using CacheEntry = void (*)(const std::string& path, int size, int pixels, const PngText& text,
                            std::optional<CacheCodec::Made>& made);
using JpegOfEntry = void (*)(const QByteArray& png, int width, int height, std::optional<QByteArray>& jpeg);

// A module found beside the programs' folder when installed, else where it
// was built. Stays loaded while the program runs.
class Module {
public:
    // Only the pointers are kept, so the strings must outlive the Module; callers pass
    // compile-time constants.
    Module(const char* relative, const char* buildPath, const char* symbol)
        : _relative(relative), _buildPath(buildPath), _symbol(symbol) {}

    template <typename Function = Entry>
    Function entry() {
        // Loading is tried once. A failure is remembered, and every later call throws the same
        // message without retrying.
        std::call_once(_once, [this] { _load(); });
        if (!_entry) throw Error("The image library could not be loaded: " + _failure);
        return reinterpret_cast<Function>(_entry);
    }

private:
    void _load() {
        QStringList candidates;
        // QCoreApplication::applicationDirPath needs an application object, so without one only
        // the build path is tried.
        if (QCoreApplication::instance())
            candidates << QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromUtf8(_relative));
        candidates << QString::fromUtf8(_buildPath);
        for (const QString& file : candidates) {
            // A library whose symbol resolves is never deleted, so it stays loaded. After a
            // failure, _failure holds the error of the last candidate tried.
            auto* library = new QLibrary(file);
            if (QFunctionPointer symbol = library->resolve(_symbol)) {
                _entry = symbol;
                return;
            }
            _failure = library->errorString().toStdString();
            delete library;
        }
    }

    const char* _relative;
    const char* _buildPath;
    const char* _symbol;
    std::once_flag _once;
    QFunctionPointer _entry = nullptr;
    std::string _failure;
};

std::optional<QByteArray> call(Module& module, const std::string& path, int size) {
    std::optional<QByteArray> jpeg;
    // An empty optional left by the module means no thumbnail.
    module.entry()(path, size, jpeg);
    return jpeg;
}

}  // namespace

std::optional<QByteArray> engineImageThumbnail(std::string path, int size) {
    // The function-local static makes the first call load the module, and later calls reuse it.
    static Module engine(OBRISK_IMAGEENGINE_RELATIVE, OBRISK_IMAGEENGINE_BUILD_PATH, "obrisk_engine_thumbnail");
    return call(engine, path, size);
}

std::optional<QByteArray> imageFileThumbnail(std::string path, int size) {
    static Module library(OBRISK_IMAGELIB_RELATIVE, OBRISK_IMAGELIB_BUILD_PATH, "obrisk_image_file_thumbnail");
    return call(library, path, size);
}

CacheCodec engineCacheCodec() {
    CacheCodec codec;
    // The Modules are statics inside the lambdas, so nothing loads until a codec function is first
    // called. Each symbol has its own Module and QLibrary, even when the file is the same.
    codec.make = [](std::string path, int size, int pixels, PngText text) {
        static Module module(OBRISK_IMAGEENGINE_RELATIVE, OBRISK_IMAGEENGINE_BUILD_PATH, "obrisk_engine_cache_entry");
        std::optional<CacheCodec::Made> made;
        module.entry<CacheEntry>()(path, size, pixels, text, made);
        return made;
    };
    codec.jpegOfEntry = [](QByteArray png, int width, int height) {
        static Module module(OBRISK_IMAGEENGINE_RELATIVE, OBRISK_IMAGEENGINE_BUILD_PATH, "obrisk_engine_jpeg_of_entry");
        std::optional<QByteArray> jpeg;
        module.entry<JpegOfEntry>()(png, width, height, jpeg);
        return jpeg;
    };
    return codec;
}

std::string thumbnailCacheFolder() {
#ifdef Q_OS_MACOS
    return {};
#else
    // $XDG_CACHE_HOME when it is an absolute path, else ~/.cache.
    const char* cache = std::getenv("XDG_CACHE_HOME");
    // A relative XDG_CACHE_HOME is ignored and falls back to HOME. For example, HOME=/home/u gives
    // /home/u/.cache/thumbnails.
    if (cache && cache[0] == '/') return paths::join(paths::normalize(cache), "thumbnails");
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return paths::join(paths::join(paths::normalize(home), ".cache"), "thumbnails");
    // Neither variable is an absolute path, so the result is the same empty value as on macOS.
    return {};
#endif
}

std::vector<std::string> imageModuleFolders() {
    std::vector<std::string> folders;
    // Installed folders come first, engine before library, and only when an application object
    // exists. Duplicates are not removed.
    for (const char* relative : {OBRISK_IMAGEENGINE_RELATIVE, OBRISK_IMAGELIB_RELATIVE}) {
        if (QCoreApplication::instance()) {
            const QString installed =
                QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromUtf8(relative));
            folders.push_back(QFileInfo(installed).absolutePath().toStdString());
        }
    }
    for (const char* built : {OBRISK_IMAGEENGINE_BUILD_PATH, OBRISK_IMAGELIB_BUILD_PATH})
        folders.push_back(QFileInfo(QString::fromUtf8(built)).absolutePath().toStdString());
    return folders;
}

}  // namespace obrisk
