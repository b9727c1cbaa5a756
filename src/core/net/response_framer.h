#pragma once

// Where one HTTP/1.1 answer begins and ends in the bytes of a connection:
// Boost.Beast's parser does the framing (status line, header fields,
// Content-Length, chunks, interim answers), this class owns the memory the
// bytes land in. The connection's bytes are read straight into room(), and
// the body is gathered in that same buffer, so that a body sent by length is
// never copied again: a chunked one is only moved down over its framing.

#include <QByteArray>
#include <QList>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace obrisk {

struct HttpResponse {
    int status = 0;
    QList<std::pair<QByteArray, QByteArray>> headers;  // names in lower case
    QByteArray body;

    // The first value of the header `name` (lower case); empty when missing.
    QByteArray header(const QByteArray& name) const;
};

class ResponseFramer {
public:
    // A body is taken in pieces of at most this size. Below a mebibyte: the
    // programs map blocks that large apart (platform/memory.h), and a fresh
    // mapping costs a page fault per page where a smaller block reuses the heap.
    static constexpr qsizetype kPiece = 512 * 1024;
    // An answer's head larger than this is not a server's.
    static constexpr qsizetype kHeadMax = 64 * 1024;

    struct Options {
        // The answer to a HEAD request: its head only.
        bool headOnly = false;
        // A 2xx body goes out in pieces (takePiece) instead of into the response.
        bool sinking = false;
        // The most body bytes taken, whether held or handed out in pieces.
        qint64 bodyLimit = 0;
        // Sees every body byte once, in order, as it is framed.
        std::function<void(const char*, qsizetype)> onBody;
    };

    explicit ResponseFramer(Options options);
    ~ResponseFramer();
    ResponseFramer(const ResponseFramer&) = delete;
    ResponseFramer& operator=(const ResponseFramer&) = delete;

    // Where the connection's next bytes go. Empty only while a full piece
    // waits to be taken, or once the answer is whole.
    std::span<char> room();
    // `count` bytes were written at the start of room(). Throws
    // TransportError for bytes that are not an HTTP answer or a body past
    // its limit.
    void received(qsizetype count);
    // The connection has ended. True when that ends the answer (a body sent
    // until the close); false when it was cut short.
    bool closed();

    bool begun() const { return _begun; }
    bool headDone() const;
    bool done() const;
    // Whether the connection may carry another exchange once this answer is done.
    bool keepAlive() const;
    // Bytes of the connection that came after the whole answer: nothing a
    // server may send unasked.
    bool hasExcess() const { return done() && _inEnd > _inStart; }
    bool pieceFull() const { return _toSink && _bodyEnd > 0 && _buffer.size() >= kPiece && _inEnd == _buffer.size(); }
    // The body framed for the sink since the last piece was taken (empty when none).
    QByteArray takePiece();
    HttpResponse take();

private:
    class Parser;
    friend class Parser;

    void _parse();
    void _takeBody(const char* bytes, std::size_t count);
    // Room for the next piece: one handed out before and let go of by its
    // taker when there is one, so that a long body is read into the same
    // pages over and over instead of faulting fresh ones in.
    QByteArray _nextPiece();

    // Pieces handed out, kept to be read into again.
    static constexpr qsizetype kPiecesKept = 3;

    Options _options;
    std::unique_ptr<Parser> _parser;
    bool _begun = false;
    bool _toSink = false;
    HttpResponse _response;
    // The body's length as its head announced it, when it did.
    std::optional<qint64> _announced;
    // [0, _bodyEnd) body, [_inStart, _inEnd) bytes not framed yet.
    QByteArray _buffer;
    qsizetype _bodyEnd = 0;
    qsizetype _inStart = 0;
    qsizetype _inEnd = 0;
    std::deque<QByteArray> _lent;
};

}  // namespace obrisk
