/*
 * Checks the per-user agent lock. While one handle is alive, a second acquire fails. Anyone can
 * read the holder's name, with its process id appended, and the last status it published. The lock
 * file sits in XDG_RUNTIME_DIR.
 */
#include "platform/agent_lock.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace obrisk {
namespace {

TEST(AgentLock, OnlyOneHolderAtATime) {
    // The test needs no holder at its start, so nothing else in this runtime folder may hold the
    // lock.
    EXPECT_EQ(AgentLock::currentHolder(), std::nullopt);
    auto first = AgentLock::tryAcquire("obrisk-service");
    ASSERT_TRUE(first);
    // flock conflicts between open files even inside one process, so this is
    // what a second program sees.
    EXPECT_EQ(AgentLock::tryAcquire("the Obrisk desktop program"), nullptr);

    const auto holder = AgentLock::currentHolder();
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->name, "obrisk-service (process " + std::to_string(::getpid()) + ")");
    // A fresh holder has published no status yet.
    EXPECT_EQ(holder->status, std::nullopt);
    EXPECT_EQ(alreadyRunningMessage(holder->name), "Obrisk is already running for this user in " + holder->name +
                                                       ". Only one agent can run per user at a time.");

    // Dropping the only handle releases the lock, so the next acquire succeeds.
    first.reset();
    EXPECT_EQ(AgentLock::currentHolder(), std::nullopt);
    EXPECT_TRUE(AgentLock::tryAcquire("the Obrisk desktop program"));
}

TEST(AgentLock, SharesTheHoldersLatestStatus) {
    auto lock = AgentLock::tryAcquire("obrisk-service");
    ASSERT_TRUE(lock);
    lock->setStatus(R"({"state":"starting","message":null})");
    // Each call replaces the status: readers see the last text whole, not a merge of the two.
    lock->setStatus(R"({"state":"online"})");
    const auto holder = AgentLock::currentHolder();
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->status, std::optional<std::string>(R"({"state":"online"})"));
}

TEST(AgentLock, LivesInTheRuntimeFolder) {
    // XDG_RUNTIME_DIR must be set when this test runs.
    EXPECT_EQ(AgentLock::lockPath(), std::string(std::getenv("XDG_RUNTIME_DIR")) + "/obrisk-agent.lock");
}

}  // namespace
}  // namespace obrisk
