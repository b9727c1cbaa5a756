/*
 * Turns any exception from a request into one translated sentence for the user, most ending with a
 * promise to retry. The exception's type is checked first: ApiException by its status,
 * TimeoutError, and TransportError by Qt's network code, with the certificate refusal added for a
 * failed handshake. Anything left is matched by words in its lowercased message. The server is
 * named by its URL's authority, without user info, or by the raw text when that cannot be parsed.
 */
#include "core/net/connection_errors.h"

#include "core/base/errors.h"
#include "core/base/user_text.h"

#include <QNetworkReply>
#include <QUrl>

#include <cctype>
#include <initializer_list>

namespace obrisk {

// QT_TRANSLATE_NOOP only marks these for the translation tools, so they stay English here and
// withPromise translates them when a text is built.
const char* const kRetryingAutomatically = QT_TRANSLATE_NOOP("Agent", "Retrying automatically.");
const char* const kRetryingShortly = QT_TRANSLATE_NOOP("Agent", "Retrying shortly.");

namespace {

// The problem, then what happens next, each its own sentence to translate.
std::string withPromise(const std::string& problem, const char* promise) {
    // For example "No network connection." plus " " plus the translated "Retrying automatically.".
    return problem + " " + translatedText("Agent", promise);
}

std::string retrying(const std::string& problem) { return withPromise(problem, kRetryingAutomatically); }

std::string authorityOf(const std::string& serverUrl) {
    const QUrl url(QString::fromStdString(serverUrl), QUrl::StrictMode);
    // An address with user info, a port and a path shows as host and port only; a string that is
    // not a valid strict URL, or has no host, is shown as given.
    if (url.isValid() && !url.host().isEmpty()) return url.adjusted(QUrl::RemoveUserInfo).authority().toStdString();
    return serverUrl;
}

// Why the certificate was refused, for the user to act on.
std::string refusalText(const CertificateRefusal& refusal) {
    switch (refusal.reason) {
    case CertificateRefusal::Reason::untrusted:
        return translatedText("Agent",
                              QT_TRANSLATE_NOOP("Agent", "The server's certificate isn't trusted by this computer."));
    case CertificateRefusal::Reason::otherName: {
        std::string names;
        // Names are joined with ", "; with no names the %1 is left empty.
        for (const std::string& name : refusal.names) names += (names.empty() ? "" : ", ") + name;
        return translatedText("Agent", QT_TRANSLATE_NOOP("Agent", "The server's certificate is for another name: %1."),
                              names);
    }
    case CertificateRefusal::Reason::expired:
        return translatedText("Agent", QT_TRANSLATE_NOOP("Agent", "The server's certificate has expired."));
    case CertificateRefusal::Reason::notYetValid:
        return translatedText(
            "Agent", QT_TRANSLATE_NOOP(
                         "Agent", "The server's certificate isn't valid yet. Check this computer's date and time."));
    }
    // Reached only for a value outside the four reasons.
    return {};
}

bool containsAny(const std::string& text, std::initializer_list<const char*> needles) {
    for (const char* needle : needles) {
        if (text.find(needle) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

std::string describeConnectionError(const std::exception& error, const std::string& serverUrl) {
    const std::string host = authorityOf(serverUrl);
    // Every candidate text is built up front, whichever branch is taken below.
    std::string cantFind = retrying(
        translatedText("Agent", QT_TRANSLATE_NOOP("Agent", "Can't find %1. Check your internet connection."), host));
    std::string refused = retrying(translatedText(
        "Agent", QT_TRANSLATE_NOOP("Agent", "The Zenthra server at %1 isn't running or can't be reached."), host));
    std::string noNetwork = retrying(translatedText("Agent", QT_TRANSLATE_NOOP("Agent", "No network connection.")));
    // Unlike its neighbours, this text gets no retry promise.
    std::string insecure = translatedText(
        "Agent", QT_TRANSLATE_NOOP("Agent", "Couldn't make a secure connection to %1. Check the server address."),
        host);
    std::string slow = retrying(translatedText(
        "Agent", QT_TRANSLATE_NOOP("Agent", "The Zenthra server at %1 is taking too long to respond."), host));

    if (const auto* api = dynamic_cast<const ApiException*>(&error)) {
        // Any 5xx gets the generic server-problem text with its number, 429 the busy text, and any
        // other status shows the exception's own message as it is.
        if (api->status() >= 500) {
            return retrying(translatedText("Agent",
                                           QT_TRANSLATE_NOOP("Agent", "The Zenthra server had a problem (error %1)."),
                                           std::to_string(api->status())));
        }
        if (api->status() == 429) {
            return withPromise(translatedText("Agent", QT_TRANSLATE_NOOP("Agent", "The Zenthra server is busy.")),
                               kRetryingShortly);
        }
        return api->what();
    }
    // A TimeoutError and Qt's TimeoutError code below read the same way.
    if (dynamic_cast<const TimeoutError*>(&error)) return slow;
    if (const auto* transport = dynamic_cast<const TransportError*>(&error)) {
        switch (transport->code()) {
        case QNetworkReply::HostNotFoundError: return cantFind;
        case QNetworkReply::ConnectionRefusedError: return refused;
        case QNetworkReply::TimeoutError: return slow;
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError: return noNetwork;
        case QNetworkReply::SslHandshakeFailedError:
            // For example the insecure text, a space, then "The server's certificate has
            // expired.".
            if (const auto& refusal = transport->certificateRefusal()) return insecure + " " + refusalText(*refusal);
            return insecure;
        // Other codes go on to the text matching below.
        default: break;
        }
    }

    // What is left is worded by Qt's sockets (an unreachable network or host
    // has no code of its own) or is a failure without a code.
    std::string text = error.what();
    // Lowercased so that "Connection Refused" still matches "refused".
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Checked in this order, so a message naming both "refused" and "handshake" reads as refused.
    if (containsAny(text, {"refused"})) return refused;
    if (containsAny(text, {"network unreachable", "host unreachable"})) return noNetwork;
    if (containsAny(text, {"handshake"})) return insecure;
    // Any message matching none of the words gets the generic text with the retry promise.
    return retrying(translatedText("Agent", QT_TRANSLATE_NOOP("Agent", "Can't reach the Zenthra server at %1."), host));
}

std::string describeConnectionError(std::exception_ptr error, const std::string& serverUrl) {
    try {
        // Rethrown only to recover the exception's type for the overload above.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describeConnectionError(e, serverUrl);
    } catch (...) {
        // A non-standard exception is described as one with an empty message, which matches no
        // type or word and so gets the generic text.
        return describeConnectionError(std::runtime_error(""), serverUrl);
    }
}

}  // namespace obrisk
