#include "core/net/http_client.h"

#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/base/version.h"
#include "core/net/certificate_refusal.h"
#include "core/net/connection_race.h"
#include "core/net/tunnelling_proxy.h"

#include <QCoroSignal>
#include <QHostAddress>
#include <QNetworkReply>
#include <QSslSocket>
#include <QStringDecoder>
#include <QTcpSocket>

#include <sys/ioctl.h>
#include <sys/socket.h>
#if defined(Q_OS_LINUX)
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>
#include <optional>
#include <utility>

namespace obrisk {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUnreadable = "The server's answer could not be read.";
constexpr const char* kTooSlow = "The Zenthra server took too long to answer.";
// What a socket holds before it waits for its reader: pieces of this size
// keep the wake-ups few and the memory bounded. The size of the body's
// pieces: Qt reads into a block as large as what the kernel holds, up to this.
constexpr qint64 kSocketBuffer = ResponseFramer::kPiece;
// A body up to this size goes out in the head's write.
constexpr qsizetype kJoinedBodyMax = 64 * 1024;
// A streamed body is read in pieces of this size, and the next piece is
// handed to the socket once it holds less than this.
constexpr qint64 kBodyPiece = ResponseFramer::kPiece;
// Open connections kept per server between exchanges.
constexpr int kIdlePerOrigin = 4;
// Who sends every request: "Obrisk/VERSION (SYSTEM)".
#ifdef Q_OS_MACOS
constexpr const char* kUserAgentSystem = "macOS";
#else
constexpr const char* kUserAgentSystem = "Linux";
#endif

[[noreturn]] void throwUnreadable() { throw TransportError(QNetworkReply::ProtocolFailure, kUnreadable); }

[[noreturn]] void throwClosed() {
    throw TransportError(QNetworkReply::OperationCanceledError,
                         "The connection was closed before the server answered.");
}

QNetworkReply::NetworkError networkErrorOf(QAbstractSocket::SocketError error) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError: return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError: return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::HostNotFoundError: return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError: return QNetworkReply::TimeoutError;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError: return QNetworkReply::SslHandshakeFailedError;
    case QAbstractSocket::ProxyAuthenticationRequiredError: return QNetworkReply::ProxyAuthenticationRequiredError;
    case QAbstractSocket::ProxyConnectionRefusedError: return QNetworkReply::ProxyConnectionRefusedError;
    case QAbstractSocket::ProxyConnectionClosedError: return QNetworkReply::ProxyConnectionClosedError;
    case QAbstractSocket::ProxyConnectionTimeoutError: return QNetworkReply::ProxyTimeoutError;
    case QAbstractSocket::ProxyNotFoundError: return QNetworkReply::ProxyNotFoundError;
    case QAbstractSocket::ProxyProtocolError: return QNetworkReply::UnknownProxyError;
    default: return QNetworkReply::UnknownNetworkError;
    }
}

// Relays everything that can move an exchange on into one signal.
class SocketActivity : public QObject {
    Q_OBJECT
public:
    explicit SocketActivity(QAbstractSocket* socket) {
        connect(socket, &QIODevice::readyRead, this, &SocketActivity::happened);
        connect(socket, &QAbstractSocket::stateChanged, this, &SocketActivity::happened);
        connect(socket, &QAbstractSocket::errorOccurred, this, &SocketActivity::happened);
        connect(socket, &QIODevice::bytesWritten, this, &SocketActivity::happened);
        // The client deletes its sockets when it goes.
        connect(socket, &QObject::destroyed, this, &SocketActivity::happened);
    }

Q_SIGNALS:
    void happened();
};

// Waits for news on the socket; false when `until` came first.
QCoro::Task<bool> socketNews(QPointer<QAbstractSocket> socket, Clock::time_point until) {
    const auto left = std::chrono::duration_cast<Millis>(until - Clock::now());
    if (!socket) co_return true;
    if (left <= Millis(0)) co_return false;
    SocketActivity activity(socket.data());
    const auto seen = co_await qCoro(&activity, &SocketActivity::happened, left);
    co_return seen.has_value();
}

