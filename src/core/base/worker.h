#pragma once

// Runs blocking work (tree copies, deletes, listings) on Qt's thread pool and
// awaits it, so the event loop keeps turning. The work's exception reaches
// the awaiting coroutine with its own type.
// Name the work before awaiting it (see docs/HACKING.md, coroutines).

#include <QCoroFuture>
#include <QCoroTask>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace obrisk {

template <typename T>
struct WorkerOutcome {
    std::optional<T> value;
    std::exception_ptr error;
};

template <>
struct WorkerOutcome<void> {
    std::exception_ptr error;
};

template <typename F>
QCoro::Task<std::invoke_result_t<F&>> onWorker(F work) {
    using T = std::invoke_result_t<F&>;
    auto guarded = [work = std::move(work)]() mutable {
        WorkerOutcome<T> outcome;
        try {
            if constexpr (std::is_void_v<T>) {
                work();
            } else {
                outcome.value.emplace(work());
            }
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    };
    QFuture<WorkerOutcome<T>> future = QtConcurrent::run(std::move(guarded));
    WorkerOutcome<T> outcome = co_await future;
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*outcome.value);
}

}  // namespace obrisk
