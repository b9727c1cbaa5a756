#include "core/net/certificate_refusal.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>

namespace obrisk {

namespace {

// Where the socket keeps the error that stopped its handshake: Qt records
// an interrupted handshake's error nowhere the socket's user can read.
constexpr const char* kStoppedAt = "obrisk.certificateError";

std::optional<CertificateRefusal::Reason> reasonOf(QSslError::SslError error) {
    using Reason = CertificateRefusal::Reason;
    switch (error) {
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::UnableToDecodeIssuerPublicKey:
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::InvalidCaCertificate:
    case QSslError::CertificateUntrusted:
    case QSslError::CertificateRejected:
    case QSslError::CertificateSignatureFailed:
    case QSslError::SubjectIssuerMismatch:
    case QSslError::AuthorityIssuerSerialNumberMismatch:
    case QSslError::PathLengthExceeded:
    case QSslError::InvalidPurpose:
    case QSslError::CertificateRevoked:
    case QSslError::CertificateBlacklisted: return Reason::untrusted;
    case QSslError::HostNameMismatch: return Reason::otherName;
    case QSslError::CertificateExpired: return Reason::expired;
    case QSslError::CertificateNotYetValid: return Reason::notYetValid;
    default: return std::nullopt;
    }
}

// The names a certificate is for: its DNS names and addresses, else its common name.
std::vector<std::string> namesOf(const QSslCertificate& certificate) {
    std::vector<std::string> names;
    const auto alternatives = certificate.subjectAlternativeNames();
    for (const auto kind : {QSsl::DnsEntry, QSsl::IpAddressEntry}) {
        // A multi-map gives the values of a key newest first: the
        // certificate's order is the reverse.
        const QStringList values = alternatives.values(kind);
        for (auto it = values.crbegin(); it != values.crend(); ++it) names.push_back(it->toStdString());
    }
    if (names.empty()) {
        for (const QString& name : certificate.subjectInfo(QSslCertificate::CommonName)) {
            names.push_back(name.toStdString());
        }
    }
    return names;
}

}  // namespace

void stopHandshakeAtCertificateError(QSslSocket& socket) {
    QSslConfiguration configuration = socket.sslConfiguration();
    configuration.setHandshakeMustInterruptOnError(true);
    socket.setSslConfiguration(configuration);
    // Qt requires a direct connection: the handshake is stopped (and the
    // alert sent) when the slot returns without continuing it.
    QObject::connect(
        &socket, &QSslSocket::handshakeInterruptedOnError, &socket,
        [socket = &socket](const QSslError& error) {
            if (!socket->property(kStoppedAt).isValid()) socket->setProperty(kStoppedAt, QVariant::fromValue(error));
        },
        Qt::DirectConnection);
}

std::optional<QSslError> certificateErrorOf(const QSslSocket& socket) {
    const QVariant stoppedAt = socket.property(kStoppedAt);
    if (stoppedAt.canConvert<QSslError>()) return stoppedAt.value<QSslError>();
    const QList<QSslError> found = socket.sslHandshakeErrors();
    if (found.isEmpty()) return std::nullopt;
    return found.first();
}

std::optional<CertificateRefusal> certificateRefusalOf(const QSslError& error) {
    const auto reason = reasonOf(error.error());
    if (!reason) return std::nullopt;
    CertificateRefusal refusal{*reason, {}};
    if (*reason == CertificateRefusal::Reason::otherName) refusal.names = namesOf(error.certificate());
    return refusal;
}

}  // namespace obrisk
