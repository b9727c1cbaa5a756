#pragma once

namespace obrisk {

// Hands the heap pages freed after a large piece of work (a full scan) back
// to the system; the C library keeps them in its arenas otherwise, and an
// agent that idles for months would go on holding its busiest moment.
void releaseFreeMemory();

// Makes the C library map large blocks (a transfer's chunks) one by one and
// unmap them when freed. Left to itself it raises that threshold after the
// first such block is freed and serves the next ones from its arenas, which
// keep several chunks' worth of freed pages, one set per thread that
// allocated them, for as long as the program runs.
void mapLargeBlocksApart();

}  // namespace obrisk
