#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QLocale>

#include "app/translations.h"
#include "support/test_env.h"

int main(int argc, char** argv) {
    obrisk::test::isolateUserFolders();
    QCoreApplication app(argc, argv);
    // English, the source language, with its plural forms, whatever the
    // machine's locale.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    obrisk::installTranslations();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
