#pragma once

// The message port between the headless service and the desktop program: a
// named local socket in the user's runtime folder that the desktop program
// listens on while it runs. Each message is one line of JSON.

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QString>
#include <boost/json.hpp>

#include <chrono>
#include <vector>

namespace obrisk {

QString statusPortName();

// The service's end. When nobody listens, a send does nothing.
class StatusPortSender : public QObject {
    Q_OBJECT
public:
    explicit StatusPortSender(QString name = statusPortName(), QObject* parent = nullptr);

    void send(const boost::json::object& message);
    // Delivers what is still queued, blocking at most `limit`; for shutdown.
    void finish(std::chrono::milliseconds limit);

private:
    void _flush();
    QString _name;
    QLocalSocket _socket;
    std::vector<QByteArray> _pending;
};

// The desktop program's end, opened at start-up. Nothing is done with the
// messages beyond `received`.
class StatusPortListener : public QObject {
    Q_OBJECT
public:
    explicit StatusPortListener(QString name = statusPortName(), QObject* parent = nullptr);
    // Gives whether the port is open. A socket left behind by a program that
    // ended is replaced; one that another program still serves is not.
    bool listen();

Q_SIGNALS:
    void received(QByteArray line);

private:
    void _accept();
    QString _name;
    QLocalServer _server;
};

}  // namespace obrisk
