#pragma once

// Coroutines started without anyone waiting for them, and awaited for their
// failure alone.

#include "core/base/errors.h"
#include "core/base/log.h"

#include <QCoroTask>
#include <QString>

#include <exception>
#include <memory>

namespace obrisk {

// Runs `(owner->*start)()` with `owner` kept alive until it ends; its
// failure, which has nobody to go to (each caller says why), ends as a
// warning naming `what`. A member function, not a lambda: see
// docs/HACKING.md, coroutines.
template <typename Owner>
QCoro::Task<void> startQuietly(const char* what, std::shared_ptr<Owner> owner, QCoro::Task<void> (Owner::*start)()) {
    try {
        co_await ((*owner).*start)();
    } catch (...) {
        qCWarning(lcAgent).noquote() << "Failed:" << what << "-"
                                     << QString::fromStdString(errorText(std::current_exception()));
    }
}

// The failure of `task`, or null when it succeeds: a catch block cannot
// co_await, so a retry loop awaits this and then decides. Name the task
// before passing it (see docs/HACKING.md, coroutines).
struct Failure {
    std::exception_ptr error;  // null: the task succeeded
};
inline QCoro::Task<Failure> failureOf(QCoro::Task<void> task) {
    try {
        co_await std::move(task);
    } catch (...) {
        co_return Failure{std::current_exception()};
    }
    // A null exception_ptr, not an exception object left unthrown.
    co_return Failure{};  // NOLINT(bugprone-throw-keyword-missing)
}

}  // namespace obrisk
