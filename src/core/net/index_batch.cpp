/*
 * Serialises an index upload to JSON by hand: indexBatch estimates the output size, then writes
 * every member through one Writer whose buffer it returns. appendString copies runs that need no
 * escaping whole, scanning eight bytes at a time, and rejects invalid UTF-8 with TypeError;
 * appendUtcTime turns epoch milliseconds into a civil date with integer arithmetic only.
 */
#include "core/net/index_batch.h"

#include "core/base/errors.h"
#include "core/base/utf8.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace obrisk {
namespace {

// Writes through a cursor into one buffer sized from an estimate: it grows
// only when the estimate proves short, and each write checks its room once.
class Writer {
public:
    // _data must be refreshed after every reallocation of _out, which only room() performs;
    // finish() truncates the uninitialised tail.
    explicit Writer(qsizetype estimate) : _out(estimate, Qt::Uninitialized), _data(_out.data()) {}

    void put(char c) {
        room(1);
        _data[_used++] = c;
    }
    void put(const char* text, qsizetype n) {
        room(n);
        std::memcpy(_data + _used, text, static_cast<std::size_t>(n));
        _used += n;
    }
    template <std::size_t N>
    void put(const char (&text)[N]) {
        put(text, static_cast<qsizetype>(N - 1));
    }
    // `width` digits of 0 <= value < 10^width.
    void digits(int64_t value, int width) {
        room(width);
        // Filling from the last position back gives the leading zeros: value 7 with width 2 writes
        // 07.
        for (int i = width - 1; i >= 0; --i) {
            _data[_used + i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        _used += width;
    }
    void integer(int64_t value) {
        // 24 bytes exceed the 20 characters of the longest int64 with its sign; to_chars returns
        // the end pointer, from which the new length follows.
        room(24);
        _used = std::to_chars(_data + _used, _data + _used + 24, value).ptr - _data;
    }

    QByteArray finish() && {
        _out.truncate(_used);
        return std::move(_out);
    }

private:
    void room(qsizetype n) {
        if (_used + n <= _out.size()) return;
        _out.resize(std::max(_out.size() * 2, _used + n));
        _data = _out.data();
    }

    QByteArray _out;
    char* _data;
    qsizetype _used = 0;
};

// True when none of the eight bytes at `p` is a control character, '"',
// '\\' or part of a multi-byte sequence: the bytes a JSON string takes as they are.
bool plainWord(const unsigned char* p) {
    constexpr uint64_t ones = 0x0101010101010101;
    constexpr uint64_t highs = 0x8080808080808080;
    uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    const auto hasZeroByte = [](uint64_t v) { return (v - ones) & ~v & highs; };
    // Subtracting 0x20 from every byte sets a byte's high bit by borrow only where that byte was
    // below 0x20; & ~word drops bytes whose high bit was already set.
    const uint64_t below0x20 = (word - ones * 0x20) & ~word & highs;
    // XOR with a repeated quote or backslash zeroes the matching bytes, which hasZeroByte flags;
    // word & highs catches every byte of 0x80 or more.
    return ((word & highs) | below0x20 | hasZeroByte(word ^ (ones * '"')) | hasZeroByte(word ^ (ones * '\\'))) == 0;
}

void appendString(Writer& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.put('"');
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    // run marks the first byte not yet copied: plain bytes and valid UTF-8 sequences only advance
    // p, and an escape first flushes run up to p.
    const auto* run = p;
    while (p < end) {
        // Eight bytes at a time while none needs a second look.
        while (end - p >= 8 && plainWord(p)) p += 8;
        if (p == end) break;
        const unsigned char c = *p;
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++p;
            continue;
        }
        if (c >= 0x80) {
            // A valid sequence is skipped whole by its length; zero marks invalid UTF-8.
            const std::size_t n = utf8Sequence(p, end);
            if (n == 0) throw TypeError("A name that is not valid UTF-8 cannot be sent to the server.");
            p += n;
            continue;
        }
        out.put(reinterpret_cast<const char*>(run), static_cast<qsizetype>(p - run));
        switch (c) {
        case '"': out.put("\\\""); break;
        case '\\': out.put("\\\\"); break;
        case '\b': out.put("\\b"); break;
        case '\f': out.put("\\f"); break;
        case '\n': out.put("\\n"); break;
        case '\r': out.put("\\r"); break;
        case '\t': out.put("\\t"); break;
        default:
            out.put("\\u00");
            out.put(hex[c >> 4]);
            out.put(hex[c & 0xF]);
        }
        run = ++p;
    }
    out.put(reinterpret_cast<const char*>(run), static_cast<qsizetype>(end - run));
    out.put('"');
}

// YYYY-MM-DDTHH:MM:SS.mmmZ in UTC. A year before 0 down to -9999 takes a
// minus sign; one beyond four digits takes a sign and at least six digits.
void appendUtcTime(Writer& out, int64_t millis) {
    constexpr int64_t perDay = 86400000;
    int64_t days = millis / perDay;
    int64_t ofDay = millis % perDay;
    // Division truncates toward zero, so a negative time leaves a negative remainder; shifting it
    // into [0, perDay) and taking one day off floors instead. Example: -1 ms gives days -1 and
    // ofDay 86399999, that is 23:59:59.999 on the day before the epoch.
    if (ofDay < 0) {
        ofDay += perDay;
        --days;
    }
    // Days to civil date (proleptic Gregorian).
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // mp counts months from March, so January and February belong to the next civil year. Example:
    // days 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, day 1, month 1, year
    // 1970.
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    if (year >= 0 && year <= 9999) {
        out.digits(year, 4);
    } else if (year < 0 && year >= -9999) {
        out.put('-');
        out.digits(-year, 4);
    } else {
        // At least six digits: the years of far-off times have more.
        const int64_t magnitude = year < 0 ? -year : year;
        out.put(year < 0 ? '-' : '+');
        if (magnitude < 1'000'000) {
            out.digits(magnitude, 6);
        } else {
            out.integer(magnitude);
        }
    }
    out.put('-');
    out.digits(month, 2);
    out.put('-');
    out.digits(day, 2);
    out.put('T');
    out.digits(ofDay / 3600000, 2);
    out.put(':');
    out.digits(ofDay / 60000 % 60, 2);
    out.put(':');
    out.digits(ofDay / 1000 % 60, 2);
    out.put('.');
    out.digits(ofDay % 1000, 3);
    out.put('Z');
}

// An absent value is written as null, unlike modifiedAt, which indexBatch leaves out.
void appendOptionalString(Writer& out, const std::optional<std::string>& text) {
    if (text) {
        appendString(out, *text);
    } else {
        out.put("null");
    }
}

void appendStringArray(Writer& out, const std::vector<std::string>& texts) {
    out.put('[');
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out.put(',');
        appendString(out, texts[i]);
    }
    out.put(']');
}

}  // namespace

