#pragma once

// Texts the user reads, in the user's language. The English source texts are
// marked where they stand (QT_TRANSLATE_NOOP, QT_TRANSLATE_N_NOOP) so lupdate
// finds them; the translator the program installs at start picks the
// language. Without one, the source text itself is the result.

#include <QCoreApplication>
#include <QString>

#include <cstdint>
#include <string>

namespace obrisk {

// The count that picks a plural form: the form depends on the last digits
// only, so counts beyond int keep them.
inline int pluralCount(int64_t count) { return count <= INT32_MAX ? int(count) : int(count % 1000000000 + 1000000000); }

// The text with its %1, %2... filled with `values` in one pass (a value
// that holds "%2" stays as it is).
template <typename... Values>
QString translatedQText(const char* context, const char* source, int count, const Values&... values) {
    QString text = QCoreApplication::translate(context, source, nullptr, count);
    if constexpr (sizeof...(values) == 0)
        return text;
    else
        return text.arg(values...);
}

// As UTF-8, with std::string values.
template <typename... Values>
std::string translatedText(const char* context, const char* source, const Values&... values) {
    return translatedQText(context, source, -1, QString::fromStdString(values)...).toStdString();
}

// A text whose wording follows `count` (plural forms); the count itself is
// one of the `values` (as %1, %2...), written in full.
template <typename... Values>
std::string translatedCountText(const char* context, const char* source, int64_t count, const Values&... values) {
    return translatedQText(context, source, pluralCount(count), QString::fromStdString(values)...).toStdString();
}

}  // namespace obrisk
