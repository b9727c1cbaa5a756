/*
 * Carries one Qt network reply from request to text: ReplyHandle owns the reply and reports
 * possible new connections to a process-wide hook, awaitReply suspends a coroutine until a wait
 * condition holds, and requireWholeBody, httpStatus and decodeBody judge the finished answer. Each
 * wake-up relayed by ReplyActivity only re-checks the condition, so a spurious wake-up costs one
 * loop turn. Failures surface as TimeoutError or TransportError.
 */
#include "core/net/http_exchange.h"

#include "core/base/errors.h"
#include "core/base/log.h"

#include <QCoroSignal>
#include <QNetworkRequest>
#include <QStringDecoder>

#include <atomic>
#include <chrono>
#include <optional>

namespace obrisk {

namespace {

using Clock = std::chrono::steady_clock;

// Atomic so that installing and reading the hook need no lock; null, the default, makes
// newConnectionMayHaveOpened do nothing.
std::atomic<void (*)()> newConnectionHook{nullptr};

void newConnectionMayHaveOpened() {
    if (auto hook = newConnectionHook.load()) hook();
}

// Relays everything that can end a wait on a reply into one signal.
class ReplyActivity : public QObject {
    Q_OBJECT
public:
    // The activity is the receiver of every connection, so all of them end when it is destroyed
    // after one wait turn.
    explicit ReplyActivity(QNetworkReply* reply) {
        connect(reply, &QNetworkReply::metaDataChanged, this, &ReplyActivity::happened);
        connect(reply, &QNetworkReply::readyRead, this, &ReplyActivity::happened);
        connect(reply, &QNetworkReply::finished, this, &ReplyActivity::happened);
        // The manager deletes its replies when the client is closed.
        connect(reply, &QObject::destroyed, this, &ReplyActivity::happened);
    }

Q_SIGNALS:
    void happened();
};

[[noreturn]] void throwClosed() {
    throw TransportError(QNetworkReply::OperationCanceledError,
                         "The connection was closed before the server answered.");
}

}  // namespace

void setNewConnectionHook(void (*hook)()) { newConnectionHook = hook; }

ReplyHandle::ReplyHandle(QNetworkReply* reply) : _reply(reply) {
    // A new connection's socket exists once it starts connecting, or at
    // the latest once the request has been written.
    QObject::connect(reply, &QNetworkReply::socketStartedConnecting, reply, &newConnectionMayHaveOpened);
    QObject::connect(reply, &QNetworkReply::requestSent, reply, &newConnectionMayHaveOpened);
}

// When the manager deleted the reply first, the guarded pointer is null and nothing is scheduled.
ReplyHandle::~ReplyHandle() {
    if (_reply) _reply->deleteLater();
}

bool headArrived(const QNetworkReply& reply) {
    // Qt sets the status attribute once the head is parsed; a finished reply counts as well, since
    // one that failed before any head never gets a status.
    return reply.isFinished() || reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

bool finished(const QNetworkReply& reply) { return reply.isFinished(); }

bool bytesOrFinished(const QNetworkReply& reply) { return reply.isFinished() || reply.bytesAvailable() > 0; }

QCoro::Task<void> awaitReply(QPointer<QNetworkReply> reply, bool (*done)(const QNetworkReply&), Millis limit,
                             bool idle) {
    // With idle the deadline moves forward after each wake-up: a limit of 30000 ms with data every
    // 10 s never times out, while without idle the wait throws 30 s after it began.
    auto deadline = Clock::now() + limit;
    while (reply && !done(*reply)) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        // Stays empty when no time is left or when qCoro's timed wait expires before the signal.
        std::optional<std::tuple<>> seen;
        if (left > Millis(0)) {
            ReplyActivity activity(reply.data());
            seen = co_await qCoro(&activity, &ReplyActivity::happened, left);
        }
        if (!seen) {
            if (reply) {
                qCDebug(lcApi).noquote() << reply->url().toString(QUrl::RemoveQuery) << "timed out after"
                                         << limit.count() << "ms";
                reply->abort();
            }
            throw TimeoutError("The Zenthra server took too long to answer.");
        }
        if (idle) deadline = Clock::now() + limit;
    }
    // A null pointer here means the reply was deleted during the wait, which is reported as a
    // closed connection.
    if (!reply) throwClosed();
}

namespace {
constexpr const char* kUnreadable = "The server's answer could not be read.";
}  // namespace

void requireWholeBody(const QNetworkReply& reply, qint64 received) {
    // A compressed body's length is announced before Qt unpacks it.
    if (!reply.rawHeader("content-encoding").isEmpty()) return;
    const QVariant announced = reply.header(QNetworkRequest::ContentLengthHeader);
    // No Content-Length, as for a chunked body, skips the check; 1000 announced with 640 received
    // throws.
    if (announced.isValid() && announced.toLongLong() != received) {
        throw TransportError(QNetworkReply::ProtocolFailure, kUnreadable);
    }
}

int httpStatus(const QNetworkReply& reply) {
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const auto code = reply.error();
    // Qt numbers network and proxy failures below ContentAccessDenied; an error from it on comes
    // with an HTTP status, which is returned instead of thrown.
    const bool transport = code != QNetworkReply::NoError && code < QNetworkReply::ContentAccessDenied;
    if (!status.isValid() || transport) {
        if (code == QNetworkReply::NoError) {
            throw TransportError(QNetworkReply::ProtocolFailure, kUnreadable);
        }
        // The address only: never a header or a body.
        qCDebug(lcApi).noquote() << reply.operation() << reply.url().toString(QUrl::RemoveQuery) << "failed:" << code
                                 << reply.errorString();
        throw TransportError(code, reply.errorString().toStdString());
    }
    return status.toInt();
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
        // An unknown name gives an empty optional, so the last charset parameter decides, and an
        // unknown one falls back below.
        encoding = QStringConverter::encodingForName(name.constData());
    }
    if (!encoding) encoding = mime == "application/json" ? QStringConverter::Utf8 : QStringConverter::Latin1;
    // A UTF-8 body is returned as its bytes, without a decoding pass.
    if (*encoding == QStringConverter::Utf8) return body.toStdString();
    QStringDecoder decoder(*encoding);
    const QString text = decoder(body);
    return text.toUtf8().toStdString();
}

}  // namespace obrisk

#include "http_exchange.moc"
