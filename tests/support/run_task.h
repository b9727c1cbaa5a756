#pragma once

#include <QCoroTask>

#include <chrono>
#include <stdexcept>
#include <utility>

namespace obrisk::test {

// Runs a task to completion on a nested event loop and gives its result
// (or rethrows its exception). Tests and main-level tools only.
template <typename T>
T runTask(QCoro::Task<T>&& task) {
    return QCoro::waitFor(std::move(task));
}

inline void runTask(QCoro::Task<void>&& task) { QCoro::waitFor(std::move(task)); }

}  // namespace obrisk::test
