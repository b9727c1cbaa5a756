/*
 * Builds a light and a dark set of colours, most of them from the seed colour's hue at fixed
 * saturations and lightnesses. A `Theme` object keeps the set for the current system appearance.
 * It installs itself as an event filter on the application, so palette changes reach it. When a
 * change flips dark to light or back, it rebuilds the set and emits `changed`. `contrastRatio`
 * computes relative luminance the WCAG way, so a pair of colours can be checked against a contrast
 * threshold.
 */
#include "ui/theme.h"

#include <QEvent>
#include <QFontDatabase>
#include <QGuiApplication>

#include <cmath>

namespace obrisk::ui {

QColor seedColour() { return QColor(0x2f, 0x5b, 0xd3); }

bool paletteIsDark(const QPalette& palette) {
    // A Window colour with HSL lightness below one half in the active group counts as dark;
    // exactly 0.5 counts as light.
    return palette.color(QPalette::Active, QPalette::Window).lightnessF() < 0.5;
}

// The seed's hue at another saturation and lightness.
static QColor tone(double saturation, double lightness) {
    // Only the hue comes from the seed, so every tone stays in the brand's family. For example,
    // tone(0.85, 0.80) is a pale, strongly saturated variant and tone(0.12, 0.09) is a near-black
    // tinted one.
    return QColor::fromHslF(seedColour().hslHueF(), saturation, lightness);
}

ThemeColours themeColours(bool dark) {
    if (dark)
        return {
            .primary = tone(0.85, 0.80),
            .onPrimary = tone(0.60, 0.16),
            .background = tone(0.12, 0.09),
            .surface = tone(0.14, 0.15),
            .mutedText = tone(0.08, 0.70),
            .outline = tone(0.08, 0.45),
            .error = QColor(0xff, 0xb4, 0xab),
            .green = QColor(0x7d, 0xd3, 0x96),
            .blue = QColor(0x94, 0xb4, 0xff),
            .orange = QColor(0xff, 0xb8, 0x70),
            .grey = tone(0.08, 0.68),
            .snackbar = QColor(0xe6, 0xe1, 0xe5),
            .onSnackbar = QColor(0x31, 0x30, 0x33),
            .snackbarAction = seedColour(),
        };
    // In the light theme the seed itself is the primary colour, with white labels on it.
    return {
        .primary = seedColour(),
        .onPrimary = Qt::white,
        .background = tone(0.40, 0.985),
        .surface = tone(0.45, 0.95),
        .mutedText = tone(0.08, 0.36),
        .outline = tone(0.08, 0.62),
        .error = QColor(0xba, 0x1a, 0x1a),
        .green = QColor(0x1e, 0x7f, 0x3b),
        .blue = QColor(0x1a, 0x62, 0xd6),
        .orange = QColor(0xc2, 0x5e, 0x00),
        .grey = tone(0.08, 0.45),
        .snackbar = QColor(0x31, 0x30, 0x33),
        .onSnackbar = QColor(0xf4, 0xef, 0xf4),
        .snackbarAction = QColor(0xd0, 0xbc, 0xff),
    };
}

static double luminance(const QColor& colour) {
    // Converts an sRGB channel in 0..1 to linear light: small values are divided by 12.92, the
    // rest go through the 2.4 power curve.
    auto channel = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

double contrastRatio(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    // The 0.05 added to both keeps the ratio finite for black and fixes its range. White against
    // black gives 1.05 / 0.05 = 21, and identical colours give 1. The argument order does not
    // matter.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Theme::Theme(QObject* parent) : QObject(parent) {
    // The filter is installed before the first read, so a palette change that arrives later is
    // still seen by `eventFilter`.
    qGuiApp->installEventFilter(this);
    _dark = paletteIsDark(QGuiApplication::palette());
    _colours = themeColours(_dark);
}

QString Theme::monospaceFamily() const { return QFontDatabase::systemFont(QFontDatabase::FixedFont).family(); }

QColor Theme::statusColour(const QString& role) const {
    if (role == QLatin1String("green")) return _colours.green;
    if (role == QLatin1String("blue")) return _colours.blue;
    if (role == QLatin1String("orange")) return _colours.orange;
    if (role == QLatin1String("error")) return _colours.error;
    // Every unknown role, and "grey" itself, falls through to grey.
    return _colours.grey;
}

bool Theme::eventFilter(QObject* watched, QEvent* event) {
    // Only palette changes on the application object are acted on. The base call's result is
    // returned, so the event still reaches everyone else.
    if (watched == qGuiApp && event->type() == QEvent::ApplicationPaletteChange) _follow();
    return QObject::eventFilter(watched, event);
}

void Theme::_follow() {
    const bool dark = paletteIsDark(QGuiApplication::palette());
    // Palette changes that keep the same brightness class are ignored, so QML bindings are not
    // re-evaluated needlessly.
    if (dark == _dark) return;
    _dark = dark;
    _colours = themeColours(dark);
    Q_EMIT changed();
}

}  // namespace obrisk::ui
