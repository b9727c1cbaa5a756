#include "service/supervisor.h"

#include "core/agent/config.h"
#include "platform/agent_lock.h"
#include "platform/service_host.h"
#include "platform/settings_store.h"
#include "platform/systemd_notify.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace obrisk::service {
namespace {

// The descriptor the child finds the lock on.
constexpr int kLockDescriptor = 3;

// How long past its own grace a restarting child is waited for.
constexpr std::chrono::seconds kKillAfterGrace{10};

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

Supervisor::Supervisor(AgentLock& lock, std::shared_ptr<ConfigStore> store) : _lock(lock), _store(std::move(store)) {}

Supervisor::~Supervisor() = default;

int Supervisor::exec() {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
        _signals = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
        connect(_signals.get(), &QSocketNotifier::activated, this, &Supervisor::_onSignal);
    }
    // `share` and `unshare` rewrite the settings file through a new one beside it.
    const QString settings = QString::fromStdString(SettingsStore().location());
    _settings = std::make_unique<QFileSystemWatcher>(QStringList{QFileInfo(settings).absolutePath()});
    connect(_settings.get(), &QFileSystemWatcher::directoryChanged, this, [this] { _checkRoots(); });
    auto loaded = QCoro::waitFor(_store->load());
    if (loaded) _roots = loaded->roots;
    _start();
    return QCoreApplication::exec();
}

void Supervisor::_start() {
    _child = std::make_unique<QProcess>();
    _child->setProcessChannelMode(QProcess::ForwardedChannels);
    _child->setInputChannelMode(QProcess::ForwardedInputChannel);
    const int lock = _lock.descriptor();
    const pid_t self = ::getpid();
    _child->setChildProcessModifier([lock, self] {
        // The lock travels on a known descriptor; the child ends with this
        // process, even when it is killed.
        if (::dup2(lock, kLockDescriptor) < 0) ::_exit(1);
#if defined(__linux__)
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
        if (::getppid() != self) ::_exit(1);
    });
    connect(_child.get(), &QProcess::finished, this, &Supervisor::_onFinished);
    _child->start(QCoreApplication::applicationFilePath(), {"agent-worker"});
}

void Supervisor::_onFinished(int exitCode, QProcess::ExitStatus status) {
    const bool again =
        !_stopping && (_restarting || (status == QProcess::NormalExit && exitCode == ServiceHost::kRestartExitCode));
    if (again) {
        // A child that asked to start again (a folder came back that it
        // cannot reach) has not been announced yet.
        if (!_restarting) notifyServiceManager("RELOADING=1");
        _restarting = false;
        _start();
        return;
    }
    QCoreApplication::exit(status == QProcess::NormalExit ? exitCode : 1);
}

void Supervisor::_onSignal() {
    char buffer[16];
    while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {}
    _stopping = true;
    if (_child && _child->state() != QProcess::NotRunning)
        ::kill(static_cast<pid_t>(_child->processId()), SIGTERM);
    else
        QCoreApplication::exit(0);
}

void Supervisor::_restart() {
    if (_restarting || _stopping) return;
    _restarting = true;
    // The child finishes the work under way and ends without telling
    // systemd it stops; the next one says READY=1.
    notifyServiceManager("RELOADING=1");
    if (!_child || _child->state() == QProcess::NotRunning) return;
    ::kill(static_cast<pid_t>(_child->processId()), SIGHUP);
    // One that outlasts its grace (stuck in a system call) is killed; the
    // timer goes with the child it was set for.
    QProcess* child = _child.get();
    QTimer::singleShot(ServiceHost::kRestartGrace + kKillAfterGrace, child, [child] {
        if (child->state() != QProcess::NotRunning) ::kill(static_cast<pid_t>(child->processId()), SIGKILL);
    });
}

QCoro::Task<void> Supervisor::_checkRoots() {
    try {
        auto loaded = co_await _store->load();
        // Unpaired, paused or sharing nothing: the child ends by itself, as
        // one started now would.
        if (!loaded || loaded->paused || loaded->roots.empty() || loaded->roots == _roots) co_return;
        _roots = loaded->roots;
        _restart();
    } catch (...) {
        // A settings file caught half written is read again at its next change.
    }
}

}  // namespace obrisk::service
