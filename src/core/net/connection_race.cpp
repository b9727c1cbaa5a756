/*
 * Opens a TCP or TLS socket to a host by racing connection attempts over its addresses,
 * alternating address families. ConnectionRace owns the lookup, the attempts under way and a
 * timer: each attempt starts the next address after a delay, or at once when it fails. The first
 * socket to connect wins and the rest are aborted, and finished is emitted queued. raceConnection
 * runs one race under a deadline and hands back the winning socket or the last error; the race is
 * destroyed when it returns, ending whatever was still under way.
 */
#include "core/net/connection_race.h"

#include <QCoroSignal>
#include <QHostInfo>
#include <QNetworkProxy>
#include <QObject>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace obrisk {

namespace {

// One race: the lookup, the attempts under way and the addresses still to
// try. Its attempts are its children until one wins and is taken.
class ConnectionRace : public QObject {
    Q_OBJECT
public:
    ConnectionRace(QString host, quint16 port, bool secure, Millis attemptDelay)
        : _host(std::move(host)), _port(port), _secure(secure), _attemptDelay(attemptDelay) {
        // Each time the timer fires it starts exactly one more attempt.
        _next.setSingleShot(true);
        connect(&_next, &QTimer::timeout, this, &ConnectionRace::_startNext);
    }

    ~ConnectionRace() override {
        // A lookup still under way is aborted, and every remaining attempt is discarded rather
        // than deleted at once.
        if (_lookup != -1) QHostInfo::abortHostLookup(_lookup);
        for (QAbstractSocket* attempt : _attempts) _discard(attempt);
    }

    void start() {
        QHostAddress literal;
        // An IP literal skips the lookup, and _found runs within start itself.
        if (literal.setAddress(_host)) {
            _found({literal});
            return;
        }
        _lookup = QHostInfo::lookupHost(_host, this, [this](const QHostInfo& info) {
            _lookup = -1;
            // A failed lookup is treated as an empty list, which _found reports as host not found.
            _found(info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress>());
        });
    }

    bool done() const { return _done; }

    // The winner, now the caller's; null when there was none.
    QAbstractSocket* takeWinner() {
        // _winner is left null, so a second call returns null; clearing the parent keeps the
        // race's destruction from deleting the socket now owned by the caller.
        QAbstractSocket* winner = std::exchange(_winner, nullptr);
        if (winner) winner->setParent(nullptr);
        return winner;
    }

    QAbstractSocket::SocketError error() const { return _error; }
    const QString& errorText() const { return _errorText; }

Q_SIGNALS:
    // Queued: whoever hears it may delete the race.
    void finished();

private:
    void _found(const QList<QHostAddress>& addresses) {
        _queue = interleavedByFamily(addresses);
        if (_queue.isEmpty()) {
            // As Qt's sockets say it when they look the name up themselves.
            _error = QAbstractSocket::HostNotFoundError;
            _errorText = QStringLiteral("Host not found");
            _finish();
            return;
        }
        _startNext();
    }

    void _startNext() {
        // Guards against the timer or a failure starting an attempt after a win, or when no
        // address is left.
        if (_done || _queue.isEmpty()) return;
        const QHostAddress address = _queue.takeFirst();
        // Attempts are the race's children, so destroying the race frees any not yet discarded.
        QAbstractSocket* attempt = _secure ? new QSslSocket(this) : new QTcpSocket(this);
        attempt->setProxy(QNetworkProxy::NoProxy);
        _attempts.push_back(attempt);
        connect(attempt, &QAbstractSocket::connected, this, [this, attempt] { _won(attempt); });
        connect(attempt, &QAbstractSocket::errorOccurred, this, [this, attempt] { _failed(attempt); });
        // The timer is armed only when another address waits, and every new attempt restarts it.
        if (!_queue.isEmpty()) _next.start(_attemptDelay);
        // May fail at once (an unreachable network), which starts the next.
        // A plain socket is unbuffered: its reader takes the kernel's bytes
        // straight into its own buffer, without a copy through Qt's.
        attempt->connectToHost(address, _port,
                               _secure ? QIODevice::ReadWrite : QIODevice::ReadWrite | QIODevice::Unbuffered);
    }

