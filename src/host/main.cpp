// The desktop program: one window over the agent, kept running when the
// window closes, with a tray icon where the desktop has one. A second start
// hands over to the running one and exits.

#include "app_window.h"
#include "instance_channel.h"
#include "notifications.h"
#include "single_agent.h"
#include "tray.h"

#include "app/agent_controller.h"
#include "app/runner_factory.h"
#include "app/translations.h"
#include "core/base/log.h"
#include "core/base/user_text.h"
#include "core/base/version.h"
#include "platform/core_dumps.h"
#include "platform/desktop_autostart.h"
#include "platform/keychain_helper.h"
#include "platform/keychain_store.h"
#include "platform/memory.h"
#include "platform/runner_facilities.h"
#include "platform/settings_store.h"
#include "platform/status_port.h"
#include "ui/agent_controller_qml.h"
#include "ui/dashboard_profile.h"
#include "ui/screen_rules.h"

#include <QtQml/qqmlextensionplugin.h>
#include <QApplication>
#include <QNetworkProxyFactory>
#include <QQuickStyle>

#include <cstdio>
#include <cstring>

Q_IMPORT_QML_PLUGIN(ObriskPlugin)

namespace {

// The exact argument, in any position.
bool hasArgument(int argc, char** argv, const char* wanted) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], wanted) == 0) return true;
    return false;
}

const char* const kUsage =
    "Usage: obrisk [--background]\n"
    "\n"
    "The Zenthra desktop program: connects this computer to Zenthra and shares the\n"
    "folders you choose. It keeps running when its window is closed; starting it\n"
    "again shows the window.\n"
    "\n"
    "Options:\n"
    "  --background   Start without showing the window (the sign-in autostart uses\n"
    "                 this). When it is already running, it is left as it is.\n"
    "  -h, --help     Show this help.\n"
    "  --version      Show the version.\n";

}  // namespace

int main(int argc, char** argv) {
    // Answered before anything needs a display.
    if (hasArgument(argc, argv, "--version")) {
        std::printf("obrisk %s (Qt %s)\n", obrisk::kAgentVersion, qVersion());
        return 0;
    }
    if (hasArgument(argc, argv, "--help") || hasArgument(argc, argv, "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const bool background = hasArgument(argc, argv, "--background");
    obrisk::keepMemoryOutOfCoreDumps();
    obrisk::keepHeapLean();

    QApplication app(argc, argv);
    // Started by a desktop that hands its programs' output to the journal.
    obrisk::installJournalPriorities();
    // The session's proxy: the web engine follows it too.
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    obrisk::installTranslations();
    QApplication::setApplicationDisplayName(QStringLiteral("Zenthra"));
    QApplication::setDesktopFileName(QStringLiteral("com.obrisk.agent"));
    // Closing the window leaves the agent running; only Quit ends it.
    QApplication::setQuitOnLastWindowClosed(false);

    QString channelPath;
    try {
        channelPath = obrisk::host::InstanceChannel::defaultPath();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    obrisk::host::InstanceChannel instance(channelPath);
    if (!instance.claim()) {
        // Two sign-in starts overlapping: the running one stays as it is.
        if (background) return 0;
        if (obrisk::host::InstanceChannel::askToShow(channelPath, std::chrono::seconds(10))) return 0;
        std::fprintf(
            stderr, "%s\n",
            obrisk::translatedText("Host", QT_TRANSLATE_NOOP("Host", "Zenthra is already running but did not answer."))
                .c_str());
        return 1;
    }

    // The headless service's status messages arrive here; nothing reads them.
    obrisk::StatusPortListener statusPort;
    statusPort.listen();

    QQuickStyle::setStyle(QStringLiteral("Material"));
#if defined(Q_OS_MACOS)
    auto credentials = std::make_shared<obrisk::KeychainStore>();
#else
    // The Secret Service's client (libsecret, GLib's D-Bus client and its
    // thread, libgcrypt) stays loaded once used: a helper program holds it
    // for each operation on the token, as for the service.
    auto credentials = std::make_shared<obrisk::KeychainHelperStore>(obrisk::kKeychainService);
#endif
    auto store =
        std::make_shared<obrisk::ConfigStore>(std::make_shared<obrisk::SettingsStore>(), std::move(credentials));
    auto runners = obrisk::host::singleAgentRunnerFactory(obrisk::agentRunnerFactory(obrisk::platformRunnerOptions()));
    obrisk::AgentController controller(std::move(store), std::make_shared<obrisk::DesktopAutostart>(),
                                       std::move(runners));
    obrisk::ui::AgentControllerForeign::setInstance(&controller);
    obrisk::ui::clearDashboardProfileOnUnpair(controller);
    obrisk::ui::clearDashboardProfileOnUnpair(controller, obrisk::ui::dashboardCacheFolder());
    controller.requestInit();

    // Built when first shown: hidden, the program is the agent alone.
    obrisk::host::AppWindow window(QUrl(QStringLiteral("qrc:/Obrisk/qml/ObriskAgentApp.qml")));
    auto* tray = new obrisk::host::Tray(&window, &controller, &app);
    obrisk::ui::setTrayShown(tray->shown());
    QObject::connect(tray, &obrisk::host::Tray::shownChanged, &app, &obrisk::ui::setTrayShown);

    // What the user must act on: a notification, and the tray says so.
    auto* attention = new obrisk::host::AttentionWatch(std::chrono::minutes(3), &app);
    auto* notifier = new obrisk::host::Notifier(QDBusConnection::sessionBus(), &app);
    QObject::connect(&controller, &obrisk::AgentController::changed, attention,
                     [attention, &controller] { attention->setStatus(controller.status()); });
    QObject::connect(attention, &obrisk::host::AttentionWatch::causeChanged, &app,
                     [attention, notifier, tray](obrisk::Attention cause) {
                         notifier->show(cause, attention->status());
                         tray->setAttention(cause);
                     });
    QObject::connect(notifier, &obrisk::host::Notifier::activated, &window, [&window] { window.show(); });

    // The tray's state for tests and scripts: the tray is not asked for it.
    instance.serve(&window, [tray](const QByteArray& request) -> QByteArray {
        if (request == "tray") return tray->shown() ? "shown" : "none";
        if (request == "tray-icon") return tray->iconName().toUtf8();
        if (request == "tray-tooltip") return tray->toolTip().toUtf8();
        if (request == "tray-menu") return tray->menuEntries().join(QStringLiteral(" | ")).toUtf8();
        if (request.startsWith("tray-menu "))
            return tray->trigger(QString::fromUtf8(request.mid(10))) ? "done" : "none";
        return {};
    });
#ifdef Q_OS_MACOS
    // A click on the Dock icon activates the program: show the window again.
    QObject::connect(&app, &QGuiApplication::applicationStateChanged, &window, [&window](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive && !window.isVisible()) window.show();
    });
#endif
    if (!background && !window.show()) return 1;
    return app.exec();
}
