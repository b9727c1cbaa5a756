/*
 * Shows a tray icon only once a tray exists to hold it: a StatusNotifierItem host on the session
 * bus, or on X11 an XEmbed tray owning the system tray selection. The constructor watches for
 * either to appear, through D-Bus registration signals and a native event filter for the tray
 * manager's announcement, and each route ends in _look, which installs icon and menu once. _update
 * recomputes tooltip, icon name and the pause entry on every controller or attention change, even
 * with no icon. menuEntries and trigger let text requests read and press the menu.
 */
#include "tray.h"

#include <QtGui/qguiapplication_platform.h>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include "notifications.h"
#include "ui/screen_rules.h"

#ifdef OBRISK_HAVE_XCB
#include <xcb/xcb.h>
#endif

#include <string>

namespace obrisk::host {

namespace {

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");

// Both checks are needed: the watcher may be on the bus with no host to show icons. The property
// read is a blocking call capped at one second, and a failed read converts to false.
bool statusNotifierHostRegistered() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()->isServiceRegistered(kWatcher)) return false;
    QDBusInterface properties(kWatcher, QStringLiteral("/StatusNotifierWatcher"), kWatcher, bus);
    properties.setTimeout(1000);
    return properties.property("IsStatusNotifierHostRegistered").toBool();
}

#ifdef OBRISK_HAVE_XCB
// Null on any other platform, such as Wayland, so every X11 path below does nothing there.
xcb_connection_t* xConnection() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// With onlyIfExists, a name no client has interned yet gives XCB_ATOM_NONE instead of a new atom;
// xcb allocates the reply, which is freed here.
xcb_atom_t atomNamed(xcb_connection_t* connection, const std::string& name, bool onlyIfExists) {
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, onlyIfExists, uint16_t(name.size()), name.c_str()), nullptr);
    if (!atom) return XCB_ATOM_NONE;
    const xcb_atom_t value = atom->atom;
    free(atom);
    return value;
}
#endif

// The XEmbed tray of the X screen: whoever owns the _NET_SYSTEM_TRAY_Sn selection.
bool xembedTrayPresent() {
#ifndef OBRISK_HAVE_XCB
    return false;
#else
    xcb_connection_t* connection = xConnection();
    if (!connection) return false;
    // Only screen 0's selection is looked for. If no client has interned the name, no tray can own
    // it.
    const xcb_atom_t selection = atomNamed(connection, "_NET_SYSTEM_TRAY_S0", true);
    if (selection == XCB_ATOM_NONE) return false;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    if (!owner) return false;
    const bool present = owner->owner != XCB_WINDOW_NONE;
    free(owner);
    return present;
#endif
}

// A theme icon name, and the resource used when the theme has no such icon.
struct Look {
    const char* themeName;
    const char* fallback;
};

// Symbolic icons of the theme; ours where the theme has none.
Look lookOf(TrayLook look) {
    switch (look) {
    case TrayLook::connected: return {"emblem-ok-symbolic", ":/Obrisk/assets/ic-cloud-done.svg"};
    case TrayLook::working: return {"emblem-synchronizing-symbolic", ":/Obrisk/assets/ic-cloud-sync.svg"};
    case TrayLook::offline: return {"network-offline-symbolic", ":/Obrisk/assets/ic-cloud-off.svg"};
    case TrayLook::paused: return {"media-playback-pause-symbolic", ":/Obrisk/assets/ic-pause-circle.svg"};
    case TrayLook::attention: return {"dialog-warning-symbolic", ":/Obrisk/assets/ic-warning.svg"};
    }
    return {"", ""};
}

}  // namespace

// Either kind of tray counts; with neither, no icon is made until one appears.
bool trayAvailable() { return statusNotifierHostRegistered() || xembedTrayPresent(); }

