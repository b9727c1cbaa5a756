#pragma once

namespace obrisk::devserver::detail {

// Shuts down the accepted TCP connection with these ports, so that the
// client sees it closed without an answer. The HTTP library does not hand
// its sockets to handlers, so the socket is found among the open descriptors.
// Gives whether it was found.
bool shutDownConnection(int localPort, int remotePort);

// Keeps a write to a connection the client closed from ending the process.
void ignoreBrokenPipes();

}  // namespace obrisk::devserver::detail
