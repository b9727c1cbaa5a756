#pragma once

// Streamed bodies from and into memory, for tests of transfers.

#include "core/base/errors.h"
#include "core/net/http_client.h"

#include <QByteArray>
#include <QCoroTask>

#include <functional>
#include <utility>

namespace obrisk::test {

inline QCoro::Task<QByteArray> pieceOf(QByteArray bytes, qint64 offset, qint64 length, qint64 failAt) {
    if (offset >= failAt) throw StateError("The source is gone.");
    co_return bytes.mid(offset, length);
}

// `bytes` in the pieces the client asks for; with `failAt`, the piece at
// that offset or later throws StateError instead.
inline BodySource bodyOf(QByteArray bytes, qint64 failAt = -1) {
    if (failAt < 0) failAt = bytes.size();
    return {bytes.size(),
            [bytes, failAt](qint64 offset, qint64 length) { return pieceOf(bytes, offset, length, failAt); }};
}

inline QCoro::Task<void> appendPiece(QByteArray* into, QByteArray piece) {
    into->append(piece);
    co_return;
}

// A body sink that appends what it takes to `into`, which must outlive the exchange.
inline std::function<QCoro::Task<void>(QByteArray)> sinkInto(QByteArray& into) {
    return [&into](QByteArray piece) { return appendPiece(&into, std::move(piece)); };
}

}  // namespace obrisk::test
