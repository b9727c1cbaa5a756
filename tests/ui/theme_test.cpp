/*
 * Checks the colour scheme. paletteIsDark judges light or dark from a palette's window colour
 * alone, and themeColours builds the light and dark colour sets from one seed hue. Each set must
 * keep set contrast ratios between its text, status and ground colours. A Theme object follows the
 * application palette and signals changed only when the appearance flips between light and dark.
 */
#include "ui/theme.h"

#include <gtest/gtest.h>
#include <QGuiApplication>

namespace obrisk::ui {
namespace {

// Sets only the Window role, which is the one the dark check reads.
QPalette paletteWithWindow(QColor window) {
    QPalette palette;
    palette.setColor(QPalette::Window, window);
    return palette;
}

// Light greys and white count as light, dark greys and black as dark.
TEST(Theme, DarkPaletteMeansDarkTheme) {
    EXPECT_FALSE(paletteIsDark(paletteWithWindow(QColor(0xef, 0xef, 0xef))));
    EXPECT_FALSE(paletteIsDark(paletteWithWindow(Qt::white)));
    EXPECT_TRUE(paletteIsDark(paletteWithWindow(QColor(0x2b, 0x2b, 0x2b))));
    EXPECT_TRUE(paletteIsDark(paletteWithWindow(Qt::black)));
}

TEST(Theme, BothThemesComeFromTheSeed) {
    // The hue must stay within 0.01 of the seed for primary, background and surface in both
    // themes, so the grounds are tinted rather than pure grey. The light primary is the seed
    // itself.
    const double seedHue = seedColour().hslHueF();
    for (bool dark : {false, true}) {
        const auto c = themeColours(dark);
        for (const QColor& colour : {c.primary, c.background, c.surface})
            EXPECT_NEAR(colour.hslHueF(), seedHue, 0.01) << dark;
    }
    EXPECT_EQ(themeColours(false).primary, seedColour());
}

// Text and icons stay readable in both themes (WCAG: 4.5 for text, 3 for
// large text and graphics).
TEST(Theme, ColoursKeepTheirContrast) {
    for (bool dark : {false, true}) {
        const auto c = themeColours(dark);
        for (const QColor& ground : {c.background, c.surface}) {
            // Labels use the style's own text colour: near black, or white.
            EXPECT_GE(contrastRatio(dark ? QColor(Qt::white) : QColor(0x21, 0x21, 0x21), ground), 7.0) << dark;
            EXPECT_GE(contrastRatio(c.mutedText, ground), 4.5) << dark;
            EXPECT_GE(contrastRatio(c.error, ground), 4.5) << dark;
            EXPECT_GE(contrastRatio(c.primary, ground), 4.5) << dark;  // also the focus ring
            for (const QColor& status : {c.green, c.blue, c.orange, c.grey})
                EXPECT_GE(contrastRatio(status, ground), 3.0) << dark << status.name().toStdString();
        }
        EXPECT_GE(contrastRatio(c.onPrimary, c.primary), 4.5) << dark;
        // The message bar's text and action.
        EXPECT_GE(contrastRatio(c.onSnackbar, c.snackbar), 4.5) << dark;
        EXPECT_GE(contrastRatio(c.snackbarAction, c.snackbar), 4.5) << dark;
        // The outline only has to be faintly visible (1.8), and background and surface must stay
        // distinct colours.
        EXPECT_GE(contrastRatio(c.outline, c.background), 1.8) << dark;
        EXPECT_NE(c.background, c.surface) << dark;
    }
    // These are the two ends of the ratio's range: black on white gives 21, and a colour on itself
    // gives 1.
    EXPECT_NEAR(contrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
    EXPECT_NEAR(contrastRatio(Qt::white, Qt::white), 1.0, 1e-9);
}

TEST(Theme, FollowsTheSystemAppearance) {
    // The test changes the application-wide palette, so the original is saved and restored at the
    // end.
    const QPalette original = QGuiApplication::palette();
    QGuiApplication::setPalette(paletteWithWindow(QColor(0xf0, 0xf0, 0xf0)));
    Theme theme;
    EXPECT_FALSE(theme.dark());
    int changed = 0;
    QObject::connect(&theme, &Theme::changed, [&changed] { ++changed; });

    // Going from light grey to dark flips the theme once. Its accessors, including statusColour
    // looked up by name, then return the dark set.
    QGuiApplication::setPalette(paletteWithWindow(QColor(0x20, 0x20, 0x24)));
    EXPECT_TRUE(theme.dark());
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(theme.primary(), themeColours(true).primary);
    EXPECT_EQ(theme.statusColour("green"), themeColours(true).green);
    EXPECT_EQ(theme.statusColour("error"), themeColours(true).error);

    // A palette change that keeps the appearance is no change.
    QGuiApplication::setPalette(paletteWithWindow(QColor(0x30, 0x30, 0x30)));
    // 0x30 grey is still dark, so no second signal is sent.
    EXPECT_EQ(changed, 1);

    QGuiApplication::setPalette(original);
    // After the restore, the theme matches whatever the starting palette was.
    EXPECT_EQ(theme.dark(), paletteIsDark(original));
}

}  // namespace
}  // namespace obrisk::ui
