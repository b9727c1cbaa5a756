#pragma once

// A small host for one headless background task, our own counterpart of a
// mobile background-service host: the persistent notification is the service
// manager's status line (sd_notify STATUS=) plus one line on standard output
// per change; the message port to the user interface is the status port; the
// task ends when it stops itself or on SIGTERM/SIGINT.

#include "core/base/log.h"
#include "core/base/timing.h"
#include "platform/status_port.h"

#include <QObject>
#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

class QSocketNotifier;

namespace obrisk {

// What a task hears from its host.
class TaskHandler {
public:
    virtual ~TaskHandler() = default;
    virtual void onStart() = 0;
    virtual void onDestroy() = 0;
    // The task is to end for a restart: `done` once the work under way is
    // over (called on the event loop; onDestroy follows).
    virtual void onRestart(std::function<void()> done) { done(); }
};

class ServiceHost : public QObject {
    Q_OBJECT
public:
    ServiceHost(std::ostream& out, std::ostream& err, QString portName = statusPortName(), QObject* parent = nullptr);
    ~ServiceHost() override;

    void setTaskHandler(std::unique_ptr<TaskHandler> handler);

    // The status line always; standard output gets each change, but the
    // running text of work under way (`progress`) at most once per
    // progressLineEvery, so the journal is not flooded.
    void updateNotification(const std::string& title, const std::string& text, bool progress = false);
    std::chrono::milliseconds progressLineEvery{5000};
    // The clock that interval is measured with.
    SteadyNow now = steadyNow;
    // To the user interface over the status port; nothing when it is not running.
    void sendToUi(const boost::json::object& message);
    // Ends the task: onDestroy, then exec returns. Takes effect from the
    // event loop, so it may be called from inside the task's own callbacks.
    void stopService();
    // What keeps the task from going on for now, while it waits: the
    // sentence goes to standard error and the status line.
    void warn(const std::string& message);
    // Ends the task because it cannot run: the sentence goes to standard
    // error and the status line, and exec gives 1 (the unit restarts it).
    void fail(const std::string& message);
    // Ends the task because there is nothing to run until the user acts:
    // the sentence (what to do) goes to standard error and the status line,
    // and exec gives 0, so the unit is not restarted in a loop.
    void finish(const std::string& message);

    // Ends the task to be started again by the process that supervises it:
    // once the task has finished the work under way (onRestart), for at most
    // kRestartGrace, as stopService, without telling systemd the service
    // stops, and exec gives kRestartExitCode. SIGHUP asks for it too; a
    // termination signal meanwhile ends the task at once.
    void restartService();
    static constexpr int kRestartExitCode = 75;
    static constexpr std::chrono::seconds kRestartGrace{30};

    // Also called with every message sent to the user interface.
    std::function<void(const boost::json::object&)> onMessage;

    // Runs the task until it stops itself or a termination signal arrives;
    // gives the exit code.
    int exec();

private:
    void _end();
    void _tell(Priority priority, const std::string& message);
    std::ostream& _out;
    std::ostream& _err;
    StatusPortSender _port;
    std::unique_ptr<TaskHandler> _handler;
    std::unique_ptr<QSocketNotifier> _signals;
    std::string _lastLine;
    std::string _lastTitle;
    std::optional<SteadyTime> _lastProgressLine;
    bool _stopping = false;
    bool _restarting = false;
    int _exitCode = 0;
};

}  // namespace obrisk
