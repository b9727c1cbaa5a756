#include "core/net/http_client.h"

#include "core/base/errors.h"
#include "core/base/log.h"
#include "core/net/certificate_refusal.h"
#include "core/net/connection_race.h"
#include "core/net/tunnelling_proxy.h"

#include <QCoroSignal>
#include <QHostAddress>
#include <QNetworkReply>
#include <QSslSocket>
#include <QStringDecoder>
#include <QTcpSocket>

#include <algorithm>
#include <charconv>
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
// An answer's head larger than this is not a server's.
constexpr qsizetype kHeadMax = 64 * 1024;
// What a socket holds before it waits for its reader: pieces of this size
// keep the wake-ups few and the memory bounded. Below a mebibyte, like the
// body's pieces (see kBodyPiece): Qt reads into a block as large as what
// the kernel holds, up to this.
constexpr qint64 kSocketBuffer = 512 * 1024;
// Room made for a body up front, whatever length its answer announces.
constexpr qsizetype kReserveMax = qsizetype(256) << 20;
// A body up to this size goes out in the head's write.
constexpr qsizetype kJoinedBodyMax = 64 * 1024;
// A streamed body is read in pieces of this size, and the next piece is
// handed to the socket once it holds less than this. Below a mebibyte: the
// programs map blocks that large apart (platform/memory.h), and a fresh
// mapping costs a page fault per page where a smaller block reuses the heap.
constexpr qint64 kBodyPiece = 512 * 1024;
// Open connections kept per server between exchanges.
constexpr int kIdlePerOrigin = 4;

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

// Waits for news on the socket; false when the deadline came first.
QCoro::Task<bool> socketNews(QPointer<QAbstractSocket> socket, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    if (!socket) co_return true;
    if (left <= Millis(0)) co_return false;
    SocketActivity activity(socket.data());
    const auto seen = co_await qCoro(&activity, &SocketActivity::happened, left);
    co_return seen.has_value();
}

QString originOf(const QUrl& url) {
    return url.scheme() + QLatin1String("://") + url.host() + QLatin1Char(':') +
           QString::number(url.port(url.scheme() == QLatin1String("https") ? 443 : 80));
}

QByteArray requestHead(const HttpRequest& request) {
    QByteArray target = request.url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty()) target = "/";
    if (request.url.hasQuery()) target += '?' + request.url.query(QUrl::FullyEncoded).toUtf8();
    QByteArray host = request.url.host(QUrl::FullyEncoded).toUtf8();
    if (host.contains(':')) host = '[' + host + ']';
    if (request.url.port() != -1) host += ':' + QByteArray::number(request.url.port());

    QByteArray head;
    head.reserve(256);
    head += request.method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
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

