// The HTTP client against a server that writes exactly the bytes each case
// gives: how answers are framed (lengths, chunks, interim answers, a close),
// answers that are not HTTP or end too soon, and kept connections, including
// one the server has closed while it waited.

#include "core/net/http_client.h"
#include "core/base/errors.h"

#include "support/memory_body.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QHash>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <deque>
#include <functional>

namespace obrisk {
namespace {

using test::bodyOf;
using test::runTask;
using test::sinkInto;

// Answers each whole request with the next scripted bytes, on this thread.
class ScriptedServer : public QObject {
public:
    struct Answer {
        QByteArray bytes;
        bool thenClose = false;
    };

    ScriptedServer() {
        EXPECT_TRUE(_listener.listen(QHostAddress::LocalHost));
        connect(&_listener, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = _listener.nextPendingConnection()) {
                ++_connections;
                _open.append(socket);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _read(socket); });
            }
        });
    }

    QUrl url(const QString& path = QStringLiteral("/x")) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(_listener.serverPort()).arg(path));
    }
    void answer(QByteArray bytes, bool thenClose = false) { _answers.push_back({std::move(bytes), thenClose}); }
    int connections() const { return _connections; }
    const QList<QByteArray>& requests() const { return _requests; }
    // Closes every connection now, as a server does with idle ones.
    void closeAll() {
        for (QTcpSocket* socket : std::as_const(_open)) {
            if (socket) socket->close();
        }
    }

private:
    void _read(QTcpSocket* socket) {
        QByteArray& pending = _pending[socket];
        pending += socket->readAll();
        for (;;) {
            const qsizetype headEnd = pending.indexOf("\r\n\r\n");
            if (headEnd < 0) return;
            qsizetype length = 0;
            for (const QByteArray& line : pending.left(headEnd).split('\n')) {
                if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
            }
            const qsizetype whole = headEnd + 4 + length;
            if (pending.size() < whole) return;
            _requests.append(pending.left(whole));
            pending.remove(0, whole);
            if (_answers.empty()) return;
            const Answer answer = _answers.front();
            _answers.pop_front();
            socket->write(answer.bytes);
            if (answer.thenClose) socket->disconnectFromHost();
        }
    }

    QTcpServer _listener;
    std::deque<Answer> _answers;
    QList<QByteArray> _requests;
    QList<QPointer<QTcpSocket>> _open;
    QHash<QTcpSocket*, QByteArray> _pending;
    int _connections = 0;
};

HttpRequest get(const QUrl& url) {
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headLimit = Millis(5000);
    return request;
}

// "200 <body>", or the failure: "TransportError <code>", "TimeoutError".
std::string outcome(HttpClient& client, HttpRequest request) {
    try {
        const HttpResponse response = runTask(client.send(std::move(request)));
        return std::to_string(response.status) + " " + response.body.toStdString();
    } catch (const TransportError& e) {
        return "TransportError " + std::to_string(e.code());
    } catch (const TimeoutError&) {
        return "TimeoutError";
    }
}

std::string transportError(QNetworkReply::NetworkError code) { return "TransportError " + std::to_string(code); }

