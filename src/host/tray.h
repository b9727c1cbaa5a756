#pragma once

#include <QAbstractNativeEventFilter>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <cstdint>

#include "app/agent_controller.h"
#include "app/attention.h"
#include "app_window.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace obrisk::host {

// The tray icon: its icon and tooltip tell connected, working (with the
// progress text), offline, paused or needs attention; its menu pauses or
// resumes sharing, opens the dashboard, shows the window and quits. It
// appears as soon as the desktop has a tray, a StatusNotifierItem host on the
// session bus or an XEmbed tray on the X display, also when that comes up
// after the program (a panel that starts late at sign-in): the bus and the
// display say so, nothing is polled.
class Tray : public QObject, private QAbstractNativeEventFilter {
    Q_OBJECT
public:
    Tray(AppWindow* window, AgentController* controller, QObject* parent);
    ~Tray() override;
    bool shown() const { return _icon != nullptr; }

    // What needs attention now (the notifications' cause).
    void setAttention(Attention cause);
    // What the icon shows: the theme name of its icon, its tooltip.
    QString iconName() const { return _iconName; }
    QString toolTip() const { return _toolTip; }
    // The menu's entries, "text" or "text (off)" when disabled.
    QStringList menuEntries() const;
    // Triggers the menu entry with that text from the event loop; false when
    // there is none or it is off.
    bool trigger(const QString& text);

Q_SIGNALS:
    void shownChanged(bool shown);

private Q_SLOTS:
    void _look();

private:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
    void _watchDisplay();
    void _install();
    void _update();

    QPointer<AppWindow> _window;
    QPointer<AgentController> _controller;
    Attention _attention = Attention::none;
    QDBusServiceWatcher _watcher;
    QSystemTrayIcon* _icon = nullptr;
    QMenu* _menu = nullptr;
    QAction* _pause = nullptr;
    QString _iconName;
    QString _toolTip;
    // The X atoms of the tray's announcement (0 without an X display).
    uint32_t _manager = 0;
    uint32_t _selection = 0;
};

// Whether a tray can show an icon now. Asks the bus and the display itself:
// Qt's own check remembers a first "no StatusNotifierItem host" for good.
bool trayAvailable();

}  // namespace obrisk::host