Tray::Tray(AppWindow* window, AgentController* controller, QObject* parent)
    : QObject(parent), _window(window), _controller(controller) {
    // A StatusNotifierItem host: the watcher appears, or a host registers with it.
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Two triggers: the watcher service registering, and a host registering with a watcher already
    // there. Both call _look, which does nothing once shown.
    if (bus.isConnected()) {
        _watcher.setConnection(bus);
        _watcher.addWatchedService(kWatcher);
        _watcher.setWatchMode(QDBusServiceWatcher::WatchForRegistration);
        connect(&_watcher, &QDBusServiceWatcher::serviceRegistered, this, &Tray::_look);
        bus.connect(kWatcher, QStringLiteral("/StatusNotifierWatcher"), kWatcher,
                    QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(_look()));
    }
    // _update fills tooltip and icon name without an icon, for iconName and toolTip; _look then
    // installs at once when a tray is already present.
    _watchDisplay();
    connect(controller, &AgentController::changed, this, &Tray::_update);
    _update();
    _look();
}

Tray::~Tray() {
    // A non-zero _manager means the filter was installed.
    if (_manager) qApp->removeNativeEventFilter(this);
    delete _menu;
}

// An XEmbed tray announces itself with a MANAGER client message to the root
// window once it owns the selection; it reaches clients that listen for the
// root's structure events.
void Tray::_watchDisplay() {
#ifdef OBRISK_HAVE_XCB
    xcb_connection_t* connection = xConnection();
    if (!connection) return;
    // Created when absent, since the tray that will own the selection may start later; both atoms
    // are compared with incoming messages.
    _manager = atomNamed(connection, "MANAGER", false);
    _selection = atomNamed(connection, "_NET_SYSTEM_TRAY_S0", false);
    if (_manager == XCB_ATOM_NONE || _selection == XCB_ATOM_NONE) {
        // A zero _manager marks that no filter was installed, which the destructor checks.
        _manager = 0;
        return;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, root), nullptr);
    // Our own mask on the root window: Qt's bits stay as they are.
    const uint32_t mask = (attributes ? attributes->your_event_mask : 0) | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    free(attributes);
    // The request replaces the whole mask, hence the OR with the mask read above; the flush sends
    // it now rather than at Qt's next flush.
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection);
    qApp->installNativeEventFilter(this);
#endif
}

bool Tray::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
#ifdef OBRISK_HAVE_XCB
    // Once shown nothing more is watched, and every path returns false, so no event is taken from
    // Qt.
    if (shown() || eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<xcb_generic_event_t*>(message);
    // The top bit marks events sent by another client, as the MANAGER message is, so it is masked
    // off before comparing.
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
    const auto* client = reinterpret_cast<const xcb_client_message_event_t*>(event);
    // In a MANAGER message the second data word holds the selection atom; messages for other
    // selections are ignored.
    if (client->type == _manager && client->format == 32 && client->data.data32[1] == _selection)
        // After the event: Qt's own tray code sees the new manager first.
        QMetaObject::invokeMethod(this, &Tray::_look, Qt::QueuedConnection);
#else
    Q_UNUSED(eventType);
    Q_UNUSED(message);
#endif
    return false;
}

void Tray::_look() {
    // Runs on every trigger, but after the first install it returns at once, so icon and menu are
    // created once.
    if (shown() || !trayAvailable()) return;
    _install();
    Q_EMIT shownChanged(true);
}

