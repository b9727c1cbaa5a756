#include "core/net/index_batch.h"

#include "core/base/errors.h"
#include "core/base/utf8.h"

#include <charconv>
#include <cstdint>
#include <string_view>

namespace obrisk {
namespace {

void appendString(QByteArray& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    const auto* run = p;
    while (p < end) {
        const unsigned char c = *p;
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++p;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t n = utf8Sequence(p, end);
            if (n == 0) throw TypeError("A name that is not valid UTF-8 cannot be sent to the server.");
            p += n;
            continue;
        }
        out.append(reinterpret_cast<const char*>(run), static_cast<qsizetype>(p - run));
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
            out.append("\\u00");
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
        run = ++p;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<qsizetype>(end - run));
    out.push_back('"');
}

void appendInteger(QByteArray& out, int64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr - buffer);
}

void appendDigits(QByteArray& out, int64_t value, int width) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    for (auto n = result.ptr - buffer; n < width; ++n) out.push_back('0');
    out.append(buffer, result.ptr - buffer);
}

// YYYY-MM-DDTHH:MM:SS.mmmZ in UTC; years outside 0..9999 take a sign and six digits.
void appendUtcTime(QByteArray& out, int64_t millis) {
    constexpr int64_t perDay = 86400000;
    int64_t days = millis / perDay;
    int64_t ofDay = millis % perDay;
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
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    if (year >= 0 && year <= 9999) {
        appendDigits(out, year, 4);
    } else if (year < 0 && year >= -9999) {
        out.push_back('-');
        appendDigits(out, -year, 4);
    } else {
        out.push_back(year < 0 ? '-' : '+');
        appendDigits(out, year < 0 ? -year : year, 6);
    }
    out.push_back('-');
    appendDigits(out, month, 2);
    out.push_back('-');
    appendDigits(out, day, 2);
    out.push_back('T');
    appendDigits(out, ofDay / 3600000, 2);
    out.push_back(':');
    appendDigits(out, ofDay / 60000 % 60, 2);
    out.push_back(':');
    appendDigits(out, ofDay / 1000 % 60, 2);
    out.push_back('.');
    appendDigits(out, ofDay % 1000, 3);
    out.push_back('Z');
}

void appendOptionalString(QByteArray& out, const std::optional<std::string>& text) {
    if (text) {
        appendString(out, *text);
    } else {
        out.append("null");
    }
}

void appendStringArray(QByteArray& out, const std::vector<std::string>& texts) {
    out.push_back('[');
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out.push_back(',');
        appendString(out, texts[i]);
    }
    out.push_back(']');
}

}  // namespace

QByteArray indexBatch(const std::vector<IndexEntry>& entries, const std::vector<std::string>& removedPaths,
                      const std::optional<std::string>& scanId, const std::vector<std::string>& completedDirs) {
    QByteArray out;
    qsizetype estimate = 64;
    for (const auto& entry : entries)
        estimate += static_cast<qsizetype>(2 * entry.path.size() + entry.name.size() + 160);
    for (const auto& path : removedPaths) estimate += static_cast<qsizetype>(path.size() + 4);
    for (const auto& path : completedDirs) estimate += static_cast<qsizetype>(path.size() + 4);
    out.reserve(estimate);

    out.append("{\"entries\":[");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const IndexEntry& entry = entries[i];
        if (i) out.push_back(',');
        out.append("{\"path\":");
        appendString(out, entry.path);
        out.append(",\"parentPath\":");
        appendOptionalString(out, entry.parentPath);
        out.append(",\"name\":");
        appendString(out, entry.name);
        out.append(entry.isFolder ? ",\"isFolder\":true,\"sizeBytes\":" : ",\"isFolder\":false,\"sizeBytes\":");
        appendInteger(out, entry.sizeBytes);
        out.append(",\"mimeType\":");
        appendOptionalString(out, entry.mimeType);
        if (entry.modifiedAtMillis) {
            out.append(",\"modifiedAt\":\"");
            appendUtcTime(out, *entry.modifiedAtMillis);
            out.push_back('"');
        }
        out.push_back('}');
    }
    out.push_back(']');
    if (!removedPaths.empty()) {
        out.append(",\"removedPaths\":");
        appendStringArray(out, removedPaths);
    }
    if (scanId) {
        out.append(",\"scanId\":");
        appendString(out, *scanId);
    }
    if (!completedDirs.empty()) {
        out.append(",\"completedDirs\":");
        appendStringArray(out, completedDirs);
    }
    out.push_back('}');
    return out;
}

}  // namespace obrisk
