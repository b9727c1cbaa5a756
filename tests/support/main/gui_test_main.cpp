#include <gtest/gtest.h>
#include <QApplication>
#include <QLocale>

#include "app/translations.h"
#include "support/test_env.h"
#include "ui/dashboard_engine.h"

int main(int argc, char** argv) {
    obrisk::test::isolateUserFolders();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Any screen may open the dashboard; as root the engine only runs
    // without its sandbox (tests only).
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-dev-shm-usage --disable-background-networking");
    QApplication app(argc, argv);
    obrisk::ui::prepareWebEngine();
    // The screens in English, the source language, whatever the machine's
    // locale; a test that wants another language installs it. The
    // screenshots take OBRISK_TEST_LANGUAGE (a locale name such as "de").
    const QString language = qEnvironmentVariable("OBRISK_TEST_LANGUAGE");
    QLocale::setDefault(language.isEmpty() ? QLocale(QLocale::English, QLocale::UnitedStates) : QLocale(language));
    obrisk::installTranslations();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
