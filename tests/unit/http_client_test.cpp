// The HTTP client against a server that writes exactly the bytes each case
// gives: how answers are framed (lengths, chunks, interim answers, a close),
// answers that are not HTTP or end too soon, kept connections (one the
// server has closed while it waited, one whose request was cut short by an
// early answer), which requests are sent twice, what is refused before
// anything is sent, time limits by progress, and the client deleted at each
// point where an exchange waits.

#include "core/net/http_client.h"
#include "core/base/errors.h"
#include "core/base/version.h"

#include "support/memory_body.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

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
        // Sent as soon as the request's head is in; the body that follows
        // is read and thrown away, as a server that refused it does.
        bool atHead = false;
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
    void answer(QByteArray bytes, bool thenClose = false, bool atHead = false) {
        _answers.push_back({std::move(bytes), thenClose, atHead});
    }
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
        qint64& discarding = _discarding[socket];
        for (;;) {
            const qsizetype dropped = qsizetype(std::min<qint64>(discarding, pending.size()));
            pending.remove(0, dropped);
            discarding -= dropped;
            if (discarding > 0) return;
            const qsizetype headEnd = pending.indexOf("\r\n\r\n");
            if (headEnd < 0) return;
            qsizetype length = 0;
            for (const QByteArray& line : pending.left(headEnd).split('\n')) {
                if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
            }
            const bool atHead = !_answers.empty() && _answers.front().atHead;
            const qsizetype whole = headEnd + 4 + (atHead ? 0 : length);
            if (pending.size() < whole) return;
            _requests.append(pending.left(whole));
            pending.remove(0, whole);
            if (atHead) discarding = length;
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
    QHash<QTcpSocket*, qint64> _discarding;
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
        {"empty reason phrase", "HTTP/1.1 200 \r\nContent-Length: 2\r\n\r\nok", false, "200 ok"},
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
                  "\r\nUser-Agent: Obrisk/" + kAgentVersion +
                  " (Linux)\r\nauthorization: Bearer t\r\nContent-Length: 0\r\n\r\n");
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

TEST(HttpClient, AConnectionWhoseRequestWasCutShortByAnEarlyAnswerIsNotKept) {
    // The server refuses the upload as soon as its head is in and reads the
    // rest as the body it announced: a request written into that connection
    // before the body's end would be taken for more of the body.
    ScriptedServer server;
    HttpClient client;
    server.answer("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n", false, true);
    server.answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    HttpRequest upload = get(server.url());
    upload.method = "PUT";
    upload.bodySource = bodyOf(QByteArray(32 * 1024 * 1024, 'u'));
    EXPECT_EQ(outcome(client, std::move(upload)), "413 ");

    HttpRequest next = get(server.url());
    next.method = "POST";
    next.body = "{}";
    EXPECT_EQ(outcome(client, std::move(next)), "200 ok");
    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_TRUE(server.requests()[1].startsWith("POST /x "));
}

TEST(HttpClient, OnlyARequestSafeToRepeatIsSentAgainWhenItsKeptConnectionFails) {
    // The server takes the second request on a kept connection and closes
    // it without a word: whether the request did anything is unknown.
    struct Case {
        const char* method;
        bool repeatable;
        std::string expected;
        int requestsSeen;
    };
    const std::vector<Case> cases = {
        {"GET", true, "200 again", 3},
        {"PUT", true, "200 again", 3},
        {"POST", false, transportError(QNetworkReply::RemoteHostClosedError), 2},
        {"PUT", false, transportError(QNetworkReply::RemoteHostClosedError), 2},
    };
    for (const Case& c : cases) {
        ScriptedServer server;
        HttpClient client;
        server.answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        server.answer("", true);
        server.answer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain");
        EXPECT_EQ(outcome(client, get(server.url())), "200 ok");
        HttpRequest request = get(server.url());
        request.method = c.method;
        request.body = "{\"n\":1}";
        request.repeatable = c.repeatable;
        EXPECT_EQ(outcome(client, std::move(request)), c.expected) << c.method << " " << c.repeatable;
        EXPECT_EQ(server.requests().size(), c.requestsSeen) << c.method << " " << c.repeatable;
    }
}

