// Where an answer ends, from the bytes of a connection in any split: whole,
// a byte at a time, and in uneven runs. Framing that two readers could take
// differently (a length and chunks at once, two lengths, "chunked" inside
// another word, an unknown version) is refused, and so is a body past its
// limit.

#include "core/net/response_framer.h"
#include "core/base/errors.h"

#include <gtest/gtest.h>

#include <QNetworkReply>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace obrisk {
namespace {

// What one run of frame() ends with. The tests compare the outcome, whether the connection may be
// reused, and what the body callback and the pieces carried.
struct Framed {
    std::string outcome;  // "200 <body>", "cut", or the error's text
    bool keepAlive = false;
    QByteArray seen;  // what onBody saw
    // The number of sunk pieces taken, both mid-stream and the last one after the answer is done.
    int pieces = 0;
};

// Feeds `bytes` in runs of the given lengths (cycled), then ends the
// connection when `close` is set.
Framed frame(const QByteArray& bytes, const std::vector<qsizetype>& runs, bool close, ResponseFramer::Options options) {
    Framed result;
    // Every run records the body as onBody delivers it, so the cases can compare it with the body
    // in the outcome.
    options.onBody = [&result](const char* data, qsizetype size) { result.seen.append(data, size); };
    ResponseFramer framer(options);
    QByteArray sunk;
    qsizetype at = 0;
    try {
        // The loop stops once all bytes are fed or the framer is done. The index i picks the next
        // run length, cycling through `runs`.
        for (std::size_t i = 0; at < bytes.size() && !framer.done(); ++i) {
            // A full piece is taken before any more bytes are copied, and that turn feeds nothing.
            if (framer.pieceFull()) {
                sunk += framer.takePiece();
                ++result.pieces;
                continue;
            }
            const std::span<char> room = framer.room();
            // If the framer offers no room while bytes remain, the run ends as "no room" instead
            // of looping without progress.
            if (room.empty()) {
                result.outcome = "no room";
                return result;
            }
            // Each copy is the smallest of the run length, the bytes left and the room. For
            // example, runs {3, 1, 7, 2} with 4 bytes of room copy 3, then 1, then 4 of the 7.
            const qsizetype count = std::min({runs[i % runs.size()], bytes.size() - at, qsizetype(room.size())});
            std::memcpy(room.data(), bytes.constData() + at, std::size_t(count));
            at += count;
            // This tells the framer how many bytes were written into its room.
            framer.received(count);
        }
        // An unfinished answer still counts only if the case ends the connection and closed()
        // accepts that as its end, as for a body that runs until the close. Anything else is
        // "cut".
        if (!framer.done() && !(close && framer.closed())) {
            result.outcome = "cut";
            return result;
        }
        // Bytes not fed are still in the connection: as good as excess.
        result.keepAlive = framer.keepAlive() && !framer.hasExcess() && at == bytes.size();
        // The last piece may be partly filled, so it is taken after done() and counted only when
        // it is not empty.
        const QByteArray last = framer.takePiece();
        if (!last.isEmpty()) ++result.pieces;
        sunk += last;
        const HttpResponse response = framer.take();
        // Joining the held body with the sunk pieces lets the holding and sinking runs share one
        // expected string.
        result.outcome = std::to_string(response.status) + " " + (response.body + sunk).toStdString();
    } catch (const TransportError& error) {
        // Every framing refusal must be a TransportError with ProtocolFailure. Its text becomes
        // the outcome.
        EXPECT_EQ(error.code(), QNetworkReply::ProtocolFailure);
        result.outcome = error.what();
    }
    return result;
}

// One run larger than any input, a byte at a time, and two uneven cycles, so heads, lengths and
// chunk lines are split at many different places.
const std::vector<std::vector<qsizetype>> kSplits = {{1 << 30}, {1}, {3, 1, 7, 2}, {17, 64, 5}};
constexpr const char* kUnreadable = "The server's answer could not be read.";

TEST(ResponseFramer, AnswersEndWhereTheirHeadsSayInAnySplit) {
    struct Case {
        const char* name;
        QByteArray bytes;
        bool close;
        std::string expected;
        bool keepAlive;
    };
    // keepAlive is expected only for answers framed by length or chunks whose version and
    // Connection header allow reuse and that leave nothing over. The 204 answer carries no body
    // whatever its Content-Length says, so it stays reusable.
    const std::vector<Case> cases = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, "200 hello", true},
        {"same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", false, "200 ok",
         true},
        {"chunks, an extension and a trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=x\r\nhello\r\n6\r\n world\r\n0\r\nT: v\r\n\r\n",
         false, "200 hello world", true},
        {"interim answers first",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
         "HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\nnew",
         false, "201 new", true},
        {"until the close", "HTTP/1.1 200 OK\r\n\r\nall of it", true, "200 all of it", false},
        {"1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, "200 ok", false},
        {"told to close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", false, "200 ok",
         false},
        {"no content with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", false, "204 ", true},
        {"bytes after the answer", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n", false, "200 ok",
         false},
        {"cut in the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true, "cut", false},
        {"cut in the chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true, "cut", false},
        {"cut in the head", "HTTP/1.1 200 OK\r\nContent-Le", true, "cut", false},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", false, kUnreadable, false},
        {"no space after the code", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", false, kUnreadable, false},
        {"another version", "HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n", false, kUnreadable, false},
        {"version not a digit", "HTTP/1.x 200 OK\r\nContent-Length: 0\r\n\r\n", false, kUnreadable, false},
        {"switching protocols unasked", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false, kUnreadable, false},
        {"header without a colon", "HTTP/1.1 200 OK\r\nnonsense\r\n\r\n", false, kUnreadable, false},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -4\r\n\r\n", false, kUnreadable, false},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", false, kUnreadable,
         false},
        {"a length and chunks", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         false, kUnreadable, false},
        {"chunks and a length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
         false, kUnreadable, false},
        // Not chunked: the body runs until the close, word and all.
        {"chunked inside another word", "HTTP/1.1 200 OK\r\nTransfer-Encoding: notchunked\r\n\r\n0\r\n\r\n", true,
         "200 0\r\n\r\n", false},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n", false, kUnreadable,
         false},
        {"head too large", "HTTP/1.1 200 OK\r\nX-Padding: " + QByteArray(100 * 1024, 'h') + "\r\n\r\n", false,
         kUnreadable, false},
    };
    // Each case runs both holding and sinking, in every split, and the name tags which run failed.
    for (const Case& c : cases) {
        for (const bool sinking : {false, true}) {
            for (const auto& runs : kSplits) {
                const std::string name =
                    std::string(c.name) + (sinking ? ", sinking" : "") + ", runs of " + std::to_string(runs[0]);
                const Framed framed = frame(c.bytes, runs, c.close, {.sinking = sinking, .bodyLimit = 1 << 20});
                EXPECT_EQ(framed.outcome, c.expected) << name;
                EXPECT_EQ(framed.keepAlive, c.keepAlive) << name;
                // substr(4) skips the three-digit status and its space, leaving the body to
                // compare with what onBody saw.
                if (framed.outcome.starts_with('2')) EXPECT_EQ(framed.seen.toStdString(), framed.outcome.substr(4));
            }
        }
    }
}

TEST(ResponseFramer, AHeadOnlyAnswerEndsWithItsHead) {
    // With headOnly, the head alone ends the answer. Content-Length 5 is not waited for, and the
    // connection stays reusable.
    const Framed framed = frame("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", {1 << 30}, false,
                                {.headOnly = true, .bodyLimit = 1 << 20});
    EXPECT_EQ(framed.outcome, "200 ");
    EXPECT_TRUE(framed.keepAlive);
}

TEST(ResponseFramer, ABodyPastItsLimitIsRefusedHoweverItIsFramed) {
    // The 64 KiB in the message matches the bodyLimit of 64 * 1024 used below.
    const std::string tooLarge = "The server's answer is larger than the 64 KiB the agent accepts.";
    // 65537 bytes, one past the limit.
    const QByteArray body(64 * 1024 + 1, 'b');
    QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The chunks are 1000 bytes with hex sizes ("3e8"), 66 in all, the last one 537 bytes.
    for (qsizetype at = 0; at < body.size(); at += 1000) {
        const QByteArray part = body.mid(at, 1000);
        chunked += QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n";
    }
    chunked += "0\r\n\r\n";
    struct Case {
        const char* name;
        QByteArray bytes;
        bool close;
    };
    const std::vector<Case> cases = {
        // Refused on its head's word, before a byte of it is taken.
        {"announced", "HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\n", false},
        {"announced far past it", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999\r\n\r\n", false},
        {"in chunks", chunked, false},
        {"until the close", "HTTP/1.1 200 OK\r\n\r\n" + body, true},
    };
    for (const Case& c : cases) {
        for (const bool sinking : {false, true}) {
            // Every framing in both modes must be refused, and onBody must never have been given
            // more than the limit before the refusal.
            const Framed framed = frame(c.bytes, {4096}, c.close, {.sinking = sinking, .bodyLimit = 64 * 1024});
            EXPECT_EQ(framed.outcome, tooLarge) << c.name << (sinking ? ", sinking" : "");
            EXPECT_LE(framed.seen.size(), 64 * 1024) << c.name;
        }
    }
    // Right at the limit is fine.
    const Framed atLimit = frame("HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n" + body.left(65536), {4096}, false,
                                 {.bodyLimit = 64 * 1024});
    EXPECT_EQ(atLimit.outcome, "200 " + body.left(65536).toStdString());
}

TEST(ResponseFramer, ASunkBodyComesInBoundedPiecesAndIsNotHeldWhole) {
    // 3 MiB plus 1234 bytes, filled with a pattern that repeats every 251 bytes, so a byte dropped
    // or repeated across a piece boundary changes the content.
    QByteArray body(3 * 1024 * 1024 + 1234, Qt::Uninitialized);
    for (qsizetype i = 0; i < body.size(); ++i) body[i] = char(i * 7 % 251);
    QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 3146962 bytes in 300000-byte chunks gives 11 chunks, the last one 146962 bytes.
    for (qsizetype at = 0; at < body.size(); at += 300000) {
        const QByteArray part = body.mid(at, 300000);
        chunked += QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n";
    }
    chunked += "0\r\n\r\n";
    const QByteArray byLength =
        "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    for (const QByteArray& bytes : {byLength, chunked}) {
        for (const auto& runs : kSplits) {
            if (runs[0] == 1) continue;  // a byte at a time through 3 MiB proves nothing more
            // A 64 MiB limit keeps this body well under the limit, so only the piecing is tested.
            const Framed framed = frame(bytes, runs, false, {.sinking = true, .bodyLimit = 64 << 20});
            EXPECT_EQ(framed.outcome, "200 " + body.toStdString());
            // At least size / kPiece pieces is the count that pieces of at most kPiece bytes would
            // produce.
            EXPECT_GE(framed.pieces, int(body.size() / ResponseFramer::kPiece));
            EXPECT_EQ(framed.seen, body);
        }
    }
    // A refusal's body is held, not sunk.
    const Framed refused = frame("HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing", {1 << 30}, false,
                                 {.sinking = true, .bodyLimit = 1 << 20});
    EXPECT_EQ(refused.outcome, "404 missing");
    EXPECT_EQ(refused.pieces, 0);
}

}  // namespace
}  // namespace obrisk