// Hands the body's pieces to the socket as it drains, one piece read ahead.
// Stops early when the answer begins or the connection ends, which the
// answer's reading then deals with; false when the deadline passed.
QCoro::Task<bool> streamBody(QPointer<QAbstractSocket> socket, BodySource body, Clock::time_point deadline) {
    const auto readAt = [&body](qint64 offset) { return body.read(offset, std::min(kBodyPiece, body.size - offset)); };
    std::optional<QCoro::Task<QByteArray>> next;
    if (body.size > 0) next.emplace(readAt(0));
    for (qint64 offset = 0; offset < body.size;) {
        QCoro::Task<QByteArray> reading = std::move(*next);
        next.reset();
        const QByteArray piece = co_await std::move(reading);
        if (piece.size() != std::min(kBodyPiece, body.size - offset)) throwUnreadable();
        if (!socket) co_return true;
        socket->write(piece);
        offset += piece.size();
        if (offset < body.size) next.emplace(readAt(offset));
        const auto stop = [&socket] {
            return !socket || socket->state() == QAbstractSocket::UnconnectedState || socket->bytesAvailable() > 0;
        };
        while (!stop() && socket->bytesToWrite() > kBodyPiece) {
            if (!co_await socketNews(socket, deadline)) co_return false;
        }
        if (stop()) co_return true;
    }
    co_return true;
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

// Reads one answer from what its socket has buffered, as far as it goes.
class AnswerReader {
public:
    AnswerReader(bool headOnly, bool sinking, const std::function<void(const char*, qsizetype)>& onBodyPiece)
        : _headOnly(headOnly), _sinking(sinking), _onBodyPiece(onBodyPiece) {}

    // Takes what the socket holds; true once the answer is whole. Throws
    // TransportError for an answer that is not HTTP. Stops at a full piece
    // for the sink, which must be taken before it goes on.
    bool advance(QAbstractSocket& socket) {
        while (_stage != Stage::Done && !pieceFull()) {
            if (_stage == Stage::Data || _stage == Stage::ChunkData || _stage == Stage::UntilClose) {
                if (!_readBody(socket)) return false;
                continue;
            }
            QByteArray line;
            if (!_readLine(socket, line)) return false;
            _takeLine(line);
        }
        return _stage == Stage::Done;
    }

    // The socket has ended: true when that ends the answer.
    bool endedByClose() {
        if (_stage != Stage::UntilClose) return false;
        _stage = Stage::Done;
        return true;
    }

    bool begun() const { return _received > 0; }
    qint64 received() const { return _received; }
    bool headDone() const { return _stage != Stage::StatusLine && _stage != Stage::Headers; }
    bool pieceFull() const { return _pieceFilled == kBodyPiece; }
    // The body read for the sink since the last piece was taken (empty when none).
    QByteArray takePiece() {
        _piece.truncate(_pieceFilled);
        _pieceFilled = 0;
        return std::exchange(_piece, {});
    }
    // Whether the connection may carry another exchange.
    bool reusable() const { return _stage == Stage::Done && _keepAlive; }
    HttpResponse take() {
        _response.body.truncate(_filled);
        return std::move(_response);
    }

private:
    enum class Stage { StatusLine, Headers, Data, ChunkSize, ChunkData, ChunkEnd, Trailer, UntilClose, Done };

    bool _readLine(QAbstractSocket& socket, QByteArray& line) {
        if (!socket.canReadLine()) {
            if (socket.bytesAvailable() > kHeadMax) throwUnreadable();
            return false;
        }
        line = socket.readLine(kHeadMax + 2);
        _received += line.size();
        if (!line.endsWith('\n')) throwUnreadable();
        if (_stage == Stage::StatusLine || _stage == Stage::Headers) {
            _headBytes += line.size();
            if (_headBytes > kHeadMax) throwUnreadable();
        }
        line.chop(line.endsWith("\r\n") ? 2 : 1);
        return true;
    }

    void _takeLine(const QByteArray& line) {
        switch (_stage) {
        case Stage::StatusLine: return _takeStatusLine(line);
        case Stage::Headers:
            if (line.isEmpty()) return _headEnded();
            return _takeHeader(line);
        case Stage::ChunkSize: {
            const qsizetype extension = line.indexOf(';');
            const QByteArray size = (extension < 0 ? line : line.first(extension)).trimmed();
            qint64 value = 0;
            const auto [end, error] = std::from_chars(size.constData(), size.constData() + size.size(), value, 16);
            if (size.isEmpty() || error != std::errc() || end != size.constData() + size.size() || value < 0) {
                throwUnreadable();
            }
            _left = value;
            _stage = value == 0 ? Stage::Trailer : Stage::ChunkData;
            return;
        }
        case Stage::ChunkEnd:
            if (!line.isEmpty()) throwUnreadable();
            _stage = Stage::ChunkSize;
            return;
        case Stage::Trailer:
            if (line.isEmpty()) _stage = Stage::Done;
            return;
        default: return;
        }
    }

    void _takeStatusLine(const QByteArray& line) {
        // "HTTP/1.1 200 OK"
        if (!line.startsWith("HTTP/1.") || line.size() < 12 || line[8] != ' ') throwUnreadable();
        const QByteArray code = line.mid(9, 3);
        bool ok = false;
        _response.status = code.toInt(&ok);
        if (!ok || _response.status < 100 || (line.size() > 12 && line[12] != ' ')) throwUnreadable();
        _keepAlive = line[7] == '1';
        _response.headers.clear();
        _stage = Stage::Headers;
    }

    void _takeHeader(const QByteArray& line) {
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) throwUnreadable();
        _response.headers.emplace_back(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }

    void _headEnded() {
        const int status = _response.status;
        // An interim answer ("100 Continue") comes before the real one.
        if (status < 200 && status != 101) {
            _stage = Stage::StatusLine;
            return;
        }
        if (_response.header("connection").toLower().contains("close")) _keepAlive = false;
        _toSink = _sinking && status >= 200 && status < 300;
        if (_headOnly || status == 204 || status == 304) {
            _stage = Stage::Done;
            return;
        }
        if (_response.header("transfer-encoding").toLower().contains("chunked")) {
            _stage = Stage::ChunkSize;
            return;
        }
        const QByteArray length = _response.header("content-length");
        if (length.isEmpty()) {
            _keepAlive = false;
            _stage = Stage::UntilClose;
            return;
        }
        bool ok = false;
        _left = length.toLongLong(&ok);
        if (!ok || _left < 0) throwUnreadable();
        if (!_toSink) _response.body = QByteArray(std::min<qint64>(_left, kReserveMax), Qt::Uninitialized);
        _stage = _left == 0 ? Stage::Done : Stage::Data;
    }

    // Reads body bytes; false when the socket has none left.
    bool _readBody(QAbstractSocket& socket) {
        qint64 wanted = socket.bytesAvailable();
        if (wanted <= 0) return false;
        if (_stage != Stage::UntilClose) wanted = std::min(wanted, _left);
        char* into = nullptr;
        if (_toSink) {
            if (_piece.isEmpty()) _piece = QByteArray(kBodyPiece, Qt::Uninitialized);
            wanted = std::min(wanted, kBodyPiece - _pieceFilled);
            into = _piece.data() + _pieceFilled;
        } else {
            if (_filled + wanted > _response.body.size()) {
                _response.body.resize(std::max<qsizetype>(_filled + wanted, _response.body.size() * 2));
            }
            into = _response.body.data() + _filled;
        }
        const qint64 read = socket.read(into, wanted);
        if (read <= 0) return false;
        if (_onBodyPiece) _onBodyPiece(into, read);
        (_toSink ? _pieceFilled : _filled) += read;
        _received += read;
        if (_stage == Stage::UntilClose) return true;
        _left -= read;
        if (_left == 0) _stage = _stage == Stage::Data ? Stage::Done : Stage::ChunkEnd;
        return true;
    }

    bool _headOnly;
    bool _sinking;
    const std::function<void(const char*, qsizetype)>& _onBodyPiece;
    Stage _stage = Stage::StatusLine;
    HttpResponse _response;
    qint64 _received = 0;
    qsizetype _headBytes = 0;
    qsizetype _filled = 0;
    // Whether this answer's body goes to the sink, in pieces.
    bool _toSink = false;
    QByteArray _piece;
    qsizetype _pieceFilled = 0;
    qint64 _left = 0;
    bool _keepAlive = true;
};

}  // namespace

