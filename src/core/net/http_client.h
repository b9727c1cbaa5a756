#pragma once

// The agent's HTTP/1.1 client. Each exchange has a connection to itself and
// leaves it open for the next one; bytes pass through the socket in large
// pieces on the calling thread. Certificates are checked as Qt's default TLS
// configuration says, the session's proxy is used as a CONNECT tunnel only,
// and a redirect is an answer like any other: nothing is sent elsewhere
// behind the caller's back.

#include "core/base/timing.h"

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
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Sent instead of `body` when set.
    std::optional<BodySource> bodySource;
    // The answer's head must arrive within `headLimit` of the start. With
    // `bodyStallLimit` the body may then take as long as it keeps arriving,
    // but never stop for that long; without it `headLimit` bounds the whole
    // exchange.
    Millis headLimit{30000};
    std::optional<Millis> bodyStallLimit;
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

struct HttpResponse {
    int status = 0;
    QList<std::pair<QByteArray, QByteArray>> headers;  // names in lower case
    QByteArray body;

    // The first value of the header `name` (lower case); empty when missing.
    QByteArray header(const QByteArray& name) const;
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
    // below HTTP: no connection, a refused certificate, an answer cut short
    // or unreadable, the client deleted while the exchange was on.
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
