/*
 * Checks the texts shown while the agent works: counts grouped by thousands, the scan line, the
 * upload and download line with percent and rate, and a throttle that lets one text through per
 * interval. The throttle reads an injected clock, so time moves only when the test adds to it.
 */
#include "core/agent/progress.h"
#include "core/transfer/transfers.h"

#include <gtest/gtest.h>

namespace obrisk {
namespace {

using namespace std::chrono_literals;

TEST(Progress, ScanCounts) {
    struct Case {
        int64_t n;
        const char* grouped;
    };
    // The sign stays in front of the first group, so -4500 gives "-4,500".
    const Case cases[] = {{0, "0"},         {999, "999"}, {1000, "1,000"}, {120000, "120,000"}, {1234567, "1,234,567"},
                          {-4500, "-4,500"}};
    for (const auto& c : cases) EXPECT_EQ(groupedCount(c.n), c.grouped) << c.n;
    EXPECT_EQ(scanProgressText("/home/me/Pictures", 120000), "Scanning /home/me/Pictures… 120,000 items");
}

TEST(Progress, TransferTexts) {
    struct Case {
        TransferProgress progress;
        const char* text;
    };
    // Percent is cut down, not rounded: 999 of 1000 shows 99 and 1 of 3 shows 33. Rates use
    // decimal units, so 180e6 bytes a second shows as 180 MB/s and 25e3 as 25 kB/s.
    const Case cases[] = {
        {{true, "holiday.mov", 42, 100, 180e6}, "Uploading holiday.mov · 42 % · 180 MB/s"},
        {{false, "holiday.mov", 1, 3, 4.2e6}, "Downloading holiday.mov · 33 % · 4.2 MB/s"},
        {{true, "a.txt", 999, 1000, 512}, "Uploading a.txt · 99 % · 512 B/s"},
        {{true, "a.txt", 1000, 1000, 25e3}, "Uploading a.txt · 100 % · 25 kB/s"},
        // An empty file is done as soon as it starts.
        {{false, "empty", 0, 0, 0}, "Downloading empty · 100 % · 0 B/s"},
        {{true, "big.iso", int64_t(5) << 40, int64_t(10) << 40, 1.5e9}, "Uploading big.iso · 50 % · 1.5 GB/s"},
    };
    for (const auto& c : cases) EXPECT_EQ(transferProgressText(c.progress), c.text);
}

TEST(Progress, ThrottleLetsOneTextThroughPerInterval) {
    SteadyTime at{};
    // The clock lambda returns `at` by reference capture, so adding to `at` moves time without
    // waiting.
    ProgressThrottle throttle(500ms, [&at] { return at; });
    struct Step {
        Millis later;  // since the step before
        bool due;
    };
    // The first call is due. The interval counts from the last text let through, so at 500 ms it
    // is due, at 1200 ms it is due again, and at 1699 ms it is not.
    const Step steps[] = {{0ms, true},  {0ms, false},  {499ms, false}, {1ms, true},
                          {0ms, false}, {700ms, true}, {499ms, false}};
    Millis elapsed{0};
    for (const Step& step : steps) {
        at += step.later;
        elapsed += step.later;
        EXPECT_EQ(throttle.due(), step.due) << elapsed.count() << " ms";
    }
}

}  // namespace
}  // namespace obrisk
