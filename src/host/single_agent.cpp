#include "single_agent.h"

#include "core/base/errors.h"
#include "core/base/user_text.h"
#include "platform/agent_lock.h"

namespace obrisk::host {

namespace {

constexpr const char* kServiceHolder = "obrisk-service";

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

// In the window's words: the product's name, and the one command that frees it.
std::string lockedOutReason() {
    const auto holder = AgentLock::currentHolder();
    if (holder && holder->name.starts_with(kServiceHolder)) {
        return translatedText("Host",
                              QT_TRANSLATE_NOOP("Host",
                                                "Zenthra is already running for this user as a background service, so "
                                                "this window can't share folders too. To use the window instead, stop "
                                                "the service (systemctl --user stop obrisk-service), then quit Zenthra "
                                                "(Ctrl+Q) and open it again."));
    }
    return translatedText("Host", QT_TRANSLATE_NOOP("Host",
                                                    "Zenthra is already running for this user in another "
                                                    "session. Only one can share folders at a time."));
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
