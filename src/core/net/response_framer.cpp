#include "core/net/response_framer.h"

#include "core/base/errors.h"

#include <QNetworkReply>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace obrisk {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

namespace {

constexpr const char* kUnreadable = "The server's answer could not be read.";
// Room for a head and what usually comes with it.
constexpr qsizetype kFirstRoom = 16 * 1024;

[[noreturn]] void throwUnreadable() { throw TransportError(QNetworkReply::ProtocolFailure, kUnreadable); }

std::string sizeText(qint64 bytes) {
    if (bytes >= (qint64(1) << 20) && bytes % (qint64(1) << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

QByteArray HttpResponse::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) return value;
    }
    return {};
}

// Beast's response parser, telling the framer what it finds.
class ResponseFramer::Parser : public http::basic_parser<false> {
public:
    explicit Parser(ResponseFramer& framer) : _framer(framer) {
        eager(true);
        skip(framer._options.headOnly);
        header_limit(std::uint32_t(kHeadMax));
        body_limit(std::uint64_t(framer._options.bodyLimit));
    }

    int status = 0;

private:
    void on_request_impl(http::verb, string_view, string_view, int, error_code& ec) override {
        ec = http::error::bad_method;
    }

    void on_response_impl(int code, string_view, int version, error_code& ec) override {
        // Beast reads any digit pair; only HTTP/1.0 and 1.1 are spoken here.
        if (version != 10 && version != 11) {
            ec = http::error::bad_version;
            return;
        }
        // The client never asks to switch protocols.
        if (code < 100 || code == 101) {
            ec = http::error::bad_status;
            return;
        }
        status = code;
        _framer._response.status = code;
        _framer._response.headers.clear();
    }

    void on_field_impl(http::field, string_view name, string_view value, error_code&) override {
        _framer._response.headers.emplace_back(QByteArray(name.data(), qsizetype(name.size())).toLower(),
                                               QByteArray(value.data(), qsizetype(value.size())));
    }

    void on_header_impl(error_code&) override {
        _framer._toSink = _framer._options.sinking && status >= 200 && status < 300;
    }

    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
        if (length) _framer._announced = qint64(*length);
    }

    std::size_t on_body_impl(string_view body, error_code&) override {
        _framer._takeBody(body.data(), body.size());
        return body.size();
    }

    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
        _framer._takeBody(body.data(), body.size());
        return body.size();
    }

    void on_finish_impl(error_code&) override {}

    ResponseFramer& _framer;
};

ResponseFramer::ResponseFramer(Options options)
    : _options(std::move(options)), _parser(std::make_unique<Parser>(*this)), _buffer(kFirstRoom, Qt::Uninitialized) {}

ResponseFramer::~ResponseFramer() = default;

bool ResponseFramer::headDone() const { return _parser->is_header_done() && _parser->status >= 200; }

bool ResponseFramer::done() const { return _parser->is_done() && _parser->status >= 200; }

bool ResponseFramer::keepAlive() const { return done() && _parser->keep_alive(); }

std::span<char> ResponseFramer::room() {
    if (done()) return {};
    if (_inEnd == _buffer.size()) {
        if (_toSink && _bodyEnd > 0 && _buffer.size() >= kPiece) return {};
        qsizetype size = std::max(_buffer.size() * 2, kFirstRoom);
        if (_toSink) {
            size = kPiece;
        } else if (_announced) {
            size = std::max(size, qsizetype(*_announced) + kFirstRoom);
        }
        // What is not framed yet never needs more than a head's room: a
        // chunk's size line or a head that long is not an answer.
        if (size <= _buffer.size() || _inEnd - _inStart > kHeadMax) throwUnreadable();
        _buffer.resize(size);
    }
    return {_buffer.data() + _inEnd, std::size_t(_buffer.size() - _inEnd)};
}

void ResponseFramer::received(qsizetype count) {
    if (count <= 0) return;
    _begun = true;
    _inEnd += count;
    _parse();
}

void ResponseFramer::_parse() {
    while (_inStart < _inEnd && !done()) {
        // The parser waits for a whole head before it looks at its first
        // line; bytes that cannot begin an answer are refused as they come.
        if (_parser->status == 0) {
            static constexpr std::string_view kStart = "HTTP/";
            const auto seen = std::min<std::size_t>(kStart.size(), std::size_t(_inEnd - _inStart));
            if (std::string_view(_buffer.constData() + _inStart, seen) != kStart.substr(0, seen)) throwUnreadable();
        }
        error_code ec;
        const std::size_t used =
            _parser->put(boost::asio::const_buffer(_buffer.constData() + _inStart, std::size_t(_inEnd - _inStart)), ec);
        _inStart += qsizetype(used);
        if (ec == http::error::need_more || (!ec && used == 0 && !_parser->is_done())) break;
        if (ec == http::error::body_limit) {
            throw TransportError(
                QNetworkReply::ProtocolFailure,
                "The server's answer is larger than the " + sizeText(_options.bodyLimit) + " the agent accepts.");
        }
        if (ec) throwUnreadable();
        // An interim answer ("100 Continue", "103 Early Hints") comes before
        // the real one, which has a parser of its own.
        if (_parser->is_done() && _parser->status < 200) _parser = std::make_unique<Parser>(*this);
    }
    // Everything is framed: the next bytes land right after the body, where
    // a body sent by length stays without being moved.
    if (_inStart == _inEnd) _inStart = _inEnd = _bodyEnd;
}

void ResponseFramer::_takeBody(const char* bytes, std::size_t count) {
    char* at = _buffer.data() + _bodyEnd;
    if (at != bytes) std::memmove(at, bytes, count);
    if (_options.onBody) _options.onBody(at, qsizetype(count));
    _bodyEnd += qsizetype(count);
}

bool ResponseFramer::closed() {
    if (!_begun || !_parser->is_header_done() || !_parser->need_eof() || done()) return done();
    error_code ec;
    _parser->put_eof(ec);
    return !ec && done();
}

QByteArray ResponseFramer::takePiece() {
    if (!_toSink || _bodyEnd == 0) return {};
    // Once the answer is whole, nothing more comes to make room for.
    QByteArray piece = std::exchange(_buffer, done() ? QByteArray() : _nextPiece());
    const qsizetype left = done() ? 0 : _inEnd - _inStart;
    if (left > 0) std::memcpy(_buffer.data(), piece.constData() + _inStart, std::size_t(left));
    piece.truncate(_bodyEnd);
    _bodyEnd = 0;
    _inStart = 0;
    _inEnd = left;
    if (!done()) {
        _lent.push_back(piece);
        if (_lent.size() > kPiecesKept) _lent.pop_front();
    }
    return piece;
}

QByteArray ResponseFramer::_nextPiece() {
    for (auto it = _lent.begin(); it != _lent.end(); ++it) {
        // Ours alone again: its taker is done with it.
        if (it->isDetached()) {
            QByteArray piece = std::move(*it);
            _lent.erase(it);
            piece.resize(kPiece);  // within its capacity: no new block
            return piece;
        }
    }
    return QByteArray(kPiece, Qt::Uninitialized);
}

HttpResponse ResponseFramer::take() {
    if (!_toSink) {
        _buffer.truncate(_bodyEnd);
        _response.body = std::exchange(_buffer, {});
        _bodyEnd = _inStart = _inEnd = 0;
    }
    return std::move(_response);
}

}  // namespace obrisk
