/*
 * Stands in for a desktop notification server on a given D-Bus connection. It answers Notify with
 * ids it hands out, and it records every notification and every close so tests can inspect them.
 * The constructor exports this object's slots and signals and claims the service name, and the
 * destructor gives both back. click emits what a server sends when the user acts. PrivateBus
 * starts a session dbus-daemon of its own and takes its address from the daemon's first line of
 * output.
 */
#include "support/notification_server.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace obrisk::test {

NotificationServer::NotificationServer(QDBusConnection bus) : _bus(std::move(bus)) {
    // The && skips claiming the name when the object could not be exported, so registered() is
    // true only when both succeed.
    _registered = _bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                      QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) &&
                  _bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
}

NotificationServer::~NotificationServer() {
    _bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    _bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
}

uint NotificationServer::Notify(const QString& appName, uint replacesId, const QString&, const QString& summary,
                                const QString& body, const QStringList& actions, const QVariantMap& hints, int) {
    // As servers do: a known id is replaced in place, an unknown one gets a new id.
    const bool known = replacesId != 0 && replacesId <= _lastId;
    // Example: after ids 1 and 2 were given, replacesId 2 keeps id 2, while replacesId 7 or 0
    // yields id 3.
    const uint id = known ? replacesId : ++_lastId;
    _notified.push_back({appName, replacesId, summary, body, actions, hints, id});
    return id;
}

void NotificationServer::CloseNotification(uint id) {
    _closed.push_back(id);
    // Reason 3 is the specification's "closed by a call to CloseNotification".
    Q_EMIT NotificationClosed(id, 3);
}

QStringList NotificationServer::GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }

QString NotificationServer::GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
    vendor = QStringLiteral("obrisk tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("test notification server");
}

void NotificationServer::click(uint id, const QString& action) {
    Q_EMIT ActionInvoked(id, action);
    // The action comes first, then the close with reason 2 (dismissed by the user).
    Q_EMIT NotificationClosed(id, 2);
}

PrivateBus::PrivateBus() {
    _daemon.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--print-address=1"});
    if (!_daemon.waitForStarted(5000)) return;
    // Waits until a whole line is there or 5 s pass with no output; after a timeout the address
    // may be empty.
    while (!_daemon.canReadLine() && _daemon.waitForReadyRead(5000)) {}
    _address = QString::fromUtf8(_daemon.readLine()).trimmed();
}

PrivateBus::~PrivateBus() {
    if (_daemon.state() == QProcess::NotRunning) return;
    _daemon.terminate();
    // Asks the daemon to end first, and kills it only if it is still running after 5 s.
    if (!_daemon.waitForFinished(5000)) _daemon.kill();
    _daemon.waitForFinished(5000);
}

}  // namespace obrisk::test