TEST(HttpClient, ARequestWhoseLineCouldEndEarlyIsNotSent) {
    const auto refused = transportError(QNetworkReply::ProtocolInvalidOperationError);
    struct Case {
        const char* name;
        QByteArray headerName;
        QByteArray value;
        QString path;
    };
    const std::vector<Case> cases = {
        {"CR LF in a value", "authorization", "Bearer t\r\nX-Evil: 1", "/x"},
        {"LF alone", "authorization", "Bearer t\nX: 1", "/x"},
        {"NUL", "x-chunk-sha256", QByteArray("ab\0cd", 5), "/x"},
        {"in a name", "x-a\r\nb", "v", "/x"},
    };
    for (const Case& c : cases) {
        ScriptedServer server;
        HttpClient client;
        HttpRequest request = get(server.url(c.path));
        request.headers.emplace_back(c.headerName, c.value);
        EXPECT_EQ(outcome(client, std::move(request)), refused) << c.name;
        QCoreApplication::processEvents();
        EXPECT_EQ(server.connections(), 0) << c.name;
    }
}

TEST(HttpClient, AnAnswerLargerThanItsLimitFailsWithASentence) {
    ScriptedServer server;
    HttpClient client;
    server.answer("HTTP/1.1 200 OK\r\nContent-Length: 9000000\r\n\r\n");
    HttpRequest request = get(server.url());
    try {
        runTask(client.send(std::move(request)));
        ADD_FAILURE() << "no failure";
    } catch (const TransportError& e) {
        EXPECT_STREQ(e.what(), "The server's answer is larger than the 4 MiB the agent accepts.");
    }
}

// A server on this thread that moves bytes at a set pace: it reads a
// request's body, or writes its answer's, `pace` bytes a tick, and stops
// moving anything after `stopAfter` body bytes.
class PacedServer : public QObject {
public:
    PacedServer(qint64 pace, qint64 stopAfter) : _pace(pace), _stopAfter(stopAfter) {
        EXPECT_TRUE(_listener.listen(QHostAddress::LocalHost));
        connect(&_listener, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = _listener.nextPendingConnection()) {
                socket->setReadBufferSize(_pace);
                _socket = socket;
            }
        });
        connect(&_tick, &QTimer::timeout, this, &PacedServer::_step);
        _tick.start(20);
    }

    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(_listener.serverPort())); }
    // What to answer a GET with: a body of this size, written at the pace.
    void answerWith(qint64 size) { _answerSize = size; }
    qint64 moved() const { return _moved; }

private:
    void _step() {
        if (!_socket) return;
        if (_stopAfter >= 0 && _moved >= _stopAfter) return;
        if (!_headRead) {
            _request += _socket->readAll();
            const qsizetype headEnd = _request.indexOf("\r\n\r\n");
            if (headEnd < 0) return;
            for (const QByteArray& line : _request.left(headEnd).split('\n')) {
                if (line.toLower().startsWith("content-length:")) _bodyLeft = line.mid(15).trimmed().toLongLong();
            }
            _bodyLeft -= _request.size() - headEnd - 4;
            _moved += _request.size() - headEnd - 4;
            _headRead = true;
            if (_request.startsWith("GET")) {
                _socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(_answerSize) + "\r\n\r\n");
                _bodyLeft = 0;
            }
        }
        if (_bodyLeft > 0) {
            const QByteArray piece = _socket->read(_pace);
            _bodyLeft -= piece.size();
            _moved += piece.size();
            if (_bodyLeft == 0) _socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            return;
        }
        if (_written < _answerSize && _socket->bytesToWrite() < _pace) {
            const qint64 size = std::min(_pace, _answerSize - _written);
            _socket->write(QByteArray(size, 'd'));
            _written += size;
            _moved += size;
        }
    }

    QTcpServer _listener;
    QTimer _tick;
    QPointer<QTcpSocket> _socket;
    qint64 _pace;
    qint64 _stopAfter;
    QByteArray _request;
    bool _headRead = false;
    qint64 _bodyLeft = 0;
    qint64 _answerSize = 0;
    qint64 _written = 0;
    qint64 _moved = 0;
};

