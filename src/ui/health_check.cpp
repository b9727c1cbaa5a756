#include "ui/health_check.h"

#include "core/net/tunnelling_proxy.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <memory>

namespace obrisk::ui {

namespace {
// Deleted once control is back in the event loop: the coroutine may be
// resumed from inside the reply's own signal.
struct LaterDeleter {
    void operator()(QObject* object) const { object->deleteLater(); }
};
}  // namespace

QCoro::Task<bool> checkHealth(QUrl base, Timing timing) {
    std::unique_ptr<QNetworkAccessManager, LaterDeleter> client(new QNetworkAccessManager);
    useTunnellingProxy(*client);
    const QNetworkRequest request(base.resolved(QUrl(QStringLiteral("/api/health"))));
    std::unique_ptr<QNetworkReply, LaterDeleter> reply(client->get(request));
    // One deadline, moved on once the request is on its way: first the
    // connection's, then the answer's.
    std::unique_ptr<QTimer, LaterDeleter> deadline(new QTimer);
    deadline->setSingleShot(true);
    QObject::connect(deadline.get(), &QTimer::timeout, reply.get(), &QNetworkReply::abort);
    QObject::connect(reply.get(), &QNetworkReply::requestSent, deadline.get(),
                     [timer = deadline.get(), answer = timing.real(timing.healthTimeout)] { timer->start(answer); });
    deadline->start(timing.real(timing.healthConnectTimeout));
    bool healthy = false;
    try {
        const auto limit = timing.real(timing.healthConnectTimeout) + timing.real(timing.healthTimeout);
        const bool finished = co_await qCoro(reply.get()).waitForFinished(limit + Millis(1000));
        if (finished) {
            if (reply->isOpen()) reply->readAll();
            healthy = reply->error() == QNetworkReply::NoError &&
                      reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
        }
    } catch (const std::exception&) {
        healthy = false;
    }
    deadline->stop();
    if (!reply->isFinished()) reply->abort();
    co_return healthy;
}

}  // namespace obrisk::ui
