#pragma once

// Runs blocking work (tree copies, deletes, listings) on Qt's thread pool and
// awaits it, so the event loop keeps turning. The work's exception reaches
// the awaiting coroutine with its own type.

#include <QCoroFuture>
#include <QCoroTask>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace obrisk {

template <typename F>
QCoro::Task<std::invoke_result_t<F&>> onWorker(F work) {
    using T = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<T>) {
        const std::exception_ptr error = co_await QtConcurrent::run([work = std::move(work)]() mutable {
            try {
                work();
                return std::exception_ptr();
            } catch (...) {
                return std::current_exception();
            }
        });
        if (error) std::rethrow_exception(error);
    } else {
        struct Outcome {
            std::optional<T> value;
            std::exception_ptr error;
        };
        Outcome outcome = co_await QtConcurrent::run([work = std::move(work)]() mutable {
            Outcome o;
            try {
                o.value.emplace(work());
            } catch (...) {
                o.error = std::current_exception();
            }
            return o;
        });
        if (outcome.error) std::rethrow_exception(outcome.error);
        co_return std::move(*outcome.value);
    }
}

}  // namespace obrisk
