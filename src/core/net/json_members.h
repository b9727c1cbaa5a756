#pragma once

// Reading members of the JSON objects the server sends (answers and command
// payloads). Each caller words its own failure.

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace obrisk {

namespace json = boost::json;

// Any JSON number as an integer, the fraction dropped; nothing when it is
// not a number or lies outside the int64 range.
std::optional<int64_t> wholeNumber(const json::value& value);

// The member `key` when present and not null (absent and null both mean
// "not given").
const json::value* presentMember(const json::object& object, std::string_view key);
// The member as text; nothing when absent or not a string.
std::optional<std::string_view> textMember(const json::object& object, std::string_view key);
// The member as a whole number; nothing when absent or not a number in range.
std::optional<int64_t> numberMember(const json::object& object, std::string_view key);

// The same, required: otherwise a TypeError whose text is `failure` with "{}"
// replaced by the key.
std::string requiredText(const json::object& object, std::string_view key, std::string_view failure);
int64_t requiredNumber(const json::object& object, std::string_view key, std::string_view failure);

}  // namespace obrisk
