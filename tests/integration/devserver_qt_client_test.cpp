// The development server with Qt's HTTP client on the test's event loop, as
// the agent's tests use it: held long polls, and connections the server
// closes after a second of idling.

#include "support/dev_server_fixture.h"
#include "support/wait_until.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <future>

namespace obrisk::test {
namespace {
using std::chrono::milliseconds;

// Adds one Qt network manager to the paired-device fixture. Replies arrive asynchronously, so each
// test waits for isFinished instead of reading the reply at once.
class DevServerQtClient : public PairedDeviceTest {
protected:
    // Sends every method through sendCustomRequest, so GET and POST take one path. Each request
    // carries a JSON content type and the device's bearer token. The caller owns the returned
    // reply.
    QNetworkReply* send(const QByteArray& method, const QString& path, const QByteArray& body = {}) {
        QNetworkRequest request(QUrl(serverUrl() + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        request.setRawHeader("authorization", "Bearer " + QByteArray::fromStdString(device.token));
        return manager.sendCustomRequest(request, method, body);
    }

    // An invalid attribute converts to 0, so a reply that never got an HTTP answer reports status
    // 0.
    static int status(QNetworkReply* reply) {
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }

    // One manager serves all requests of a test, so it can reuse the connection it keeps open
    // between rounds.
    QNetworkAccessManager manager;
};

TEST_F(DevServerQtClient, LongPollOnTheEventLoopGetsACommandQueuedFromAnotherThread) {
    // The wait parameter asks the server to hold the poll for up to 20 seconds while no command is
    // queued for the device.
    QNetworkReply* poll = send("GET", "/api/agent/commands?wait=20");
    // The command is queued from another thread, and only after the server has seen the poll. The
    // reply must therefore come from the held request being woken, not from a queue that was
    // already filled.
    auto queued = std::async(std::launch::async, [this] {
        server.waitForRequests("GET", "/api/agent/commands", 1, milliseconds(5000));
        return server.queueCommand(device.deviceId, "list");
    });
    // The 10-second bound is half the 20-second hold, so a finished reply means the queued command
    // ended the poll early.
    ASSERT_TRUE(waitUntil([&] { return poll->isFinished(); }, std::chrono::seconds(10)));
    EXPECT_EQ(poll->error(), QNetworkReply::NoError);
    boost::json::value reply = boost::json::parse(poll->readAll().toStdString());
    EXPECT_EQ(reply.at("commands").at(0).at("id"), queued.get().c_str());
    // The reply is a QObject owned by the caller, so it is released with deleteLater rather than
    // left to the manager.
    poll->deleteLater();
}

TEST_F(DevServerQtClient, RequestsAfterAnIdleConnectionWasClosedSucceed) {
    const QByteArray beat = R"({"freeBytes":1,"totalBytes":2,"agentVersion":"0.3.2","roots":[]})";
    // Each round ends with an idle spell longer than the server's one-second idle close. Every
    // round after the first therefore starts with the earlier connection already closed by the
    // server.
    for (int round = 0; round < 3; ++round) {
        QNetworkReply* reply = send("POST", "/api/agent/heartbeat", beat);
        ASSERT_TRUE(waitUntil([&] { return reply->isFinished(); }));
        EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
        EXPECT_EQ(status(reply), 200);
        reply->deleteLater();
        spin(milliseconds(1300));  // past the server's keep-alive time-out
    }
    // All three heartbeats must have been recorded by the server, not merely answered with 200.
    EXPECT_EQ(server.device(device.deviceId)->heartbeats.size(), 3u);
}

}  // namespace
}  // namespace obrisk::test
