#pragma once

// A connection to a name as RFC 8305 (Happy Eyeballs) makes it: the name's
// addresses are tried in turn by family, the next attempt starting a moment
// after the last one (at once when it fails) while the earlier ones go on,
// and the first connection made wins. Where one family's route is broken
// (IPv6 behind many home routers) the other is reached a moment later
// instead of after that attempt's own time-out.

#include "core/base/timing.h"

#include <QAbstractSocket>
#include <QCoroTask>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <chrono>

namespace obrisk {

// The order to try a name's addresses in: the families take turns, the
// family of the resolver's first address first, each family in the
// resolver's own order.
QList<QHostAddress> interleavedByFamily(const QList<QHostAddress>& addresses);

struct RacedConnection {
    // The winner, connected, without a parent: a QSslSocket (not yet
    // encrypted) when the race was for one. Null when there is none.
    QAbstractSocket* socket = nullptr;
    // Without a winner: whether the deadline passed first, else the last
    // attempt's error (HostNotFoundError when the name has no address).
    bool timedOut = false;
    QAbstractSocket::SocketError error = QAbstractSocket::UnknownSocketError;
    QString errorText;
};

// Connects to `host` (a name, looked up without blocking, or a literal
// address) at `port` directly, never through a proxy. `attemptDelay` is
// the wait before the next address is tried while the earlier attempts
// are still on. Every attempt but the winner is aborted.
QCoro::Task<RacedConnection> raceConnection(QString host, quint16 port, bool secure, Millis attemptDelay,
                                            std::chrono::steady_clock::time_point deadline);

}  // namespace obrisk
