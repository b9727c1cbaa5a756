/*
 * Turns texts posted by the page into checked PageMessage values, and builds the scripts that talk
 * back to it. parsePageMessage decodes JSON, reads the text member "type", then reads the one
 * member that type needs, and returns nothing on any mismatch. An openExternal address must also
 * pass the navigation policy's isExternalWebAddress. Answers go the other way as detail objects,
 * which tellPageScript wraps into a dispatched event. channelScript builds the user script through
 * which the page posts in the first place.
 */
#include "ui/dashboard_messages.h"

#include "ui/dashboard_policy.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace obrisk::ui {

namespace json = boost::json;

namespace {
// Returns nothing both when the key is absent and when its value is not a JSON string, so a
// numeric or null "code" is handled like a missing one.
std::optional<QString> stringMember(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    if (!value || !value->is_string()) return std::nullopt;
    const json::string& text = value->get_string();
    // boost::json strings hold UTF-8 with an explicit length, so the conversion needs no
    // terminating NUL.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
}  // namespace

std::optional<PageMessage> parsePageMessage(const QString& text) {
    json::error_code ec;
    const QByteArray utf8 = text.toUtf8();
    // The error-code overload is used, so malformed text sets ec instead of throwing.
    const json::value value = json::parse(std::string_view(utf8.constData(), utf8.size()), ec);
    // Valid JSON that is an array, number or string is refused just like malformed text.
    if (ec || !value.is_object()) return std::nullopt;
    const json::object& object = value.get_object();
    const std::optional<QString> type = stringMember(object, "type");
    // An absent or non-text "type" gives an empty optional, which equals neither name and falls
    // through to the final nullopt.
    if (type == u"pair") {
        std::optional<QString> code = stringMember(object, "code");
        if (!code) return std::nullopt;
        return PageMessage{PageMessage::Kind::Pair, std::move(*code), {}};
    }
    if (type == u"openExternal") {
        const std::optional<QString> url = stringMember(object, "url");
        if (!url) return std::nullopt;
        // StrictMode makes QUrl mark malformed input invalid instead of correcting it, so
        // isExternalWebAddress then refuses it.
        QUrl address(*url, QUrl::StrictMode);
        if (!isExternalWebAddress(address)) return std::nullopt;
        return PageMessage{PageMessage::Kind::OpenExternal, {}, std::move(address)};
    }
    return std::nullopt;
}

json::object pairedDetail() {
    json::object detail;
    detail["type"] = "paired";
    return detail;
}

json::object pairFailedDetail(std::string_view message) {
    json::object detail;
    detail["type"] = "pairFailed";
    detail["message"] = message;
    return detail;
}

// The serialized JSON is spliced in unchanged as the object literal, so pairedDetail() puts
// {"type":"paired"} after "detail:".
QString tellPageScript(const json::object& detail) {
    return QStringLiteral("window.dispatchEvent(new CustomEvent('obrisk-app', { detail: ") +
           QString::fromStdString(json::serialize(detail)) + QStringLiteral(" }))");
}

// String(text) turns whatever the page passes into text before it is sent or queued, and the
// leading semicolon keeps the client source from running into the var statement if it lacks a
// final one.
QString channelScript(const QString& webChannelSource) {
    // The client's globals stay inside the function; only ObriskApp, a
    // frozen object with postMessage alone, reaches the page.
    return QStringLiteral(
               "(function () {\n"
               "if (typeof qt === 'undefined' || !qt.webChannelTransport) return;\n") +
           webChannelSource +
           QStringLiteral(
               "\n;var target = null, queued = [];\n"
               "Object.defineProperty(window, 'ObriskApp', { value: Object.freeze({\n"
               "  postMessage: function (text) {\n"
               "    text = String(text);\n"
               "    if (target) target.postMessage(text); else queued.push(text);\n"
               "  }\n"
               "}) });\n"
               "new QWebChannel(qt.webChannelTransport, function (channel) {\n"
               "  target = channel.objects.ObriskApp;\n"
               "  queued.forEach(function (text) { target.postMessage(text); });\n"
               "  queued = [];\n"
               "});\n"
               "})();\n");
}

}  // namespace obrisk::ui
