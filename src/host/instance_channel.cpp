#include "instance_channel.h"

#include "platform/agent_lock.h"

#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QThread>

namespace obrisk::host {

InstanceChannel::InstanceChannel(QString path, QObject* parent)
    : QObject(parent), _path(std::move(path)), _lock(_path + QStringLiteral(".lock")) {
    // Only a lock whose process is gone counts as stale, however old it is.
    _lock.setStaleLockTime(0);
    // Only this user may talk to the running instance.
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&_server, &QLocalServer::newConnection, this, &InstanceChannel::_accept);
}

QString InstanceChannel::defaultPath() {
    return QString::fromStdString(userRuntimeDir()) + QStringLiteral("/obrisk-desktop");
}

bool InstanceChannel::claim() {
    if (!_lock.tryLock(0)) return false;
    // A socket left behind by an instance that crashed is ours to replace.
    QLocalServer::removeServer(_path);
    // Without the socket this instance still runs; a second start then
    // cannot hand over and says so.
    _server.listen(_path);
    return true;
}

void InstanceChannel::serve(AppWindow* window, MoreRequests more) {
    _window = window;
    _more = std::move(more);
}

void InstanceChannel::_accept() {
    while (QLocalSocket* socket = _server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { _read(socket); });
        _read(socket);
    }
}

void InstanceChannel::_read(QLocalSocket* socket) {
    while (socket->canReadLine()) {
        const QByteArray request = socket->readLine().trimmed();
        if (const QByteArray answer = _more ? _more(request) : QByteArray(); !answer.isEmpty()) {
            socket->write(answer + '\n');
            // Out before a request that ends the program (the tray's Quit) does.
            socket->flush();
            continue;
        }
        if (_window) {
            if (request == "show")
                _window->show();
            else if (request == "close")
                _window->close();
        }
        socket->write(_window && _window->isVisible() ? "visible\n" : "hidden\n");
    }
}

bool InstanceChannel::askToShow(const QString& path, std::chrono::milliseconds limit) {
    QDeadlineTimer deadline(limit);
    QLocalSocket socket;
    // The running instance may still be starting up: try until it listens.
    for (;;) {
        socket.connectToServer(path);
        if (socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) break;
        if (deadline.hasExpired()) return false;
        QThread::msleep(50);
    }
    socket.write("show\n");
    while (!deadline.hasExpired()) {
        if (socket.canReadLine()) return socket.readLine().trimmed() == "visible";
        if (!socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) break;
    }
    return false;
}

}  // namespace obrisk::host
