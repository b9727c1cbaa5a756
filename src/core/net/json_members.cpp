/*
 * Extracts typed values from Boost.JSON objects: the optional readers report absence or a wrong
 * type as an empty result, and the required ones turn that into a TypeError worded by the caller.
 * Number reading goes through wholeNumber, which accepts int64, uint64 and double storage alike.
 */
#include "core/net/json_members.h"

#include "core/base/errors.h"

#include <cmath>

namespace obrisk {

std::optional<int64_t> wholeNumber(const json::value& value) {
    if (value.is_int64()) return value.as_int64();
    if (value.is_uint64()) {
        // A uint64 above INT64_MAX has no int64 form, so it counts as out of range instead of
        // wrapping.
        if (value.as_uint64() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(value.as_uint64());
    }
    if (value.is_double()) {
        const double truncated = std::trunc(value.as_double());
        // 2^63 is the first double past the int64 range.
        if (!(truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0)) return std::nullopt;
        return static_cast<int64_t>(truncated);
    }
    return std::nullopt;
}

const json::value* presentMember(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value && !value->is_null() ? value : nullptr;
}

std::optional<std::string_view> textMember(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    if (!value || !value->is_string()) return std::nullopt;
    const json::string& text = value->get_string();
    return std::string_view(text.data(), text.size());
}

std::optional<int64_t> numberMember(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value ? wholeNumber(*value) : std::nullopt;
}

namespace {

[[noreturn]] void throwMissing(std::string_view key, std::string_view failure) {
    std::string text(failure);
    // Only the first "{}" is replaced; a failure text without one is thrown unchanged.
    if (const auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, key);
    throw TypeError(text);
}

}  // namespace

std::string requiredText(const json::object& object, std::string_view key, std::string_view failure) {
    const auto text = textMember(object, key);
    if (!text) throwMissing(key, failure);
    return std::string(*text);
}

int64_t requiredNumber(const json::object& object, std::string_view key, std::string_view failure) {
    const auto number = numberMember(object, key);
    if (!number) throwMissing(key, failure);
    return *number;
}

}  // namespace obrisk
