/*
 * Scales wait durations for tests and reports each wait before sleeping.
 */
#include "core/base/timing.h"

#include <QCoroTimer>

namespace obrisk {

Millis Timing::real(Millis d) const {
    if (scale == 1.0) return d;
    // E.g. 2000 ms at scale 0.01 becomes 20 ms.
    return Millis(static_cast<Millis::rep>(static_cast<double>(d.count()) * scale));
}

QCoro::Task<void> wait(Timing timing, std::string_view what, Millis duration) {
    if (timing.onWait) timing.onWait(what, duration);
    co_await QCoro::sleepFor(timing.real(duration));
}

}  // namespace obrisk