// Bytes written that the peer has not taken yet: the socket's own and the
// kernel's send queue, which shrinks as the peer takes them, long before
// the socket has room again.
qint64 undelivered(QAbstractSocket& socket) {
    qint64 queued = 0;
    const qintptr descriptor = socket.socketDescriptor();
#if defined(Q_OS_LINUX)
    int count = 0;
    if (descriptor >= 0 && ::ioctl(int(descriptor), SIOCOUTQ, &count) == 0) queued = count;
#elif defined(Q_OS_MACOS)
    int count = 0;
    socklen_t size = sizeof(count);
    if (descriptor >= 0 && ::getsockopt(int(descriptor), SOL_SOCKET, SO_NWRITE, &count, &size) == 0) queued = count;
#endif
    return socket.bytesToWrite() + queued;
}

// When an exchange must end: a fixed time for the answer's head where the
// request sets one; otherwise, and for the body, a time without progress
// either way.
class Deadline {
public:
    explicit Deadline(const HttpRequest& request)
        : _stall(request.stallLimit), _look(std::clamp(request.stallLimit / 4, Millis(10), Millis(1000))),
          _headBound(request.headLimit.has_value()),
          _at(Clock::now() + request.headLimit.value_or(request.stallLimit)) {}

    // When the exchange ends unless bytes move before.
    Clock::time_point at() const { return _at; }

    // Bytes moved, one way or the other.
    void moved(bool headDone) {
        if (headDone || !_headBound) _at = Clock::now() + _stall;
    }

    // Waits for news on the socket; while bytes wait to be delivered, also
    // looks now and then whether the peer took some. False once the
    // deadline has passed.
    QCoro::Task<bool> wait(QPointer<QAbstractSocket> socket, bool headDone) {
        const qint64 before = socket ? undelivered(*socket) : 0;
        const auto until = before > 0 ? std::min(_at, Clock::now() + _look) : _at;
        const bool news = co_await socketNews(socket, until);
        if (before > 0 && socket && undelivered(*socket) < before) moved(headDone);
        co_return news || Clock::now() < _at;
    }

private:
    Millis _stall;
    Millis _look;
    bool _headBound;
    Clock::time_point _at;
};

QString originOf(const QUrl& url) {
    return url.scheme() + QLatin1String("://") + url.host() + QLatin1Char(':') +
           QString::number(url.port(url.scheme() == QLatin1String("https") ? 443 : 80));
}

QByteArray targetOf(const QUrl& url) {
    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty()) target = "/";
    if (url.hasQuery()) target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    return target;
}