TEST(HttpClient, AnExchangeBoundByProgressLastsWhileBytesMoveAndFailsWhenTheyStop) {
    // 64 KiB every 20 ms: 6 MiB take about two seconds, many times the
    // limit on a pause.
    constexpr qint64 kPace = 64 * 1024;
    constexpr qint64 kSize = 6 * 1024 * 1024;
    const Millis stall(400);
    const auto exchange = [&](bool upload, qint64 stopAfter, PacedServer& server) {
        HttpRequest request = get(server.url());
        request.headLimit.reset();
        request.stallLimit = stall;
        if (upload) {
            request.method = "PUT";
            request.bodySource = bodyOf(QByteArray(kSize, 'u'));
        }
        QByteArray sunk;
        if (!upload) {
            server.answerWith(kSize);
            request.bodyLimit = kSize;
            request.bodySink = sinkInto(sunk);
        }
        HttpClient client;
        QElapsedTimer clock;
        clock.start();
        std::string result = outcome(client, std::move(request));
        if (result == "200 ") result += std::to_string(sunk.size());
        return std::make_pair(result, Millis(clock.elapsed()));
    };
    for (const bool upload : {true, false}) {
        const char* way = upload ? "upload" : "download";
        PacedServer steady(kPace, -1);
        const auto [done, took] = exchange(upload, -1, steady);
        EXPECT_EQ(done, upload ? "200 ok" : "200 " + std::to_string(kSize)) << way;
        EXPECT_GT(took, 3 * stall) << way << ": the pace was not slow enough to show anything";

        PacedServer stalling(kPace, 1024 * 1024);
        const auto [stopped, waited] = exchange(upload, 1024 * 1024, stalling);
        EXPECT_EQ(stopped, "TimeoutError") << way;
        EXPECT_GE(stalling.moved(), 1024 * 1024) << way;
    }
}

// The client is deleted at one of the points where an exchange waits.
enum class DeletedAt { ReadingTheBody, SendingTheBody, AwaitingTheHead, InTheSink, SettlingTheSink };

QCoro::Task<QByteArray> pieceThenDelete(HttpClient** client, qint64 length) {
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    delete *client;
    *client = nullptr;
    co_return QByteArray(length, 'b');
}

// Deletes the client while taking the piece that brings the body to `deleteAt` bytes or more.
QCoro::Task<void> takeThenDelete(HttpClient** client, qint64* taken, qint64 size, qint64 deleteAt) {
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    *taken += size;
    if (*taken >= deleteAt && *client) {
        delete *client;
        *client = nullptr;
    }
}

TEST(HttpClient, DeletingTheClientAtAnyAwaitEndsTheExchangeSafely) {
    const std::vector<std::pair<DeletedAt, const char*>> cases = {
        {DeletedAt::ReadingTheBody, "reading the body"},   {DeletedAt::SendingTheBody, "sending the body"},
        {DeletedAt::AwaitingTheHead, "awaiting the head"}, {DeletedAt::InTheSink, "in the sink"},
        {DeletedAt::SettlingTheSink, "settling the sink"},
    };
    const QByteArray body(3 * 1024 * 1024, 'd');
    for (const auto& [at, name] : cases) {
        ScriptedServer server;
        PacedServer slowReader(16 * 1024, 0);
        auto* client = new HttpClient;
        HttpRequest request = get(server.url());
        qint64 taken = 0;
        switch (at) {
        case DeletedAt::ReadingTheBody:
            request.method = "PUT";
            request.bodySource = BodySource{
                4 * 1024 * 1024, [&client](qint64, qint64 length) { return pieceThenDelete(&client, length); }};
            break;
        case DeletedAt::SendingTheBody:
            request = get(slowReader.url());
            request.method = "PUT";
            request.bodySource = bodyOf(QByteArray(64 * 1024 * 1024, 'u'));
            QTimer::singleShot(300, [&client] {
                delete client;
                client = nullptr;
            });
            break;
        case DeletedAt::AwaitingTheHead:
            QTimer::singleShot(100, [&client] {
                delete client;
                client = nullptr;
            });
            break;
        case DeletedAt::InTheSink:
        case DeletedAt::SettlingTheSink:
            server.answer("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
            // The last piece is taken while the exchange settles.
            request.bodySink = [&client, &taken,
                                deleteAt = at == DeletedAt::InTheSink ? 1 << 20 : body.size()](QByteArray piece) {
                return takeThenDelete(&client, &taken, piece.size(), deleteAt);
            };
            break;
        }
        const std::string result = outcome(*client, std::move(request));
        EXPECT_EQ(result, transportError(QNetworkReply::OperationCanceledError)) << name;
        EXPECT_EQ(client, nullptr) << name;
        delete client;
    }
}

}  // namespace
}  // namespace obrisk
