#pragma once

namespace obrisk {

// Hands the heap pages freed after a large piece of work (a full scan) back
// to the system; the C library keeps them in its arenas otherwise, and an
// agent that idles for months would go on holding its busiest moment.
void releaseFreeMemory();

// Sets the C library's heap up for a program that idles for long stretches
// between bursts of work. Large blocks (a mebibyte or more) are mapped one
// by one and unmapped when freed: left to itself it raises that threshold
// after the first such block is freed and keeps several chunks' worth of
// freed pages for as long as the program runs. A heap keeps at most a
// mebibyte of free pages at its top, so that a transfer's half-mebibyte
// pieces reuse pages instead of faulting fresh ones in.
void keepHeapLean();

}  // namespace obrisk
