#pragma once

// The agent's waits scaled down for tests, with its time limits on requests
// kept generous: a loaded machine must not turn into a time-out what a test
// means as an answer.

#include "core/base/timing.h"

#include <chrono>

namespace obrisk::test {

inline Timing scaledTiming(double scale, std::chrono::seconds requestLimit) {
    Timing timing;
    timing.scale = scale;
    timing.requestTimeout = requestLimit;
    timing.pollTimeout = requestLimit;
    timing.pollWaitSeconds = 1;
    timing.chunkStallLimit = requestLimit;
    timing.chunkWaitSeconds = 1;
    return timing;
}

}  // namespace obrisk::test
