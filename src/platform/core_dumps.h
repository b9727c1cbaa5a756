#pragma once

namespace obrisk {

// Keeps this process's memory, which holds the device token, out of core
// dumps: a crash leaves no file with the token behind.
void keepMemoryOutOfCoreDumps();

}  // namespace obrisk
