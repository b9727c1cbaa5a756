/*
 * Builds the controller's runner factory. Each call of the returned function makes a new
 * AgentRunner from the API, status callback, roots and the captured options. It wraps the runner
 * in a RunnerControl adapter that forwards run and stop to it.
 */
#include "app/runner_factory.h"

namespace obrisk {

namespace {

class AgentRunnerControl final : public RunnerControl {
public:
    explicit AgentRunnerControl(std::shared_ptr<AgentRunner> runner) : _runner(std::move(runner)) {}
    // The runner keeps itself alive while it runs.
    QCoro::Task<void> run() override { return _runner->run(); }
    void stop() override { _runner->stop(); }

private:
    std::shared_ptr<AgentRunner> _runner;
};

}  // namespace

RunnerFactory agentRunnerFactory(RunnerOptions options) {
    // The options are moved into the closure once, and every runner the closure makes receives
    // them from there.
    return [options = std::move(options)](std::shared_ptr<AgentApi> api, StatusCallback onStatus,
                                          std::vector<std::string> roots) -> std::shared_ptr<RunnerControl> {
        return std::make_shared<AgentRunnerControl>(
            std::make_shared<AgentRunner>(std::move(api), std::move(onStatus), std::move(roots), options));
    };
}

}  // namespace obrisk
