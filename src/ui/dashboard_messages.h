#pragma once

// The page bridge between the server's web app and the program. The page
// posts texts holding JSON objects on the channel `ObriskApp`; the program
// answers with DOM events named `obrisk-app` whose detail is a JSON object.

#include <QString>
#include <QUrl>
#include <boost/json/object.hpp>

#include <optional>
#include <string_view>

namespace obrisk::ui {

// A page message the program acts on.
struct PageMessage {
    enum class Kind {
        Pair,          // pair this computer with `code`
        OpenExternal,  // open `url` (http or https) in the external browser
    };
    Kind kind;
    QString code;
    QUrl url;
};

// The message in `text`; nothing for a text that is not a JSON object, has
// an unknown "type", a "pair" without a text "code", or an "openExternal"
// whose "url" is not a parsable http(s) address.
std::optional<PageMessage> parsePageMessage(const QString& text);

// Event details.
boost::json::object pairedDetail();
boost::json::object pairFailedDetail(std::string_view message);

// The script that dispatches the `obrisk-app` event with `detail` on the
// page's window.
QString tellPageScript(const boost::json::object& detail);

// The user script that makes `window.ObriskApp` with `postMessage(text)`
// in a page: Qt's web channel client (its source given) over the engine's
// transport, kept out of the page's globals. Messages posted before the
// channel is ready are queued. Pages without the transport get no
// `ObriskApp`, so the web app can tell that it is not inside the program.
QString channelScript(const QString& webChannelSource);

}  // namespace obrisk::ui
