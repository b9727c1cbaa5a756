#include "tray.h"

#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>

namespace obrisk::host {

void installTray(AppWindow* window, QObject* owner) {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    auto* tray = new QSystemTrayIcon(programIcon(), owner);
    tray->setToolTip(QStringLiteral("Zenthra"));
    // The menu is no QObject child of the tray: owned by `owner` as well.
    auto* menu = new QMenu();
    QObject::connect(owner, &QObject::destroyed, menu, [menu] { delete menu; });
    QObject::connect(menu->addAction(QStringLiteral("Show Zenthra")), &QAction::triggered, window,
                     [window] { window->show(); });
    QObject::connect(menu->addAction(QStringLiteral("Quit")), &QAction::triggered, qApp, &QCoreApplication::quit);
    tray->setContextMenu(menu);
    QObject::connect(tray, &QSystemTrayIcon::activated, window, [window](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) window->show();
    });
    tray->show();
}

}  // namespace obrisk::host
