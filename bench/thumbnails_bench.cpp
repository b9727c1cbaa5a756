// The thumbnail benchmark's program (bench/thumbnails.sh drives it):
//
//   bench_thumbnails add-preview PHOTO PREVIEW OUT
//       writes OUT: the JPEG PHOTO with an Exif segment (orientation 1) that
//       embeds the JPEG PREVIEW, as cameras do.
//   bench_thumbnails run [--cache FOLDER] SIZE FILE...
//       makes the thumbnails of FILEs four at a time, as the thumbnails
//       command does, and prints "seconds=S peak_rss_kib=K made=N"; with
//       --cache, through the desktop's thumbnail cache in FOLDER (the
//       FILEs' folders shared), as the agent does.

#include "core/files/paths.h"
#include "core/media/thumbnail_cache.h"
#include "core/media/thumbnails.h"
#include "platform/image_library.h"
#include "support/exif_bytes.h"

#include <QCoreApplication>
#include <QCoroTask>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kWorkers = 4;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int addPreview(const std::string& photo, const std::string& preview, const std::string& out) {
    using namespace obrisk::test;
    const std::string tiff = exifTiff(false, {{kOrientationTag, kShortType, 1}}, readFile(preview));
    std::ofstream(out, std::ios::binary) << withSegment(readFile(photo), exifSegment(tiff));
    return 0;
}

struct Work {
    std::vector<std::string> files;
    int size = 0;
    std::shared_ptr<const obrisk::ThumbnailCache> cache;
    std::size_t next = 0;
    int made = 0;
    int failed = 0;
};

// One of the workers: takes the next file until none is left.
QCoro::Task<void> worker(std::shared_ptr<Work> work) {
    while (work->next < work->files.size()) {
        const std::string file = work->files[work->next++];
        try {
            if (co_await obrisk::makeThumbnail(file, work->size, &obrisk::engineImageThumbnail,
                                               &obrisk::imageFileThumbnail, {}, work->cache)) {
                ++work->made;
            } else {
                std::cerr << file << ": no thumbnail\n";
                ++work->failed;
            }
        } catch (const std::exception& e) {
            std::cerr << file << ": " << e.what() << "\n";
            ++work->failed;
        }
    }
}

QCoro::Task<void> runAll(std::shared_ptr<Work> work) {
    std::vector<QCoro::Task<void>> workers;
    for (int i = 0; i < kWorkers; ++i) workers.push_back(worker(work));
    for (auto& w : workers) co_await w;
}

int run(int size, std::vector<std::string> files, std::string cacheFolder) {
    auto work = std::make_shared<Work>();
    // The agent's paths are canonical; the cache covers them by their folders.
    for (std::string& file : files) file = obrisk::paths::absolute(file);
    if (!cacheFolder.empty()) {
        std::set<std::string> folders;
        for (const std::string& file : files) folders.insert(obrisk::paths::parent(file));
        work->cache = std::make_shared<const obrisk::ThumbnailCache>(
            obrisk::paths::absolute(cacheFolder), std::vector<std::string>(folders.begin(), folders.end()),
            obrisk::engineCacheCodec());
    }
    work->files = std::move(files);
    work->size = size;
    const auto start = std::chrono::steady_clock::now();
    QCoro::waitFor(runAll(work));
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("seconds=%.3f peak_rss_kib=%ld made=%d\n", seconds.count(), usage.ru_maxrss, work->made);
    return work->failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "add-preview") return addPreview(args[1], args[2], args[3]);
    if (args.size() >= 5 && args[0] == "run" && args[1] == "--cache")
        return run(std::stoi(args[3]), {args.begin() + 4, args.end()}, args[2]);
    if (args.size() >= 3 && args[0] == "run") return run(std::stoi(args[1]), {args.begin() + 2, args.end()}, {});
    std::cerr << "usage: bench_thumbnails add-preview PHOTO PREVIEW OUT\n"
                 "       bench_thumbnails run [--cache FOLDER] SIZE FILE...\n";
    return 2;
}
