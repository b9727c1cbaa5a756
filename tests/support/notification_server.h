#pragma once

// A notification server of the test's own: it owns
// org.freedesktop.Notifications on a bus, records what it is asked and
// clicks what the test says, as a desktop's server would.

#include <QDBusConnection>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QVariantMap>

#include <vector>

namespace obrisk::test {

class NotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Notification {
        QString appName;
        uint replacesId;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        uint id;  // the id answered
    };

    explicit NotificationServer(QDBusConnection bus);
    ~NotificationServer() override;
    // Whether it owns the name on the bus.
    bool registered() const { return _registered; }

    const std::vector<Notification>& notified() const { return _notified; }
    const std::vector<uint>& closed() const { return _closed; }
    // The user clicks the notification `id` (its "default" action), or picks `action`.
    void click(uint id, const QString& action = QStringLiteral("default"));

public Q_SLOTS:
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout);
    void CloseNotification(uint id);
    QStringList GetCapabilities();
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);

Q_SIGNALS:
    void NotificationClosed(uint id, uint reason);
    void ActionInvoked(uint id, const QString& actionKey);

private:
    QDBusConnection _bus;
    bool _registered = false;
    uint _lastId = 0;
    std::vector<Notification> _notified;
    std::vector<uint> _closed;
};

// A D-Bus daemon of the test's own (a session bus nobody else uses).
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    // The bus's address; empty when dbus-daemon did not start.
    const QString& address() const { return _address; }

private:
    QProcess _daemon;
    QString _address;
};

}  // namespace obrisk::test
