#pragma once

// Whether the credential store (a Secret Service on Linux) answers at all.
// The credential store layer turns its failures into "no token", which on a
// server without a desktop session would read as "not paired"; the headless
// service asks first so it can name the real problem.

#include <QCoroTask>

#include <chrono>

namespace obrisk {

// True when a read of an item that does not exist completes with "not
// found" (or finds it) within `timeout`.
QCoro::Task<bool> secretServiceReachable(std::chrono::milliseconds timeout);

// The sentence shown when it does not answer, naming the fix.
extern const char* const kNoSecretServiceMessage;

}  // namespace obrisk
