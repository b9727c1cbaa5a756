#pragma once

// Coroutines started without anyone waiting for them.

#include <QCoroTask>

#include <memory>

namespace obrisk {

// Runs `(owner->*start)()` with `owner` kept alive until it ends, and drops
// its failure: for work whose failure has nobody to go to (each caller says
// why). A member function, not a lambda: see docs/HACKING.md, coroutines.
template <typename Owner>
QCoro::Task<void> startQuietly(std::shared_ptr<Owner> owner, QCoro::Task<void> (Owner::*start)()) {
    try {
        co_await ((*owner).*start)();
    } catch (...) {
        // Dropped on purpose.
    }
}

}  // namespace obrisk