bool holdsLineBreak(const QByteArray& text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// A CR, LF or NUL in a header would end its line early and let what follows
// pass for a header or a request of its own. (QUrl encodes them in a target.)
void refuseLineBreaks(const HttpRequest& request) {
    for (const auto& [name, value] : request.headers) {
        if (holdsLineBreak(name) || holdsLineBreak(value)) {
            const std::string named = holdsLineBreak(name) ? "a header" : "the header \"" + name.toStdString() + '"';
            throw TransportError(QNetworkReply::ProtocolInvalidOperationError,
                                 "The request was not sent: " + named + " holds a line break or a NUL.");
        }
    }
}

QByteArray requestHead(const HttpRequest& request) {
    QByteArray host = request.url.host(QUrl::FullyEncoded).toUtf8();
    if (host.contains(':')) host = '[' + host + ']';
    if (request.url.port() != -1) host += ':' + QByteArray::number(request.url.port());

    QByteArray head;
    head.reserve(256);
    head += request.method + ' ' + targetOf(request.url) + " HTTP/1.1\r\nHost: " + host + "\r\n";
    head += QByteArray("User-Agent: Obrisk/") + kAgentVersion + " (" + kUserAgentSystem + ")\r\n";
    for (const auto& [name, value] : request.headers) head += name + ": " + value + "\r\n";
    const qint64 length = request.bodySource ? request.bodySource->size : request.body.size();
    if (length > 0 || request.method == "POST" || request.method == "PUT") {
        head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    }
    head += "\r\n";
    return head;
}

// Ends the socket's connection at once: nothing it still holds is sent.
void drop(QAbstractSocket* socket) {
    socket->abort();
    socket->deleteLater();
}

// The failure of a connection that ended before its answer did.
[[noreturn]] void throwEnded(const HttpRequest& request, QAbstractSocket* socket, bool headDone) {
    const auto code = networkErrorOf(socket->error());
    std::string text = socket->errorString().toStdString();
    std::optional<CertificateRefusal> refusal;
    if (const auto* tls = qobject_cast<QSslSocket*>(socket); tls && code == QNetworkReply::SslHandshakeFailedError) {
        // Qt words a handshake stopped at a certificate error as OpenSSL does, which says little.
        if (const auto error = certificateErrorOf(*tls)) {
            text = error->errorString().toStdString();
            refusal = certificateRefusalOf(*error);
        }
    }
    if (code == QNetworkReply::SslHandshakeFailedError && text.find("handshake") == std::string::npos) {
        text = "SSL handshake failed: " + text;
    }
    // The address only: never a header or a body.
    qCDebug(lcApi).noquote() << request.method << request.url.toString(QUrl::RemoveQuery) << "failed:" << code
                             << QString::fromStdString(text);
    drop(socket);
    if (headDone) throw TransportError(QNetworkReply::RemoteHostClosedError, kUnreadable);
    throw TransportError(code, text, std::move(refusal));
}

[[noreturn]] void throwTimedOut(const HttpRequest& request, QAbstractSocket* socket) {
    qCDebug(lcApi).noquote() << request.method << request.url.toString(QUrl::RemoveQuery) << "timed out";
    if (socket) drop(socket);
    throw TimeoutError(kTooSlow);
}

void writeRequest(QAbstractSocket& socket, const QByteArray& head, const QByteArray& body) {
    if (body.size() <= kJoinedBodyMax) {
        socket.write(head + body);
        return;
    }
    // The socket keeps a reference to a large body instead of a copy.
    socket.write(head);
    socket.write(body);
}

// How a streamed body's sending ended.
enum class Sent { Whole, Stopped, Late };

// Hands the body's pieces to the socket as it drains, one piece read ahead.
// Stops early when the answer begins or the connection ends, which the
// answer's reading then deals with.
QCoro::Task<Sent> streamBody(QPointer<QAbstractSocket> socket, BodySource body, Deadline* deadline) {
    const auto readAt = [&body](qint64 offset) { return body.read(offset, std::min(kBodyPiece, body.size - offset)); };
    std::optional<QCoro::Task<QByteArray>> next;
    if (body.size > 0) next.emplace(readAt(0));
    const auto stop = [&socket] {
        return !socket || socket->state() == QAbstractSocket::UnconnectedState || socket->bytesAvailable() > 0;
    };
    for (qint64 offset = 0; offset < body.size;) {
        QCoro::Task<QByteArray> reading = std::move(*next);
        next.reset();
        const QByteArray piece = co_await std::move(reading);
        if (piece.size() != std::min(kBodyPiece, body.size - offset)) throwUnreadable();
        if (stop()) co_return Sent::Stopped;
        socket->write(piece);
        offset += piece.size();
        if (offset < body.size) next.emplace(readAt(offset));
        while (!stop() && socket->bytesToWrite() > kBodyPiece) {
            if (!co_await deadline->wait(socket, false)) co_return Sent::Late;
        }
        if (stop()) co_return Sent::Stopped;
    }
    co_return Sent::Whole;
}

// Hands a body's pieces to the request's sink. Two may be taken at once, so
// that the taker starts on the next piece the moment it is done with one
// instead of waiting for this thread to hand it over.
class PieceFeed {
public:
    explicit PieceFeed(const std::function<QCoro::Task<void>(QByteArray)>& sink) : _sink(sink) {}

    QCoro::Task<void> give(QByteArray piece) {
        if (_taking.size() == kPiecesTaken) co_await _takeOldest();
        if (!piece.isEmpty()) _taking.push_back(_sink(std::move(piece)));
    }

    // Waits until every piece given is taken; throws the first failure.
    QCoro::Task<void> settle() {
        std::exception_ptr failure;
        while (!_taking.empty()) {
            try {
                co_await _takeOldest();
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
    }

private:
    static constexpr size_t kPiecesTaken = 2;

    QCoro::Task<void> _takeOldest() {
        QCoro::Task<void> taking = std::move(_taking.front());
        _taking.pop_front();
        co_await std::move(taking);
    }

    const std::function<QCoro::Task<void>(QByteArray)>& _sink;
    std::deque<QCoro::Task<void>> _taking;
};

// Moves what the socket holds into the framer; false when it held nothing
// or the framer has no room until a piece is taken. An unbuffered socket
// learns that the server closed only by reading, so it is always read.
bool readInto(QAbstractSocket& socket, ResponseFramer& framer) {
    if (!socket.openMode().testFlag(QIODevice::Unbuffered) && socket.bytesAvailable() <= 0) return false;
    const std::span<char> room = framer.room();
    if (room.empty()) return false;
    const qint64 read = socket.read(room.data(), qint64(room.size()));
    if (read <= 0) return false;
    framer.received(read);
    return true;
}

// Whether a connection kept open meanwhile is still quiet: not closed by
// the server (a FIN the event loop has not seen yet) and holding no bytes
// nobody asked for. Asked of the kernel, so that a request that must not
// reach the server twice is not written into a connection already gone.
bool stillQuiet(QAbstractSocket& socket) {
    if (socket.state() != QAbstractSocket::ConnectedState || socket.bytesAvailable() > 0) return false;
    const qintptr descriptor = socket.socketDescriptor();
    if (descriptor < 0) return true;
    char byte = 0;
    const ssize_t peeked = ::recv(int(descriptor), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

HttpClient::HttpClient(Millis attemptDelay)
    : _proxies(std::make_unique<TunnellingProxyFactory>()), _attemptDelay(attemptDelay) {}

HttpClient::~HttpClient() = default;

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request) {
    const QPointer<HttpClient> self(this);
    const QString scheme = request.url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        throw TransportError(QNetworkReply::ProtocolUnknownError,
                             "Protocol \"" + scheme.toStdString() + "\" is unknown");
    }
    refuseLineBreaks(request);
    const QString origin = originOf(request.url);
    const QByteArray head = requestHead(request);
    Deadline deadline(request);
    for (bool retried = false;; retried = true) {
        if (!self) throwClosed();
        QPointer<QAbstractSocket> socket = _takeIdle(origin);
        const bool reused = socket;
        if (!socket) {
            QUrl url = request.url;  // named: see docs/HACKING.md, coroutines
            socket = co_await _open(std::move(url), deadline.at());
        }
        // A socket that failed at once (an unreachable network) keeps its own error.
        if (socket->state() != QAbstractSocket::UnconnectedState) writeRequest(*socket, head, request.body);
        // Whether the whole request went out: a connection whose request was
        // cut short would read the next request as the rest of this body.
        bool whole = true;
        if (request.bodySource) {
            Sent sent = Sent::Stopped;
            try {
                BodySource body = *request.bodySource;  // named: see docs/HACKING.md, coroutines
                sent = co_await streamBody(socket, std::move(body), &deadline);
            } catch (...) {
                if (socket) drop(socket);
                throw;
            }
            if (!socket || !self) throwClosed();
            if (sent == Sent::Late) throwTimedOut(request, socket);
            whole = sent == Sent::Whole;
        }

        ResponseFramer framer({.headOnly = request.method == "HEAD",
                               .sinking = bool(request.bodySink),
                               .bodyLimit = request.bodyLimit,
                               .onBody = request.onBodyPiece});
        PieceFeed feed(request.bodySink);
        bool again = false;
        std::exception_ptr failure;
        try {
            while (!framer.done()) {
                if (framer.pieceFull()) {
                    QByteArray piece = framer.takePiece();
                    co_await feed.give(std::move(piece));
                    if (!socket || !self) throwClosed();
                    continue;
                }
                if (readInto(*socket, framer)) {
                    deadline.moved(framer.headDone());
                    continue;
                }
                // Whatever an ended socket held has been read: nothing more comes.
                if (socket->state() == QAbstractSocket::UnconnectedState) {
                    if (framer.closed()) break;
                    // A kept connection the server closed meanwhile: once
                    // more on a new one, where asking twice does no harm.
                    if (reused && !retried && !framer.begun() && request.repeatable) {
                        drop(socket);
                        again = true;
                        break;
                    }
                    throwEnded(request, socket, framer.headDone());
                }
                if (!co_await deadline.wait(socket, framer.headDone())) throwTimedOut(request, socket);
                if (!socket || !self) throwClosed();
            }
            QByteArray last = framer.takePiece();
            co_await feed.give(std::move(last));
            co_await feed.settle();
            if (!socket || !self) throwClosed();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // A piece still being taken is waited for: the sink's state must
            // not outlive the exchange. The first failure is the one told.
            try {
                co_await feed.settle();
            } catch (...) {
                // Told already: the exchange's own failure.
            }
            if (socket) drop(socket);
            std::rethrow_exception(failure);
        }
        if (again) continue;
        if (whole && socket->bytesToWrite() == 0 && framer.keepAlive() && !framer.hasExcess()) {
            _keepIdle(socket, origin);
        } else {
            drop(socket);
        }
        co_return framer.take();
    }
}

QAbstractSocket* HttpClient::_takeIdle(const QString& origin) {
    while (true) {
        const auto found = _idle.find(origin);
        if (found == _idle.end()) return nullptr;
        QPointer<QAbstractSocket> socket = found.value();
        _idle.erase(found);
        if (!socket) continue;
        if (!stillQuiet(*socket)) {
            drop(socket);
            continue;
        }
        return socket;
    }
}

void HttpClient::_keepIdle(QAbstractSocket* socket, const QString& origin) {
    if (_idle.count(origin) >= kIdlePerOrigin) {
        drop(socket);
        return;
    }
    _idle.insert(origin, socket);
}

QCoro::Task<QAbstractSocket*> HttpClient::_open(QUrl url, std::chrono::steady_clock::time_point deadline) {
    const QPointer<HttpClient> self(this);
    const bool secure = url.scheme() == QLatin1String("https");
    const quint16 port = url.port(secure ? 443 : 80);
    const QNetworkProxy proxy = _proxyFor(url);
    QAbstractSocket* socket = nullptr;
    if (proxy.type() == QNetworkProxy::NoProxy) {
        // The name's addresses raced, each family given its chance.
        const RacedConnection raced = co_await raceConnection(url.host(), port, secure, _attemptDelay, deadline);
        if (!self) {
            if (raced.socket) drop(raced.socket);
            throwClosed();
        }
        if (raced.timedOut) {
            qCDebug(lcApi).noquote() << "Connecting to" << url.authority() << "timed out";
            throw TimeoutError(kTooSlow);
        }
        if (!raced.socket) {
            qCDebug(lcApi).noquote() << "Connecting to" << url.authority() << "failed:" << raced.errorText;
            throw TransportError(networkErrorOf(raced.error), raced.errorText.toStdString());
        }
        socket = raced.socket;
        socket->setParent(this);
    } else {
        // The proxy looks the name up.
        socket = secure ? new QSslSocket(this) : new QTcpSocket(this);
        socket->setProxy(proxy);
    }
    socket->setReadBufferSize(kSocketBuffer);
    auto* tls = secure ? static_cast<QSslSocket*>(socket) : nullptr;
    if (tls) stopHandshakeAtCertificateError(*tls);
    // Nagle's algorithm would hold each request's last small piece until the
    // server acknowledges the rest, which servers delay by tens of milliseconds.
    if (socket->state() == QAbstractSocket::ConnectedState) {
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        if (tls) {
            // Connected to an address: the certificate is checked against the name.
            tls->setPeerVerifyName(url.host());
            tls->startClientEncryption();
        }
        co_return socket;
    }
    connect(socket, &QAbstractSocket::connected, socket,
            [socket] { socket->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
    if (tls) {
        tls->connectToHostEncrypted(url.host(), port);
    } else {
        socket->connectToHost(url.host(), port);
    }
    co_return socket;
}

QNetworkProxy HttpClient::_proxyFor(const QUrl& url) {
    // Loopback names are never sent through a proxy.
    const QString host = url.host();
    QHostAddress address;
    if (host == QLatin1String("localhost") || host.endsWith(QLatin1String(".localhost")) ||
        (address.setAddress(host) && address.isLoopback())) {
        return QNetworkProxy::NoProxy;
    }
    const QList<QNetworkProxy> proxies = _proxies->queryProxy(QNetworkProxyQuery(url));
    if (proxies.isEmpty() || proxies.first().type() == QNetworkProxy::DefaultProxy) return QNetworkProxy::NoProxy;
    return proxies.first();
}

std::string decodeBody(const QByteArray& body, const QByteArray& contentType) {
    const QList<QByteArray> parts = contentType.split(';');
    const QByteArray mime = parts.value(0).trimmed().toLower();
    std::optional<QStringConverter::Encoding> encoding;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray part = parts[i].trimmed();
        const qsizetype eq = part.indexOf('=');
        if (eq < 0 || part.left(eq).trimmed().toLower() != "charset") continue;
        QByteArray name = part.mid(eq + 1).trimmed();
        if (name.size() >= 2 && name.startsWith('"') && name.endsWith('"')) name = name.mid(1, name.size() - 2);
        encoding = QStringConverter::encodingForName(name.constData());
    }
    if (!encoding) encoding = mime == "application/json" ? QStringConverter::Utf8 : QStringConverter::Latin1;
    if (*encoding == QStringConverter::Utf8) return body.toStdString();
    QStringDecoder decoder(*encoding);
    const QString text = decoder(body);
    return text.toUtf8().toStdString();
}

}  // namespace obrisk

#include "http_client.moc"