TEST(HttpClient, AnswersAreFramedAsTheirHeadsSay) {
    struct Case {
        const char* name;
        QByteArray bytes;
        bool thenClose;
        std::string expected;
    };
    const std::string unreadable = transportError(QNetworkReply::ProtocolFailure);
    const std::string cut = transportError(QNetworkReply::RemoteHostClosedError);
    const std::vector<Case> cases = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, "200 hello"},
        {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", false, "200 ok"},
        {"chunks with an extension and a trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=x\r\nhello\r\n6\r\n world\r\n0\r\nT: v\r\n\r\n",
         false, "200 hello world"},
        {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\nnew",
         false, "201 new"},
        {"body until the close", "HTTP/1.0 200 OK\r\n\r\nall of it", true, "200 all of it"},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, "204 "},
        {"redirect is an answer", "HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\nContent-Length: 0\r\n\r\n",
         false, "302 "},
        {"refusal with a text", "HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing", false, "404 missing"},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", false, unreadable},
        {"header without a colon", "HTTP/1.1 200 OK\r\nnonsense\r\n\r\n", false, unreadable},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -4\r\n\r\n", false, unreadable},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n", false, unreadable},
        {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true, cut},
        {"chunks cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true, cut},
        {"closed before the head ended", "HTTP/1.1 200 OK\r\nContent-Le", true,
         transportError(QNetworkReply::RemoteHostClosedError)},
        {"closed without a word", "", true, transportError(QNetworkReply::RemoteHostClosedError)},
    };
    for (const Case& c : cases) {
        for (const bool sinking : {false, true}) {
            const std::string name = std::string(c.name) + (sinking ? ", into a sink" : "");
            ScriptedServer server;
            HttpClient client;
            server.answer(c.bytes, c.thenClose);
            HttpRequest request = get(server.url());
            QByteArray pieces;
            request.onBodyPiece = [&pieces](const char* bytes, qsizetype size) { pieces.append(bytes, size); };
            QByteArray sunk;
            if (sinking) request.bodySink = sinkInto(sunk);
            std::string result = outcome(client, std::move(request));
            const bool success = result.starts_with('2');
            // A successful answer's body goes to the sink instead; any other stays.
            if (sinking && success) {
                EXPECT_EQ(result.size(), 4u) << name;
                result += sunk.toStdString();
            } else {
                EXPECT_TRUE(sunk.isEmpty()) << name;
            }
            EXPECT_EQ(result, c.expected) << name;
            if (success) {
                EXPECT_EQ(pieces.toStdString(), result.substr(4)) << name;
            }
            // A fresh connection that fails is not tried again.
            EXPECT_EQ(server.requests().size(), 1) << name;
        }
    }
}

TEST(HttpClient, TheRequestHeadNamesHostTargetAndLength) {
    ScriptedServer server;
    HttpClient client;
    server.answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    HttpRequest request = get(server.url(QStringLiteral("/a b/c?x=1&y=%C3%A9")));
    request.method = "POST";
    request.headers.emplace_back("authorization", "Bearer t");
    EXPECT_EQ(outcome(client, std::move(request)), "200 ");
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].toStdString(),
              "POST /a%20b/c?x=1&y=%C3%A9 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.url().port()) +
                  "\r\nauthorization: Bearer t\r\nContent-Length: 0\r\n\r\n");
}

