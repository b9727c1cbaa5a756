#pragma once

// The dashboard's check whether the server can be reached again: GET
// /api/health on the server's address, through the agent's own HTTP client.

#include "core/base/timing.h"

#include <QCoroTask>
#include <QUrl>

namespace obrisk::ui {

// True when the server answers 200; any other answer, a redirect too, counts
// as not reachable, and nothing is followed. The client has one limit for
// the connection and the answer's head: it is `healthConnectTimeout` plus
// `healthTimeout`, the longest a server that takes the connection and then
// answers each within its own time may need; the body may then pause no
// longer than that. A server that does not answer in that time counts as
// not reachable. Never throws.
QCoro::Task<bool> checkHealth(QUrl base, Timing timing);

}  // namespace obrisk::ui
