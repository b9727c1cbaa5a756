#include "core/base/worker.h"
#include "core/base/errors.h"
#include "support/run_task.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace obrisk {
namespace {

QCoro::Task<std::string> valueFromWorker() {
    auto work = [] {
        return std::string(QThread::currentThread() == QCoreApplication::instance()->thread() ? "main" : "pool");
    };
    co_return co_await onWorker(std::move(work));
}

QCoro::Task<void> failingWorker() {
    auto work = [] { throw FileSystemError(13, "Permission denied", "/x"); };
    co_await onWorker(std::move(work));
}

// Blocks a pool thread until the event loop has run a timer.
QCoro::Task<bool> waitsForTheLoop(std::shared_ptr<std::atomic<bool>> ticked) {
    auto work = [ticked] {
        for (int i = 0; i < 10000 && !*ticked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return ticked->load();
    };
    co_return co_await onWorker(std::move(work));
}

TEST(Worker, RunsOffTheEventThreadAndKeepsErrorTypes) {
    EXPECT_EQ(test::runTask(valueFromWorker()), "pool");
    try {
        test::runTask(failingWorker());
        FAIL() << "no error";
    } catch (const FileSystemError& error) {
        EXPECT_EQ(error.errorNumber(), 13);
        EXPECT_EQ(error.path(), "/x");
    }
}

TEST(Worker, TheEventLoopTurnsWhileWorkRuns) {
    auto ticked = std::make_shared<std::atomic<bool>>(false);
    QTimer::singleShot(0, [ticked] { *ticked = true; });
    EXPECT_TRUE(test::runTask(waitsForTheLoop(ticked)));
}

}  // namespace
}  // namespace obrisk
