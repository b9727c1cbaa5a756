#pragma once

// Runs blocking work (tree copies, deletes, listings) on the agent's own
// thread pools and awaits it, so the event loop keeps turning. The work's
// exception reaches the awaiting coroutine with its own type.
//
// The pools are apart from Qt's global one (as many threads as cores) and
// from the thread that talks to the server, and each kind of work has its
// own: a call stuck in the kernel (a hung network mount, a drive going away,
// a pipe nobody writes to) holds one thread of its kind and never stops
// heartbeats, polls or work of another kind.
// Name the work before awaiting it (see docs/HACKING.md, coroutines).

#include <QCoroFuture>
#include <QCoroTask>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

class QThreadPool;

namespace obrisk {

enum class WorkPool {
    files,    // commands' file work: copies, deletes, chunks, trash
    images,   // thumbnails
    scan,     // the indexer's walks and the watcher's checks
    digests,  // digests taken piece by piece: one thread, so pieces run in the order given
};

// The pool of that kind, made on first use and kept to the end of the
// process (whose exit never waits for a stuck call).
QThreadPool* workPool(WorkPool pool);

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
QCoro::Task<std::invoke_result_t<F&>> onWorker(F work, WorkPool pool = WorkPool::files) {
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
    QFuture<WorkerOutcome<T>> future = QtConcurrent::run(workPool(pool), std::move(guarded));
    WorkerOutcome<T> outcome = co_await future;
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*outcome.value);
}

}  // namespace obrisk