QByteArray HttpResponse::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) return value;
    }
    return {};
}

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
    const QString origin = originOf(request.url);
    const QByteArray head = requestHead(request);
    auto deadline = Clock::now() + request.headLimit;
    for (bool retried = false;; retried = true) {
        QPointer<QAbstractSocket> socket = _takeIdle(origin);
        const bool reused = socket;
        if (!socket) {
            QUrl url = request.url;  // named: see docs/HACKING.md, coroutines
            socket = co_await _open(std::move(url), deadline);
        }
        // A socket that failed at once (an unreachable network) keeps its own error.
        if (socket->state() != QAbstractSocket::UnconnectedState) writeRequest(*socket, head, request.body);
        if (request.bodySource) {
            bool inTime = false;
            try {
                BodySource body = *request.bodySource;  // named: see docs/HACKING.md, coroutines
                inTime = co_await streamBody(socket, std::move(body), deadline);
            } catch (...) {
                if (socket) drop(socket);
                throw;
            }
            if (!inTime) throwTimedOut(request, socket);
            if (!socket || !self) throwClosed();
        }

        AnswerReader reader(request.method == "HEAD", bool(request.bodySink), request.onBodyPiece);
        PieceFeed feed(request.bodySink);
        bool again = false;
        std::exception_ptr failure;
        try {
            qint64 progress = 0;
            while (!reader.advance(*socket)) {
                if (reader.pieceFull()) {
                    QByteArray piece = reader.takePiece();
                    co_await feed.give(std::move(piece));
                    if (!socket || !self) throwClosed();
                    continue;
                }
                if (request.bodyStallLimit && reader.headDone() && reader.received() != progress) {
                    progress = reader.received();
                    deadline = Clock::now() + *request.bodyStallLimit;
                }
                // Whatever an ended socket held has been read: nothing more comes.
                if (socket->state() == QAbstractSocket::UnconnectedState) {
                    if (reader.endedByClose()) break;
                    // A kept connection the server closed meanwhile: once more on a new one.
                    if (reused && !retried && !reader.begun()) {
                        drop(socket);
                        again = true;
                        break;
                    }
                    throwEnded(request, socket, reader.headDone());
                }
                if (!co_await socketNews(socket, deadline)) throwTimedOut(request, socket);
                if (!socket || !self) throwClosed();
            }
            QByteArray last = reader.takePiece();
            co_await feed.give(std::move(last));
            co_await feed.settle();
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
        if (reader.reusable()) {
            _keepIdle(socket, origin);
        } else {
            drop(socket);
        }
        co_return reader.take();
    }
}

QAbstractSocket* HttpClient::_takeIdle(const QString& origin) {
    while (true) {
        const auto found = _idle.find(origin);
        if (found == _idle.end()) return nullptr;
        QPointer<QAbstractSocket> socket = found.value();
        _idle.erase(found);
        if (!socket) continue;
        // Closed by the server meanwhile, or holding bytes nobody asked for.
        if (socket->state() != QAbstractSocket::ConnectedState || socket->bytesAvailable() > 0) {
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
