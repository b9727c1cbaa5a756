#pragma once

#include <QObject>

#include "app_window.h"

namespace obrisk::host {

// The tray icon with "Show Zenthra" and "Quit", where the desktop has a
// tray; clicking the icon shows the window too. Nothing otherwise.
void installTray(AppWindow* window, QObject* owner);

}  // namespace obrisk::host