void Tray::_install() {
    _icon = new QSystemTrayIcon(this);
    // The menu is no QObject child of the icon: deleted with this object.
    _menu = new QMenu();
    AppWindow* window = _window;
    // The text stays empty here; _update sets it to pause or resume and enables or disables it.
    _pause = _menu->addAction(QString());
    connect(_pause, &QAction::triggered, this, [this] {
        if (!_controller) return;
        if (_controller->paused())
            _controller->requestStart();
        else
            _controller->requestStop();
    });
    // The window is the connection's context, so these handlers are dropped if it is destroyed.
    connect(_menu->addAction(tr("Open dashboard")), &QAction::triggered, window, [window] { window->openDashboard(); });
    connect(_menu->addAction(tr("Show Zenthra")), &QAction::triggered, window, [window] { window->show(); });
    _menu->addSeparator();
    // Only this entry ends the event loop; closing the window leaves the program running.
    connect(_menu->addAction(tr("Quit")), &QAction::triggered, qApp, &QCoreApplication::quit);
    _icon->setContextMenu(_menu);
    connect(_icon, &QSystemTrayIcon::activated, window, [window](QSystemTrayIcon::ActivationReason reason) {
        // Only a plain click shows the window; the context menu comes from setContextMenu, and
        // other reasons are ignored.
        if (reason == QSystemTrayIcon::Trigger) window->show();
    });
    _update();
    _icon->show();
}

void Tray::setAttention(Attention cause) {
    _attention = cause;
    _update();
}

void Tray::_update() {
    if (!_controller) return;
    const AgentStatus& status = _controller->status();
    const bool paired = _controller->paired();
    const TrayLook look = trayLookFor(status, paired, _controller->paused(), _attention);
    const QString activity = _controller->lastActivity();
    switch (look) {
    case TrayLook::connected: _toolTip = tr("Zenthra: connected"); break;
    case TrayLook::working:
        // While starting, the tooltip reads "connecting"; otherwise it carries the controller's
        // last activity.
        _toolTip = status.state == AgentState::starting ? tr("Zenthra: connecting…") : tr("Zenthra: %1").arg(activity);
        break;
    case TrayLook::offline:
        // Unpaired comes first; when paired, an empty message gives the plain offline text.
        _toolTip = !paired                            ? tr("Zenthra: not paired")
                   : _controller->message().isEmpty() ? tr("Zenthra: offline")
                                                      : tr("Zenthra: offline. %1").arg(_controller->message());
        break;
    case TrayLook::paused: _toolTip = tr("Zenthra: sharing paused"); break;
    case TrayLook::attention: _toolTip = tr("Zenthra: %1").arg(attentionSummary(_attention)); break;
    }
    const Look icon = lookOf(look);
    // Compared by theme name, so setIcon runs only when the look changes or no icon is set yet;
    // the fallback resource serves where the theme lacks the name.
    const bool changedIcon = _iconName != QLatin1String(icon.themeName);
    _iconName = QString::fromLatin1(icon.themeName);
    // Everything above runs without an icon, so iconName and toolTip answer even with no tray.
    if (!_icon) return;
    if (changedIcon || _icon->icon().isNull())
        _icon->setIcon(QIcon::fromTheme(_iconName, QIcon(QString::fromLatin1(icon.fallback))));
    _icon->setToolTip(_toolTip);
    _pause->setText(_controller->paused() ? tr("Resume sharing") : tr("Pause sharing"));
    // Pause follows the screen rules for whether roots exist and the state; Resume stays enabled
    // whenever paused, so a paused agent can always be resumed from the tray.
    _pause->setEnabled(ui::offersPauseResume(!_controller->roots().isEmpty(), status.state) || _controller->paused());
}

QStringList Tray::menuEntries() const {
    QStringList entries;
    if (!_menu) return entries;
    for (const QAction* action : _menu->actions())
        if (!action->isSeparator()) entries << (action->isEnabled() ? action->text() : action->text() + " (off)");
    return entries;
}

bool Tray::trigger(const QString& text) {
    if (!_menu) return false;
    for (QAction* action : _menu->actions()) {
        // The match is on exact visible text, so a disabled entry, or "Pause sharing" while the
        // entry reads "Resume sharing", returns false.
        if (action->isSeparator() || action->text() != text || !action->isEnabled()) continue;
        // After the caller's answer, as a click on the menu would come.
        QMetaObject::invokeMethod(action, &QAction::trigger, Qt::QueuedConnection);
        return true;
    }
    return false;
}

}  // namespace obrisk::host
