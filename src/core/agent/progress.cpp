/*
 * Builds the running status texts for scans and transfers and limits how often they are shown.
 * groupedCount and rateText format the numbers that scanProgressText and transferProgressText
 * place into translated templates. ProgressThrottle stores the time of the last text it let
 * through and compares it with the clock it was given.
 */
#include "core/agent/progress.h"

#include "core/base/user_text.h"
#include "core/transfer/transfers.h"

#include <cmath>
#include <cstdio>

namespace obrisk {

std::string groupedCount(int64_t n) {
    std::string digits = std::to_string(n < 0 ? -n : n);
    // Inserts a comma every three digits from the right: "1234567" gets one at 4 and then at 1,
    // giving "1,234,567"; three digits or fewer get none.
    for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) digits.insert(size_t(at), ",");
    return n < 0 ? "-" + digits : digits;
}

std::string scanProgressText(const std::string& root, int64_t items) {
    return translatedCountText("Agent", QT_TRANSLATE_N_NOOP("Agent", "Scanning %1… %2 items"), items, root,
                               groupedCount(items));
}

namespace {

// Decimal units, as file managers show them: "180 MB/s", "4.2 MB/s".
std::string rateText(double bytesPerSecond) {
    static const char* const units[] = {"B/s", "kB/s", "MB/s", "GB/s"};
    int unit = 0;
    // Steps up a unit per factor of 1000 and stops at GB/s: 4,200,000 becomes 4.2 in MB/s.
    while (bytesPerSecond >= 1000 && unit < 3) {
        bytesPerSecond /= 1000;
        ++unit;
    }
    char text[32];
    // One decimal only above plain bytes and below 9.95, so 4.2 shows "4.2 MB/s" while 9.96 rounds
    // to "10 MB/s" rather than "10.0".
    if (unit > 0 && bytesPerSecond < 9.95)
        std::snprintf(text, sizeof text, "%.1f %s", bytesPerSecond, units[unit]);
    else
        std::snprintf(text, sizeof text, "%.0f %s", bytesPerSecond, units[unit]);
    return text;
}

}  // namespace

std::string transferProgressText(const TransferProgress& progress) {
    // Integer division truncates, so 999 of 1000 bytes reads 99; with no known total the transfer
    // reads 100.
    const int64_t percent = progress.totalBytes > 0 ? progress.doneBytes * 100 / progress.totalBytes : int64_t(100);
    const char* text = progress.upload ? QT_TRANSLATE_NOOP("Agent", "Uploading %1 · %2 % · %3")
                                       : QT_TRANSLATE_NOOP("Agent", "Downloading %1 · %2 % · %3");
    return translatedText("Agent", text, progress.name, std::to_string(percent),
                          rateText(std::max(0.0, progress.bytesPerSecond)));
}

bool ProgressThrottle::due() {
    const SteadyTime now = _now();
    // With no earlier text, _last is empty and the first call always passes.
    if (_last && now - *_last < _every) return false;
    _last = now;
    return true;
}

}  // namespace obrisk
