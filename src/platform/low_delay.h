#pragma once

namespace obrisk {

// Turns Nagle's algorithm off on every TCP socket this process holds.
//
// Qt's HTTP client leaves it on and writes a request body 16 KiB at a time,
// so every body that is not a whole number of segments ends with a small
// write that the kernel holds until the server acknowledges the rest, which
// servers delay by tens of milliseconds: a 40 ms stall per request on Linux.
// The client offers no handle on its sockets, hence the sweep.
// Nothing in this process wants Nagle's algorithm, so no socket is harmed.
void setLowDelayOnTcpSockets();

// Makes the server client call setLowDelayOnTcpSockets whenever a request may
// have opened a connection. Programs call it once at start.
void installLowDelayConnections();

// Whether Nagle's algorithm is off on the TCP socket `fd`.
bool hasLowDelay(int fd);

}  // namespace obrisk
