#pragma once

// Well-formed UTF-8: no overlongs, surrogates or code points above
// U+10FFFF. Names that are not cannot travel in JSON.

#include <cstddef>
#include <string_view>

namespace obrisk {

// Length of the valid multi-byte sequence starting at `p` (whose first byte
// is 0x80 or above), or 0 when it is not one. Inline: the index-batch writer
// calls it for every non-ASCII byte.
inline std::size_t utf8Sequence(const unsigned char* p, const unsigned char* end) {
    const auto left = end - p;
    const auto cont = [&](int i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return i < left && p[i] >= lo && p[i] <= hi;
    };
    const unsigned char c = p[0];
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

inline bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const std::size_t n = utf8Sequence(p, end);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

}  // namespace obrisk
