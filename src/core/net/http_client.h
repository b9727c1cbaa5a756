#pragma once

// The agent's HTTP/1.1 client. Each exchange has a connection to itself and
// leaves it open for the next one; bytes pass through the socket in large
// pieces on the calling thread. Certificates are checked as Qt's default TLS
// configuration says, the session's proxy is used as a CONNECT tunnel only,
// and a redirect is an answer like any other: nothing is sent elsewhere
// behind the caller's back.

#include "core/base/timing.h"
#include "core/net/response_framer.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QMultiHash>
#include <QNetworkProxy>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class QAbstractSocket;

namespace obrisk {

class TunnellingProxyFactory;

// A body read piece by piece as the socket takes it (a region of a file), so
// that it is never held whole.
struct BodySource {
    qint64 size = 0;
    // The `length` bytes at `offset` within the body, exactly; throws when
    // they cannot be had, which ends the exchange.
    std::function<QCoro::Task<QByteArray>(qint64 offset, qint64 length)> read;
};

struct HttpRequest {
    QByteArray method;
    QUrl url;
    // Names and values may hold no CR, LF or NUL: such a request is refused
    // before anything is sent.
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Sent instead of `body` when set.
    std::optional<BodySource> bodySource;
    // Whether the request may reach the server twice: the client then sends
    // it once more on a new connection when a kept one turns out to be
    // closed before any answer came. Reading methods are; a write is only
    // where it names what it writes (a chunk at its offset).
    bool repeatable = false;
    // How long the exchange may take. With `headLimit` the answer's head must
    // arrive within that of the start; then the body may take as long as it
    // keeps arriving, but never stop for `stallLimit`. Without it, the
    // exchange fails only once no byte has moved either way for `stallLimit`,
    // so that a slow line is slow, not a failure.
    std::optional<Millis> headLimit = Millis(30000);
    Millis stallLimit{30000};
    // The most body bytes taken from the answer, held or handed to the sink;
    // past it the exchange fails.
    qint64 bodyLimit = 4 << 20;
    // Sees each piece of the body as it arrives (a digest taken on the way).
    std::function<void(const char*, qsizetype)> onBodyPiece;
    // Takes the body of a successful (2xx) answer instead of
    // `HttpResponse::body`, a piece at a time. Two pieces may be being taken
    // at once (in the order given, each ending on its own), and the next is
    // read from the socket only once the older of them is taken, so a slow
    // taker holds the server back instead of filling memory; `send` returns
    // or throws only once every piece handed over is taken. Other answers'
    // bodies stay in `body`.
    std::function<QCoro::Task<void>(QByteArray piece)> bodySink;
};

class HttpClient : public QObject {
public:
    // `attemptDelay`: how long a connection attempt to one of a name's
    // addresses goes on alone before the next address is tried beside it.
    explicit HttpClient(Millis attemptDelay = Timing().connectionAttemptDelay);
    ~HttpClient() override;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Throws TimeoutError when a limit passes (the connection is dropped)
    // and TransportError (a QNetworkReply::NetworkError code) for failures
    // below HTTP: a request that cannot be sent, no connection, a refused
    // certificate, an answer cut short, unreadable or too large, the client
    // deleted while the exchange was on (at any await, its sink's included).
    QCoro::Task<HttpResponse> send(HttpRequest request);

private:
    QAbstractSocket* _takeIdle(const QString& origin);
    void _keepIdle(QAbstractSocket* socket, const QString& origin);
    QCoro::Task<QAbstractSocket*> _open(QUrl url, std::chrono::steady_clock::time_point deadline);
    QNetworkProxy _proxyFor(const QUrl& url);

    std::unique_ptr<TunnellingProxyFactory> _proxies;
    QMultiHash<QString, QPointer<QAbstractSocket>> _idle;
    Millis _attemptDelay;
};

// The body as UTF-8 text: by the charset of the content type; a JSON content
// type without one is UTF-8, anything else without a usable one Latin-1.
std::string decodeBody(const QByteArray& body, const QByteArray& contentType);

}  // namespace obrisk
