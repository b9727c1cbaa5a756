#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include "app_window.h"

class QSystemTrayIcon;

namespace obrisk::host {

// The tray icon with "Show Zenthra" and "Quit"; clicking the icon shows the
// window too. It appears as soon as the desktop has a tray, a
// StatusNotifierItem host on the session bus or an XEmbed tray on the X
// display, also when that comes up after the program (a panel that starts
// later at sign-in): until then the tray is looked for every few seconds.
class Tray : public QObject {
    Q_OBJECT
public:
    Tray(AppWindow* window, QObject* parent);
    bool shown() const { return _icon != nullptr; }

Q_SIGNALS:
    void shownChanged(bool shown);

private:
    void _look();
    void _install();

    QPointer<AppWindow> _window;
    QSystemTrayIcon* _icon = nullptr;
    QTimer _poll;
};

// Whether a tray can show an icon now. Asks the bus and the display itself:
// Qt's own check remembers a first "no StatusNotifierItem host" for good.
bool trayAvailable();

}  // namespace obrisk::host