QByteArray indexBatch(const std::vector<IndexEntry>& entries, const std::vector<std::string>& removedPaths,
                      const std::optional<std::string>& scanId, const std::vector<std::string>& completedDirs) {
    // The estimate counts the path twice to leave room for the parent path, plus the name and 160
    // bytes for member names and numbers; it only sizes the first allocation, since Writer grows
    // when it falls short.
    qsizetype estimate = 64;
    for (const auto& entry : entries)
        estimate += static_cast<qsizetype>(2 * entry.path.size() + entry.name.size() + 160);
    for (const auto& path : removedPaths) estimate += static_cast<qsizetype>(path.size() + 4);
    for (const auto& path : completedDirs) estimate += static_cast<qsizetype>(path.size() + 4);
    Writer out(estimate);

    out.put("{\"entries\":[");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const IndexEntry& entry = entries[i];
        if (i) out.put(',');
        out.put("{\"path\":");
        appendString(out, entry.path);
        out.put(",\"parentPath\":");
        appendOptionalString(out, entry.parentPath);
        out.put(",\"name\":");
        appendString(out, entry.name);
        if (entry.isFolder) {
            out.put(",\"isFolder\":true,\"sizeBytes\":");
        } else {
            out.put(",\"isFolder\":false,\"sizeBytes\":");
        }
        out.integer(entry.sizeBytes);
        out.put(",\"mimeType\":");
        appendOptionalString(out, entry.mimeType);
        if (entry.modifiedAtMillis) {
            out.put(",\"modifiedAt\":\"");
            appendUtcTime(out, *entry.modifiedAtMillis);
            out.put('"');
        }
        out.put('}');
    }
    out.put(']');
    // Empty removedPaths and completedDirs, like an absent scanId, leave their member out
    // entirely.
    if (!removedPaths.empty()) {
        out.put(",\"removedPaths\":");
        appendStringArray(out, removedPaths);
    }
    if (scanId) {
        out.put(",\"scanId\":");
        appendString(out, *scanId);
    }
    if (!completedDirs.empty()) {
        out.put(",\"completedDirs\":");
        appendStringArray(out, completedDirs);
    }
    out.put('}');
    return std::move(out).finish();
}

}  // namespace obrisk
