#pragma once

// The process systemd knows as obrisk-service when the kernel confines the
// agent. A confinement can never be widened in its process or in anything
// that process executes, so the agent runs in a child this process starts
// (obrisk-service agent-worker) and starts again, with the new folders' rules,
// when the shared folders change or a folder comes back that the child
// cannot reach. This process keeps the agent lock, the process id systemd
// watches, and reads nothing from the server.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QProcess>

#include <memory>
#include <string>
#include <vector>

class QFileSystemWatcher;
class QSocketNotifier;

namespace obrisk {
class AgentLock;
class ConfigStore;
}  // namespace obrisk

namespace obrisk::service {

class Supervisor : public QObject {
    Q_OBJECT
public:
    Supervisor(AgentLock& lock, std::shared_ptr<ConfigStore> store);
    ~Supervisor() override;

    // Runs children until one ends for good (or a termination signal ends
    // this process); gives the last child's exit code.
    int exec();

private:
    void _start();
    void _onFinished(int exitCode, QProcess::ExitStatus status);
    void _onSignal();
    void _restart();
    QCoro::Task<void> _checkRoots();

    AgentLock& _lock;
    std::shared_ptr<ConfigStore> _store;
    std::vector<std::string> _roots;
    std::unique_ptr<QProcess> _child;
    std::unique_ptr<QFileSystemWatcher> _settings;
    std::unique_ptr<QSocketNotifier> _signals;
    bool _restarting = false;
    bool _stopping = false;
};

}  // namespace obrisk::service
