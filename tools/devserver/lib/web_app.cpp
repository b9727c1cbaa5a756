// Serves the web app's files at the server's root.

#include "web_assets.h"
#include "wire.h"

#include <httplib.h>

namespace obrisk::devserver::detail {

namespace {
// Chooses the Content-Type from the path's suffix alone, case-sensitively, so "/app.JS" matches
// none of these and is sent as application/octet-stream.
std::string_view contentType(std::string_view path) {
    const auto endsWith = [&](std::string_view suffix) { return path.ends_with(suffix); };
    if (endsWith(".html")) return "text/html; charset=utf-8";
    if (endsWith(".css")) return "text/css; charset=utf-8";
    if (endsWith(".js")) return "text/javascript; charset=utf-8";
    if (endsWith(".svg")) return "image/svg+xml";
    if (endsWith(".png")) return "image/png";
    if (endsWith(".json")) return "application/json";
    return "application/octet-stream";
}
}  // namespace

bool serveWebApp(const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET" && req.method != "HEAD") return false;
    // Because the type below is chosen from this mapped path, "/" is answered as text/html.
    const std::string_view path = req.path == "/" ? std::string_view("/index.html") : std::string_view(req.path);
    // Only an exact path match serves a file; returning false on no match leaves the request to
    // the caller's other routes.
    for (const WebAsset& asset : webAssets()) {
        if (asset.path != path) continue;
        // Everything the app needs comes from here; pictures also as data: and blob: addresses.
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; img-src 'self' data: blob:; object-src 'none'; base-uri 'none'");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cache-Control", "no-cache");
        // Copies the asset's bytes into a std::string on every request, since set_content takes
        // one.
        res.set_content(std::string(asset.bytes), std::string(contentType(path)));
        return true;
    }
    return false;
}

}  // namespace obrisk::devserver::detail
