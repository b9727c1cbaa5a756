#pragma once

// The light and the dark theme, both made from one seed colour; which one is
// shown follows the system's appearance. Qt 6.4 has no colour-scheme API, so
// the appearance is read from the application palette (a dark window colour
// means a dark desktop) and followed when the palette changes.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QPalette>

namespace obrisk::ui {

// The brand colour every other colour is made from.
QColor seedColour();

// Whether a palette is a dark one.
bool paletteIsDark(const QPalette& palette);

// The colours of one theme.
struct ThemeColours {
    QColor primary;     // buttons, links, the pair screen's icon
    QColor onPrimary;   // labels on filled buttons
    QColor background;  // window
    QColor surface;     // cards
    QColor mutedText;
    QColor outline;  // chip borders
    QColor error;
    QColor green, blue, orange, grey;  // the status colours
    // The message bar: its ground, its text and its action's label.
    QColor snackbar, onSnackbar, snackbarAction;
};
ThemeColours themeColours(bool dark);

// The distances (logical pixels) and times (milliseconds) of the screens,
// the same in both themes.
namespace metrics {
// Gaps between items, paddings and margins, from the smallest.
inline constexpr int spacingTiny = 4;
inline constexpr int spacingSmall = 8;
inline constexpr int spacingMedium = 12;
inline constexpr int spacingLarge = 16;
inline constexpr int spacingHuge = 24;
// Corner radii: message bars and chips, folder cards, the large cards.
inline constexpr int radiusSmall = 8;
inline constexpr int radiusMedium = 12;
inline constexpr int radiusLarge = 16;
// The widest a message bar, a dialog and a screen's column become; below
// `narrowWindow` a screen keeps smaller margins.
inline constexpr int messageBarWidth = 560;
inline constexpr int dialogWidth = 420;
inline constexpr int columnWidth = 560;
inline constexpr int narrowWindow = 420;
// How long the pointer rests before a tooltip shows; how long a message
// that needs no answer stays.
inline constexpr int tooltipDelay = 600;
inline constexpr int messageTime = 6000;
}  // namespace metrics

// The WCAG contrast ratio of two colours (1 to 21).
double contrastRatio(const QColor& a, const QColor& b);

class Theme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool dark READ dark NOTIFY changed)
    Q_PROPERTY(QColor seed READ seed CONSTANT)
    Q_PROPERTY(QColor primary READ primary NOTIFY changed)
    Q_PROPERTY(QColor onPrimary READ onPrimary NOTIFY changed)
    Q_PROPERTY(QColor background READ background NOTIFY changed)
    Q_PROPERTY(QColor surface READ surface NOTIFY changed)
    Q_PROPERTY(QColor mutedText READ mutedText NOTIFY changed)
    Q_PROPERTY(QColor error READ error NOTIFY changed)
    Q_PROPERTY(QColor outline READ outline NOTIFY changed)
    Q_PROPERTY(QColor snackbar READ snackbar NOTIFY changed)
    Q_PROPERTY(QColor onSnackbar READ onSnackbar NOTIFY changed)
    Q_PROPERTY(QColor snackbarAction READ snackbarAction NOTIFY changed)
    Q_PROPERTY(QString monospaceFamily READ monospaceFamily CONSTANT)
    Q_PROPERTY(int spacingTiny MEMBER _spacingTiny CONSTANT)
    Q_PROPERTY(int spacingSmall MEMBER _spacingSmall CONSTANT)
    Q_PROPERTY(int spacingMedium MEMBER _spacingMedium CONSTANT)
    Q_PROPERTY(int spacingLarge MEMBER _spacingLarge CONSTANT)
    Q_PROPERTY(int spacingHuge MEMBER _spacingHuge CONSTANT)
    Q_PROPERTY(int radiusSmall MEMBER _radiusSmall CONSTANT)
    Q_PROPERTY(int radiusMedium MEMBER _radiusMedium CONSTANT)
    Q_PROPERTY(int radiusLarge MEMBER _radiusLarge CONSTANT)
    Q_PROPERTY(int messageBarWidth MEMBER _messageBarWidth CONSTANT)
    Q_PROPERTY(int dialogWidth MEMBER _dialogWidth CONSTANT)
    Q_PROPERTY(int columnWidth MEMBER _columnWidth CONSTANT)
    Q_PROPERTY(int narrowWindow MEMBER _narrowWindow CONSTANT)
    Q_PROPERTY(int tooltipDelay MEMBER _tooltipDelay CONSTANT)
    Q_PROPERTY(int messageTime MEMBER _messageTime CONSTANT)

public:
    explicit Theme(QObject* parent = nullptr);

    bool dark() const { return _dark; }
    QColor seed() const { return seedColour(); }
    QColor primary() const { return _colours.primary; }
    QColor onPrimary() const { return _colours.onPrimary; }
    QColor background() const { return _colours.background; }
    QColor surface() const { return _colours.surface; }
    QColor mutedText() const { return _colours.mutedText; }
    QColor error() const { return _colours.error; }
    QColor outline() const { return _colours.outline; }
    QColor snackbar() const { return _colours.snackbar; }
    QColor onSnackbar() const { return _colours.onSnackbar; }
    QColor snackbarAction() const { return _colours.snackbarAction; }
    QString monospaceFamily() const;
    // A status colour by role: "green", "blue", "orange", "grey" or "error".
    Q_INVOKABLE QColor statusColour(const QString& role) const;

Q_SIGNALS:
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _follow();
    bool _dark = false;
    ThemeColours _colours;
    int _spacingTiny = metrics::spacingTiny;
    int _spacingSmall = metrics::spacingSmall;
    int _spacingMedium = metrics::spacingMedium;
    int _spacingLarge = metrics::spacingLarge;
    int _spacingHuge = metrics::spacingHuge;
    int _radiusSmall = metrics::radiusSmall;
    int _radiusMedium = metrics::radiusMedium;
    int _radiusLarge = metrics::radiusLarge;
    int _messageBarWidth = metrics::messageBarWidth;
    int _dialogWidth = metrics::dialogWidth;
    int _columnWidth = metrics::columnWidth;
    int _narrowWindow = metrics::narrowWindow;
    int _tooltipDelay = metrics::tooltipDelay;
    int _messageTime = metrics::messageTime;
};

}  // namespace obrisk::ui
