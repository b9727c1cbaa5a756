// releaseFreeMemory against the real C library: freed heap pages leave the
// process's resident memory.

#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace obrisk {
namespace {

long residentKiB() {
    std::unique_ptr<FILE, int (*)(FILE*)> status(std::fopen("/proc/self/status", "r"), &std::fclose);
    if (!status) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status.get()))
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    return kib;
}

TEST(MemoryTest, FreedHeapPagesLeaveTheResidentMemory) {
#if !defined(__linux__) || !defined(__GLIBC__)
    GTEST_SKIP() << "measured through glibc and /proc";
#endif
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's allocator stands in for the C library's and keeps freed blocks itself";
#endif
    // 64 MiB in small blocks, freed but for the last, which pins the heap's
    // top: the C library's own trimming gives none of it back.
    constexpr std::size_t block = 4096;
    constexpr std::size_t count = (64u << 20) / block;
    std::vector<char*> blocks(count);
    for (char*& b : blocks) {
        b = static_cast<char*>(std::malloc(block));
        ASSERT_NE(b, nullptr);
        b[0] = 1;
        b[block - 1] = 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i) std::free(blocks[i]);
    const long before = residentKiB();
    releaseFreeMemory();
    const long after = residentKiB();
    std::free(blocks.back());
    EXPECT_LT(after, before - 32 * 1024) << before << " KiB before, " << after << " KiB after";
}

}  // namespace
}  // namespace obrisk
