/*
 * Carries one-line JSON messages from the service to the desktop program over a local socket named
 * in the user's runtime folder. The sender queues each line and writes the queue once its socket
 * is connected, starting a connection on demand. The listener accepts any number of senders and
 * emits each complete line without its newline.
 */
#include "platform/status_port.h"

#include "platform/agent_lock.h"

#include <QDeadlineTimer>

namespace obrisk {

QString statusPortName() { return QString::fromStdString(userRuntimeDir()) + "/obrisk-agent-status"; }

StatusPortSender::StatusPortSender(QString name, QObject* parent) : QObject(parent), _name(std::move(name)) {
    connect(&_socket, &QLocalSocket::connected, this, &StatusPortSender::_flush);
    // Aborting puts the socket back in the unconnected state, so the next send starts a fresh
    // connection attempt.
    connect(&_socket, &QLocalSocket::errorOccurred, this, [this] {
        // Nobody listens (or the listener went away): what was queued is dropped.
        _pending.clear();
        _socket.abort();
    });
}

void StatusPortSender::send(const boost::json::object& message) {
    _pending.push_back(QByteArray::fromStdString(boost::json::serialize(message)) + '\n');
    switch (_socket.state()) {
    case QLocalSocket::ConnectedState: _flush(); break;
    // Only an unconnected socket starts connecting; while it connects, lines just accumulate and
    // the connected signal writes them in order.
    case QLocalSocket::UnconnectedState: _socket.connectToServer(_name); break;
    default: break;  // connected() flushes
    }
}

void StatusPortSender::_flush() {
    for (const auto& line : _pending) _socket.write(line);
    _pending.clear();
}

void StatusPortSender::finish(std::chrono::milliseconds limit) {
    // One deadline covers both waits: with a 500 ms limit and 200 ms spent connecting, at most 300
    // ms remain for writing.
    QDeadlineTimer deadline(limit);
    if (_socket.state() == QLocalSocket::ConnectingState)
        _socket.waitForConnected(static_cast<int>(deadline.remainingTime()));
    if (_socket.state() != QLocalSocket::ConnectedState) return;
    _flush();
    // A wait can return after only part of the data went out, hence the loop; a false return, from
    // an error or a timeout, ends it.
    while (_socket.bytesToWrite() > 0 && !deadline.hasExpired())
        if (!_socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) break;
    _socket.disconnectFromServer();
}

StatusPortListener::StatusPortListener(QString name, QObject* parent) : QObject(parent), _name(std::move(name)) {
    connect(&_server, &QLocalServer::newConnection, this, &StatusPortListener::_accept);
}

bool StatusPortListener::listen() {
    if (_server.listen(_name)) return true;
    // The name is in use. A listener that answers within 100 ms keeps it; otherwise the name
    // counts as left over and is removed before a second try.
    if (_server.serverError() != QAbstractSocket::AddressInUseError) return false;
    QLocalSocket probe;
    probe.connectToServer(_name);
    if (probe.waitForConnected(100)) return false;
    QLocalServer::removeServer(_name);
    return _server.listen(_name);
}

void StatusPortListener::_accept() {
    while (QLocalSocket* socket = _server.nextPendingConnection()) {
        // Each accepted socket is deleted once its peer disconnects.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            while (socket->canReadLine()) {
                QByteArray line = socket->readLine();
                // canReadLine guarantees the line ends in its newline, so chop(1) removes exactly
                // that; a partial line stays buffered until its newline arrives.
                line.chop(1);
                Q_EMIT received(line);
            }
        });
    }
}

}  // namespace obrisk
