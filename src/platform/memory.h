#pragma once

namespace obrisk {

// Hands the heap pages freed after a large piece of work (a full scan) back
// to the system; the C library keeps them in its arenas otherwise, and an
// agent that idles for months would go on holding its busiest moment.
void releaseFreeMemory();

}  // namespace obrisk
