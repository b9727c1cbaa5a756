#include "host/single_agent.h"
#include "platform/agent_lock.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

namespace obrisk {
namespace {

// The desktop program's runner while another program holds the agent lock:
// it ends at once, in the window's words, and no agent is built.
TEST(SingleAgent, TheWindowSaysWhichProgramRunsTheAgent) {
    const struct {
        const char* holder;
        const char* reason;
    } cases[] = {
        {"obrisk-service",
         "Zenthra is already running for this user as a background service, so this window can't share folders too. "
         "To use the window instead, stop the service (systemctl --user stop obrisk-service), then quit Zenthra "
         "(Ctrl+Q) and open it again."},
        {"the Obrisk desktop program",
         "Zenthra is already running for this user in another session. Only one can share folders at a time."},
    };
    for (const auto& c : cases) {
        auto held = AgentLock::tryAcquire(c.holder);
        ASSERT_TRUE(held);
        int built = 0;
        const RunnerFactory factory = host::singleAgentRunnerFactory(
            [&built](std::shared_ptr<AgentApi>, StatusCallback, std::vector<std::string>) {
                ++built;
                return std::shared_ptr<RunnerControl>();
            });
        const auto runner = factory(nullptr, {}, {"/srv/a"});
        ASSERT_TRUE(runner);
        std::string failure;
        try {
            test::runTask(runner->run());
        } catch (const Error& error) {
            failure = error.what();
        }
        EXPECT_EQ(failure, c.reason) << c.holder;
        EXPECT_EQ(built, 0);

        // Once the other program is gone, the next start builds the agent.
        held.reset();
        factory(nullptr, {}, {"/srv/a"});
        EXPECT_EQ(built, 1);
    }
}

}  // namespace
}  // namespace obrisk
