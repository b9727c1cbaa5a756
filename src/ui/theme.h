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
};

}  // namespace obrisk::ui