TEST(HttpClient, ConnectionsAreKeptAndOneClosedMeanwhileIsReplaced) {
    ScriptedServer server;
    HttpClient client;
    const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    for (int i = 0; i < 3; ++i) server.answer(ok);
    EXPECT_EQ(outcome(client, get(server.url())), "200 ok");
    EXPECT_EQ(outcome(client, get(server.url())), "200 ok");
    EXPECT_EQ(server.connections(), 1);

    // The server drops the kept connection; the client learns of it only
    // when it sends the next request there, and sends it again on a new one.
    server.closeAll();
    EXPECT_EQ(outcome(client, get(server.url())), "200 ok");
    EXPECT_EQ(server.connections(), 2);

    // An answer that says "close" ends its connection.
    server.answer("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
    server.answer(ok);
    EXPECT_EQ(outcome(client, get(server.url())), "200 ok");
    EXPECT_EQ(outcome(client, get(server.url())), "200 ok");
    EXPECT_EQ(server.connections(), 3);
}

TEST(HttpClient, AStreamedBodyArrivesWholeAndAFailingSourceEndsOnlyItsExchange) {
    ScriptedServer server;
    HttpClient client;
    QByteArray bytes(3 * 1024 * 1024 + 12345, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 + i / 4096);
    const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    server.answer(ok);
    HttpRequest request = get(server.url());
    request.method = "PUT";
    request.bodySource = bodyOf(bytes);
    EXPECT_EQ(outcome(client, std::move(request)), "200 ok");
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(server.requests()[0].endsWith("\r\n\r\n" + bytes));
    EXPECT_TRUE(server.requests()[0].contains("Content-Length: " + QByteArray::number(bytes.size())));

    // The second piece cannot be read: that exchange fails with the source's
    // error, its connection is dropped, and the next exchange goes on.
    request = get(server.url());
    request.method = "PUT";
    request.bodySource = bodyOf(bytes, 1024 * 1024);
    EXPECT_THROW(runTask(client.send(std::move(request))), StateError);
    server.answer(ok);
    EXPECT_EQ(outcome(client, get(server.url())), "200 ok");
    EXPECT_EQ(server.requests().size(), 2);
    EXPECT_EQ(server.connections(), 2);
}

// Takes each piece after a pause, as a slow disk does; counts how many it
// holds at once. Pieces are kept in the order they were given, as a writer
// that puts each at its own offset does, whatever order the takings end in.
struct SlowSink {
    QByteArray taken;
    QList<qsizetype> sizes;
    int holding = 0;
    int mostHeld = 0;
    int failAt = -1;  // the piece whose taking throws
};

QCoro::Task<void> takeSlowly(SlowSink* sink, QByteArray piece) {
    const qsizetype index = sink->sizes.size();
    sink->sizes.append(piece.size());
    sink->taken += piece;
    sink->mostHeld = std::max(sink->mostHeld, ++sink->holding);
    co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    --sink->holding;
    if (index == sink->failAt) throw StateError("The disk is gone.");
}

std::function<QCoro::Task<void>(QByteArray)> into(SlowSink& sink) {
    return [&sink](QByteArray piece) { return takeSlowly(&sink, std::move(piece)); };
}

TEST(HttpClient, ABodyGoesToItsSinkInBoundedPiecesAtMostTwoAtATime) {
    QByteArray body(3 * 1024 * 1024 + 1234, Qt::Uninitialized);
    for (qsizetype i = 0; i < body.size(); ++i) body[i] = char(i * 7 % 251);
    const QByteArray answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    ScriptedServer server;
    HttpClient client;

    server.answer(answer);
    SlowSink whole;
    HttpRequest request = get(server.url());
    request.bodySink = into(whole);
    EXPECT_EQ(outcome(client, std::move(request)), "200 ");
    EXPECT_EQ(whole.taken, body);
    EXPECT_EQ(whole.holding, 0);
    // The next piece is ready when the sink is done with one, and the
    // client reads no further ahead than that.
    EXPECT_EQ(whole.mostHeld, 2);
    EXPECT_LE(*std::max_element(whole.sizes.begin(), whole.sizes.end()), 512 * 1024);

    // A sink that fails ends its exchange with its error once the piece
    // taken beside the failing one is done, the connection is dropped, and
    // the next exchange goes on.
    server.answer(answer);
    SlowSink failing;
    failing.failAt = 2;
    request = get(server.url());
    request.bodySink = into(failing);
    EXPECT_THROW(runTask(client.send(std::move(request))), StateError);
    EXPECT_EQ(failing.holding, 0);
    server.answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(outcome(client, get(server.url())), "200 ok");
    EXPECT_EQ(server.connections(), 2);

    // An answer cut off while a piece is being taken fails only once the
    // taking is over: nothing the exchange started outlives it.
    server.answer(answer.left(answer.size() - 100), true);
    SlowSink cut;
    request = get(server.url());
    request.bodySink = into(cut);
    EXPECT_EQ(outcome(client, std::move(request)), transportError(QNetworkReply::RemoteHostClosedError));
    EXPECT_EQ(cut.holding, 0);
    EXPECT_EQ(cut.taken, body.left(cut.taken.size()));
}

TEST(HttpClient, AHeadThatNeverEndsFailsWithoutWaiting) {
    ScriptedServer server;
    HttpClient client;
    server.answer("HTTP/1.1 200 OK\r\nX-Padding: " + QByteArray(1 << 20, 'h'));
    EXPECT_EQ(outcome(client, get(server.url())), transportError(QNetworkReply::ProtocolFailure));
}

}  // namespace
}  // namespace obrisk
