#pragma once

#include <QCoroTask>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace obrisk::test {

namespace detail {
// QCoro 0.8's waitFor never returns when the task throws (its helper
// coroutine swallows the exception before quitting the loop), so the
// failure is caught here and rethrown after the loop.
template <typename T>
QCoro::Task<std::optional<T>> capture(QCoro::Task<T> task, std::exception_ptr& error) {
    try {
        co_return co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    co_return std::nullopt;
}

inline QCoro::Task<bool> capture(QCoro::Task<void> task, std::exception_ptr& error) {
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    co_return true;
}
}  // namespace detail

// Runs a task to completion on a nested event loop and gives its result
// (or rethrows its exception). Tests and main-level tools only.
template <typename T>
T runTask(QCoro::Task<T>&& task) {
    std::exception_ptr error;
    std::optional<T> result = QCoro::waitFor(detail::capture(std::move(task), error));
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

inline void runTask(QCoro::Task<void>&& task) {
    std::exception_ptr error;
    QCoro::waitFor(detail::capture(std::move(task), error));
    if (error) std::rethrow_exception(error);
}

}  // namespace obrisk::test
