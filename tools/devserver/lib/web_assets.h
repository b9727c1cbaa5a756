#pragma once

// The web app's files (tools/devserver/web), compiled into the library.

#include <span>
#include <string_view>

namespace obrisk::devserver::detail {

struct WebAsset {
    std::string_view path;  // "/index.html"
    std::string_view bytes;
};

std::span<const WebAsset> webAssets();

}  // namespace obrisk::devserver::detail

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace obrisk::devserver::detail {

// Answers a GET or HEAD of one of the files ("/" is "/index.html"); false
// when the request is for none of them.
bool serveWebApp(const httplib::Request& req, httplib::Response& res);

}  // namespace obrisk::devserver::detail
