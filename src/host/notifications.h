#pragma once

// Desktop notifications (org.freedesktop.Notifications on the session bus)
// for what the user must act on: one per cause, replaced when the cause
// changes, withdrawn when a lasting cause ends, none for routine work.
// Clicking one shows the window.

#include "app/attention.h"

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <chrono>

namespace obrisk::host {

// The cause of the status, with a drive counted gone only after `driveGrace`
// missing: a timer runs only while a drive is missing.
class AttentionWatch : public QObject {
    Q_OBJECT
public:
    explicit AttentionWatch(std::chrono::milliseconds driveGrace, QObject* parent = nullptr);
    void setStatus(const AgentStatus& status);
    Attention cause() const { return _cause; }
    const AgentStatus& status() const { return _status; }

Q_SIGNALS:
    void causeChanged(Attention cause);

private:
    void _update();
    AgentStatus _status;
    Attention _cause = Attention::none;
    QTimer _driveGone;
    bool _driveGoneLong = false;
};

// The summary a notification of `cause` carries (the tray's tooltip shows it too).
QString attentionSummary(Attention cause);
// Its body, from the status that shows the cause.
QString attentionBody(Attention cause, const AgentStatus& status);

class Notifier : public QObject {
    Q_OBJECT
public:
    explicit Notifier(QDBusConnection bus, QObject* parent = nullptr);
    // Notifies `cause` unless it is already shown; `none` withdraws a
    // lasting cause's notification.
    void show(Attention cause, const AgentStatus& status);
    // The server's id of the notification shown; 0 while none is, or while
    // the server has not answered.
    uint shownId() const { return _id; }

Q_SIGNALS:
    // The user clicked the notification.
    void activated();

private Q_SLOTS:
    void _onActionInvoked(uint id, const QString& action);
    void _onClosed(uint id, uint reason);

private:
    // Tells the server the wanted cause; one call at a time, so that each
    // notification knows the id of the one it replaces.
    void _tell();

    QDBusConnection _bus;
    Attention _shown = Attention::none;
    Attention _wanted = Attention::none;
    AgentStatus _wantedStatus;
    uint _id = 0;
    bool _waiting = false;
};

}  // namespace obrisk::host
