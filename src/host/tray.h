#pragma once

#include <QObject>
#include <QWindow>

namespace obrisk::host {

// The tray icon with "Show Zenthra" and "Quit", where the desktop has a
// tray; clicking the icon shows the window too. Nothing otherwise.
void installTray(QWindow* window, QObject* owner);

}  // namespace obrisk::host
