#pragma once

// Why a TLS handshake refused the server's certificate, told in terms the
// user can act on, and the handshake ended with an alert when it does.

#include "core/base/errors.h"

#include <QSslError>

#include <optional>

class QSslSocket;

namespace obrisk {

// Makes `socket` stop its handshake at the first error found in the
// server's certificate chain, which tells the server with a TLS alert
// instead of dropping the connection without a word, and keeps that error
// for certificateRefusalOf. Call before the handshake starts.
void stopHandshakeAtCertificateError(QSslSocket& socket);

// The certificate error the handshake of `socket` failed over, if it did:
// the one that stopped it, or the first Qt found once it was done (the name).
std::optional<QSslError> certificateErrorOf(const QSslSocket& socket);

// What the user can act on in `error`; nothing for an error that is not
// about the server's certificate.
std::optional<CertificateRefusal> certificateRefusalOf(const QSslError& error);

}  // namespace obrisk
