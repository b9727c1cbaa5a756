#include "platform/image_library.h"

#include "core/base/errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>

#include <mutex>

// The libvips path lives in a module of its own, loaded with the first picture
// that needs it: libvips and the many libraries it links would otherwise sit
// in the memory of an agent that idles for months.

namespace obrisk {
namespace {

using Entry = void (*)(const std::string& path, int size, std::optional<QByteArray>& jpeg);

Entry imageLibrary() {
    static std::once_flag once;
    static Entry entry = nullptr;
    static std::string failure;
    std::call_once(once, [] {
        // Installed beside the programs' folder; in a build, where it was built.
        QStringList candidates;
        if (QCoreApplication::instance())
            candidates
                << QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral(OBRISK_IMAGELIB_RELATIVE));
        candidates << QStringLiteral(OBRISK_IMAGELIB_BUILD_PATH);
        for (const QString& file : candidates) {
            auto* library = new QLibrary(file);  // stays loaded while the program runs
            if (QFunctionPointer symbol = library->resolve("obrisk_image_file_thumbnail")) {
                entry = reinterpret_cast<Entry>(symbol);
                return;
            }
            failure = library->errorString().toStdString();
            delete library;
        }
    });
    if (!entry) throw Error("The image library could not be loaded: " + failure);
    return entry;
}

}  // namespace

std::optional<QByteArray> imageFileThumbnail(std::string path, int size) {
    std::optional<QByteArray> jpeg;
    imageLibrary()(path, size, jpeg);
    return jpeg;
}

}  // namespace obrisk
