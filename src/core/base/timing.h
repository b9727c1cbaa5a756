#pragma once

// Every duration the agent waits for, in one value handed down at
// construction. The defaults are the product's values; tests scale them down
// and watch the waits through onWait instead of sleeping for minutes.

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <string_view>

namespace obrisk {

using Millis = std::chrono::milliseconds;

using SteadyTime = std::chrono::steady_clock::time_point;
// Reads the monotonic clock. What measures an interval takes one, so that
// tests move time by hand instead of sleeping through it.
using SteadyNow = std::function<SteadyTime()>;
inline SteadyTime steadyNow() { return std::chrono::steady_clock::now(); }

struct Timing {
    // Start-up heartbeat and command poll back-off: 2 s doubling up to 60 s.
    Millis backoffStart{2000};
    Millis backoffMax{60000};
    Millis heartbeatEvery{30000};
    Millis rootCheckEvery{10000};
    Millis scanRetry{30000};

    // Request layer. A connection attempt to one of a name's addresses goes
    // on alone this long before the next address is tried beside it (RFC 8305).
    Millis connectionAttemptDelay{250};
    Millis requestTimeout{30000};
    Millis pollTimeout{40000};
    int pollWaitSeconds = 25;
    // A chunk exchange fails once no byte has moved either way for this
    // long: however slow the line, a chunk goes through while it moves.
    Millis chunkStallLimit{60000};
    int chunkWaitSeconds = 20;

    // Index uploads: 1, 2, 4, 8 s.
    Millis indexRetryBase{1000};
    // Chunk requests: 2, 4, 8, 16, 32, 32 s.
    Millis transferRetryStart{2000};
    Millis transferRetryDoubleBelow{30000};
    Millis defaultRetryAfter{2000};
    // Least time between download requests answered "nothing yet" (a server
    // that holds the request as asked is re-asked at once).
    Millis chunkEmptyPause{1000};

    // Watcher. Change reports that failed in a way worth retrying: 2 s
    // doubling up to 5 minutes.
    Millis changeRetryStart{2000};
    Millis changeRetryMax{300000};
    Millis debounce{2000};
    Millis watchRestart{5000};
    Millis unwatchedRescan{3600000};

    // Thumbnails.
    Millis thumbnailEngineLimit{10000};

    // Least time between two running texts of a scan or a transfer.
    Millis progressEvery{1000};

    // Dashboard health check.
    Millis healthEvery{3000};
    Millis healthConnectTimeout{3000};
    Millis healthTimeout{5000};

    // Waiting for a credential store that is not up yet at login.
    Millis credentialWaitMax{120000};
    Millis credentialRetryEvery{5000};

    // Real waits are the durations above times scale (tests use e.g. 0.01).
    double scale = 1.0;
    // Called with a short name of the wait and its unscaled duration
    // before every wait made through wait().
    std::function<void(std::string_view what, Millis duration)> onWait;

    // The clock intervals between texts are measured with.
    SteadyNow now = steadyNow;

    // The duration actually waited for `d`.
    Millis real(Millis d) const;
};

// Waits `duration` (scaled), telling timing.onWait first.
QCoro::Task<void> wait(Timing timing, std::string_view what, Millis duration);

}  // namespace obrisk
