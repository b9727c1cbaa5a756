#pragma once

// The dashboard's check whether the server can be reached again: GET
// /api/health on the server's address.

#include "core/base/timing.h"

#include <QCoroTask>
#include <QUrl>

namespace obrisk::ui {

// True when the server answers 200. It gets `healthConnectTimeout` to take
// the connection and, once the request is sent, `healthTimeout` to answer;
// a server that does neither in time counts as not reachable. Never throws.
QCoro::Task<bool> checkHealth(QUrl base, Timing timing);

}  // namespace obrisk::ui
