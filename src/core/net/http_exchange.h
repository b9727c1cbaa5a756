#pragma once

// One HTTP exchange with the server: the reply's owner, waiting on it with
// time-outs, its status and its body as text. Below the endpoints.

#include "core/base/timing.h"

#include <QByteArray>
#include <QCoroTask>
#include <QNetworkReply>
#include <QPointer>

#include <string>

namespace obrisk {

// Owns a reply until its exchange is over. The manager may delete it first
// (AgentApi::close()), hence the guarded pointer.
class ReplyHandle {
public:
    explicit ReplyHandle(QNetworkReply* reply);
    ~ReplyHandle();
    ReplyHandle(const ReplyHandle&) = delete;
    ReplyHandle& operator=(const ReplyHandle&) = delete;

    QNetworkReply* get() const { return _reply.data(); }
    const QPointer<QNetworkReply>& pointer() const { return _reply; }

private:
    QPointer<QNetworkReply> _reply;
};

// Conditions a wait can end on.
bool headArrived(const QNetworkReply& reply);
bool finished(const QNetworkReply& reply);
bool bytesOrFinished(const QNetworkReply& reply);

// Waits until `done` holds for the reply. `limit` bounds the whole wait or,
// with `idle`, each stretch in which nothing arrives. On expiry the reply is
// aborted and TimeoutError thrown; a reply deleted meanwhile is a
// TransportError.
QCoro::Task<void> awaitReply(QPointer<QNetworkReply> reply, bool (*done)(const QNetworkReply&), Millis limit,
                             bool idle);

// The HTTP status of a finished reply; throws TransportError when the
// exchange failed below HTTP (no answer, or the connection broke mid-body).
// Qt can end a reply whose connection closed mid-body without an error:
// fewer bytes than the head announced throw TransportError.
void requireWholeBody(const QNetworkReply& reply, qint64 received);

int httpStatus(const QNetworkReply& reply);

// The body as UTF-8 text: by the charset of the content type; a JSON content
// type without one is UTF-8, anything else without a usable one Latin-1.
std::string decodeBody(const QByteArray& body, const QByteArray& contentType);

// Called whenever a request may have opened a new connection (when its socket
// starts connecting, and once the request is written), so that the platform
// can tune the process's sockets; the programs install theirs at start.
void setNewConnectionHook(void (*hook)());

}  // namespace obrisk
