#pragma once

// Why a TLS handshake refused the server's certificate, told in terms the
// user can act on, and the handshake ended with an alert when it does.

#include "core/base/errors.h"

#include <QList>
#include <QSslError>

#include <optional>

class QSslSocket;

namespace obrisk {

// Makes `socket` stop its handshake at the first error found in the
// server's certificate chain, which tells the server with a TLS alert
// instead of dropping the connection without a word, and keeps that error
// for certificateRefusalOf. Call before the handshake starts.
void stopHandshakeAtCertificateError(QSslSocket& socket);

// Why the handshake of `socket` failed over the certificate; nothing when
// it failed for another reason.
std::optional<CertificateRefusal> certificateRefusalOf(const QSslSocket& socket);

// The first of `errors` the user can act on.
std::optional<CertificateRefusal> certificateRefusalOf(const QList<QSslError>& errors);

}  // namespace obrisk
