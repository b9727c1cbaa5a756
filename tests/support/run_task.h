#pragma once

#include <QCoroTask>

#include <exception>
#include <optional>
#include <utility>

namespace obrisk::test {

namespace detail {

template <typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
};

// QCoro::waitFor loses a task's exception and then waits forever: catch it
// inside a coroutine and hand it out as a value.
template <typename T>
QCoro::Task<Outcome<T>> catching(QCoro::Task<T> task) {
    Outcome<T> outcome;
    try {
        outcome.value.emplace(co_await task);
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

struct VoidOutcome {
    std::exception_ptr error;
};

inline QCoro::Task<VoidOutcome> catching(QCoro::Task<void> task) {
    VoidOutcome outcome;
    try {
        co_await task;
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

}  // namespace detail

// Runs a task to completion on a nested event loop and gives its result
// (or rethrows its exception). Tests and main-level tools only.
template <typename T>
T runTask(QCoro::Task<T>&& task) {
    detail::Outcome<T> outcome = QCoro::waitFor(detail::catching(std::move(task)));
    if (outcome.error) std::rethrow_exception(outcome.error);
    return std::move(*outcome.value);
}

inline void runTask(QCoro::Task<void>&& task) {
    const detail::VoidOutcome outcome = QCoro::waitFor(detail::catching(std::move(task)));
    if (outcome.error) std::rethrow_exception(outcome.error);
}

}  // namespace obrisk::test
