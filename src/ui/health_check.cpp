#include "ui/health_check.h"

#include "core/net/http_client.h"

#include <memory>

namespace obrisk::ui {

namespace {
// Deleted once control is back in the event loop: the coroutine may be
// resumed from inside a socket's own signal. Deleting the client drops its
// connection, so none is kept between checks.
struct LaterDeleter {
    void operator()(QObject* object) const { object->deleteLater(); }
};
}  // namespace

QCoro::Task<bool> checkHealth(QUrl base, Timing timing) {
    std::unique_ptr<HttpClient, LaterDeleter> client(new HttpClient);
    HttpRequest request;
    request.method = "GET";
    request.url = base.resolved(QUrl(QStringLiteral("/api/health")));
    request.headLimit = timing.real(timing.healthConnectTimeout) + timing.real(timing.healthTimeout);
    // The answer is a word or two: its body may pause no longer than its head took.
    request.stallLimit = *request.headLimit;
    request.bodyLimit = 64 * 1024;
    request.repeatable = true;
    bool healthy = false;
    try {
        const HttpResponse reply = co_await client->send(std::move(request));
        healthy = reply.status == 200;
    } catch (...) {
        healthy = false;
    }
    co_return healthy;
}

}  // namespace obrisk::ui
