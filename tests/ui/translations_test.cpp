// The shipped translations: German complete for every text in the sources,
// plural forms right in German and English, and the one for the system
// locale chosen at start.

#include "app/translations.h"
#include "app/agent_service.h"
#include "core/agent/progress.h"
#include "core/net/connection_errors.h"
#include "ui/screen_rules.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QLocale>
#include <QProcess>
#include <QTemporaryDir>
#include <QTranslator>
#include <QXmlStreamReader>

#include <stdexcept>

namespace obrisk::test {
namespace {

using ui::connectStatusLine;
using ui::countersText;

// Installs one compiled translation for the test's duration.
class Language {
public:
    // Loads the compiled translation of that name from the resources and installs it only if
    // loading worked. The destructor removes it again, so later tests run in the test main's
    // English.
    explicit Language(const QString& name) {
        _loaded = _translator.load(QStringLiteral(":/i18n/obrisk_") + name);
        if (_loaded) QCoreApplication::installTranslator(&_translator);
    }
    ~Language() { QCoreApplication::removeTranslator(&_translator); }
    bool loaded() const { return _loaded; }

private:
    QTranslator _translator;
    bool _loaded = false;
};

// Gives the text before the first newline, or the whole text if it has none. The counters text can
// run onto further lines.
QString firstLine(const QString& text) { return text.section('\n', 0, 0); }

TEST(Translations, GermanTextsAndPluralForms) {
    Language german(QStringLiteral("de"));
    ASSERT_TRUE(german.loaded());
    EXPECT_EQ(connectStatusLine(true, false, "Studio", AgentState::online), QString::fromUtf8("Verbunden · Studio"));
    EXPECT_EQ(connectStatusLine(false, false, "", AgentState::stopped),
              "Diesen Computer mit deinem Zenthra-Konto verbinden");
    EXPECT_EQ(ui::pairingCodeError("ABC"), "Gib den 8-stelligen Code ein");
    // The rows cover the plural forms: 0 and 2 take the plural, 1 the singular. 5000000001 needs
    // more than 32 bits, so it checks that the 64-bit count reaches the text intact.
    const struct {
        qint64 indexed, run;
        const char* line;
    } counts[] = {
        {0, 0, "0 Elemente indexiert · 0 Vorgänge ausgeführt"},
        {1, 1, "1 Element indexiert · 1 Vorgang ausgeführt"},
        {2, 21, "2 Elemente indexiert · 21 Vorgänge ausgeführt"},
        {5000000001LL, 1, "5000000001 Elemente indexiert · 1 Vorgang ausgeführt"},
    };
    for (const auto& c : counts) EXPECT_EQ(firstLine(countersText(c.indexed, c.run)), QString::fromUtf8(c.line));
}

// The agent's running texts and the service's status line, as the service
// prints them and the home screen shows them.
TEST(Translations, GermanAgentAndServiceTexts) {
    Language german(QStringLiteral("de"));
    ASSERT_TRUE(german.loaded());
    EXPECT_EQ(scanProgressText("/srv/a", 1), "/srv/a wird durchsucht… 1 Element");
    // The group separator stays ',' under the German translation, so number formatting does not
    // follow the installed translator.
    EXPECT_EQ(scanProgressText("/srv/a", 1234), "/srv/a wird durchsucht… 1,234 Elemente");
    // German uses "Ordner" for one and for two folders alike, so both rows expect the same word.
    const struct {
        size_t roots;
        ServiceNotification expected;
    } lines[] = {
        {1, {"Zenthra: angehalten", "1 Ordner freigegeben"}},
        {2, {"Zenthra: angehalten", "2 Ordner freigegeben"}},
    };
    for (const auto& line : lines)
        EXPECT_EQ(serviceNotification(AgentStatus{.state = AgentState::stopped}, line.roots), line.expected);
    EXPECT_EQ(serviceNotification(AgentStatus{.state = AgentState::online, .lastActivity = "x"}, 1).title,
              "Zenthra ist verbunden");
    EXPECT_EQ(describeConnectionError(std::runtime_error("Connection refused"), "http://127.0.0.1:9"),
              "Der Zenthra-Server unter 127.0.0.1:9 läuft nicht oder ist nicht erreichbar. Neuer Versuch folgt "
              "automatisch.");
}

TEST(Translations, EnglishCountsReadAsEnglish) {
    // The test main installs English, as the programs do for any locale
    // without a translation of its own.
    EXPECT_EQ(firstLine(countersText(1, 1)), QString::fromUtf8("Indexed 1 item · 1 operation run"));
    // One item with two operations checks that each count picks its own plural form.
    EXPECT_EQ(firstLine(countersText(1, 2)), QString::fromUtf8("Indexed 1 item · 2 operations run"));
    EXPECT_EQ(firstLine(countersText(0, 0)), QString::fromUtf8("Indexed 0 items · 0 operations run"));
}

TEST(Translations, SystemLocaleChoosesTheLanguage) {
    const QLocale original;
    // Austrian German gets the German file, while French, which has no translation, falls back to
    // English like British English.
    for (const auto& [locale, expected] :
         {std::pair{QLocale(QLocale::German, QLocale::Austria), "Verbunden · S"},
          std::pair{QLocale(QLocale::French, QLocale::France), "Connected · S"},
          std::pair{QLocale(QLocale::English, QLocale::UnitedKingdom), "Connected · S"}}) {
        QLocale::setDefault(locale);
        // Translators that installTranslations adds are found by comparing the application's
        // children before and after. Deleting the new ones keeps each locale from seeing the
        // previous one's translator.
        const auto before = QCoreApplication::instance()->findChildren<QTranslator*>();
        installTranslations();
        EXPECT_EQ(connectStatusLine(true, false, "S", AgentState::online), QString::fromUtf8(expected))
            << locale.name().toStdString();
        for (auto* translator : QCoreApplication::instance()->findChildren<QTranslator*>())
            if (!before.contains(translator)) delete translator;  // deleting uninstalls it
    }
    // The default locale is process-wide, so it is restored for the tests that follow.
    QLocale::setDefault(original);
}

// Every text in the sources has a finished German translation: lupdate run
// over the sources into a copy of the shipped file leaves nothing unfinished.
TEST(Translations, GermanIsComplete) {
    // The source directory is a compile-time definition. The shipped file is copied so that
    // lupdate never rewrites it.
    const QString source = QStringLiteral(OBRISK_TEST_SOURCE_DIR);
    QTemporaryDir dir;
    const QString copy = dir.filePath("obrisk_de.ts");
    ASSERT_TRUE(QFile::copy(source + "/translations/obrisk_de.ts", copy));
    QProcess lupdate;
    lupdate.setWorkingDirectory(source);
    // lupdate scans src for cpp, h and qml texts into the copy. -no-obsolete drops texts no longer
    // in the sources, so they cannot fail the check.
    lupdate.start(QLibraryInfo::path(QLibraryInfo::BinariesPath) + "/lupdate",
                  {"-silent", "-locations", "none", "-no-obsolete", "-extensions", "cpp,h,qml", "src", "-ts", copy});
    // Up to 120 s is allowed for lupdate. A non-zero exit prints lupdate's stderr.
    ASSERT_TRUE(lupdate.waitForFinished(120000));
    ASSERT_EQ(lupdate.exitCode(), 0) << lupdate.readAllStandardError().toStdString();

    QFile file(copy);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&file);
    int messages = 0;
    QString context, text;
    // The copy is read as a stream. The context name and source text seen last are kept, so a
    // failure can name the untranslated text.
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        if (xml.name() == u"name") context = xml.readElementText();
        if (xml.name() == u"message") ++messages;
        if (xml.name() == u"source") text = xml.readElementText();
        if (xml.name() == u"translation") {
            const bool unfinished = xml.attributes().value("type") == u"unfinished";
            // IncludeChildElements collects text from child elements too, so a plural translation,
            // held in child forms, is not seen as empty.
            const bool empty = xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed().isEmpty();
            EXPECT_FALSE(unfinished || empty)
                << "no German for " << context.toStdString() << ": " << text.toStdString();
        }
    }
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    // More than 20 messages must be found, so an lupdate run that finds no sources cannot pass
    // unnoticed.
    EXPECT_GT(messages, 20);
}

}  // namespace
}  // namespace obrisk::test
