#pragma once

// Reading and writing the wire: JSON bodies, error replies, digests, ids.

#include <boost/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
struct Response;
}

struct evp_md_ctx_st;

namespace obrisk::devserver::detail {

// Ends a request with an HTTP error whose body is {"error": message}.
struct HttpError : std::runtime_error {
    HttpError(int status, const std::string& message) : std::runtime_error(message), status(status) {}
    int status;
};

void replyJson(httplib::Response& res, const boost::json::value& body, int status = 200);
void replyError(httplib::Response& res, int status, std::string_view message);

// The body as a JSON object; HttpError 400 otherwise.
// `storage` holds the parsed values (the default heap when not given).
boost::json::object parseObject(const std::string& body, boost::json::storage_ptr storage = {});

// Members of a request object. Missing or mistyped required members, and
// mistyped optional ones, are HttpError 400 naming the member.
std::string requireString(const boost::json::object& object, std::string_view key);
bool requireBool(const boost::json::object& object, std::string_view key);
std::int64_t requireInteger(const boost::json::object& object, std::string_view key);
const boost::json::array& requireArray(const boost::json::object& object, std::string_view key);
std::optional<std::string> optionalString(const boost::json::object& object, std::string_view key);
std::optional<std::int64_t> optionalInteger(const boost::json::object& object, std::string_view key);
const boost::json::array* optionalArray(const boost::json::object& object, std::string_view key);
// The elements of an array that must all be strings.
std::vector<std::string> stringsOf(const boost::json::array& array, std::string_view key);

std::string sha256Hex(std::string_view bytes);

// A SHA-256 fed piece by piece.
class Sha256 {
public:
    Sha256();
    void update(std::string_view bytes);
    // Lower-case hex; ends the digest.
    std::string finishHex();

private:
    struct Free {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> _context;
};

std::string hex(const unsigned char* data, std::size_t size);
std::string randomBytes(std::size_t count);  // from the secure source
// `bytes` random bytes from the secure source, as lower-case hex.
std::string randomHex(std::size_t bytes);
// Standard Base64 with padding; nothing when the text is not Base64.
std::optional<std::string> decodeBase64(std::string_view text);

// "a/b/c" as {"a", "b", "c"}.
std::vector<std::string> pathSegments(std::string_view path);

// A non-negative integer query value; `fallback` when absent, HttpError 400
// when not a number.
std::int64_t integerParam(const std::string& text, std::string_view name, std::int64_t fallback);

}  // namespace obrisk::devserver::detail
