/*
 * Installs two translators on the application: the program's own texts and Qt's, both for the
 * system locale.
 */
#include "app/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace obrisk {

// Takes ownership: a loaded translator is installed and stays as a child of the application, and
// one that failed to load is deleted.
static void install(QTranslator* translator, bool loaded) {
    if (loaded)
        QCoreApplication::installTranslator(translator);
    else
        delete translator;
}

void installTranslations() {
    const QLocale locale;
    auto* ours = new QTranslator(QCoreApplication::instance());
    // Tries "obrisk" plus "_" plus the locale's language names from the ":/i18n" resource, and
    // falls back to "obrisk_en" there.
    install(ours, ours->load(locale, QStringLiteral("obrisk"), QStringLiteral("_"), QStringLiteral(":/i18n")) ||
                      ours->load(QStringLiteral("obrisk_en"), QStringLiteral(":/i18n")));
    auto* qt = new QTranslator(QCoreApplication::instance());
    install(qt, qt->load(locale, QStringLiteral("qt"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)));
}

}  // namespace obrisk
