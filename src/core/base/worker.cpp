#include "core/base/worker.h"

#include <QThreadPool>

namespace obrisk {
namespace {

// Threads, not cores: most of this work waits on the disk, not the CPU.
int threadsFor(WorkPool pool) {
    switch (pool) {
    case WorkPool::files: return 16;
    case WorkPool::images: return 8;
    case WorkPool::scan: return 4;
    case WorkPool::digests: return 1;
    }
    return 1;
}

QThreadPool* makePool(WorkPool kind) {
    auto* pool = new QThreadPool();  // never deleted: see workPool
    pool->setMaxThreadCount(threadsFor(kind));
    return pool;
}

}  // namespace

QThreadPool* workPool(WorkPool pool) {
    static QThreadPool* const files = makePool(WorkPool::files);
    static QThreadPool* const images = makePool(WorkPool::images);
    static QThreadPool* const scan = makePool(WorkPool::scan);
    static QThreadPool* const digests = makePool(WorkPool::digests);
    switch (pool) {
    case WorkPool::files: return files;
    case WorkPool::images: return images;
    case WorkPool::scan: return scan;
    case WorkPool::digests: return digests;
    }
    return files;
}

}  // namespace obrisk
