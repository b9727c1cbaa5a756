#include "single_agent.h"

#include "core/base/errors.h"
#include "platform/agent_lock.h"

namespace obrisk::host {

namespace {

// Stands in for a runner while another program holds the lock.
class LockedOutRunner final : public RunnerControl {
public:
    explicit LockedOutRunner(std::string reason) : _reason(std::move(reason)) {}
    // The controller shows a runner's failure as its stopped status' message.
    QCoro::Task<void> run() override {
        throw Error(_reason);
        co_return;
    }
    void stop() override {}

private:
    std::string _reason;
};

struct LockState {
    std::unique_ptr<AgentLock> lock;
};

std::string lockedOutReason() {
    const auto holder = AgentLock::currentHolder();
    return alreadyRunningMessage(holder ? holder->name : std::string("another program"));
}

}  // namespace

RunnerFactory singleAgentRunnerFactory(RunnerFactory inner) {
    auto state = std::make_shared<LockState>();
    return [state, inner = std::move(inner)](std::shared_ptr<AgentApi> api, StatusCallback onStatus,
                                             std::vector<std::string> roots) -> std::shared_ptr<RunnerControl> {
        try {
            if (!state->lock) state->lock = AgentLock::tryAcquire("the Obrisk desktop program");
            if (!state->lock) return std::make_shared<LockedOutRunner>(lockedOutReason());
        } catch (const std::exception& error) {
            // The lock file cannot be opened: running anyway could make two agents.
            return std::make_shared<LockedOutRunner>(error.what());
        }
        return inner(std::move(api), std::move(onStatus), std::move(roots));
    };
}

}  // namespace obrisk::host
