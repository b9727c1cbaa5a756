#pragma once

// What the dashboard takes from the agent controller: the address it opens
// and pairing from the page.

#include "ui/dashboard_bridge.h"

#include <QUrl>

namespace obrisk::ui {

// The configured server address, or the controller's fallback address when
// this computer is not paired.
QUrl dashboardAddress(QObject& controller);

// Pairs through the controller's pairing from the dashboard.
DashboardBridge::Pairing dashboardPairing(QObject& controller);

}  // namespace obrisk::ui
