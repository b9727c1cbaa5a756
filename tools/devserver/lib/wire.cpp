/*
 * Shared helpers that turn request bodies into checked values and write JSON answers, plus the
 * digest, random and Base64 tools the handlers need. A body goes through parseObject first. The
 * require* and optional* readers then pull typed members, and each one throws an HttpError 400
 * naming the member. replyJson and replyError write the answers. All hex output goes through hex()
 * in lower case. Sha256 keeps one OpenSSL context, which must receive every update before a single
 * finishHex.
 */
#include "wire.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <charconv>

namespace obrisk::devserver::detail {
namespace json = boost::json;

namespace {
// Wraps the key in double quotes for messages, e.g. size becomes "size"; nothing inside is
// escaped.
std::string member(std::string_view key) { return "\"" + std::string(key) + "\""; }

[[noreturn]] void badMember(std::string_view key, std::string_view what) {
    throw HttpError(400, "The member " + member(key) + " must be " + std::string(what) + ".");
}

// Null only when the key is absent; a member that holds JSON null is found and then fails the
// callers' type checks.
const json::value* find(const json::object& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &it->value();
}

// Unsigned values above INT64_MAX are refused, and doubles such as 3.0 never count as integers.
std::optional<std::int64_t> asInteger(const json::value& value) {
    if (value.is_int64()) return value.get_int64();
    if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(value.get_uint64());
    return std::nullopt;
}
}  // namespace

void replyJson(httplib::Response& res, const json::value& body, int status) {
    res.status = status;
    // With a charset the HTTP library leaves the answer uncompressed: a
    // compressor set up for a body of a few bytes cost more than the request.
    res.set_content(json::serialize(body), "application/json; charset=utf-8");
}

void replyError(httplib::Response& res, int status, std::string_view message) {
    json::object body;
    body["error"] = message;
    replyJson(res, body, status);
}

json::object parseObject(const std::string& body, json::storage_ptr storage) {
    json::error_code ec;
    json::value value = json::parse(body, ec, std::move(storage));
    // Invalid JSON and valid JSON that is not an object, such as [1,2], both give this same 400.
    if (ec || !value.is_object()) throw HttpError(400, "The body must be a JSON object.");
    return std::move(value.as_object());
}

std::string requireString(const json::object& object, std::string_view key) {
    const json::value* value = find(object, key);
    if (!value || !value->is_string()) badMember(key, "a string");
    return std::string(value->get_string());
}

bool requireBool(const json::object& object, std::string_view key) {
    const json::value* value = find(object, key);
    if (!value || !value->is_bool()) badMember(key, "true or false");
    return value->get_bool();
}

std::int64_t requireInteger(const json::object& object, std::string_view key) {
    const json::value* value = find(object, key);
    // A missing member and a mistyped one both reach badMember with the same text.
    std::optional<std::int64_t> number = value ? asInteger(*value) : std::nullopt;
    if (!number) badMember(key, "an integer");
    return *number;
}

const json::array& requireArray(const json::object& object, std::string_view key) {
    const json::value* value = find(object, key);
    if (!value || !value->is_array()) badMember(key, "an array");
    return value->get_array();
}

std::optional<std::string> optionalString(const json::object& object, std::string_view key) {
    // Only absence makes a member optional; a member that is present with the wrong type,
    // including null, still throws through the require* call.
    if (!find(object, key)) return std::nullopt;
    return requireString(object, key);
}

std::optional<std::int64_t> optionalInteger(const json::object& object, std::string_view key) {
    if (!find(object, key)) return std::nullopt;
    return requireInteger(object, key);
}

const json::array* optionalArray(const json::object& object, std::string_view key) {
    if (!find(object, key)) return nullptr;
    return &requireArray(object, key);
}

std::vector<std::string> stringsOf(const json::array& array, std::string_view key) {
    std::vector<std::string> strings;
    strings.reserve(array.size());
    for (const json::value& element : array) {
        // A single non-string element fails the whole array, and the message names the array's
        // key.
        if (!element.is_string()) badMember(key, "an array of strings");
        strings.emplace_back(element.get_string());
    }
    return strings;
}

std::string hex(const unsigned char* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    // Two digits per byte, high nibble first: the byte 0xa5 becomes "a5".
    std::string text(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        text[2 * i] = digits[data[i] >> 4];
        text[2 * i + 1] = digits[data[i] & 0xf];
    }
    return text;
}

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return hex(digest, sizeof digest);
}

Sha256::Sha256() : _context(EVP_MD_CTX_new()) {
    if (!_context || EVP_DigestInit_ex(_context.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available.");
}

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(_context.get(), bytes.data(), bytes.size()); }

std::string Sha256::finishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // For SHA-256, length comes back as 32, giving 64 hex characters.
    EVP_DigestFinal_ex(_context.get(), digest, &length);
    return hex(digest, length);
}

void Sha256::Free::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

std::string randomBytes(std::size_t count) {
    std::string bytes(count, '\0');
    // count is narrowed to int for RAND_bytes, so it must fit in an int.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("The secure random source failed.");
    return bytes;
}

std::string randomHex(std::size_t bytes) {
    std::string random = randomBytes(bytes);
    return hex(reinterpret_cast<const unsigned char*>(random.data()), random.size());
}

std::optional<std::string> decodeBase64(std::string_view text) {
    // A length that is not a multiple of 4 is refused before decoding; each 4 characters hold at
    // most 3 bytes.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string bytes(text.size() / 4 * 3, '\0');
    int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                               reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (size < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t padding = 0;
    // A 4-character text ending in "==" decodes to 3 bytes here, and the 2 padding bytes are
    // trimmed to leave 1.
    if (!text.empty() && text.back() == '=') padding = text.size() > 1 && text[text.size() - 2] == '=' ? 2 : 1;
    bytes.resize(static_cast<std::size_t>(size) - padding);
    return bytes;
}

std::vector<std::string> pathSegments(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The <= keeps the last piece even when it is empty: "/a/" gives {"", "a", ""}, and "" gives
    // {""}.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::int64_t integerParam(const std::string& text, std::string_view name, std::int64_t fallback) {
    if (text.empty()) return fallback;
    std::int64_t value = 0;
    // "12x" fails the end check, "-1" parses but fails value < 0, and a leading '+' or space makes
    // from_chars fail; each of these gives the 400.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0)
        throw HttpError(400, "The query parameter \"" + std::string(name) + "\" must be a non-negative integer.");
    return value;
}

}  // namespace obrisk::devserver::detail
