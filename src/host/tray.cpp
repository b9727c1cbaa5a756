#include "tray.h"

#include <QtGui/qguiapplication_platform.h>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#ifdef OBRISK_HAVE_XCB
#include <xcb/xcb.h>
#endif

#include <string>

namespace obrisk::host {

namespace {

constexpr auto kLookEvery = std::chrono::seconds(3);

bool statusNotifierHostRegistered() {
    const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()->isServiceRegistered(watcher)) return false;
    QDBusInterface properties(watcher, QStringLiteral("/StatusNotifierWatcher"), watcher, bus);
    properties.setTimeout(1000);
    return properties.property("IsStatusNotifierHostRegistered").toBool();
}

// The XEmbed tray of the X screen: whoever owns the _NET_SYSTEM_TRAY_Sn selection.
bool xembedTrayPresent() {
#ifndef OBRISK_HAVE_XCB
    return false;
#else
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return false;
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection) return false;
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(0);
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, uint16_t(name.size()), name.c_str()), nullptr);
    if (!atom) return false;
    const xcb_atom_t selection = atom->atom;
    free(atom);
    if (selection == XCB_ATOM_NONE) return false;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    if (!owner) return false;
    const bool present = owner->owner != XCB_WINDOW_NONE;
    free(owner);
    return present;
#endif
}

}  // namespace

bool trayAvailable() { return statusNotifierHostRegistered() || xembedTrayPresent(); }

Tray::Tray(AppWindow* window, QObject* parent) : QObject(parent), _window(window) {
    _poll.setInterval(kLookEvery);
    connect(&_poll, &QTimer::timeout, this, &Tray::_look);
    _look();
    if (!shown()) _poll.start();
}

void Tray::_look() {
    if (shown() || !trayAvailable()) return;
    _poll.stop();
    _install();
    Q_EMIT shownChanged(true);
}

void Tray::_install() {
    _icon = new QSystemTrayIcon(programIcon(), this);
    _icon->setToolTip(tr("Zenthra"));
    // The menu is no QObject child of the icon: deleted with this object.
    auto* menu = new QMenu();
    connect(this, &QObject::destroyed, menu, [menu] { delete menu; });
    AppWindow* window = _window;
    connect(menu->addAction(tr("Show Zenthra")), &QAction::triggered, window, [window] { window->show(); });
    connect(menu->addAction(tr("Quit")), &QAction::triggered, qApp, &QCoreApplication::quit);
    _icon->setContextMenu(menu);
    connect(_icon, &QSystemTrayIcon::activated, window, [window](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) window->show();
    });
    _icon->show();
}

}  // namespace obrisk::host
