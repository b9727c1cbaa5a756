/*
 * Turns agent status into at most one desktop notification at a time. AttentionWatch derives a
 * cause from each status through attentionFor, holding back the missing-drive cause until a
 * single-shot timer runs out, and emits causeChanged only when the cause differs. Notifier keeps
 * the cause it wants apart from the one the server was last told, sends one Notify call at a time
 * over D-Bus, and passes the server's id back so a new cause replaces the previous notification.
 * Server signals for clicks and closings are matched against that id.
 */
#include "notifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QPointer>

#include <utility>

namespace obrisk::host {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

}  // namespace

AttentionWatch::AttentionWatch(std::chrono::milliseconds driveGrace, QObject* parent) : QObject(parent) {
    _driveGone.setSingleShot(true);
    _driveGone.setInterval(driveGrace);
    // The timer only runs while a drive is missing, so on timeout the flag tells attentionFor that
    // the drive counts as gone; setStatus clears it once no root is missing.
    connect(&_driveGone, &QTimer::timeout, this, [this] {
        _driveGoneLong = true;
        _update();
    });
}

void AttentionWatch::setStatus(const AgentStatus& status) {
    _status = status;
    if (_status.missingRoots.empty()) {
        _driveGone.stop();
        _driveGoneLong = false;
    } else if (!_driveGoneLong && !_driveGone.isActive()) {
        _driveGone.start();
    }
    _update();
}

void AttentionWatch::_update() {
    const Attention cause = attentionFor(_status, _driveGoneLong);
    // Repeated statuses with the same cause emit nothing, so listeners see only changes.
    if (cause == _cause) return;
    _cause = cause;
    Q_EMIT causeChanged(cause);
}

QString attentionSummary(Attention cause) {
    switch (cause) {
    case Attention::none: return {};
    case Attention::pairingWithdrawn: return Notifier::tr("This computer was disconnected from Zenthra");
    case Attention::keyringUnavailable: return Notifier::tr("Zenthra cannot open your keyring");
    case Attention::diskFull: return Notifier::tr("The disk is full");
    case Attention::transferFailed: return Notifier::tr("A transfer failed");
    case Attention::watchLimit: return Notifier::tr("Zenthra cannot watch all shared folders");
    case Attention::driveGone: return Notifier::tr("A shared drive is missing");
    }
    return {};
}

QString attentionBody(Attention cause, const AgentStatus& status) {
    // A missing lastActivity becomes an empty string. A transfer failure then has an empty body,
    // and the %1 in the disk-full and watch-limit texts is replaced by nothing.
    QString activity = QString::fromStdString(status.lastActivity.value_or(""));
    switch (cause) {
    case Attention::none: return {};
    case Attention::pairingWithdrawn: return Notifier::tr("Pair it again to go on sharing your folders.");
    case Attention::keyringUnavailable:
        return Notifier::tr(
            "Zenthra keeps its sign-in in the keyring. Unlock your keyring, or install one such as GNOME Keyring.");
    case Attention::diskFull: return Notifier::tr("Free some space on the disk. %1").arg(activity);
    case Attention::transferFailed: return activity;
    case Attention::watchLimit:
        return Notifier::tr("%1 Raise the system's limit (fs.inotify.max_user_watches) to have changes seen at once.")
            .arg(activity);
    case Attention::driveGone: {
        QStringList roots;
        for (const auto& root : status.missingRoots) roots << QString::fromStdString(root);
        // Every missing root is named, joined by commas, for example "/media/a, /media/b".
        return Notifier::tr("%1 has been gone for a few minutes. Plug it in again to go on sharing it.")
            .arg(roots.join(QStringLiteral(", ")));
    }
    }
    return {};
}

Notifier::Notifier(QDBusConnection bus, QObject* parent) : QObject(parent), _bus(std::move(bus)) {
    // These signals arrive for the notifications of every program on the bus; the slots keep only
    // those whose id is the one this object holds.
    _bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                 SLOT(_onActionInvoked(uint, QString)));
    _bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this, SLOT(_onClosed(uint, uint)));
}

void Notifier::show(Attention cause, const AgentStatus& status) {
    _wanted = cause;
    _wantedStatus = status;
    // While a Notify call is in flight, only the wanted cause and status are stored. The reply
    // handler calls _tell again, so only the latest one is sent: diskFull sent, then driveGone and
    // transferFailed wanted during the call, sends transferFailed next.
    if (!_waiting) _tell();
}

void Notifier::_tell() {
    // _shown is set before the server answers, so asking again for the same cause sends nothing
    // even while its first call is pending.
    if (_wanted == _shown) return;
    const Attention before = std::exchange(_shown, _wanted);
    // For a cause that does not last, the id stays, so the next notification replaces the event's
    // one instead of adding a second.
    if (_wanted == Attention::none) {
        // An event stays told; a condition that ended is no longer true.
        if (_id != 0 && attentionLasts(before)) {
            QDBusMessage close =
                QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
            close << _id;
            _bus.asyncCall(close);
            _id = 0;
        }
        return;
    }
    QDBusMessage notify = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("com.obrisk.agent")},
                            {QStringLiteral("urgency"), QVariant::fromValue(uchar(1))}};
    // Arguments in the Notify order: application name, the id to replace (0 asks for a new one),
    // icon, summary, body, actions as key and label pairs, hints, and an expiry of -1 that leaves
    // the timeout to the server.
    notify << QStringLiteral("Zenthra") << _id << QStringLiteral("com.obrisk.agent") << attentionSummary(_wanted)
           << attentionBody(_wanted, _wantedStatus) << QStringList{QStringLiteral("default"), tr("Show Zenthra")}
           << hints << int(-1);
    _waiting = true;
    auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(notify), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        const QDBusPendingReply<uint> reply = *watcher;
        // Without a notification server there is nothing to replace later.
        _id = reply.isValid() ? reply.value() : 0;
        _waiting = false;
        // This sends any cause wanted during the call, and returns at once when it equals the one
        // just told.
        _tell();
    });
}

void Notifier::_onActionInvoked(uint id, const QString& action) {
    // Id 0 never matches, since it means none is held; "default" is the action of a click on the
    // notification itself.
    if (id != 0 && id == _id && action == QLatin1String("default")) Q_EMIT activated();
}

void Notifier::_onClosed(uint id, uint) {
    // After the server closes it, the next Notify asks for a new notification instead of replacing
    // one that is gone.
    if (id != 0 && id == _id) _id = 0;
}

}  // namespace obrisk::host
