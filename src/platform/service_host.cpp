/*
 * Runs one background task under the Qt event loop and turns its outcomes into status lines,
 * output and an exit code. Termination signals reach the loop through a self-pipe: the handler
 * writes 'h' for SIGHUP and 't' otherwise, and a socket notifier set up in exec drains it. Every
 * way to end (stopService, fail, finish, restartService, signals) leads to _end, queued on the
 * loop, which calls onDestroy and exits with _exitCode; _stopping turns later stop requests into
 * no-ops.
 */
#include "platform/service_host.h"

#include "platform/systemd_notify.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

namespace obrisk {
namespace {

// Self-pipe: the signal handler only writes a byte; the event loop reads it.
int signalPipe[2] = {-1, -1};

void onTerminationSignal(int signal) {
    // write may change errno, and the interrupted code may be about to read it.
    const int saved = errno;
    const char byte = signal == SIGHUP ? 'h' : 't';
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

void installSignalHandlers() {
    // The pipe is made once per process; if that fails no handler is installed and exec runs
    // without a notifier. Non-blocking, so the handler never waits on a full pipe.
    if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // System calls interrupted by these signals resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
}

}  // namespace

ServiceHost::ServiceHost(std::ostream& out, std::ostream& err, QString portName, QObject* parent)
    : QObject(parent), _out(out), _err(err), _port(std::move(portName)) {}

ServiceHost::~ServiceHost() = default;

void ServiceHost::setTaskHandler(std::unique_ptr<TaskHandler> handler) { _handler = std::move(handler); }

void ServiceHost::updateNotification(const std::string& title, const std::string& text, bool progress) {
    const std::string line = title + ": " + text;
    notifyServiceManager("STATUS=" + line);
    // An unchanged line refreshes the status but prints nothing.
    if (line == _lastLine) return;
    const SteadyTime at = now();
    // A new title (a change of state) is always told.
    if (progress && title == _lastTitle && _lastProgressLine && at - *_lastProgressLine < progressLineEvery) return;
    // With progressLineEvery at 5000 ms, progress lines at 0, 3 and 6 s under one title print at 0
    // and 6 s; only a printed progress line resets the clock.
    if (progress) _lastProgressLine = at;
    _lastLine = line;
    _lastTitle = title;
    _out << line << std::endl;
}

void ServiceHost::sendToUi(const boost::json::object& message) {
    _port.send(message);
    if (onMessage) onMessage(message);
}

void ServiceHost::stopService() {
    if (_stopping) return;
    _stopping = true;
    QTimer::singleShot(0, this, &ServiceHost::_end);
}

void ServiceHost::warn(const std::string& message) { _tell(Priority::Warning, message); }

void ServiceHost::restartService() {
    if (_stopping || _restarting) return;
    _restarting = true;
    // Set before the timers, so the code holds whichever of the done callback or the grace timer
    // calls stopService first.
    _exitCode = kRestartExitCode;
    // Work that does not end in time is left as a killed process leaves it.
    QTimer::singleShot(kRestartGrace, this, &ServiceHost::stopService);
    QTimer::singleShot(0, this, [this] {
        if (!_handler) {
            stopService();
            return;
        }
        // A done callback that comes after the host is gone does nothing.
        const QPointer<ServiceHost> host(this);
        _handler->onRestart([host] {
            if (host) host->stopService();
        });
    });
}

void ServiceHost::fail(const std::string& message) {
    _tell(Priority::Error, message);
    _exitCode = 1;
    stopService();
}

void ServiceHost::finish(const std::string& message) {
    // The user has to act: a warning.
    _tell(Priority::Warning, message);
    stopService();
}

void ServiceHost::_tell(Priority priority, const std::string& message) {
    _err << forStderr(priority, message) << std::endl;
    notifyServiceManager("STATUS=" + message);
}

void ServiceHost::_end() {
    if (!_restarting) notifyServiceManager("STOPPING=1");
    if (_handler) _handler->onDestroy();
    QCoreApplication::exit(_exitCode);
}

int ServiceHost::exec() {
    installSignalHandlers();
    if (signalPipe[0] >= 0) {
        _signals = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
        connect(_signals.get(), &QSocketNotifier::activated, this, [this] {
            char buffer[16];
            bool restart = false;
            bool stop = false;
            // Reads until the drained non-blocking pipe returns -1, so several signals are handled
            // in one pass.
            for (ssize_t n; (n = ::read(signalPipe[0], buffer, sizeof buffer)) > 0;) {
                for (ssize_t i = 0; i < n; ++i) (buffer[i] == 'h' ? restart : stop) = true;
            }
            if (stop) {
                // Stopped while winding down for a restart: it is no restart now.
                if (_restarting && !_stopping) {
                    _restarting = false;
                    // A termination during the grace ends with 0 instead of 75, unless the code
                    // was already set to something else.
                    if (_exitCode == kRestartExitCode) _exitCode = 0;
                }
                stopService();
            } else if (restart) {
                restartService();
            }
        });
    }
    // Readiness is told before the task starts; onStart is queued so it runs inside the loop.
    notifyServiceManager("READY=1");
    QTimer::singleShot(0, this, [this] {
        if (_handler) _handler->onStart();
    });
    const int code = QCoreApplication::exec();
    // What the task said last still reaches a listening user interface.
    _port.finish(std::chrono::seconds(1));
    return code;
}

}  // namespace obrisk