    void _won(QAbstractSocket* attempt) {
        // The winner's signals are cut from the race so its later errors never reach _failed.
        disconnect(attempt, nullptr, this, nullptr);
        std::erase(_attempts, attempt);
        _winner = attempt;
        for (QAbstractSocket* other : _attempts) _discard(other);
        _attempts.clear();
        _finish();
    }

    void _failed(QAbstractSocket* attempt) {
        if (_done) return;
        // The most recent failure is the one reported when every attempt fails.
        _error = attempt->error();
        _errorText = attempt->errorString();
        std::erase(_attempts, attempt);
        _discard(attempt);
        // A failure starts the next address at once. For example with addresses A, B, C and a 250
        // ms delay, if A fails after 50 ms then B starts at 50 ms and C at 300 ms, unless B fails
        // sooner.
        if (!_queue.isEmpty()) {
            _next.stop();
            _startNext();
        } else if (_attempts.empty()) {
            _finish();
        }
    }

    // Ends an attempt; it may be inside one of its own signals.
    void _discard(QAbstractSocket* attempt) {
        // The parent is cleared so the race's destructor does not free the socket again, and
        // deleteLater is used because this may run inside the socket's own signal.
        disconnect(attempt, nullptr, this, nullptr);
        attempt->setParent(nullptr);
        attempt->abort();
        attempt->deleteLater();
    }

    void _finish() {
        _done = true;
        _next.stop();
        // Queued, so a listener may delete the race without the race's own code, such as _won
        // inside a socket's signal, still running.
        QMetaObject::invokeMethod(this, &ConnectionRace::finished, Qt::QueuedConnection);
    }

    QString _host;
    quint16 _port;
    bool _secure;
    Millis _attemptDelay;
    int _lookup = -1;
    QList<QHostAddress> _queue;
    std::vector<QAbstractSocket*> _attempts;
    QTimer _next;
    QAbstractSocket* _winner = nullptr;
    QAbstractSocket::SocketError _error = QAbstractSocket::UnknownSocketError;
    QString _errorText;
    bool _done = false;
};

}  // namespace

QList<QHostAddress> interleavedByFamily(const QList<QHostAddress>& addresses) {
    if (addresses.isEmpty()) return {};
    // The family of the first address leads the order.
    const auto firstFamily = addresses.first().protocol();
    QList<QHostAddress> first;
    QList<QHostAddress> other;
    for (const QHostAddress& address : addresses) (address.protocol() == firstFamily ? first : other).append(address);
    QList<QHostAddress> ordered;
    ordered.reserve(addresses.size());
    // For example [v6a, v6b, v6c, v4a] becomes [v6a, v4a, v6b, v6c].
    for (qsizetype i = 0; i < std::max(first.size(), other.size()); ++i) {
        if (i < first.size()) ordered.append(first[i]);
        if (i < other.size()) ordered.append(other[i]);
    }
    return ordered;
}

QCoro::Task<RacedConnection> raceConnection(QString host, quint16 port, bool secure, Millis attemptDelay,
                                            std::chrono::steady_clock::time_point deadline) {
    auto race = std::make_unique<ConnectionRace>(std::move(host), port, secure, attemptDelay);
    race->start();
    // The time left is measured after start, which for a literal address may already have started
    // the first attempt.
    const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    RacedConnection result;
    // A deadline already past gives a timeout without waiting; the race is destroyed on return.
    if (left <= Millis(0)) {
        result.timedOut = true;
        co_return result;
    }
    const auto finished = co_await qCoro(race.get(), &ConnectionRace::finished, left);
    // qCoro with a timeout gives an empty optional when finished was not emitted in time.
    if (!finished) {
        result.timedOut = true;
        co_return result;
    }
    result.socket = race->takeWinner();
    // The error and its text are copied either way; with a winner they may still hold an earlier
    // attempt's failure.
    result.error = race->error();
    result.errorText = race->errorText();
    co_return result;
}

}  // namespace obrisk

#include "connection_race.moc"
