#pragma once

// The running texts of long work, shown as the last activity while it runs:
// "Scanning ROOT… 120,000 items", "Uploading NAME · 42 % · 180 MB/s". The
// texts that end the work are the runner's own and are not changed by them.

#include "core/base/timing.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace obrisk {

struct TransferProgress;

// 120000 → "120,000".
std::string groupedCount(int64_t n);
// "Scanning " + root + "… " + the count + " items".
std::string scanProgressText(const std::string& root, int64_t items);
// "Uploading holiday.mov · 42 % · 180 MB/s"; "Downloading …" alike.
std::string transferProgressText(const TransferProgress& progress);

// Lets a running text through at most once per interval.
class ProgressThrottle {
public:
    explicit ProgressThrottle(Millis every, SteadyNow now = steadyNow) : _every(every), _now(std::move(now)) {}
    // True, and the interval starts again, when the last text let through is
    // at least an interval old (or there was none).
    bool due();

private:
    Millis _every;
    SteadyNow _now;
    std::optional<SteadyTime> _last;
};

}  // namespace obrisk
